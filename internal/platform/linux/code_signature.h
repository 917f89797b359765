// Code signatures on disk: how code is signed and checked here.
//
// A root key certifies team keys; a team key signs the manifest of a piece
// of code. The manifest names the signing identifier, the team and every
// entry of the code: its type, its permission bits (all but the owner's
// write bit, which a read-only copy such as a mounted image lacks) and the
// SHA-256 of a file or the target of a symbolic link. Where the signature
// lives:
//   - a bundle "<name>.app/": "<name>.app/Contents/_CodeSignature/CodeResources",
//     sealing every entry of the bundle, the bundle folder itself included,
//     except that folder;
//   - a lone executable "<file>": "<file>.sig" beside it, sealing the file.
//
// The signature file is JSON:
//   {"format":2,"manifest":"<base64 of the manifest JSON>",
//    "signature":"<hex Ed25519 signature by the team key>",
//    "certificate":{"version":2,"team":"<team>","usage":"<usage>",
//                   "key":"<hex team public key>",
//                   "signature":"<hex Ed25519 signature by the root key>"}}
// (a version 1 certificate has no "version" and no "usage") and the
// manifest JSON is
//   {"identifier":"<id>","team":"<team>","entries":[
//    {"path":"<relative>","type":"folder","mode":<bits>} |
//    {"path":"<relative>","type":"file","mode":<bits>,"sha256":"<hex>"} |
//    {"path":"<relative>","type":"link","target":"<target>"}, ...]}
// with paths in byte order, the bundle folder itself as ".". Both
// signatures are over a fixed domain prefix followed by the bytes they
// cover, so neither can be replayed as the other.
//
// Verification is strict: the code must hold exactly the sealed entries,
// no sealed link may lead out of the bundle (followed as the system follows
// it, through the bundle's own links met on the way, at most 40), pass
// through anything that is no sealed entry (the signature folder included)
// or loop, and every nested piece of code (each "*.app" folder below "Contents/",
// each executable with a ".sig" beside it) must verify on its own against
// the same root. Signing refuses the same links.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_CODE_SIGNATURE_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_CODE_SIGNATURE_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/platform/code_signing.h"

namespace parvel::platform::linux_os {

inline constexpr size_t kPublicKeyBytes = 32;

struct KeyPair {
  std::string public_key;     // 32 bytes
  base::SecretBytes secret;   // 64 bytes (libsodium's Ed25519 secret key)
};

// What a version 2 certificate lets its key sign: distributed applications
// (the Developer ID marker of a requirement), or nothing more than a
// version 1 certificate.
inline constexpr std::string_view kDeveloperIdUsage = "developer-id-application";
inline constexpr std::string_view kNoUsage = "none";

// The root's statement that a team key speaks for a team, and for what.
struct TeamCertificate {
  std::string team;
  std::string public_key;  // 32 bytes
  std::string signature;   // 64 bytes, by the root key
  int version = 2;         // 1: the usage is not stated
  std::string usage;       // version 2: kDeveloperIdUsage or kNoUsage
};

KeyPair GenerateKeyPair();
// A version 2 certificate.
TeamCertificate CertifyTeam(const base::SecretBytes& root_secret, std::string_view team,
                            std::string_view team_public_key,
                            std::string_view usage = kDeveloperIdUsage);
// The public half of a secret key.
std::string PublicKeyOf(const base::SecretBytes& secret);

// Writes the signature of the code at path (bundle folder or lone
// executable), replacing an earlier one.
base::Status SignCode(const std::string& path, std::string_view identifier,
                      const base::SecretBytes& team_secret, const TeamCertificate& certificate);

// Checks the code at path, and the code nested in it, against their
// signatures and the root key: ErrCodeNotSigned without a signature file,
// ErrCodeSignatureInvalid (with the reason) for anything else that fails,
// also a signature of an earlier format. A final symbolic link is not
// followed.
base::Result<SigningInfo> VerifyCode(const std::string& path, std::string_view root_public_key);

// The digest of a manifest (SigningInfo::digest).
std::string ManifestDigest(std::string_view manifest);
// The digest that the signature of the code at path names, read without
// checking the signature or the seal (as a code's hash is read for naming
// a build, not for trusting it): ErrCodeNotSigned without a signature
// file, ErrCodeSignatureInvalid when it holds no readable manifest of the
// current format.
base::Result<std::string> CodeDigest(const std::string& path);

// Where the signature of the code at path is kept.
std::string SignatureFileFor(const std::string& code_path, bool is_bundle);

// The code an executable belongs to: the bundle folder when the executable
// is "<bundle>/Contents/MacOS/<name>", else the executable itself.
struct CodeLocation {
  std::string path;
  bool is_bundle = false;
};
CodeLocation LocateCode(const std::string& executable_path);

// Key files used by the signing tool and the build: hex text with a
// trailing newline; secret files are written 0600.
base::Result<std::string> ReadPublicKeyFile(const std::string& path);
base::Result<base::SecretBytes> ReadSecretKeyFile(const std::string& path);
base::Status WriteKeyFile(const std::string& path, std::string_view key, bool secret);
base::Result<TeamCertificate> ReadCertificateFile(const std::string& path);
base::Status WriteCertificateFile(const std::string& path, const TeamCertificate& certificate);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_CODE_SIGNATURE_H_
