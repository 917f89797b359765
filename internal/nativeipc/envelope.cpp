/*
 * Converts native envelopes between in-memory records and JSON text, in both directions. Encoding
 * validates the record, base64-encodes its payload bytes into a wire struct and writes that struct
 * through its member table. Decoding runs in a fixed order: parse exactly one JSON value, read it
 * into the wire struct while refusing unknown members, base64-decode the payload within size
 * limits, then validate the rebuilt record. Identifier lengths are checked in Unicode characters
 * through CharacterCount, with a byte-length shortcut.
 */
#include "internal/nativeipc/envelope.h"

#include <utf8proc.h>

#include "internal/base/encoding.h"

namespace parvel::nativeipc {
namespace {

// The envelopes as they travel: the payload as standard base64 text.
struct RequestWire {
  uint64_t protocol_version = 0;
  std::string request_id;
  std::string operation;
  std::string payload;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("protocol_version", &RequestWire::protocol_version),
                             Member("request_id", &RequestWire::request_id),
                             Member("operation", &RequestWire::operation),
                             Member("payload", &RequestWire::payload));
  }
};

struct ResponseWire {
  uint64_t protocol_version = 0;
  std::string request_id;
  std::string service_version;
  std::string payload;
  std::optional<Error> error;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    // The wire key "agent_version" carries service_version. kOmitEmpty drops an empty text and an
    // absent error, so a bare success encodes as only the version and the id.
    return base::MemberTable(Member("protocol_version", &ResponseWire::protocol_version),
                             Member("request_id", &ResponseWire::request_id),
                             Member("agent_version", &ResponseWire::service_version, kOmitEmpty),
                             Member("payload", &ResponseWire::payload, kOmitEmpty),
                             Member("error", &ResponseWire::error, kOmitEmpty));
  }
};

// Relies on the character count never exceeding the byte count. Fewer than min bytes means fewer
// than min characters, and at most max bytes means at most max characters. Every caller passes min
// 0 or 1, where a text of at least min bytes also has at least min characters. Example: 128 "é"
// are 256 bytes, more than 128, so they are counted and give 128, which is in range.
bool LengthInRange(std::string_view text, size_t min, size_t max) {
  // Counting stops being needed once the byte length is small enough.
  if (text.size() < min) return false;
  if (text.size() <= max) return true;
  size_t n = CharacterCount(text);
  return n >= min && n <= max;
}

// Keeps the sentinel as the error's identity, so base::Is still matches it. The text reads
// "<sentinel>: <cause>".
base::Error Invalid(const base::Error& sentinel, const base::Error& cause) {
  return base::WrapText(sentinel, sentinel.Text() + ": " + cause.Text());
}

// The text length is checked before decoding, so an oversized text is never decoded. A text within
// 87384 characters can still decode to 65537 or 65538 bytes, which the byte check after decoding
// refuses as an invalid payload. An empty text gives empty bytes without decoding.
base::Result<std::string> decodePayload(std::string_view text) {
  if (text.size() > kMaxEncodedPayloadLength) return base::Fail(ErrPayloadTooLarge);
  if (text.empty()) return std::string();
  auto bytes = base::Base64Decode(text);
  if (!bytes || bytes->size() > kMaxPayloadBytes) return base::Fail(ErrInvalidPayload);
  return std::move(*bytes);
}

// Parses exactly one JSON value; a failure (syntax, unknown key, wrong type,
// trailing data) is reported as sentinel.
base::Result<boost::json::value> strictParse(std::string_view bytes, const base::Error& sentinel) {
  auto value = base::ParseOneJsonValue(bytes);
  if (!value) return base::Fail(Invalid(sentinel, value.error()));
  return value;
}

}  // namespace

// utf8proc_iterate returns the bytes consumed, or a non-positive value on an invalid sequence. A
// failure advances exactly one byte and counts it, so the loop always progresses. Example:
// "\xC3\xA9" counts 1, and a lone "\xFF" counts 1.
size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0) used = 1;
    p += used;
    left -= used;
    ++count;
  }
  return count;
}

base::Status Request::Validate() const {
  // Checked first, so a missing version, read as 0, reports incompatibility rather than an invalid
  // request.
  if (protocol_version != kProtocolVersion) return base::Fail(ErrIncompatibleVersion);
  if (!LengthInRange(request_id, 1, kMaxRequestIDLength) ||
      !LengthInRange(operation, 1, kMaxOperationLength)) {
    return base::Fail(ErrInvalidRequest);
  }
  // Applies to decoded bytes, not to their base64 text.
  if (payload.size() > kMaxPayloadBytes) return base::Fail(ErrPayloadTooLarge);
  return base::Ok();
}

base::Status Response::Validate() const {
  if (protocol_version != kProtocolVersion || !LengthInRange(request_id, 1, kMaxRequestIDLength) ||
      !LengthInRange(service_version, 0, kMaxServiceVersionLength)) {
    return base::Fail(ErrInvalidResponse);
  }
  if (payload.size() > kMaxPayloadBytes) return base::Fail(ErrPayloadTooLarge);
  // When present, both the code and the recovery must be 1 to 128 characters.
  if (error && (!LengthInRange(error->code, 1, kMaxErrorCodeLength) ||
                !LengthInRange(error->recovery, 1, kMaxRecoveryLength))) {
    return base::Fail(ErrInvalidResponse);
  }
  return base::Ok();
}

base::Result<std::string> EncodeRequest(const Request& request) {
  // Validation comes before any output, so an invalid record produces no text.
  PARVEL_RETURN_IF_ERROR(request.Validate());
  return base::ToJson(RequestWire{request.protocol_version, request.request_id, request.operation,
                                  base::Base64Encode(request.payload)});
}

base::Result<std::string> EncodeResponse(const Response& response) {
  PARVEL_RETURN_IF_ERROR(response.Validate());
  return base::ToJson(ResponseWire{response.protocol_version, response.request_id,
                                   response.service_version, base::Base64Encode(response.payload),
                                   response.error});
}

// The payload is decoded before Validate runs. A request with a bad version and bad base64
// therefore reports the payload error.
base::Result<Request> DecodeRequest(std::string_view bytes) {
  PARVEL_ASSIGN_OR_RETURN(auto value, strictParse(bytes, ErrInvalidRequest));
  RequestWire wire;
  // A value of the wrong JSON type, such as -1 or 1.5 for the version, fails here as
  // ErrInvalidRequest.
  auto read = base::ReadJson(value, wire, base::UnknownMembers::kRefuse);
  if (!read) return base::Fail(Invalid(ErrInvalidRequest, read.error()));
  // The payload is left empty here and filled by decodePayload on the next line.
  Request request{wire.protocol_version, std::move(wire.request_id), std::move(wire.operation), {}};
  PARVEL_ASSIGN_OR_RETURN(request.payload, decodePayload(wire.payload));
  PARVEL_RETURN_IF_ERROR(request.Validate());
  return request;
}

// Same order as DecodeRequest. Omitted optional keys read as an empty text or an absent error.
base::Result<Response> DecodeResponse(std::string_view bytes) {
  PARVEL_ASSIGN_OR_RETURN(auto value, strictParse(bytes, ErrInvalidResponse));
  ResponseWire wire;
  auto read = base::ReadJson(value, wire, base::UnknownMembers::kRefuse);
  if (!read) return base::Fail(Invalid(ErrInvalidResponse, read.error()));
  Response response{wire.protocol_version, std::move(wire.request_id),
                    std::move(wire.service_version), {}, std::move(wire.error)};
  PARVEL_ASSIGN_OR_RETURN(response.payload, decodePayload(wire.payload));
  PARVEL_RETURN_IF_ERROR(response.Validate());
  return response;
}

}  // namespace parvel::nativeipc
