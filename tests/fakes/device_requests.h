// What the fake cloud services check of the requests a device signs, and
// the ingest grants the control plane mints, written from the peers' side:
// nothing here calls the service's own signing or grant code.
#ifndef PARVEL_TESTS_FAKES_DEVICE_REQUESTS_H_
#define PARVEL_TESTS_FAKES_DEVICE_REQUESTS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/httpserver/server.h"
#include "tests/fakes/request_log.h"

namespace parvel::fakes {

// The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410).
inline constexpr std::string_view kEd25519SPKIPrefix{
    "\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};

std::string Lower(std::string_view s);
std::string SHA256(std::string_view data);
// "sha256:" and the hex SHA-256 of the key's SubjectPublicKeyInfo.
std::string KeyFingerprint(std::string_view public_key);
bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// Why the header names are not exactly names (lower case, each once), or "".
std::string ExactHeaders(const std::vector<httpserver::Header>& headers,
                         std::set<std::string> names);

// Why the POST r does not carry a valid device signature by public_key
// under the key id fingerprint, or "" when it does: the JSON content type,
// the body digest, the signature input's components and parameters, a 30 s
// window around now, a nonce not in nonces (added to it), the key id, and
// the Ed25519 signature over the rebuilt base.
std::string CheckDeviceSignature(const LoggedRequest& r, std::string_view public_key,
                                 std::string_view fingerprint, std::set<std::string>& nonces);

// The claims of an ingest grant, as the control plane issues it.
struct GrantClaims {
  std::string installation_id;  // lower case
  std::string device_id;        // lower case
  std::string organization_id;
  std::string user_id;
  int64_t revision = 1;
  std::string public_key;  // 32 bytes
  std::string fingerprint;
  base::Time issued_at{};
  base::Time expires_at{};
};

// A compact JWS of the given "typ" over payload, signed with the 64-byte
// Ed25519 key signing_key, as the control plane signs its tokens.
std::string SignCompactJWS(std::string_view type, std::string_view payload,
                           std::string_view signing_key);

// A grant token signed with the 64-byte Ed25519 key signing_key.
std::string MintIngestGrant(const GrantClaims& claims, std::string_view signing_key);
// The claims of a token in the minted form; none when it is not one.
std::optional<GrantClaims> ReadIngestGrant(std::string_view token);

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_DEVICE_REQUESTS_H_
