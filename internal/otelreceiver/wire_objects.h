// What decoding an OTLP export request would allocate, told from its
// protobuf wire form before it is decoded. A body of 1 MiB can hold half a
// million empty messages (two bytes each) that decode to objects a hundred
// times that size; the receiver counts first and decodes only what stays
// within its bound.
//
// The count walks the wire form once and allocates nothing: the table of
// the OTLP message types it follows is built once, from their descriptors,
// on first use. Safe for any number of callers.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_WIRE_OBJECTS_H_
#define PARVEL_INTERNAL_OTELRECEIVER_WIRE_OBJECTS_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace parvel::otelreceiver {

// The most objects decoding one request body may make: one per 8 bytes of
// a full 1 MiB body. Real exports stay well below it (a record with a few
// attributes is some 10 bytes per object; an SDK's batch is 512 records);
// a body of empty messages, 2 bytes each, passes it four times.
inline constexpr size_t kMaxDecodedObjects = 131072;

// The objects that decoding body as a message of type would make, counted
// over its wire form: each message field, each element of a repeated field
// (packed ones by their elements), each string or bytes value of a oneof,
// and each field that type does not know or knows in another wire type
// (the fields inside an unknown group too). type is one of the three OTLP
// export requests or a message they contain; for another, the answer is
// none. Counting stops once the count passes limit; the answer is then
// limit + 1. None when the wire form is malformed where protobuf's
// decoder refuses it too: a field cut short, a field number of 0, a wire
// type of 6 or 7, an unmatched group end, a varint of more than 10 bytes,
// a tag above 32 bits, or nesting deeper than protobuf's recursion limit
// (100). It checks nothing else: a body it counts may still fail to decode.
std::optional<size_t> countDecodedObjects(const google::protobuf::Descriptor& type,
                                          std::string_view body, size_t limit);

// Decodes body into message, an OTLP export request, unless its wire form
// is malformed or would make more than kMaxDecodedObjects objects: false
// then, and nothing was decoded. False too when protobuf refuses it.
bool decodeBounded(std::string_view body, google::protobuf::Message& message);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_WIRE_OBJECTS_H_
