#include "internal/platform/linux/code_signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

constexpr std::string_view kCertificateDomain = "parvel-team-certificate-v1\n";
constexpr std::string_view kManifestDomain = "parvel-code-manifest-v1\n";
constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
constexpr size_t kMaxSignatureFileBytes = 16 << 20;
// A digest is this much of the manifest's SHA-256.
constexpr size_t kDigestBytes = 20;

base::Error Invalid(std::string_view why) {
  return base::WrapText(ErrCodeSignatureInvalid,
                        std::string(ErrCodeSignatureInvalid.Text()) + ": " + std::string(why));
}

// One sealed entry: a file's SHA-256 (hex) or a link's target.
struct Entry {
  bool symlink = false;
  std::string value;
  bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::string, Entry>;

base::Result<std::string> HashFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", path, errno));
    }
    crypto_hash_sha256_update(&st, buf, static_cast<size_t>(n));
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, out);
  return base::HexEncode({reinterpret_cast<const char*>(out), sizeof out});
}

base::Status Walk(const std::string& root, const std::string& rel, Entries& out) {
  const std::string dir_path = rel.empty() ? root : base::JoinPath(root, rel);
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return base::Fail(base::SysError("opendir", dir_path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (child_rel == kSignatureFolder) continue;
    const std::string child = base::JoinPath(root, child_rel);
    struct stat st{};
    if (::lstat(child.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", child, errno));
    if (S_ISDIR(st.st_mode)) {
      PARVEL_RETURN_IF_ERROR(Walk(root, child_rel, out));
    } else if (S_ISREG(st.st_mode)) {
      PARVEL_ASSIGN_OR_RETURN(std::string hash, HashFile(child));
      out[child_rel] = Entry{false, std::move(hash)};
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(child.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::SysError("readlink", child, errno));
      target.resize(static_cast<size_t>(n));
      out[child_rel] = Entry{true, std::move(target)};
    } else {
      return base::Fail(base::Error("unsupported file type in code: " + child));
    }
  }
  return base::Ok();
}

struct Code {
  std::string path;
  bool is_bundle;
};

base::Result<Code> Classify(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", path, errno));
  if (S_ISDIR(st.st_mode)) return Code{path, true};
  if (S_ISREG(st.st_mode)) return Code{path, false};
  return base::Fail(base::Error("not a bundle or a regular file: " + path));
}

base::Result<Entries> Seal(const Code& code) {
  Entries entries;
  if (code.is_bundle) {
    PARVEL_RETURN_IF_ERROR(Walk(code.path, "", entries));
  } else {
    PARVEL_ASSIGN_OR_RETURN(std::string hash, HashFile(code.path));
    const std::string name = code.path.substr(code.path.find_last_of('/') + 1);
    entries[name] = Entry{false, std::move(hash)};
  }
  return entries;
}

std::string CertificateMessage(std::string_view team, std::string_view key) {
  std::string m(kCertificateDomain);
  m += team;
  m += '\n';
  m += key;
  return m;
}

std::string Sign(std::string_view message, const base::SecretBytes& secret) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret.data());
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

bool SignatureValid(std::string_view message, std::string_view sig, std::string_view key) {
  return sig.size() == crypto_sign_BYTES && key.size() == crypto_sign_PUBLICKEYBYTES &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// Reads a string member of a JSON object, or fails.
base::Result<std::string> Member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return base::Fail(Invalid(std::string(key) + " missing"));
  return std::string(v->as_string());
}

base::Result<std::string> HexMember(const boost::json::object& o, std::string_view key,
                                    size_t size) {
  PARVEL_ASSIGN_OR_RETURN(std::string text, Member(o, key));
  auto bytes = base::HexDecode(text);
  if (!bytes || bytes->size() != size) return base::Fail(Invalid(std::string(key) + " malformed"));
  return std::move(*bytes);
}

base::Result<boost::json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return base::Fail(Invalid(std::string(what) + " is not a JSON object"));
  return std::move(v.as_object());
}

// The signature file of code, parsed, in a format this version knows.
base::Result<boost::json::object> ReadSignatureFile(const Code& code) {
  auto text =
      base::ReadFileNoFollow(SignatureFileFor(code.path, code.is_bundle), kMaxSignatureFileBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return base::Fail(ErrCodeNotSigned);
    return base::Fail(Invalid(text.error().Text()));
  }
  PARVEL_ASSIGN_OR_RETURN(boost::json::object sig, ParseObject(*text, "signature file"));
  const auto* format = sig.if_contains("format");
  if (format == nullptr || !format->is_int64() || format->as_int64() != 1) {
    return base::Fail(Invalid("unknown signature format"));
  }
  return sig;
}

}  // namespace

KeyPair GenerateKeyPair() {
  KeyPair kp;
  kp.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  kp.secret = base::SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(kp.public_key.data()), kp.secret.data());
  return kp;
}

TeamCertificate CertifyTeam(const base::SecretBytes& root_secret, std::string_view team,
                            std::string_view team_public_key) {
  return TeamCertificate{std::string(team), std::string(team_public_key),
                         Sign(CertificateMessage(team, team_public_key), root_secret)};
}

std::string SignatureFileFor(const std::string& code_path, bool is_bundle) {
  if (is_bundle) return base::JoinPath(base::JoinPath(code_path, kSignatureFolder), "CodeResources");
  return code_path + ".sig";
}

CodeLocation LocateCode(const std::string& executable_path) {
  const std::string macos = base::ParentDir(executable_path);
  const std::string contents = base::ParentDir(macos);
  auto base_name = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
  if (base_name(macos) == "MacOS" && base_name(contents) == "Contents") {
    return {base::ParentDir(contents), true};
  }
  return {executable_path, false};
}

base::Status SignCode(const std::string& path, std::string_view identifier,
                      const base::SecretBytes& team_secret, const TeamCertificate& certificate) {
  if (identifier.empty()) return base::Fail("signing identifier is empty");
  if (team_secret.size() != crypto_sign_SECRETKEYBYTES) return base::Fail("team key malformed");
  PARVEL_ASSIGN_OR_RETURN(const Code code, Classify(path));
  PARVEL_ASSIGN_OR_RETURN(const Entries entries, Seal(code));

  base::JsonWriter m;
  m.BeginObject().Key("identifier").String(identifier).Key("team").String(certificate.team);
  m.Key("files").BeginArray();
  for (const auto& [rel, entry] : entries) {
    m.BeginObject().Key("path").String(rel);
    m.Key(entry.symlink ? "symlink" : "sha256").String(entry.value);
    m.EndObject();
  }
  m.EndArray().EndObject();
  const std::string manifest = std::move(m).Take();

  base::JsonWriter s;
  s.BeginObject().Key("format").Int(1);
  s.Key("manifest").String(base::Base64Encode(manifest));
  s.Key("signature").String(base::HexEncode(Sign(std::string(kManifestDomain) + manifest, team_secret)));
  s.Key("certificate").BeginObject();
  s.Key("team").String(certificate.team);
  s.Key("key").String(base::HexEncode(certificate.public_key));
  s.Key("signature").String(base::HexEncode(certificate.signature));
  s.EndObject().EndObject();

  const std::string sig_path = SignatureFileFor(path, code.is_bundle);
  if (code.is_bundle) PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(sig_path), 0755));
  return base::WriteFileAtomic(sig_path, std::move(s).Take() + "\n", {.mode = 0644});
}

std::string ManifestDigest(std::string_view manifest) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size());
  return base::HexEncode({reinterpret_cast<const char*>(hash), kDigestBytes});
}

base::Result<SigningInfo> VerifyCode(const std::string& path, std::string_view root_public_key) {
  if (root_public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Fail(Invalid("root key malformed"));
  }
  auto code = Classify(path);
  if (!code) return base::Fail(Invalid(code.error().Text()));
  PARVEL_ASSIGN_OR_RETURN(const boost::json::object sig, ReadSignatureFile(*code));
  const auto* cert_value = sig.if_contains("certificate");
  if (cert_value == nullptr || !cert_value->is_object()) {
    return base::Fail(Invalid("certificate missing"));
  }
  const auto& cert = cert_value->as_object();
  PARVEL_ASSIGN_OR_RETURN(const std::string team, Member(cert, "team"));
  PARVEL_ASSIGN_OR_RETURN(const std::string team_key, HexMember(cert, "key", crypto_sign_PUBLICKEYBYTES));
  PARVEL_ASSIGN_OR_RETURN(const std::string cert_sig, HexMember(cert, "signature", crypto_sign_BYTES));
  if (!SignatureValid(CertificateMessage(team, team_key), cert_sig, root_public_key)) {
    return base::Fail(Invalid("team certificate not issued by the root"));
  }
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_b64, Member(sig, "manifest"));
  auto manifest = base::Base64Decode(manifest_b64);
  if (!manifest) return base::Fail(Invalid("manifest malformed"));
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_sig, HexMember(sig, "signature", crypto_sign_BYTES));
  if (!SignatureValid(std::string(kManifestDomain) + *manifest, manifest_sig, team_key)) {
    return base::Fail(Invalid("manifest signature does not verify"));
  }

  PARVEL_ASSIGN_OR_RETURN(const boost::json::object m, ParseObject(*manifest, "manifest"));
  SigningInfo info;
  PARVEL_ASSIGN_OR_RETURN(info.identifier, Member(m, "identifier"));
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_team, Member(m, "team"));
  if (manifest_team != team) return base::Fail(Invalid("manifest team differs from certificate"));
  if (info.identifier.empty()) return base::Fail(Invalid("identifier empty"));
  const auto* files = m.if_contains("files");
  if (files == nullptr || !files->is_array()) return base::Fail(Invalid("file list missing"));
  Entries sealed;
  for (const auto& f : files->as_array()) {
    if (!f.is_object()) return base::Fail(Invalid("file entry malformed"));
    const auto& fo = f.as_object();
    PARVEL_ASSIGN_OR_RETURN(std::string rel, Member(fo, "path"));
    Entry e;
    if (fo.contains("symlink")) {
      e.symlink = true;
      PARVEL_ASSIGN_OR_RETURN(e.value, Member(fo, "symlink"));
    } else {
      PARVEL_ASSIGN_OR_RETURN(e.value, Member(fo, "sha256"));
    }
    if (!sealed.emplace(std::move(rel), std::move(e)).second) {
      return base::Fail(Invalid("file listed twice"));
    }
  }
  auto actual = Seal(*code);
  if (!actual) return base::Fail(Invalid(actual.error().Text()));
  for (const auto& [rel, entry] : *actual) {
    auto it = sealed.find(rel);
    if (it == sealed.end()) return base::Fail(Invalid("file added: " + rel));
    if (!(it->second == entry)) return base::Fail(Invalid("file modified: " + rel));
  }
  if (actual->size() != sealed.size()) return base::Fail(Invalid("file missing"));
  info.team = team;
  info.anchored = true;
  info.digest = ManifestDigest(*manifest);
  return info;
}

base::Result<std::string> CodeDigest(const std::string& path) {
  auto code = Classify(path);
  if (!code) return base::Fail(Invalid(code.error().Text()));
  PARVEL_ASSIGN_OR_RETURN(const boost::json::object sig, ReadSignatureFile(*code));
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_b64, Member(sig, "manifest"));
  auto manifest = base::Base64Decode(manifest_b64);
  if (!manifest) return base::Fail(Invalid("manifest malformed"));
  return ManifestDigest(*manifest);
}

base::Result<std::string> ReadPublicKeyFile(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, 1024));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto key = base::HexDecode(text);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Fail(base::Error("malformed public key file: " + path));
  }
  return std::move(*key);
}

base::Result<base::SecretBytes> ReadSecretKeyFile(const std::string& path) {
  PARVEL_RETURN_IF_ERROR(base::CheckPrivateFile(path));
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes text, [&]() -> base::Result<base::SecretBytes> {
    PARVEL_ASSIGN_OR_RETURN(std::string t, base::ReadFileNoFollow(path, 1024));
    base::SecretBytes s(t);
    sodium_memzero(t.data(), t.size());
    return s;
  }());
  std::string_view hex = text.view();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
  base::SecretBytes key(crypto_sign_SECRETKEYBYTES);
  size_t len = 0;
  if (hex.size() != 2 * crypto_sign_SECRETKEYBYTES ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != crypto_sign_SECRETKEYBYTES) {
    return base::Fail(base::Error("malformed secret key file: " + path));
  }
  return key;
}

base::Status WriteKeyFile(const std::string& path, std::string_view key, bool secret) {
  std::string hex = base::HexEncode(key) + "\n";
  auto st = base::WriteFileAtomic(path, hex, {.mode = static_cast<mode_t>(secret ? 0600 : 0644)});
  sodium_memzero(hex.data(), hex.size());
  return st;
}

base::Result<TeamCertificate> ReadCertificateFile(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, 4096));
  auto o = ParseObject(text, "certificate file");
  if (!o) return base::Fail(base::Error("malformed certificate file: " + path));
  TeamCertificate c;
  auto team = Member(*o, "team");
  auto key = HexMember(*o, "key", crypto_sign_PUBLICKEYBYTES);
  auto sig = HexMember(*o, "signature", crypto_sign_BYTES);
  if (!team || !key || !sig) return base::Fail(base::Error("malformed certificate file: " + path));
  return TeamCertificate{std::move(*team), std::move(*key), std::move(*sig)};
}

base::Status WriteCertificateFile(const std::string& path, const TeamCertificate& c) {
  base::JsonWriter w;
  w.BeginObject().Key("team").String(c.team).Key("key").String(base::HexEncode(c.public_key));
  w.Key("signature").String(base::HexEncode(c.signature)).EndObject();
  return base::WriteFileAtomic(path, std::move(w).Take() + "\n", {.mode = 0644});
}

}  // namespace parvel::platform::linux_os
