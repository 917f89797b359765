// The native envelope: the one JSON text that every message between the
// service and its IPC clients carries. A request names a protocol version,
// a request id, an operation and an opaque payload (the operation's JSON,
// carried as standard base64); a response echoes the id and carries either
// a payload or a short error.
//
// The codec is strict in both directions: encoding validates first and
// writes nothing for an invalid record; decoding refuses unknown keys (at
// every depth), values of the wrong JSON type, trailing data after the one
// JSON value, an oversized payload text before decoding it, and anything
// that fails Validate. Keys match exactly or, failing that, without regard
// to letter case. Identifier lengths count Unicode characters.
//
// Wire form of a request (every key always written):
//   {"protocol_version":1,"request_id":"...","operation":"...","payload":"<base64>"}
// Wire form of a response ("agent_version", "payload" and "error" only when
// not empty / present):
//   {"protocol_version":1,"request_id":"...","agent_version":"...",
//    "payload":"<base64>","error":{"code":"...","recovery":"..."}}
#ifndef PARVEL_INTERNAL_NATIVEIPC_ENVELOPE_H_
#define PARVEL_INTERNAL_NATIVEIPC_ENVELOPE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace parvel::nativeipc {

inline constexpr uint64_t kProtocolVersion = 1;
inline constexpr size_t kMaxRequestIDLength = 128;
inline constexpr size_t kMaxOperationLength = 128;
inline constexpr size_t kMaxServiceVersionLength = 128;
inline constexpr size_t kMaxErrorCodeLength = 128;
inline constexpr size_t kMaxRecoveryLength = 128;
inline constexpr size_t kMaxPayloadBytes = 65536;
// The padded base64 length of kMaxPayloadBytes bytes.
inline constexpr size_t kMaxEncodedPayloadLength = (kMaxPayloadBytes + 2) / 3 * 4;
static_assert(kMaxEncodedPayloadLength == 87384);

inline const base::Error ErrIncompatibleVersion("incompatible protocol version");
inline const base::Error ErrInvalidRequest("invalid native request");
inline const base::Error ErrInvalidResponse("invalid native response");
inline const base::Error ErrInvalidPayload("invalid native payload");
inline const base::Error ErrPayloadTooLarge("native payload too large");
// Returned by the uninstall preparation when the legacy keychain clean-up
// failed; the router answers it with its own code.
inline const base::Error ErrUninstallLegacyKeychain("legacy keychain cleanup failed");

struct Error {
  std::string code;      // snake_case error code
  std::string recovery;  // snake_case recovery word
  bool operator==(const Error&) const = default;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("code", &Error::code),
                             base::Member("recovery", &Error::recovery));
  }
};

struct Request {
  uint64_t protocol_version = kProtocolVersion;
  std::string request_id;
  std::string operation;
  std::string payload;  // the operation's JSON bytes; may be empty

  // ErrIncompatibleVersion, ErrInvalidRequest or ErrPayloadTooLarge, in
  // that order of checks.
  base::Status Validate() const;
};

struct Response {
  uint64_t protocol_version = kProtocolVersion;
  std::string request_id;
  std::string service_version;  // "agent_version"; may be empty
  std::string payload;          // the result's JSON bytes; may be empty
  std::optional<Error> error;   // present exactly when the request failed

  // ErrInvalidResponse or ErrPayloadTooLarge.
  base::Status Validate() const;
};

base::Result<std::string> EncodeRequest(const Request& request);
// A missing key reads as its zero value (protocol version 0, empty texts).
base::Result<Request> DecodeRequest(std::string_view bytes);

base::Result<std::string> EncodeResponse(const Response& response);
base::Result<Response> DecodeResponse(std::string_view bytes);

// The number of Unicode characters in text; a byte that is not part of a
// valid UTF-8 sequence counts as one.
size_t CharacterCount(std::string_view text);

}  // namespace parvel::nativeipc

#endif  // PARVEL_INTERNAL_NATIVEIPC_ENVELOPE_H_
