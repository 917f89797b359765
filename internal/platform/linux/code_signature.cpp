/*
 * Signs and checks code with libsodium's Ed25519: the code is either a bundle folder or a lone
 * executable. A root key certifies a team key. The team key signs a JSON manifest that lists every
 * sealed path with its type, mode, and hash or link target. SignCode runs Open, then Seal (which
 * uses Walk and FollowLink), builds the manifest and writes a signature file holding the format,
 * the base64 manifest, its hex signature and the certificate. VerifyCode runs Open, then VerifyAt,
 * which reads that file through descriptors, checks both signatures, reseals the live tree through
 * the same descriptor, compares the two entry by entry, and then checks nested code recursively.
 * Every path element is opened without following links, so the tree that is checked is the one
 * that was opened.
 */
#include "internal/platform/linux/code_signature.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <map>
#include <vector>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

// The certificate and manifest domain lines begin their signed messages, so bytes signed as one
// kind or version never begin like another kind's message.
constexpr std::string_view kCertificateDomainV1 = "parvel-team-certificate-v1\n";
constexpr std::string_view kCertificateDomainV2 = "parvel-team-certificate-v2\n";
constexpr std::string_view kManifestDomain = "parvel-code-manifest-v1\n";
// Walk skips this folder only at the bundle's top, so the signature file is never sealed into the
// manifest it carries.
constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
constexpr std::string_view kSignatureFile = "CodeResources";
// Written into every signature file by SignCode; ReadSignatureFile refuses any other value.
constexpr int kFormat = 2;
// 16 << 20 is 16 MiB, the most ReadFd accepts for a signature file.
constexpr size_t kMaxSignatureFileBytes = 16 << 20;
// A digest is this much of the manifest's SHA-256.
constexpr size_t kDigestBytes = 20;
// Code nested deeper than this is refused rather than followed.
constexpr int kMaxNesting = 8;

// Builds an error of the ErrCodeSignatureInvalid kind whose text is that kind's own text, then ":
// " and the reason.
base::Error Invalid(std::string_view why) {
  return base::WrapText(ErrCodeSignatureInvalid,
                        std::string(ErrCodeSignatureInvalid.Text()) + ": " + std::string(why));
}

// The permission bits a signature seals: all but the owner's write bit,
// which a read-only copy of the same code lacks.
mode_t SealedMode(mode_t mode) { return mode & 07777 & ~mode_t{S_IWUSR}; }

// One sealed entry: its type, and a file's mode and SHA-256 (hex), a
// folder's mode or a link's target.
struct Entry {
  // Seal and ParseEntries both fill this, and VerifyAt compares type, mode and value field by
  // field.
  enum class Type { kFile, kFolder, kLink } type = Type::kFile;
  // Stays 0 for links in both Walk and ParseEntries, so link entries always compare equal on mode.
  mode_t mode = 0;
  // For a file, the 64-character hex SHA-256. For a folder it is empty. For a link it is the raw
  // target text.
  std::string value;
  bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::string, Entry>;

// These strings are written as the manifest's "type" and are the only ones ParseEntries accepts
// back.
std::string_view TypeName(Entry::Type type) {
  switch (type) {
    case Entry::Type::kFile:
      return "file";
    case Entry::Type::kFolder:
      return "folder";
    case Entry::Type::kLink:
      return "link";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

// Reads fd to its end, handing each chunk to take.
template <typename Take>
base::Status ReadChunks(int fd, const std::string& what, Take&& take) {
  // 64 KiB on the stack for each call.
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 bytes is end of file, which ends the loop with success.
    if (n == 0) return base::Ok();
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failed.
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", what, errno));
    }
    // A failure from take ends the read early and is passed up; ReadFd uses this to stop at its
    // size cap.
    PARVEL_RETURN_IF_ERROR(take(buf, static_cast<size_t>(n)));
  }
}

// Streams the whole descriptor through SHA-256 from its current offset and returns the 32-byte
// digest as 64 hex characters.
base::Result<std::string> HashFd(int fd, const std::string& what) {
  base::SHA256Hasher hasher;
  PARVEL_RETURN_IF_ERROR(ReadChunks(fd, what, [&](const unsigned char* data, size_t n) {
    hasher.Update(data, n);
    return base::Ok();
  }));
  const base::SHA256Digest out = hasher.Final();
  return base::HexEncode({reinterpret_cast<const char*>(out.data()), out.size()});
}

// Opens name in the folder dirfd without following a link, and checks that
// what was opened is what fstatat saw (nothing swapped in between).
base::Result<base::UniqueFd> OpenEntry(int dirfd, const std::string& name, int flags,
                                       const struct stat& seen, const std::string& what) {
  // O_NOFOLLOW makes the open fail if a link now stands at name. O_NONBLOCK keeps a FIFO swapped
  // in there from blocking the open before the type check below.
  base::UniqueFd fd(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::SysError("open", what, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("fstat", what, errno));
  // Device, inode and file type must all match the stat Walk took. Otherwise the descriptor refers
  // to a different object than the one listed.
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
      (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    return base::Fail(base::Error("code changed while it was read: " + what));
  }
  return fd;
}

// Opens a relative path below dirfd one element at a time, no element a
// link: folders all the way, the last element as flags ask.
base::Result<base::UniqueFd> OpenBeneath(int dirfd, std::string_view rel, int flags,
                                         const std::string& what) {
  // current owns each descriptor opened here. The caller's dirfd, where the walk starts, is never
  // closed.
  base::UniqueFd current;
  int at = dirfd;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string name(rel.substr(start, last ? std::string_view::npos : slash - start));
    // Empty elements (from "a//b" or a leading or trailing slash), "." and ".." are refused, so
    // the path cannot climb out or repeat a folder.
    if (name.empty() || name == "." || name == "..") {
      return base::Fail(base::Error("malformed path: " + what));
    }
    // Every element but the last must be a folder. For "Contents/_CodeSignature/CodeResources",
    // Contents and _CodeSignature open as folders, and CodeResources opens with the caller's
    // flags.
    base::UniqueFd next(::openat(at, name.c_str(),
                                 (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW |
                                     O_CLOEXEC | O_NONBLOCK));
    if (!next) return base::Fail(base::SysError("open", what, errno));
    // Assigning closes the previous intermediate folder, so only the final descriptor survives.
    current = std::move(next);
    at = current.get();
    if (last) return current;
    start = slash + 1;
  }
}

base::Result<std::string> ReadFd(int fd, size_t max_bytes, const std::string& what) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysError("fstat", what, errno));
  // Folders, devices and other non-regular files are refused before any read.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error("not a regular file: " + what));
  std::string out;
  PARVEL_RETURN_IF_ERROR(ReadChunks(fd, what, [&](const unsigned char* data, size_t n) -> base::Status {
    out.append(reinterpret_cast<const char*>(data), n);
    // The check runs after appending, so a file of exactly max_bytes passes, and one byte more
    // fails.
    if (out.size() > max_bytes) return base::Fail(base::ErrFileTooLarge);
    return base::Ok();
  }));
  return out;
}

// Links followed in one resolution before it counts as a loop, as many as
// Linux follows.
constexpr int kMaxLinksFollowed = 40;

// Adds the parts of path between its slashes to pending, the first at the
// back, where the walk takes the next part from.
void PushParts(std::string_view path, std::vector<std::string_view>& pending) {
  // Example: pushing "a/b/c" appends a, b, c and then reverses only that range to c, b, a. So "a"
  // is at the back and comes out first, while parts already pending stay beneath it to be taken
  // afterwards.
  const size_t first = pending.size();
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    pending.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
}

enum class LinkEnd { kInside, kOutside, kLoop };

// Where the sealed link at rel ends when followed as the system follows it:
// part by part from the link's folder, each of the bundle's own links met
// on the way (the last part's too) followed in turn from its own folder.
// Its text alone cannot tell: "up/../x" leaves when "up" links to the
// bundle folder. It leaves when a step climbs above the bundle folder,
// meets an absolute target, or meets a part that is no sealed entry: what
// is not sealed (the signature folder, or a part added later) may be
// anything, a link out included. A file with more parts after it leads
// nowhere, and is refused alike. Following too many links is a loop.
LinkEnd FollowLink(const Entries& entries, const std::string& rel) {
  // For rel "Contents/Lib/cur", this becomes [Contents, Lib]: the folder holding the link, not the
  // link's own name.
  std::vector<std::string> at;  // the folder reached, part by part
  for (size_t start = 0, slash; (slash = rel.find('/', start)) != std::string::npos;
       start = slash + 1) {
    at.push_back(rel.substr(start, slash - start));
  }
  std::vector<std::string_view> pending;
  // Counts links across the whole resolution, including links reached through other links.
  int followed = 0;
  // rel must be a key of entries. Seal calls this only with keys taken from the map itself.
  const std::string* target = &entries.at(rel).value;
  for (;;) {  // one pass per link taken up
    // An empty or absolute target cannot be resolved within the bundle, so it counts as leaving
    // it.
    if (target->empty() || target->front() == '/') return LinkEnd::kOutside;
    PushParts(*target, pending);
    // Null means no further link has been met yet; the inner loop runs until one is met or the
    // parts run out.
    target = nullptr;
    while (target == nullptr) {
      // Every part was consumed inside the bundle, whether at a folder, a file or the bundle
      // folder itself.
      if (pending.empty()) return LinkEnd::kInside;
      const std::string_view part = pending.back();
      pending.pop_back();
      // Empty parts (from "a//b") and "." stay in the current folder.
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        // A ".." at the bundle folder climbs above it.
        if (at.empty()) return LinkEnd::kOutside;
        at.pop_back();
        continue;
      }
      std::string path;
      // Builds the bundle-relative path of part. For at = [Contents] and part "b", the path is
      // "Contents/b".
      for (const std::string& folder : at) path += folder + "/";
      path += part;
      const auto it = entries.find(path);
      // An unsealed part leaves. This covers _CodeSignature, which Walk never records.
      if (it == entries.end()) return LinkEnd::kOutside;
      if (it->second.type == Entry::Type::kFolder) {
        at.emplace_back(part);
      } else if (it->second.type == Entry::Type::kFile) {
        // A file is acceptable only as the final part. For "file/x", "x" is still pending, so the
        // link is refused.
        if (!pending.empty()) return LinkEnd::kOutside;
      } else if (++followed > kMaxLinksFollowed) {
        return LinkEnd::kLoop;
      } else {
        // The target is resolved from at, which still names the folder holding that link, because
        // the link's own name was never pushed onto at.
        target = &it->second.value;
      }
    }
  }
}

// A piece of code found inside a bundle that carries its own signature.
struct Nested {
  // The path relative to the outer bundle, without a leading slash.
  std::string rel;
  // True for a ".app" folder under Contents/. False for a regular file that has a ".sig" beside
  // it.
  bool is_bundle = false;
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The name must be strictly longer than the suffix, so a name that is just ".sig" or ".app" does
  // not count.
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Seals the folder dirfd (at rel inside the bundle) into out, noting the
// nested code found in it.
base::Status Walk(int dirfd, const std::string& rel, const std::string& what, Entries& out,
                  std::vector<Nested>& nested) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is used
  // and dirfd stays open for the fstatat and openat calls below.
  base::UniqueFd list_fd(::dup(dirfd));
  if (!list_fd) return base::Fail(base::SysError("dup", what, errno));
  DIR* dir = ::fdopendir(list_fd.get());
  if (dir == nullptr) return base::Fail(base::SysError("fdopendir", what, errno));
  // Released only after fdopendir succeeds. Before that point, an early return closes the
  // duplicate through UniqueFd.
  list_fd.release();
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // Names are visited, and nested code recorded, in one fixed order whatever order the directory
  // returns them in.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string child_rel = rel.empty() ? name : rel + "/" + name;
    // Only the top-level signature folder is skipped. A nested bundle's own
    // Contents/_CodeSignature is walked and sealed by the outer bundle.
    if (child_rel == kSignatureFolder) continue;
    const std::string child = what + "/" + name;
    struct stat st{};
    // Stats the name itself without following a link; OpenEntry later checks against this result.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::SysError("lstat", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // Recursion walks the folder just verified to be the one stat saw, not whatever the name
      // points to later.
      PARVEL_ASSIGN_OR_RETURN(base::UniqueFd sub,
                              OpenEntry(dirfd, name, O_RDONLY | O_DIRECTORY, st, child));
      out[child_rel] = Entry{Entry::Type::kFolder, SealedMode(st.st_mode), {}};
      // A nested ".app" is still walked and sealed into the outer manifest; it is also verified on
      // its own later.
      if (child_rel.starts_with("Contents/") && EndsWith(name, ".app")) {
        nested.push_back({child_rel, true});
      }
      PARVEL_RETURN_IF_ERROR(Walk(sub.get(), child_rel, child, out, nested));
    } else if (S_ISREG(st.st_mode)) {
      PARVEL_ASSIGN_OR_RETURN(base::UniqueFd fd, OpenEntry(dirfd, name, O_RDONLY, st, child));
      PARVEL_ASSIGN_OR_RETURN(std::string hash, HashFd(fd.get(), child));
      out[child_rel] = Entry{Entry::Type::kFile, SealedMode(st.st_mode), std::move(hash)};
      // The ".sig" file is sealed like any file. It also marks the file named without the suffix
      // as nested code.
      if (EndsWith(name, ".sig")) {
        // Drops the four characters of ".sig": "tool.sig" becomes "tool".
        const std::string code = name.substr(0, name.size() - 4);
        struct stat code_st{};
        // Only a regular file that is not a link counts. If there is none, the ".sig" stays a
        // plain sealed file.
        if (::fstatat(dirfd, code.c_str(), &code_st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(code_st.st_mode)) {
          nested.push_back({rel.empty() ? code : rel + "/" + code, false});
        }
      }
    } else if (S_ISLNK(st.st_mode)) {
      // readlinkat writes no terminator and returns the byte count, so the buffer is cut back to
      // n.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) return base::Fail(base::SysError("readlink", child, errno));
      target.resize(static_cast<size_t>(n));
      // A link is sealed with mode 0 and no hash, to match what ParseEntries builds for a "link"
      // entry.
      out[child_rel] = Entry{Entry::Type::kLink, 0, std::move(target)};
    } else {
      // FIFOs, sockets and devices are refused, so signing or verifying fails on them.
      return base::Fail(base::Error("unsupported file type in code: " + child));
    }
  }
  return base::Ok();
}

// What is sealed of a piece of code, reached through an open descriptor:
// a bundle folder, or a lone executable named name.
struct Sealed {
  // Keys are bundle-relative paths, with "." for the bundle folder. For a lone executable, the
  // single key is its name.
  Entries entries;
  // Filled only for bundles, from the live walk. VerifyAt checks these after the outer tree
  // matches.
  std::vector<Nested> nested;
};

base::Result<Sealed> Seal(int fd, bool is_bundle, const std::string& name,
                          const std::string& what) {
  Sealed sealed;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::Fail(base::SysError("fstat", what, errno));
  if (is_bundle) {
    // The bundle folder's own mode is sealed under ".", which no walked name can produce.
    sealed.entries["."] = Entry{Entry::Type::kFolder, SealedMode(st.st_mode), {}};
    // An empty rel gives top-level children bare names, such as "Contents".
    PARVEL_RETURN_IF_ERROR(Walk(fd, "", what, sealed.entries, sealed.nested));
    // Once every link is known, as one may lead out through another.
    for (const auto& [rel, entry] : sealed.entries) {
      if (entry.type != Entry::Type::kLink) continue;
      // Any link leading out or looping fails the whole seal, both when signing and when
      // verifying.
      switch (FollowLink(sealed.entries, rel)) {
        case LinkEnd::kInside:
          break;
        case LinkEnd::kOutside:
          return base::Fail(base::Error("link leads out of the code: " + what + "/" + rel));
        case LinkEnd::kLoop:
          return base::Fail(base::Error("link loops in the code: " + what + "/" + rel));
      }
    }
  } else {
    // A lone executable seals only its own content and mode. Nothing beside it is sealed,
    // including its ".sig".
    PARVEL_ASSIGN_OR_RETURN(std::string hash, HashFd(fd, what));
    sealed.entries[name] = Entry{Entry::Type::kFile, SealedMode(st.st_mode), std::move(hash)};
  }
  return sealed;
}

// With no slash, npos + 1 wraps to 0 and the whole path is returned. "/a/b" gives "b", and "/a/"
// gives "".
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The code at path, opened without following a final link.
struct Code {
  std::string path;
  bool is_bundle = false;
  // Callers seal and verify through this descriptor, not through path.
  base::UniqueFd fd;
};

base::Result<Code> Open(const std::string& path) {
  // O_NOFOLLOW refuses a link as the final element. O_NONBLOCK keeps a FIFO at path from blocking
  // before the type check.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("fstat", path, errno));
  if (S_ISDIR(st.st_mode)) return Code{path, true, std::move(fd)};
  if (S_ISREG(st.st_mode)) return Code{path, false, std::move(fd)};
  return base::Fail(base::Error("not a bundle or a regular file: " + path));
}

// Version 2 yields its domain line, then team, a newline, usage, a newline and the raw 32-byte
// key. Version 1 omits the usage line. Any version other than 1 takes the version 2 layout.
std::string CertificateMessage(const TeamCertificate& c) {
  std::string m(c.version == 1 ? kCertificateDomainV1 : kCertificateDomainV2);
  m += c.team;
  m += '\n';
  if (c.version != 1) {
    m += c.usage;
    m += '\n';
  }
  m += c.public_key;
  return m;
}

// Produces a 64-byte detached Ed25519 signature. The secret's size is not checked here; SignCode
// checks the team key before calling.
std::string Sign(std::string_view message, const base::SecretBytes& secret) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret.data());
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

// Wrong-length signatures or keys fail before libsodium is called. Any mismatch yields false.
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
  // A member that is present but not a string gets the same "missing" text.
  if (v == nullptr || !v->is_string()) return base::Fail(Invalid(std::string(key) + " missing"));
  return std::string(v->as_string());
}

base::Result<std::string> HexMember(const boost::json::object& o, std::string_view key,
                                    size_t size) {
  // Returns raw bytes. For the 32-byte "key", the text must be exactly 64 valid hex characters.
  PARVEL_ASSIGN_OR_RETURN(std::string text, Member(o, key));
  auto bytes = base::HexDecode(text);
  if (!bytes || bytes->size() != size) return base::Fail(Invalid(std::string(key) + " malformed"));
  return std::move(*bytes);
}

base::Result<boost::json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  // Uses the error-code overload, so malformed text yields a failure rather than an exception.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return base::Fail(Invalid(std::string(what) + " is not a JSON object"));
  return std::move(v.as_object());
}

// A certificate object, in either version.
base::Result<TeamCertificate> ParseCertificate(const boost::json::object& o) {
  TeamCertificate c;
  // No "version" member means version 1. A present value other than the integer 2 is refused.
  if (const auto* version = o.if_contains("version")) {
    if (!version->is_int64() || version->as_int64() != 2) {
      return base::Fail(Invalid("unknown certificate version"));
    }
    c.version = 2;
    PARVEL_ASSIGN_OR_RETURN(c.usage, Member(o, "usage"));
    // Only the two usage constants are accepted.
    if (c.usage != kDeveloperIdUsage && c.usage != kNoUsage) {
      return base::Fail(Invalid("unknown certificate usage"));
    }
  } else {
    c.version = 1;
  }
  PARVEL_ASSIGN_OR_RETURN(c.team, Member(o, "team"));
  PARVEL_ASSIGN_OR_RETURN(c.public_key, HexMember(o, "key", crypto_sign_PUBLICKEYBYTES));
  PARVEL_ASSIGN_OR_RETURN(c.signature, HexMember(o, "signature", crypto_sign_BYTES));
  return c;
}

// Mirrors ParseCertificate: version 1 writes no "version" or "usage", so reading the output back
// yields version 1 again.
void WriteCertificate(base::JsonWriter& w, const TeamCertificate& c) {
  w.BeginObject();
  if (c.version != 1) w.Key("version").Int(2);
  w.Key("team").String(c.team);
  if (c.version != 1) w.Key("usage").String(c.usage);
  w.Key("key").String(base::HexEncode(c.public_key));
  w.Key("signature").String(base::HexEncode(c.signature));
  w.EndObject();
}

// The signature file of a piece of code, opened through the code's own
// descriptor (a bundle) or its folder's (a lone executable, name), parsed,
// in the current format.
base::Result<boost::json::object> ReadSignatureFile(int fd, bool is_bundle, int parent_fd,
                                                    const std::string& name,
                                                    const std::string& what) {
  // Used only for error text; the file itself is opened through descriptors.
  const std::string sig_what = SignatureFileFor(what, is_bundle);
  // A bundle's file is opened beneath the bundle's descriptor as
  // Contents/_CodeSignature/CodeResources. A lone executable's "name.sig" is opened in parent_fd.
  // No element may be a link.
  auto sig_fd = is_bundle ? OpenBeneath(fd, std::string(kSignatureFolder) + "/" +
                                                std::string(kSignatureFile),
                                        O_RDONLY, sig_what)
                          : OpenBeneath(parent_fd, name + ".sig", O_RDONLY, sig_what);
  if (!sig_fd) {
    // A missing file is reported as ErrCodeNotSigned. Any other failure to open, such as a link in
    // the path, is reported as invalid.
    if (base::IsNotExist(sig_fd.error())) return base::Fail(ErrCodeNotSigned);
    return base::Fail(Invalid(sig_fd.error().Text()));
  }
  auto text = ReadFd(sig_fd->get(), kMaxSignatureFileBytes, sig_what);
  if (!text) return base::Fail(Invalid(text.error().Text()));
  PARVEL_ASSIGN_OR_RETURN(boost::json::object sig, ParseObject(*text, "signature file"));
  const auto* format = sig.if_contains("format");
  // The format must be the integer 2; a string "2" or a missing member is refused.
  if (format == nullptr || !format->is_int64() || format->as_int64() != kFormat) {
    return base::Fail(Invalid("unknown signature format"));
  }
  return sig;
}

base::Result<Entries> ParseEntries(const boost::json::object& manifest) {
  const auto* list = manifest.if_contains("entries");
  if (list == nullptr || !list->is_array()) return base::Fail(Invalid("entry list missing"));
  Entries sealed;
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) return base::Fail(Invalid("entry malformed"));
    const auto& o = item.as_object();
    PARVEL_ASSIGN_OR_RETURN(std::string rel, Member(o, "path"));
    const auto* type_value = o.if_contains("type");
    if (type_value == nullptr || !type_value->is_string()) {
      return base::Fail(Invalid("entry type missing"));
    }
    const std::string_view type = type_value->as_string();
    Entry e;
    if (type == "link") {
      e.type = Entry::Type::kLink;
      PARVEL_ASSIGN_OR_RETURN(e.value, Member(o, "target"));
    } else {
      // The type is chosen before it is checked, but the next line refuses anything other than
      // "file" or "folder".
      e.type = type == "file" ? Entry::Type::kFile : Entry::Type::kFolder;
      if (type != "file" && type != "folder") return base::Fail(Invalid("entry type unknown"));
      const auto* mode = o.if_contains("mode");
      // The range 0 to 07777 covers every value SealedMode can produce.
      if (mode == nullptr || !mode->is_int64() || mode->as_int64() < 0 ||
          mode->as_int64() > 07777) {
        return base::Fail(Invalid("entry mode malformed"));
      }
      e.mode = static_cast<mode_t>(mode->as_int64());
      // A folder keeps an empty value, matching what Walk stores.
      if (e.type == Entry::Type::kFile) {
        PARVEL_ASSIGN_OR_RETURN(e.value, Member(o, "sha256"));
      }
    }
    // A path listed twice is refused, so the count check in VerifyAt cannot be met with repeated
    // entries.
    if (!sealed.emplace(std::move(rel), std::move(e)).second) {
      return base::Fail(Invalid("entry listed twice"));
    }
  }
  return sealed;
}

base::Result<SigningInfo> VerifyAt(int fd, bool is_bundle, int parent_fd, const std::string& name,
                                   const std::string& what, std::string_view root_public_key,
                                   int depth);

// Checks each piece of nested code on its own, reached from the bundle's
// descriptor without following links.
base::Status VerifyNested(int bundle_fd, const std::string& what,
                          const std::vector<Nested>& nested, std::string_view root_public_key,
                          int depth) {
  for (const Nested& n : nested) {
    const std::string nested_what = what + "/" + n.rel;
    const size_t slash = n.rel.find_last_of('/');
    base::UniqueFd parent;
    // Code in a subfolder gets its parent folder opened beneath the bundle; top-level code uses
    // the bundle's descriptor.
    if (slash != std::string::npos) {
      auto opened = OpenBeneath(bundle_fd, n.rel.substr(0, slash), O_RDONLY | O_DIRECTORY,
                                nested_what);
      if (!opened) return base::Fail(Invalid(opened.error().Text()));
      parent = std::move(*opened);
    }
    // The parent descriptor serves both to open the code and, for a lone executable, to open its
    // ".sig".
    const int parent_fd = slash == std::string::npos ? bundle_fd : parent.get();
    const std::string name = slash == std::string::npos ? n.rel : n.rel.substr(slash + 1);
    auto code = OpenBeneath(parent_fd, name,
                            n.is_bundle ? O_RDONLY | O_DIRECTORY : O_RDONLY, nested_what);
    if (!code) return base::Fail(Invalid(code.error().Text()));
    // depth + 1 lets VerifyAt refuse nesting deeper than kMaxNesting.
    auto info =
        VerifyAt(code->get(), n.is_bundle, parent_fd, name, nested_what, root_public_key, depth + 1);
    if (!info) {
      // Prefixes the nested path so a failure deep inside says which code failed.
      return base::Fail(base::WrapText(
          ErrCodeSignatureInvalid, std::string(ErrCodeSignatureInvalid.Text()) +
                                       ": nested code " + n.rel + ": " + info.error().Text()));
    }
  }
  return base::Ok();
}

// The manifest JSON is parsed only after both signatures verify, so unsigned text is never
// interpreted. The tree is compared only after that.
base::Result<SigningInfo> VerifyAt(int fd, bool is_bundle, int parent_fd, const std::string& name,
                                   const std::string& what, std::string_view root_public_key,
                                   int depth) {
  if (depth > kMaxNesting) return base::Fail(Invalid("code nested too deeply"));
  PARVEL_ASSIGN_OR_RETURN(const boost::json::object sig,
                          ReadSignatureFile(fd, is_bundle, parent_fd, name, what));
  const auto* cert_value = sig.if_contains("certificate");
  if (cert_value == nullptr || !cert_value->is_object()) {
    return base::Fail(Invalid("certificate missing"));
  }
  PARVEL_ASSIGN_OR_RETURN(const TeamCertificate cert, ParseCertificate(cert_value->as_object()));
  // The certificate must be signed by the root over exactly the message CertificateMessage
  // rebuilds.
  if (!SignatureValid(CertificateMessage(cert), cert.signature, root_public_key)) {
    return base::Fail(Invalid("team certificate not issued by the root"));
  }
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_b64, Member(sig, "manifest"));
  auto manifest = base::Base64Decode(manifest_b64);
  if (!manifest) return base::Fail(Invalid("manifest malformed"));
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_sig,
                          HexMember(sig, "signature", crypto_sign_BYTES));
  // Verifies the decoded manifest bytes behind the domain line, exactly as SignCode signed them,
  // not a re-serialised JSON.
  if (!SignatureValid(std::string(kManifestDomain) + *manifest, manifest_sig, cert.public_key)) {
    return base::Fail(Invalid("manifest signature does not verify"));
  }

  PARVEL_ASSIGN_OR_RETURN(const boost::json::object m, ParseObject(*manifest, "manifest"));
  SigningInfo info;
  PARVEL_ASSIGN_OR_RETURN(info.identifier, Member(m, "identifier"));
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_team, Member(m, "team"));
  // A manifest signed with a team's key must also name that team.
  if (manifest_team != cert.team) {
    return base::Fail(Invalid("manifest team differs from certificate"));
  }
  if (info.identifier.empty()) return base::Fail(Invalid("identifier empty"));
  PARVEL_ASSIGN_OR_RETURN(const Entries sealed, ParseEntries(m));
  // Reseals through the same descriptor the signature was read through. Any failure there, such as
  // a link leading out, becomes an invalid signature.
  auto actual = Seal(fd, is_bundle, name, what);
  if (!actual) return base::Fail(Invalid(actual.error().Text()));
  // Every live entry must appear in the manifest with an equal type, mode and value, so an added
  // entry or a changed hash fails.
  for (const auto& [rel, entry] : actual->entries) {
    auto it = sealed.find(rel);
    if (it == sealed.end()) return base::Fail(Invalid("entry added: " + rel));
    if (it->second.type != entry.type) return base::Fail(Invalid("entry type changed: " + rel));
    if (it->second.mode != entry.mode) return base::Fail(Invalid("entry mode changed: " + rel));
    if (it->second.value != entry.value) return base::Fail(Invalid("entry modified: " + rel));
  }
  // Each live entry matched a distinct manifest path, so equal counts mean nothing is missing. For
  // example, 5 sealed entries and 4 live ones fail here.
  if (actual->entries.size() != sealed.size()) return base::Fail(Invalid("entry missing"));
  if (is_bundle) {
    // Nested code comes from the live walk, which is now known to match the manifest.
    PARVEL_RETURN_IF_ERROR(VerifyNested(fd, what, actual->nested, root_public_key, depth));
  }
  info.team = cert.team;
  info.anchored = true;
  // A version 1 certificate never grants developer_id.
  info.developer_id = cert.version == 2 && cert.usage == kDeveloperIdUsage;
  // Taken from the signed manifest bytes, so it matches what CodeDigest reports for the same file.
  info.digest = ManifestDigest(*manifest);
  return info;
}

// The folder a lone executable lies in, for opening its ".sig" beside it.
base::Result<base::UniqueFd> OpenParent(const std::string& path) {
  // The folder holding a lone executable, where ReadSignatureFile looks for its ".sig".
  const std::string parent = base::ParentDir(path);
  base::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("open", parent, errno));
  return fd;
}

}  // namespace

KeyPair GenerateKeyPair() {
  KeyPair kp;
  kp.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  kp.secret = base::SecretBytes(crypto_sign_SECRETKEYBYTES);
  // The public key is stored as a plain string and the secret in SecretBytes.
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(kp.public_key.data()), kp.secret.data());
  return kp;
}

std::string PublicKeyOf(const base::SecretBytes& secret) {
  std::string key(crypto_sign_PUBLICKEYBYTES, '\0');
  // A secret of the wrong size yields an empty string rather than a key.
  if (secret.size() != crypto_sign_SECRETKEYBYTES) return {};
  // Takes the public half stored inside libsodium's 64-byte secret key.
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(key.data()), secret.data());
  return key;
}

TeamCertificate CertifyTeam(const base::SecretBytes& root_secret, std::string_view team,
                            std::string_view team_public_key, std::string_view usage) {
  // Always version 2. The signature starts empty and is filled from the message built from these
  // fields. Usage is not checked here; ParseCertificate refuses unknown values when the
  // certificate is read back.
  TeamCertificate c{std::string(team), std::string(team_public_key), {}, 2, std::string(usage)};
  c.signature = Sign(CertificateMessage(c), root_secret);
  return c;
}

std::string SignatureFileFor(const std::string& code_path, bool is_bundle) {
  if (is_bundle) {
    // Example: bundle "/x/App" gives "/x/App/Contents/_CodeSignature/CodeResources".
    return base::JoinPath(base::JoinPath(code_path, kSignatureFolder), kSignatureFile);
  }
  // Example: lone "/x/tool" gives "/x/tool.sig".
  return code_path + ".sig";
}

CodeLocation LocateCode(const std::string& executable_path) {
  // Example: "/opt/Foo/Contents/MacOS/foo" gives the bundle "/opt/Foo". Any other layout treats
  // the executable as lone code.
  const std::string macos = base::ParentDir(executable_path);
  const std::string contents = base::ParentDir(macos);
  if (BaseName(macos) == "MacOS" && BaseName(contents) == "Contents") {
    return {base::ParentDir(contents), true};
  }
  return {executable_path, false};
}

base::Status SignCode(const std::string& path, std::string_view identifier,
                      const base::SecretBytes& team_secret, const TeamCertificate& certificate) {
  // Refuses input that VerifyAt would refuse, before anything is read or written.
  if (identifier.empty()) return base::Fail("signing identifier is empty");
  if (team_secret.size() != crypto_sign_SECRETKEYBYTES) return base::Fail("team key malformed");
  PARVEL_ASSIGN_OR_RETURN(const Code code, Open(path));
  // Seal refuses links that lead out or loop, so such code cannot be signed.
  PARVEL_ASSIGN_OR_RETURN(const Sealed sealed,
                          Seal(code.fd.get(), code.is_bundle, BaseName(path), path));

  base::JsonWriter m;
  m.BeginObject().Key("identifier").String(identifier).Key("team").String(certificate.team);
  m.Key("entries").BeginArray();
  // Entries is ordered by path, so the manifest lists entries in sorted path order.
  for (const auto& [rel, entry] : sealed.entries) {
    m.BeginObject().Key("path").String(rel).Key("type").String(TypeName(entry.type));
    if (entry.type == Entry::Type::kLink) {
      m.Key("target").String(entry.value);
    } else {
      m.Key("mode").Int(static_cast<int64_t>(entry.mode));
      if (entry.type == Entry::Type::kFile) m.Key("sha256").String(entry.value);
    }
    m.EndObject();
  }
  m.EndArray().EndObject();
  const std::string manifest = std::move(m).Take();

  base::JsonWriter s;
  s.BeginObject().Key("format").Int(kFormat);
  s.Key("manifest").String(base::Base64Encode(manifest));
  // The file stores the manifest as base64, so verification recovers and checks these exact signed
  // bytes.
  s.Key("signature").String(base::HexEncode(Sign(std::string(kManifestDomain) + manifest, team_secret)));
  s.Key("certificate");
  WriteCertificate(s, certificate);
  s.EndObject();

  const std::string sig_path = SignatureFileFor(path, code.is_bundle);
  // Creates Contents/_CodeSignature with mode 0755; Walk skips this folder when the bundle is
  // later verified.
  if (code.is_bundle) PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(sig_path), 0755));
  // Written atomically, so readers see either the old file or the complete new one.
  return base::WriteFileAtomic(sig_path, std::move(s).Take() + "\n", {.mode = 0644});
}

std::string ManifestDigest(std::string_view manifest) {
  const base::SHA256Digest hash = base::SHA256(manifest);
  // Keeps the first 20 of the 32 digest bytes, as 40 hex characters.
  return base::HexEncode({reinterpret_cast<const char*>(hash.data()), kDigestBytes});
}

base::Result<SigningInfo> VerifyCode(const std::string& path, std::string_view root_public_key) {
  // The root key is checked first, so a wrong-size key fails before any file is opened.
  if (root_public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Fail(Invalid("root key malformed"));
  }
  auto code = Open(path);
  if (!code) return base::Fail(Invalid(code.error().Text()));
  base::UniqueFd parent;
  // Only a lone executable needs its folder, for the ".sig". For a bundle, parent stays empty and
  // its descriptor is not used.
  if (!code->is_bundle) {
    auto opened = OpenParent(path);
    if (!opened) return base::Fail(Invalid(opened.error().Text()));
    parent = std::move(*opened);
  }
  return VerifyAt(code->fd.get(), code->is_bundle, parent.get(), BaseName(path), path,
                  root_public_key, 0);
}

// Checks only the file's format and the manifest's base64. Neither signature nor the tree is
// verified, so a successful result does not mean the code is signed validly.
base::Result<std::string> CodeDigest(const std::string& path) {
  auto code = Open(path);
  if (!code) return base::Fail(Invalid(code.error().Text()));
  base::UniqueFd parent;
  if (!code->is_bundle) {
    auto opened = OpenParent(path);
    if (!opened) return base::Fail(Invalid(opened.error().Text()));
    parent = std::move(*opened);
  }
  PARVEL_ASSIGN_OR_RETURN(
      const boost::json::object sig,
      ReadSignatureFile(code->fd.get(), code->is_bundle, parent.get(), BaseName(path), path));
  PARVEL_ASSIGN_OR_RETURN(const std::string manifest_b64, Member(sig, "manifest"));
  auto manifest = base::Base64Decode(manifest_b64);
  if (!manifest) return base::Fail(Invalid("manifest malformed"));
  return ManifestDigest(*manifest);
}

base::Result<std::string> ReadPublicKeyFile(const std::string& path) {
  // Reads at most 1024 bytes without following a link. Trailing CR and LF are stripped before
  // decoding.
  PARVEL_ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, 1024));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto key = base::HexDecode(text);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return base::Fail(base::Error("malformed public key file: " + path));
  }
  return std::move(*key);
}

base::Result<base::SecretBytes> ReadSecretKeyFile(const std::string& path) {
  // The file's privacy is checked before anything is read from it.
  PARVEL_RETURN_IF_ERROR(base::CheckPrivateFile(path));
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes text, [&]() -> base::Result<base::SecretBytes> {
    PARVEL_ASSIGN_OR_RETURN(std::string t, base::ReadFileNoFollow(path, 1024));
    base::SecretBytes s(t);
    // The plain string copy is zeroed once it has been copied into SecretBytes.
    sodium_memzero(t.data(), t.size());
    return s;
  }());
  std::string_view hex = text.view();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
  base::SecretBytes key(crypto_sign_SECRETKEYBYTES);
  size_t len = 0;
  // The text must be exactly 128 hex characters, all decoded into the 64-byte secret; any other
  // character or length is refused.
  if (hex.size() != 2 * crypto_sign_SECRETKEYBYTES ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != crypto_sign_SECRETKEYBYTES) {
    return base::Fail(base::Error("malformed secret key file: " + path));
  }
  return key;
}

base::Status WriteKeyFile(const std::string& path, std::string_view key, bool secret) {
  std::string hex = base::HexEncode(key) + "\n";
  // Secret keys get mode 0600 and public keys 0644.
  auto st = base::WriteFileAtomic(path, hex, {.mode = static_cast<mode_t>(secret ? 0600 : 0644)});
  // The hex copy is zeroed whether or not the write succeeded.
  sodium_memzero(hex.data(), hex.size());
  return st;
}

base::Result<TeamCertificate> ReadCertificateFile(const std::string& path) {
  // At most 4096 bytes are read, without following a link.
  PARVEL_ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, 4096));
  auto o = ParseObject(text, "certificate file");
  if (!o) return base::Fail(base::Error("malformed certificate file: " + path));
  auto c = ParseCertificate(*o);
  // Both parse failures give the same message; the detail from ParseObject or ParseCertificate is
  // dropped.
  if (!c) return base::Fail(base::Error("malformed certificate file: " + path));
  return std::move(*c);
}

base::Status WriteCertificateFile(const std::string& path, const TeamCertificate& c) {
  base::JsonWriter w;
  WriteCertificate(w, c);
  // Written atomically with a trailing newline, in the same layout SignCode embeds in signature
  // files.
  return base::WriteFileAtomic(path, std::move(w).Take() + "\n", {.mode = 0644});
}

}  // namespace parvel::platform::linux_os
