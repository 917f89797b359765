// The device's Ed25519 key: its storage in the secure store, its public-key
// encodings and fingerprint, and signing with it.
//
// The key is 64 bytes, the 32-byte seed followed by the 32-byte public key.
// It lives only in the secure store; every function here that hands it out
// returns a fresh SecretBytes that the caller owns and that wipes itself.
// Nothing here logs or formats key bytes into an error.
#ifndef PARVEL_INTERNAL_IDENTITY_DEVICE_KEY_H_
#define PARVEL_INTERNAL_IDENTITY_DEVICE_KEY_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/identity/binding.h"
#include "internal/platform/secure_store.h"

namespace parvel::identity {

inline constexpr size_t kDeviceKeySize = 64;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;
inline constexpr std::string_view kDeviceKeyAccount = "parvel/local-ingest/private-key";

// The RFC 8410 SubjectPublicKeyInfo DER (44 bytes) of a 32-byte public key;
// empty for any other length.
std::string Ed25519SPKI(std::string_view public_key);

// The 32-byte Ed25519 public key inside a DER SubjectPublicKeyInfo. Malformed
// DER fails with the parser's error; a well-formed key of another algorithm
// or size fails with errPairingRequest.
base::Result<std::string> x509PublicKey(std::string_view der);

// "sha256:" and the lower-case hex SHA-256 of the SPKI DER of the key's
// public half (71 characters); empty for a key that is not 64 bytes.
std::string DeviceKeyFingerprint(const base::SecretBytes& key);
// The same fingerprint from a 32-byte public key.
std::string PublicKeyFingerprint(std::string_view public_key);

// The public half (last 32 bytes) of a 64-byte key.
std::string DevicePublicKey(const base::SecretBytes& key);

// Pure Ed25519 (RFC 8032) signature of message; fails with ErrBindingState
// for a key that is not 64 bytes.
base::Result<std::string> Ed25519Sign(const base::SecretBytes& key, std::string_view message);
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// A new key from the system's secure random source.
base::Result<base::SecretBytes> GenerateDeviceKey();

// Reads the stored key. Secure-store errors come back unchanged
// (platform::ErrSecureValueNotFound included); a value that is not 64 bytes
// or a null store gives ErrBindingState.
base::Result<base::SecretBytes> LoadDeviceKey(const base::Context& ctx,
                                              platform::SecureStore* store);
// LoadDeviceKey; only when no key is stored, generates and stores one.
base::Result<base::SecretBytes> LoadOrCreateDeviceKey(const base::Context& ctx,
                                                      platform::SecureStore* store);

// The key a new pairing or a resume is to use, for the binding currently
// held (nullptr when unbound). The caller holds the device authorization's
// mutex around this, as it also reads the binding generation:
//   - no binding: LoadOrCreateDeviceKey;
//   - revoked binding: a key other than the revoked one, replacing the
//     stored key only when it is missing or is the revoked key itself;
//   - active binding: the stored key, which must match the binding's
//     fingerprint (a missing key is an error, never replaced).
base::Result<base::SecretBytes> PrepareDeviceKey(const base::Context& ctx,
                                                 platform::SecureStore* store,
                                                 const ActiveBinding* binding);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_DEVICE_KEY_H_
