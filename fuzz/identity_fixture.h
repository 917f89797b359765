// The one device the identity harnesses check tokens against, and the
// moment they check them at. The seed corpora are written for these values.
#ifndef PARVEL_FUZZ_IDENTITY_FIXTURE_H_
#define PARVEL_FUZZ_IDENTITY_FIXTURE_H_

#include <string>

#include "internal/base/encoding.h"
#include "internal/base/time_text.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/device_key.h"

namespace parvel::fuzz {

// 2026-12-14T10:00:00Z
inline base::Time FixtureNow() { return *base::ParseRFC3339("2026-12-14T10:00:00Z"); }

// Any 32 bytes make an Ed25519 public key as far as the tokens are checked.
inline std::string FixturePublicKey() { return std::string(32, '\x11'); }

inline identity::ActiveBinding FixtureBinding() {
  identity::ActiveBinding b;
  b.InstallationID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  b.DeviceID = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
  b.OrganizationName = "Parvel";
  b.Auth0OrganizationID = "org_parvel";
  b.Auth0UserID = "auth0|user-1";
  b.KeyFingerprint = identity::PublicKeyFingerprint(FixturePublicKey());
  b.Status = "active";
  b.EnrolledAt = "2026-12-01T00:00:00Z";
  b.Revision = 2;
  return b;
}

inline identity::Authorization FixtureAuthorization() {
  identity::Authorization a;
  a.InstallationID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  a.DeviceID = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
  a.State = "active";
  a.Reason = "authorized";
  a.Revision = 2;
  a.CheckedAt = "2026-12-14T10:00:00Z";
  a.ValidUntil = "2026-12-14T10:00:30Z";
  a.NextSyncSeconds = 30;
  return a;
}

// The token a harness input stands for. Byte 0 picks the form: odd, the rest
// is the whole token text; even, the rest is the payload JSON of a token
// whose header names type and whose signature is well formed.
inline std::string FixtureToken(const uint8_t* data, size_t size, std::string_view type) {
  if (size == 0) return {};
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) return std::string(rest);
  const std::string header = R"({"alg":"EdDSA","kid":"k1","typ":")" + std::string(type) + "\"}";
  return base::Base64URLEncode(header) + "." + base::Base64URLEncode(rest) + "." +
         base::Base64URLEncode(std::string(64, 's'));
}

}  // namespace parvel::fuzz

#endif  // PARVEL_FUZZ_IDENTITY_FIXTURE_H_
