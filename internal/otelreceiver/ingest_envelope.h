// The stored ingest envelope: the JSON document in the payload of every
// telemetry outbox item, and IngestScope, the identity it carries. The raw
// sink writes it; the upload side reads it back before it sends the item.
//
// The envelope is written compact, its members in the order of its table:
//
//   {"schema_version":2,"batch_id":"<uuid>","identity":{"org_id":...,
//    "member_id":...,"device_id":"<lower-case uuid>"},"signal":"logs",
//    "content_type":"application/x-protobuf","payload_base64":"<padded>"}
//
// A reader relies on: the item's event id is "ingest-" + batch_id, its kind
// "otel." + signal; the identity passes Valid; payload_base64 decodes to a
// non-empty export request of the signal; the whole is at most 8 MiB.
//
// Reading is strict. DecodeExactJSON with the six keys of the envelope
// (rawOTLPEnvelope::JsonMembers().Keys()) and then base::ReadStrictJson
// reads a whole envelope, its identity under the same exact-member rule as
// UnmarshalJSON of IngestScope; reading applies no Valid.
//
// Plain values; the functions are pure and thread-safe.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_INGEST_ENVELOPE_H_
#define PARVEL_INTERNAL_OTELRECEIVER_INGEST_ENVELOPE_H_

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_rules.h"
#include "internal/base/json_writer.h"
#include "internal/base/record.h"

namespace parvel::otelreceiver {

inline constexpr uint32_t kIngestSchemaVersion = 2;
inline constexpr std::string_view kProtobufContentType = "application/x-protobuf";
// The largest envelope, and the largest upload body that carries one item.
inline constexpr size_t kMaxIngestPayloadBytes = 8 << 20;

// The identity every stored item and every upload batch carries.
struct IngestScope {
  std::string OrgID;     // the identity provider's organization id
  std::string MemberID;  // the identity provider's user id
  std::string DeviceID;  // a UUID; lower case in what is stored

  // OrgID valid UTF-8 of 1 to 50 characters, MemberID of 1 to 255, DeviceID
  // a UUID in either letter case.
  bool Valid() const;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("org_id", &IngestScope::OrgID),
                             Member("member_id", &IngestScope::MemberID),
                             Member("device_id", &IngestScope::DeviceID));
  }
};

// Reads an IngestScope from its JSON text strictly: exactly one object with
// exactly the three keys, spelled so, none null, all strings, no name
// repeated in any letter case, valid UTF-8 and escapes, nothing after it.
// Every failure is ErrRawOTLPInvalid.
base::Result<IngestScope> UnmarshalJSON(std::string_view bytes);

// The same rule over a strictly decoded value (the envelope's "identity").
base::Status ReadExactIngestScope(const boost::json::value& in, IngestScope& out);

// The form of the envelope's identity member: written as IngestScope is,
// read under the exact-member rule.
struct ExactIngestScopeForm {
  static void Write(base::JsonWriter& w, const IngestScope& scope) { base::WriteJson(w, scope); }
  static base::Status Read(const boost::json::value& in, IngestScope& out,
                           const base::JsonReadRules&) {
    return ReadExactIngestScope(in, out);
  }
  static bool Empty(const IngestScope&) { return false; }
};

// The stored ingest envelope; every member is always written.
struct rawOTLPEnvelope {
  uint32_t SchemaVersion = kIngestSchemaVersion;
  std::string BatchID;   // a lower-case version 4 UUID
  IngestScope Identity;  // device id in lower case
  std::string Signal;    // "logs", "traces" or "metrics"
  std::string ContentType{kProtobufContentType};
  std::string PayloadBase64;  // standard base64 with "=" padding

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("schema_version", &rawOTLPEnvelope::SchemaVersion),
                             Member("batch_id", &rawOTLPEnvelope::BatchID),
                             Member("identity", &rawOTLPEnvelope::Identity, ExactIngestScopeForm{}),
                             Member("signal", &rawOTLPEnvelope::Signal),
                             Member("content_type", &rawOTLPEnvelope::ContentType),
                             Member("payload_base64", &rawOTLPEnvelope::PayloadBase64));
  }
};

// The envelope's exact bytes.
std::string MarshalEnvelope(const rawOTLPEnvelope& envelope);

// MarshalEnvelope of envelope with payload_base64 the encoding of payload:
// the encoding is written into the document, with no text of its own.
// envelope.PayloadBase64 is meant to be empty; any text in it is ignored.
std::string MarshalEnvelope(const rawOTLPEnvelope& envelope, std::string_view payload);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_INGEST_ENVELOPE_H_
