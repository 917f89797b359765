#include "internal/nativeipc/envelope.h"

#include <utf8proc.h>

#include "internal/base/encoding.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"

namespace parvel::nativeipc {
namespace {

bool LengthInRange(std::string_view text, size_t min, size_t max) {
  // Counting stops being needed once the byte length is small enough.
  if (text.size() < min) return false;
  if (text.size() <= max) return true;
  size_t n = CharacterCount(text);
  return n >= min && n <= max;
}

base::Error Invalid(const base::Error& sentinel, const base::Error& cause) {
  return base::WrapText(sentinel, sentinel.Text() + ": " + cause.Text());
}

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
  if (protocol_version != kProtocolVersion) return base::Fail(ErrIncompatibleVersion);
  if (!LengthInRange(request_id, 1, kMaxRequestIDLength) ||
      !LengthInRange(operation, 1, kMaxOperationLength)) {
    return base::Fail(ErrInvalidRequest);
  }
  if (payload.size() > kMaxPayloadBytes) return base::Fail(ErrPayloadTooLarge);
  return base::Ok();
}

base::Status Response::Validate() const {
  if (protocol_version != kProtocolVersion || !LengthInRange(request_id, 1, kMaxRequestIDLength) ||
      !LengthInRange(service_version, 0, kMaxServiceVersionLength)) {
    return base::Fail(ErrInvalidResponse);
  }
  if (payload.size() > kMaxPayloadBytes) return base::Fail(ErrPayloadTooLarge);
  if (error && (!LengthInRange(error->code, 1, kMaxErrorCodeLength) ||
                !LengthInRange(error->recovery, 1, kMaxRecoveryLength))) {
    return base::Fail(ErrInvalidResponse);
  }
  return base::Ok();
}

base::Result<std::string> EncodeRequest(const Request& request) {
  PARVEL_RETURN_IF_ERROR(request.Validate());
  base::JsonWriter w;
  w.BeginObject();
  w.Key("protocol_version").Uint(request.protocol_version);
  w.Key("request_id").String(request.request_id);
  w.Key("operation").String(request.operation);
  w.Key("payload").String(base::Base64Encode(request.payload));
  w.EndObject();
  return std::move(w).Take();
}

base::Result<std::string> EncodeResponse(const Response& response) {
  PARVEL_RETURN_IF_ERROR(response.Validate());
  base::JsonWriter w;
  w.BeginObject();
  w.Key("protocol_version").Uint(response.protocol_version);
  w.Key("request_id").String(response.request_id);
  if (!response.service_version.empty()) w.Key("agent_version").String(response.service_version);
  if (!response.payload.empty()) w.Key("payload").String(base::Base64Encode(response.payload));
  if (response.error) {
    w.Key("error").BeginObject();
    w.Key("code").String(response.error->code);
    w.Key("recovery").String(response.error->recovery);
    w.EndObject();
  }
  w.EndObject();
  return std::move(w).Take();
}

base::Result<Request> DecodeRequest(std::string_view bytes) {
  PARVEL_ASSIGN_OR_RETURN(auto value, strictParse(bytes, ErrInvalidRequest));
  Request request;
  request.protocol_version = 0;
  std::string payload_text;
  auto read = base::ReadJsonObject(value,
                                   {{"protocol_version", base::JsonUint(request.protocol_version)},
                                    {"request_id", base::JsonString(request.request_id)},
                                    {"operation", base::JsonString(request.operation)},
                                    {"payload", base::JsonString(payload_text)}},
                                   base::UnknownMembers::kRefuse);
  if (!read) return base::Fail(Invalid(ErrInvalidRequest, read.error()));
  PARVEL_ASSIGN_OR_RETURN(request.payload, decodePayload(payload_text));
  PARVEL_RETURN_IF_ERROR(request.Validate());
  return request;
}

base::Result<Response> DecodeResponse(std::string_view bytes) {
  PARVEL_ASSIGN_OR_RETURN(auto value, strictParse(bytes, ErrInvalidResponse));
  Response response;
  response.protocol_version = 0;
  std::string payload_text;
  auto read_error = [&response](const boost::json::value& v) -> base::Status {
    if (v.is_null()) {
      response.error.reset();
      return base::Ok();
    }
    Error error;
    PARVEL_RETURN_IF_ERROR(base::ReadJsonObject(v,
                                                {{"code", base::JsonString(error.code)},
                                                 {"recovery", base::JsonString(error.recovery)}},
                                                base::UnknownMembers::kRefuse));
    response.error = std::move(error);
    return base::Ok();
  };
  auto read = base::ReadJsonObject(value,
                                   {{"protocol_version", base::JsonUint(response.protocol_version)},
                                    {"request_id", base::JsonString(response.request_id)},
                                    {"agent_version", base::JsonString(response.service_version)},
                                    {"payload", base::JsonString(payload_text)},
                                    {"error", read_error}},
                                   base::UnknownMembers::kRefuse);
  if (!read) return base::Fail(Invalid(ErrInvalidResponse, read.error()));
  PARVEL_ASSIGN_OR_RETURN(response.payload, decodePayload(payload_text));
  PARVEL_RETURN_IF_ERROR(response.Validate());
  return response;
}

}  // namespace parvel::nativeipc
