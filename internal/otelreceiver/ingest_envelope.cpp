/*
 * Checks, reads and writes the ingest envelope and its identity. Valid measures the identity's
 * text in code points and matches the device id against a UUID pattern. Both readers apply the
 * exact-member key check first and then strict JSON reading, and every failure becomes
 * ErrRawOTLPInvalid. The payload-taking MarshalEnvelope writes the envelope with an empty payload
 * member and splices the base64 text into that place.
 */
#include "internal/otelreceiver/ingest_envelope.h"

#include "internal/base/encoding.h"
#include "internal/base/strict_json.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/safe_validation.h"

namespace parvel::otelreceiver {
namespace {

// Valid UTF-8 of 1 to max_chars code points.
bool TextOf(std::string_view s, size_t max_chars) {
  // Code points can only be counted in valid UTF-8, so a byte such as "\xff" fails here before any
  // count.
  if (!identity::ValidUTF8(s)) return false;
  // The limit is in code points, not bytes: 49 "o" plus "é" is 51 bytes but 50 code points, which
  // still passes a limit of 50.
  const size_t n = identity::CodePointCount(s);
  return n >= 1 && n <= max_chars;
}

}  // namespace

bool IngestScope::Valid() const {
  return TextOf(OrgID, 50) && TextOf(MemberID, 255) &&
         identity::Matches(identity::uuidPattern(), DeviceID);
}

base::Status ReadExactIngestScope(const boost::json::value& in, IngestScope& out) {
  // The key list is built once from the member table, so it always matches the struct's three
  // members.
  static constexpr auto kKeys = IngestScope::JsonMembers().Keys();
  // A missing key, an extra key or a name repeated in other letter case fails here, before any
  // value is read.
  if (!base::HasExactMembers(in, kKeys)) return base::Fail(ErrRawOTLPInvalid);
  IngestScope scope;
  // The scope is read into a local and moved out only on success, so out is left untouched on
  // every failure.
  if (!base::ReadStrictJson(in, scope)) return base::Fail(ErrRawOTLPInvalid);
  out = std::move(scope);
  return base::Ok();
}

base::Result<IngestScope> UnmarshalJSON(std::string_view bytes) {
  static constexpr auto kKeys = IngestScope::JsonMembers().Keys();
  // The whole text must decode as one value with exactly these keys; trailing text or a second
  // value fails here.
  auto decoded = identity::DecodeExactJSON(bytes, kKeys);
  if (!decoded) return base::Fail(ErrRawOTLPInvalid);
  IngestScope scope;
  PARVEL_RETURN_IF_ERROR(ReadExactIngestScope(*decoded, scope));
  return scope;
}

std::string MarshalEnvelope(const rawOTLPEnvelope& envelope) { return base::ToJson(envelope); }

std::string MarshalEnvelope(const rawOTLPEnvelope& envelope, std::string_view payload) {
  // The splice below assumes the written document ends with an empty payload string. Clearing a
  // copy's payload keeps that true, and any text it held is dropped.
  if (!envelope.PayloadBase64.empty()) {
    rawOTLPEnvelope head = envelope;
    head.PayloadBase64.clear();
    return MarshalEnvelope(head, payload);
  }
  // The payload is the last member: the document ends `"payload_base64":""}`,
  // and base64 needs no escaping.
  base::JsonWriter w;
  const IngestScope& id = envelope.Identity;
  // Escaped text takes at most six bytes a byte.
  w.Reserve(192 + 6 * (envelope.BatchID.size() + id.OrgID.size() + id.MemberID.size() +
                       id.DeviceID.size() + envelope.Signal.size() + envelope.ContentType.size()) +
            (payload.size() + 2) / 3 * 4);
  base::WriteJson(w, envelope);
  std::string json = std::move(w).Take();
  // Removes the closing quote and brace, so the text ends with "payload_base64":" followed by an
  // open quote.
  json.resize(json.size() - 2);
  // For example, the two bytes 0x0a 0x00 append as CgA=, padding included.
  base::AppendBase64(json, payload);
  // Closes the payload string and the object again, giving the same bytes the one-argument
  // overload writes.
  json += "\"}";
  return json;
}

}  // namespace parvel::otelreceiver
