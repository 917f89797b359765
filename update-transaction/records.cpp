/*
 * Encodes, decodes and checks the small records an update transaction keeps: the JSON journal, the
 * tray acknowledgement, the failed-build identity and a NUL-separated tray environment, along with
 * the text forms of UUIDs and phases. JSON decoding parses one value, requires an object for
 * struct records and reports every parse or field error as ErrInvalidJournal, and DecodeJournal
 * adds CheckJournal's cross-field rules. ReadRecordBytes opens a record without following a final
 * symlink, requires a private single-link regular file of this user, and reads one byte past the
 * limit to detect oversize files.
 */
#include "update-transaction/records.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

#include "internal/base/json_read.h"
#include "internal/base/unique_fd.h"
#include "internal/base/uuid.h"
#include "update-transaction/workspace.h"

namespace parvel::update_transaction {
namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds.
constexpr std::chrono::seconds kRecordEpoch{978307200};

// The index of each text is the Phase value: PhaseRawValue indexes by the cast enum and
// PhaseFromRawValue casts the index back, so the order must match the enum.
constexpr std::array<std::string_view, 6> kPhaseRaw = {"staged",    "switching", "rollingBack",
                                                       "committed", "deferred",  "rolledBack"};

base::Error Invalid(std::string_view what) { return base::Wrap(ErrInvalidJournal, what); }

// Records are read the way their writer's decoder reads them: keys spelled
// exactly, unknown members skipped.
constexpr base::JsonReadRules kRules = base::JsonReadRules::Exact(base::UnknownMembers::kIgnore);

template <typename T>
base::Result<T> DecodeObject(std::string_view bytes, std::string_view what) {
  auto value = base::ParseOneJsonValue(bytes);
  if (!value) return base::Fail(base::WrapKind(ErrInvalidJournal, value.error()));
  if (!value->is_object()) return base::Fail(Invalid(fmt::format("{} is not an object", what)));
  // Value-initialized, so members absent from the JSON keep their defaults.
  T out{};
  if (auto st = base::ReadJson(*value, out, kRules); !st) {
    return base::Fail(base::WrapKind(ErrInvalidJournal, st.error()));
  }
  return out;
}

}  // namespace

// Seconds since kRecordEpoch as a double: a time 1.5 s after that epoch gives 1.5, and earlier
// times come out negative.
double ToRecordDate(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch() - kRecordEpoch).count();
}

// Accepts the 8-4-4-4-12 hex form with dashes at 8, 13, 18 and 23 in either case, and returns it
// uppercased, so differently cased UUIDs compare equal once canonical.
std::optional<std::string> CanonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash) {
      if (out[i] != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(out[i]))) return std::nullopt;
    out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
  }
  return out;
}

base::Result<std::string> NewUUID() {
  PARVEL_ASSIGN_OR_RETURN(std::string uuid, base::RandomUUID());
  return *CanonicalUUID(uuid);
}

bool ValidIdentity(std::string_view identity) {
  return !identity.empty() && identity.size() <= kMaxIdentityBytes;
}

std::string_view PhaseRawValue(Phase phase) { return kPhaseRaw[static_cast<size_t>(phase)]; }

std::optional<Phase> PhaseFromRawValue(std::string_view text) {
  for (size_t i = 0; i < kPhaseRaw.size(); ++i) {
    if (kPhaseRaw[i] == text) return static_cast<Phase>(i);
  }
  return std::nullopt;
}

void PhaseForm::Write(base::JsonWriter& w, Phase phase) { w.String(PhaseRawValue(phase)); }

base::Status PhaseForm::Read(const boost::json::value& in, Phase& out,
                             const base::JsonReadRules& rules) {
  // A null leaves out unchanged, so it keeps the default from DecodeObject.
  if (in.is_null()) return base::Ok();
  const boost::json::string* text = in.if_string();
  if (text == nullptr) return rules.TypeError("string", in);
  const auto phase = PhaseFromRawValue(*text);
  if (!phase) return base::Fail(fmt::format("unknown phase \"{}\"", std::string_view(*text)));
  out = *phase;
  return base::Ok();
}

base::Result<std::string> UUIDCodec::Decode(std::string_view text) {
  auto uuid = CanonicalUUID(text);
  if (!uuid) return base::Fail(fmt::format("\"{}\" is not a UUID", text));
  return std::move(*uuid);
}

base::Status CheckJournal(const Journal& j) {
  if (j.format != 1) return base::Fail(Invalid(fmt::format("format {}", j.format)));
  // A journal must move between two different builds, each a non-empty identity of at most
  // kMaxIdentityBytes bytes.
  if (j.from == j.to) return base::Fail(Invalid("from and to name the same build"));
  if (!ValidIdentity(j.from) || !ValidIdentity(j.to)) {
    return base::Fail(Invalid("from or to is not a build identity"));
  }
  if (j.phase == Phase::kStaged && !j.target_version) {
    return base::Fail(Invalid("a staged journal without targetVersion"));
  }
  // The two offer fields are present together or absent together, and only in a staged journal
  // that carries a tray offer.
  if (j.offer_expires.has_value() != j.offering_worker.has_value()) {
    return base::Fail(Invalid("offerExpires and offeringWorker come together"));
  }
  if (j.offer_expires && (j.phase != Phase::kStaged || !j.tray_offer)) {
    return base::Fail(Invalid("an open offer outside a staged journal with a token"));
  }
  return base::Ok();
}

base::Result<Journal> DecodeJournal(std::string_view bytes) {
  PARVEL_ASSIGN_OR_RETURN(Journal journal, DecodeObject<Journal>(bytes, "the journal"));
  PARVEL_RETURN_IF_ERROR(CheckJournal(journal));
  return journal;
}

base::Result<TrayReady> DecodeTrayReady(std::string_view bytes) {
  return DecodeObject<TrayReady>(bytes, "the tray acknowledgement");
}

// The record is one JSON string, such as "\"1.0.5|old\"" for the identity 1.0.5|old;
// EncodeFailedBuild writes the same form.
base::Result<std::string> DecodeFailedBuild(std::string_view bytes) {
  auto value = base::ParseOneJsonValue(bytes);
  if (!value) return base::Fail(base::WrapKind(ErrInvalidJournal, value.error()));
  const boost::json::string* text = value->if_string();
  if (text == nullptr) return base::Fail(Invalid("the failed build is not one JSON string"));
  return std::string(*text);
}

std::string EncodeJournal(const Journal& journal) { return base::ToJson(journal); }
std::string EncodeTrayReady(const TrayReady& ready) { return base::ToJson(ready); }

std::string EncodeFailedBuild(std::string_view identity) {
  base::JsonWriter w;
  w.String(identity);
  return std::move(w).Take();
}

// The layout is token, NUL, boot, NUL, environment, ending with a NUL: token "T", boot "B" and
// "A=1" give "T\0B\0A=1\0", and an empty environment gives "T\0B\0".
std::string EncodeTrayEnvironment(std::string_view token, std::string_view boot,
                                  std::string_view environment) {
  std::string bytes(token);
  bytes.push_back('\0');
  bytes.append(boot);
  bytes.push_back('\0');
  bytes.append(environment);
  if (!bytes.ends_with('\0')) bytes.push_back('\0');
  return bytes;
}

base::Result<std::vector<std::string>> DecodeTrayEnvironment(std::string_view bytes,
                                                             std::string_view token,
                                                             std::string_view boot) {
  const size_t token_end = bytes.find('\0');
  const size_t boot_end =
      token_end == std::string_view::npos ? token_end : bytes.find('\0', token_end + 1);
  // Both separators and a final NUL are required; a record without them is refused before any
  // field is read.
  if (boot_end == std::string_view::npos || !bytes.ends_with('\0')) {
    return base::Fail(Invalid("the tray environment is not NUL-ended entries"));
  }
  // Tokens are compared in canonical form, so case does not matter; an unparsable stored token is
  // refused.
  auto kept = CanonicalUUID(bytes.substr(0, token_end));
  if (!kept || kept != CanonicalUUID(token)) {
    return base::Fail(Invalid("the tray environment belongs to another offer"));
  }
  // An empty boot value never matches, even against an empty stored boot.
  if (boot.empty() || bytes.substr(token_end + 1, boot_end - token_end - 1) != boot) {
    return base::Fail(Invalid("the tray environment was kept in another boot"));
  }
  std::vector<std::string> entries;
  // Empty entries between consecutive NULs are skipped: "T\0B\0A=1\0\0C=2\0" yields "A=1" and
  // "C=2". The final NUL ensures find never returns npos inside the loop.
  for (size_t start = boot_end + 1; start < bytes.size();) {
    const size_t next = bytes.find('\0', start);
    if (next > start) entries.emplace_back(bytes.substr(start, next - start));
    start = next + 1;
  }
  return entries;
}

base::Status VerifyRecordDescriptor(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || (st.st_mode & 077) != 0) {
    return base::Fail(
        base::Wrap(ErrUnsafeLocation, path + " is not a private file of this user with one link"));
  }
  return base::Ok();
}

base::Result<std::optional<std::string>> ReadRecordBytes(const std::string& path,
                                                         size_t max_bytes) {
  // O_NOFOLLOW refuses a symlink as the last component; O_NONBLOCK keeps the open from waiting on
  // a FIFO, which the descriptor check then rejects as not regular.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A missing record is not an error: it yields nullopt.
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(base::WrapKind(ErrIo, base::SysError("open", path, errno)));
  }
  PARVEL_RETURN_IF_ERROR(VerifyRecordDescriptor(fd.get(), path));
  // One byte beyond max_bytes is enough to tell an oversize file from one that is exactly at the
  // limit.
  std::string bytes(max_bytes + 1, '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", path, errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  if (bytes.empty()) return base::Fail(Invalid(path + " is empty"));
  if (bytes.size() > max_bytes) {
    return base::Fail(Invalid(fmt::format("{} is larger than {} bytes", path, max_bytes)));
  }
  return bytes;
}

}  // namespace parvel::update_transaction
