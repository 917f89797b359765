// The safe OTLP shape: the small subset of the OTLP v1 messages that the
// service stores and uploads, a fixed list of fields per message type, and
// the operations that apply it. The privacy filter ends with
// scrubUnsupportedOTLP, the raw sink strips the local-only attributes with
// stripLocalAttributes, the re-validation starts with validSafeShape, and
// MarshalSafeOTLP writes the one JSON form in which a record is uploaded.
//
// Every operation works on a message owned by its caller; the shape table is
// read-only. Safe for any number of callers on distinct messages.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_SAFE_SHAPE_H_
#define PARVEL_INTERNAL_OTELRECEIVER_SAFE_SHAPE_H_

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"

namespace parvel::otelreceiver {

struct SafeFieldRule {
  bool allowed = false;
  // Kept in the JSON even at its default value.
  bool required = false;
};

// Whether field f of message type m belongs to the shape. A message type
// outside the shape allows no field.
SafeFieldRule safeField(const google::protobuf::Descriptor* m,
                        const google::protobuf::FieldDescriptor* f);

// The most entries a repeated field of the shape may hold: 128 for
// "attributes", 9,999 for "explicit_bounds", 10,000 for any other.
int safeRepeatedLimit(const google::protobuf::FieldDescriptor* f);

// Cuts m down to the shape in place: unknown fields are discarded and every
// populated field the shape does not allow is cleared, at every depth.
// Afterwards m passes validSafeShape unless a repeated field is over its
// limit.
void scrubUnsupportedOTLP(google::protobuf::Message* m);

// True when m has nothing outside the shape: a listed type, no unknown
// fields, only allowed fields populated, repeated fields within their limits,
// at every depth.
bool validSafeShape(const google::protobuf::Message* m);

// Removes, at every depth, the attributes that are kept only for local use
// (27 keys, compared exactly, such as "email", "provider" and
// "parvel.connector.id"); the other entries keep their order.
void stripLocalAttributes(google::protobuf::Message* m);

// True when every "cost_usd" attribute with a double value has a JSON text
// that SafeOTLPCostDoubleToken accepts (no exponent, the double's own
// digits).
bool validCostDoubleTokens(const google::protobuf::Message& m);

// Writes the safe JSON projection of m: its populated fields of the shape
// and its required ones even at their default value (an unset message stays
// out), members named in lowerCamelCase and sorted bytewise at every level,
// 64-bit integers as decimal texts, enumerations and 32-bit integers as
// numbers, bytes as lowercase hexadecimal, doubles as base::ShortestDouble
// writes them. Fails with ErrRawOTLPInvalid for what JSON cannot carry (a
// non-finite double, a text that is not UTF-8).
base::Status projectSafeJSON(const google::protobuf::Message& m, base::JsonWriter& w);

// Re-validates message (validateFilteredOTLP for signal "logs", "traces" or
// "metrics") and returns its safe JSON projection, compact, without a final
// newline, with "<", ">" and "&" escaped as \u003c, \u003e and \u0026.
// Errors: those of validateFilteredOTLP, unchanged; ErrRawOTLPPrivacy for a
// cost double outside its rule; ErrRawOTLPInvalid for JSON that cannot be
// written. One message always gives the same bytes.
base::Result<std::string> MarshalSafeOTLP(std::string_view signal,
                                          const google::protobuf::Message& message);

// MarshalSafeOTLP's result size, or its error, without building the JSON.
base::Result<size_t> SafeOTLPJSONLength(std::string_view signal,
                                        const google::protobuf::Message& message);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_SAFE_SHAPE_H_
