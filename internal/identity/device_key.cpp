/*
 * Encodes and parses Ed25519 public keys as SubjectPublicKeyInfo DER, turns them into "sha256:"
 * fingerprints, signs and verifies with libsodium, and loads, creates or replaces the device key
 * in a platform::SecureStore. Every fingerprint is computed the same way: Ed25519SPKI wraps the
 * 32-byte public half, then SHA-256 hex is taken over that DER. x509PublicKey reverses the
 * wrapping by calling ReadDer on each nested element in turn. PrepareDeviceKey compares
 * fingerprints to decide whether a stored key is kept, refused or replaced. libsodium is
 * initialised lazily before each signing or verifying call.
 */
#include "internal/identity/device_key.h"

#include <sodium.h>

#include <cstdint>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/identity/errors.h"

namespace parvel::identity {
namespace {

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (0 unused bits) }.
constexpr unsigned char kSPKIPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// The OID contents that x509PublicKey demands once the DER is well formed; a different OID gives
// errPairingRequest, not the malformed-key error.
constexpr std::string_view kEd25519OID("\x2b\x65\x70", 3);

const base::Error ErrMalformedSPKI("x509: malformed public key");

// The function-local static makes sodium_init run once per process, and its initialisation is
// thread-safe under C++ rules; the result is deliberately ignored.
void EnsureSodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// One DER element: tag, contents, and what follows it.
struct DerElement {
  unsigned char tag;
  std::string_view contents;
  std::string_view rest;
};

// Reads one element with a low tag number and a definite length, in short form (a single byte
// below 0x80) or long form (0x80 plus 1 to 4 length bytes). For example, a header of 81 7F is
// refused because 127 fits the short form, and 82 00 90 is refused because of its leading zero
// byte.
base::Result<DerElement> ReadDer(std::string_view in) {
  if (in.size() < 2) return base::Fail(ErrMalformedSPKI);
  auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  unsigned char tag = byte(0);
  if ((tag & 0x1f) == 0x1f) return base::Fail(ErrMalformedSPKI);  // high tag numbers
  size_t len = byte(1), pos = 2;
  if (len & 0x80) {
    size_t count = len & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count) return base::Fail(ErrMalformedSPKI);
    len = 0;
    for (size_t i = 0; i < count; ++i) len = len << 8 | byte(2 + i);
    // DER: minimal length encoding only.
    if (len < 0x80 || byte(2) == 0) return base::Fail(ErrMalformedSPKI);
    // Contents start after the tag byte, the length byte and the count of long-form length bytes.
    pos = 2 + count;
  }
  // The subtraction cannot wrap, because the checks above already ensure pos is at most in.size();
  // writing pos + len could overflow for a huge long-form length.
  if (len > in.size() - pos) return base::Fail(ErrMalformedSPKI);
  return DerElement{tag, in.substr(pos, len), in.substr(pos + len)};
}

}  // namespace

// The result is the fixed prefix followed by the raw key, 12 + 32 = 44 bytes.
std::string Ed25519SPKI(std::string_view public_key) {
  if (public_key.size() != kPublicKeySize) return {};
  std::string der(reinterpret_cast<const char*>(kSPKIPrefix), sizeof(kSPKIPrefix));
  der.append(public_key);
  return der;
}

// Walks an outer SEQUENCE that must consume all input. Inside it sits an algorithm SEQUENCE
// followed by a BIT STRING that must come last and start with a zero unused-bits byte. Structure
// is checked before the OID, so only well-formed DER can reach errPairingRequest.
base::Result<std::string> x509PublicKey(std::string_view der) {
  PARVEL_ASSIGN_OR_RETURN(DerElement spki, ReadDer(der));
  if (spki.tag != 0x30 || !spki.rest.empty()) return base::Fail(ErrMalformedSPKI);
  PARVEL_ASSIGN_OR_RETURN(DerElement algorithm, ReadDer(spki.contents));
  if (algorithm.tag != 0x30) return base::Fail(ErrMalformedSPKI);
  PARVEL_ASSIGN_OR_RETURN(DerElement key, ReadDer(algorithm.rest));
  if (key.tag != 0x03 || !key.rest.empty() || key.contents.empty() || key.contents[0] != 0) {
    return base::Fail(ErrMalformedSPKI);
  }
  PARVEL_ASSIGN_OR_RETURN(DerElement oid, ReadDer(algorithm.contents));
  if (oid.tag != 0x06) return base::Fail(ErrMalformedSPKI);
  if (oid.contents != kEd25519OID) return base::Fail(errPairingRequest);
  // Ed25519 takes no algorithm parameters.
  if (!oid.rest.empty()) return base::Fail(ErrMalformedSPKI);
  // Drops the unused-bits byte; what remains is the raw key.
  std::string_view bits = key.contents.substr(1);
  if (bits.size() != kPublicKeySize) return base::Fail(errPairingRequest);
  return std::string(bits);
}

// Ed25519SPKI returns empty for a key that is not 32 bytes, and that empty string passes straight
// through here.
std::string PublicKeyFingerprint(std::string_view public_key) {
  std::string der = Ed25519SPKI(public_key);
  if (der.empty()) return {};
  return "sha256:" + base::SHA256Hex(der);
}

// Returns bytes 32 to 63, the half that follows the seed.
std::string DevicePublicKey(const base::SecretBytes& key) {
  if (key.size() != kDeviceKeySize) return {};
  return std::string(key.view().substr(kDeviceKeySize - kPublicKeySize));
}

std::string DeviceKeyFingerprint(const base::SecretBytes& key) {
  return PublicKeyFingerprint(DevicePublicKey(key));
}

// The whole 64-byte key is passed as libsodium's secret key. The signature length pointer is null
// because the signature is always crypto_sign_BYTES long.
base::Result<std::string> Ed25519Sign(const base::SecretBytes& key, std::string_view message) {
  if (key.size() != kDeviceKeySize) return base::Fail(ErrBindingState);
  EnsureSodium();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.data());
  return std::string(reinterpret_cast<const char*>(sig), sizeof(sig));
}

// Wrong sizes give false instead of an error; libsodium reports a valid signature by returning 0.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  EnsureSodium();
  return crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char*>(signature.data()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

// sodium_init is checked directly here: a negative result means failure, while 0 or 1 means
// success. crypto_sign_keypair fills key with seed plus public half, and the separate pk copy is
// discarded.
base::Result<base::SecretBytes> GenerateDeviceKey() {
  if (sodium_init() < 0) return base::Fail("device key generation unavailable");
  base::SecretBytes key(kDeviceKeySize);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_keypair(pk, key.data()) != 0) {
    return base::Fail("device key generation failed");
  }
  return key;
}

base::Result<base::SecretBytes> LoadDeviceKey(const base::Context& ctx,
                                              platform::SecureStore* store) {
  if (store == nullptr) return base::Fail(ErrBindingState);
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes stored, store->Get(ctx, kDeviceKeyAccount));
  if (stored.size() != kDeviceKeySize) return base::Fail(ErrBindingState);
  // Returns a separate buffer; the store's buffer in stored is destroyed when this function
  // returns.
  base::SecretBytes copy(stored.view());
  return copy;
}

base::Result<base::SecretBytes> LoadOrCreateDeviceKey(const base::Context& ctx,
                                                      platform::SecureStore* store) {
  auto loaded = LoadDeviceKey(ctx, store);
  // Generation runs only on not-found. A present but wrong-size value, or any other store error,
  // is returned as it is and never overwritten.
  if (loaded || !base::Is(loaded.error(), platform::ErrSecureValueNotFound)) return loaded;
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes key, GenerateDeviceKey());
  // If Put fails, its error is returned and the freshly generated key is dropped.
  PARVEL_RETURN_IF_ERROR(store->Put(ctx, kDeviceKeyAccount, key.view()));
  return key;
}

base::Result<base::SecretBytes> PrepareDeviceKey(const base::Context& ctx,
                                                 platform::SecureStore* store,
                                                 const ActiveBinding* binding) {
  if (binding == nullptr) return LoadOrCreateDeviceKey(ctx, store);

  if (binding->Status == kBindingRevoked) {
    // Pairing again after a revocation must not reuse the revoked key.
    auto stored = LoadDeviceKey(ctx, store);
    // A store error other than not-found stops here; not-found falls through to generating a new
    // key.
    if (!stored && !base::Is(stored.error(), platform::ErrSecureValueNotFound)) {
      return stored;
    }
    // A stored key whose fingerprint differs from the revoked one is reused, and nothing is
    // written.
    if (stored && DeviceKeyFingerprint(*stored) != binding->KeyFingerprint) return stored;
    // The stored key is the revoked one, so its bytes are wiped in memory before it is replaced.
    if (stored) stored->Wipe();
    PARVEL_ASSIGN_OR_RETURN(base::SecretBytes generated, GenerateDeviceKey());
    PARVEL_RETURN_IF_ERROR(store->Put(ctx, kDeviceKeyAccount, generated.view()));
    // The key is read back so the caller gets what the store actually holds; a fingerprint
    // mismatch becomes ErrBindingState.
    PARVEL_ASSIGN_OR_RETURN(base::SecretBytes read_back, LoadDeviceKey(ctx, store));
    if (DeviceKeyFingerprint(read_back) != DeviceKeyFingerprint(generated)) {
      return base::Fail(ErrBindingState);
    }
    return read_back;
  }

  // With an active binding, not-found is returned as an error and no key is generated.
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes stored, LoadDeviceKey(ctx, store));
  if (DeviceKeyFingerprint(stored) != binding->KeyFingerprint) return base::Fail(ErrBindingState);
  return stored;
}

}  // namespace parvel::identity
