/*
 * Detects and removes a block of Copilot chat OpenTelemetry settings that an earlier service wrote
 * between start and end markers into the user's VS Code settings.json, along with a sidecar beside
 * it that holds either the settings from before the block or an empty absence marker. Inspect
 * classifies the files as none, cleanup pending or managed. It checks file owners and modes, the
 * marker bounds and the exact contents of the block, and that neither the sidecar nor the settings
 * left after removal hold a managed key. Remove reruns Inspect and acts only if the caller's
 * expected state still holds. It then either deletes the sidecar alone, or rewrites settings.json
 * without the block and then deletes the sidecar. The rewrite is a compare-and-swap through a
 * temporary file in the same directory.
 */
#include "internal/connectors/github_copilot/legacy_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/json/value.hpp>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/unique_fd.h"
#include "internal/connectors/github_copilot/environment.h"
#include "internal/connectors/github_copilot/settings_probe.h"

namespace parvel::github_copilot {
namespace {

// With kExporterTypeSetting, these are the keys the block must set and the remaining settings must
// lack.
constexpr std::string_view kEnabled = "github.copilot.chat.otel.enabled";
constexpr std::string_view kEndpoint = "github.copilot.chat.otel.otlpEndpoint";
constexpr std::string_view kProtocol = "github.copilot.chat.otel.protocol";
constexpr std::string_view kCapture = "github.copilot.chat.otel.captureContent";
constexpr std::string_view kHeaders = "github.copilot.chat.otel.headers";

// The block's only members.
constexpr std::array<std::string_view, 6> kLegacyManagedSettings = {
    kEnabled, kExporterTypeSetting, kEndpoint, kProtocol, kCapture, kHeaders};

// Newlines count as blanks here, so the neighbouring comma or brace is found across line breaks.
constexpr std::string_view kBlankOrLineEnd = " \t\r\n";

// Compares against the real uid of the process.
bool ownedByCurrentUser(const struct stat& st) { return st.st_uid == ::getuid(); }

// The lstat-based checks of both kinds of file; private: exactly 0600,
// otherwise the settings file's rule.
base::Result<legacyFileState> legacyFileCheck(const std::string& path, bool isPrivate) {
  struct stat st {};
  // lstat does not follow links, so a symlink fails the S_ISREG test below.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file counts as absent; any other lstat failure is a permission error.
    if (errno == ENOENT) return legacyFileState{};
    return base::Fail(ErrLegacySettingsPermission);
  }
  const mode_t mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode) || !ownedByCurrentUser(st) ||
      static_cast<uint64_t>(st.st_size) > kMaxVSCodeSettingsBytes) {
    return base::Fail(ErrLegacySettingsPermission);
  }
  // Examples: 0644 passes the settings rule, while 0664, 0744 and 0400 fail it; the private rule
  // accepts only 0600, so even 04600 fails.
  const bool allowed = isPrivate
                           ? mode == 0600
                           : (mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR) &&
                                 (mode & (S_IXUSR | S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH)) == 0;
  if (!allowed) return base::Fail(ErrLegacySettingsPermission);
  // The setuid, setgid and sticky bits are dropped; writeLegacySettings applies this mode to the
  // replacement file.
  return legacyFileState{true, static_cast<mode_t>(mode & 0777)};
}

// The checked file's bytes through the bounded settings reader; nullopt
// when it is missing.
base::Result<std::optional<std::string>> readLegacyFile(const std::string& path, bool isPrivate) {
  PARVEL_ASSIGN_OR_RETURN(legacyFileState state, legacyFileCheck(path, isPrivate));
  if (!state.exists) return std::optional<std::string>();
  auto content = safeSettingsFile(path);
  // A failure of the bounded reader after a passing check is reported as a permission error, not
  // as absence.
  if (!content) return base::Fail(ErrLegacySettingsPermission);
  return *std::move(content);
}

base::Result<std::optional<std::string>> readLegacySettingsFile(const std::string& path) {
  return readLegacyFile(path, false);
}

base::Result<std::optional<std::string>> readLegacyPrivateFile(const std::string& path) {
  return readLegacyFile(path, true);
}

// The text read as VS Code reads its settings: one JSON object.
base::Result<boost::json::object> legacySettingsObject(std::string_view text) {
  // sanitizeJSONC turns the JSONC text into plain JSON first; a top-level array, string or
  // unparseable text is a conflict.
  PARVEL_ASSIGN_OR_RETURN(std::string plain, sanitizeJSONC(text));
  auto value = base::ParseOneJsonValue(plain);
  if (!value || !value->is_object()) return base::Fail(ErrLegacySettingsConflict);
  return std::move(value->get_object());
}

// The one backup file beside primary, or nullopt.
base::Result<std::optional<std::string>> legacySidecar(const std::string& primary) {
  const std::string backup = primary + std::string(kLegacyBackupSuffix);
  const std::string absent = primary + std::string(kLegacyAbsentSuffix);
  PARVEL_ASSIGN_OR_RETURN(legacyFileState backupState, legacyPrivateFileState(backup));
  PARVEL_ASSIGN_OR_RETURN(legacyFileState absentState, legacyPrivateFileState(absent));
  // With both sidecars present, the prior state is ambiguous.
  if (backupState.exists && absentState.exists) return base::Fail(ErrLegacySettingsConflict);
  if (backupState.exists) return std::optional<std::string>(backup);
  if (absentState.exists) return std::optional<std::string>(absent);
  return std::optional<std::string>();
}

// A backup file as the earlier service wrote it: an empty absence marker,
// or the settings as they were before the block, without any legacy
// setting.
base::Status validateLegacySidecar(const std::string& path) {
  auto content = readLegacyPrivateFile(path);
  // A sidecar that vanished after it was found is a permission error here, not absence.
  if (!content || !*content) return base::Fail(ErrLegacySettingsPermission);
  const std::string& bytes = **content;
  if (path.ends_with(kLegacyAbsentSuffix)) {
    if (!bytes.empty()) return base::Fail(ErrLegacySettingsConflict);
    return base::Ok();
  }
  // A backup that still holds a start marker cannot be the settings from before the block.
  if (bytes.find(kLegacyStartMarker) != std::string::npos ||
      !validateLegacySettingsRemainder(bytes)) {
    return base::Fail(ErrLegacySettingsConflict);
  }
  return base::Ok();
}

base::Status syncLegacyDirectory(const std::string& dir) {
  if (!base::SyncDir(dir)) return base::Fail(ErrLegacySettingsPermission);
  return base::Ok();
}

// The first field turns true only after the unlink succeeded; a failed directory sync then shows
// only in the status. Having no sidecar is a conflict.
LegacyRemoval removeLegacySidecar(const std::string& primary) {
  auto sidecar = legacySidecar(primary);
  if (!sidecar) return {false, base::Fail(sidecar.error())};
  if (!*sidecar) return {false, base::Fail(ErrLegacySettingsConflict)};
  if (::unlink((*sidecar)->c_str()) != 0) return {false, base::Fail(ErrLegacySettingsPermission)};
  return {true, syncLegacyDirectory(base::ParentDir(primary))};
}

bool isBool(const boost::json::value* v, bool want) {
  return v != nullptr && v->is_bool() && v->get_bool() == want;
}

const boost::json::string* stringValue(const boost::json::value* v) {
  return v != nullptr ? v->if_string() : nullptr;
}

// An object of strings whose one member "Authorization" carries a managed
// bearer.
bool validLegacyHeaders(const boost::json::value* v) {
  const boost::json::object* headers = v != nullptr ? v->if_object() : nullptr;
  if (headers == nullptr || headers->size() != 1) return false;
  const boost::json::string* auth = stringValue(headers->if_contains("Authorization"));
  constexpr std::string_view kBearerPrefix = "Bearer ";
  // "Bearer abc" passes "abc" to validManagedBearer; "bearer abc", a second header or a non-string
  // value fails.
  return auth != nullptr && auth->subview().starts_with(kBearerPrefix) &&
         validManagedBearer(auth->subview().substr(kBearerPrefix.size()));
}

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  // The search resumes one past each hit, so overlaps count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

base::Result<legacyFileState> legacySettingsFileState(const std::string& path) {
  return legacyFileCheck(path, false);
}

base::Result<legacyFileState> legacyPrivateFileState(const std::string& path) {
  return legacyFileCheck(path, true);
}

base::Result<std::optional<legacyBounds>> legacyMarkerBounds(std::string_view text) {
  const size_t start = text.find(kLegacyStartMarker);
  const size_t end = text.find(kLegacyEndMarker);
  if (start == std::string_view::npos && end == std::string_view::npos) {
    return std::optional<legacyBounds>();
  }
  // One marker alone, an end before the start, or a second copy of either marker is a conflict,
  // even if the first pair looks well formed.
  if (start == std::string_view::npos || end == std::string_view::npos || end < start ||
      countOf(text, kLegacyStartMarker) != 1 || countOf(text, kLegacyEndMarker) != 1) {
    return base::Fail(ErrLegacySettingsConflict);
  }
  // The bounds are half-open: from the start marker's first byte to just past the end marker.
  return std::optional<legacyBounds>(legacyBounds{start, end + kLegacyEndMarker.size()});
}

bool validLegacyBlock(std::string_view block) {
  if (!block.starts_with(kLegacyStartMarker) || !block.ends_with(kLegacyEndMarker) ||
      block.size() < kLegacyStartMarker.size() + kLegacyEndMarker.size() ||
      countOf(block, kLegacyStartMarker) != 1 || countOf(block, kLegacyEndMarker) != 1) {
    return false;
  }
  const std::string_view inner =
      block.substr(kLegacyStartMarker.size(),
                   block.size() - kLegacyStartMarker.size() - kLegacyEndMarker.size());
  // The text between the markers is a list of members, so it is wrapped in braces to parse as an
  // object.
  auto settings = legacySettingsObject("{" + std::string(inner) + "}");
  // Exactly the six managed keys and nothing else.
  if (!settings || settings->size() != kLegacyManagedSettings.size()) return false;
  for (std::string_view key : kLegacyManagedSettings) {
    if (!settings->contains(key)) return false;
  }
  const boost::json::string* exporter = stringValue(settings->if_contains(kExporterTypeSetting));
  const boost::json::string* endpoint = stringValue(settings->if_contains(kEndpoint));
  const boost::json::string* protocol = stringValue(settings->if_contains(kProtocol));
  // Every value is pinned: enabled true, otlp-http over http/protobuf, capture false, a managed
  // endpoint and a single managed bearer header.
  return isBool(settings->if_contains(kEnabled), true) && exporter != nullptr &&
         *exporter == "otlp-http" && endpoint != nullptr &&
         validManagedEndpoint(endpoint->subview()) && protocol != nullptr &&
         *protocol == "http/protobuf" && isBool(settings->if_contains(kCapture), false) &&
         validLegacyHeaders(settings->if_contains(kHeaders));
}

base::Result<std::string> removeLegacyBlock(std::string_view text) {
  auto bounds = legacyMarkerBounds(text);
  if (!bounds || !*bounds) return base::Fail(ErrLegacySettingsConflict);
  size_t begin = (*bounds)->begin;
  while (begin > 0 && (text[begin - 1] == ' ' || text[begin - 1] == '\t')) --begin;
  std::string before(text.substr(0, begin));
  std::string after(text.substr((*bounds)->end));

  // The comma that joined the block to its neighbours goes with it: the one
  // after it, or, when the block closed the object, the one before it.
  const size_t next = after.find_first_not_of(kBlankOrLineEnd);
  // Example: for "{\n  \"a\": 1,\n  BLOCK\n}", after is "\n}", so the comma after 1 is dropped
  // from before, giving "{\n  \"a\": 1\n\n}".
  if (next != std::string::npos && after[next] == ',') {
    after.erase(next, 1);
  } else if (next != std::string::npos && after[next] == '}') {
    const size_t last = before.find_last_not_of(kBlankOrLineEnd);
    if (last != std::string::npos && before[last] == ',') before.erase(last, 1);
  }
  std::string result = before + after;

  // A "}" right after the end marker was inside its comment: with the
  // marker gone it would close the object early.
  if (!validateLegacySettingsRemainder(result) && after.starts_with('}')) {
    const size_t following = after.find_first_not_of(kBlankOrLineEnd, 1);
    if (following != std::string::npos && after[following] == '}') {
      std::string shorter = before + after.substr(1);
      if (validateLegacySettingsRemainder(shorter)) return shorter;
    }
  }
  return result;
}

base::Status validateLegacySettingsRemainder(std::string_view text) {
  PARVEL_ASSIGN_OR_RETURN(boost::json::object settings, legacySettingsObject(text));
  for (std::string_view key : kLegacyManagedSettings) {
    // Any managed key left outside the markers is a conflict.
    if (settings.contains(key)) return base::Fail(ErrLegacySettingsConflict);
  }
  return base::Ok();
}

base::Result<std::optional<std::string>> legacySettingsMigrator::primaryPath(
    const base::Context& ctx) const {
  PARVEL_ASSIGN_OR_RETURN(std::optional<std::string> userDir,
                          trustedVSCodeUserDirectory(ctx, configHome_));
  // Without a trusted VS Code user directory, there is nothing to migrate.
  if (!userDir) return std::optional<std::string>();
  return std::optional<std::string>(base::JoinPath(*userDir, "settings.json"));
}

base::Result<LegacySettingsState> legacySettingsMigrator::Inspect(const base::Context& ctx) {
  // Inspect only reads; it writes nothing.
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  PARVEL_ASSIGN_OR_RETURN(std::optional<std::string> primary, primaryPath(ctx));
  if (!primary) return LegacySettingsNone;
  PARVEL_ASSIGN_OR_RETURN(std::optional<std::string> content, readLegacySettingsFile(*primary));
  PARVEL_ASSIGN_OR_RETURN(std::optional<std::string> sidecar, legacySidecar(*primary));
  // With settings.json gone, a sidecar alone means cleanup pending, and the sidecar is not
  // validated on this path.
  if (!content) return sidecar ? LegacySettingsCleanupPending : LegacySettingsNone;

  PARVEL_ASSIGN_OR_RETURN(std::optional<legacyBounds> bounds, legacyMarkerBounds(*content));
  if (!bounds) {
    if (!sidecar) return LegacySettingsNone;
    // Without markers, a sidecar counts as pending cleanup only if both files look like the result
    // of an earlier, completed removal.
    PARVEL_RETURN_IF_ERROR(validateLegacySettingsRemainder(*content));
    PARVEL_RETURN_IF_ERROR(validateLegacySidecar(*sidecar));
    return LegacySettingsCleanupPending;
  }
  // A block with no sidecar, or one whose contents differ from the managed values, is a conflict.
  if (!sidecar || !validLegacyBlock(std::string_view(*content).substr(
                      bounds->begin, bounds->end - bounds->begin))) {
    return base::Fail(ErrLegacySettingsConflict);
  }
  PARVEL_RETURN_IF_ERROR(validateLegacySidecar(*sidecar));
  // Managed is reported only if the removal would leave a valid settings object.
  PARVEL_ASSIGN_OR_RETURN(std::string remainder, removeLegacyBlock(*content));
  PARVEL_RETURN_IF_ERROR(validateLegacySettingsRemainder(remainder));
  return LegacySettingsManaged;
}

LegacyRemoval legacySettingsMigrator::Remove(const base::Context& ctx,
                                             LegacySettingsState expected) {
  // State none has nothing to remove.
  if (expected != LegacySettingsManaged && expected != LegacySettingsCleanupPending) {
    return {false, base::Fail(ErrLegacySettingsConflict)};
  }
  auto state = Inspect(ctx);
  if (!state) return {false, base::Fail(state.error())};
  // The files changed since the caller looked.
  if (*state != expected) return {false, base::Fail(ErrLegacySettingsConflict)};
  auto primary = primaryPath(ctx);
  if (!primary) return {false, base::Fail(primary.error())};
  if (!*primary) return {false, base::Fail(ErrLegacySettingsConflict)};
  // Cleanup pending means settings.json is already free of the block, so only the sidecar goes.
  if (*state == LegacySettingsCleanupPending) return removeLegacySidecar(**primary);

  auto content = readLegacySettingsFile(**primary);
  if (!content || !*content) return {false, base::Fail(ErrLegacySettingsConflict)};
  auto next = removeLegacyBlock(**content);
  if (!next || !validateLegacySettingsRemainder(*next)) {
    return {false, base::Fail(ErrLegacySettingsConflict)};
  }
  // The text just read is passed as the expected content, so edits made after this point stop the
  // write.
  LegacyRemoval written = writeLegacySettings(**primary, **content, *next);
  if (!written.status) return written;
  // Rewritten but the backup stays: a later migration finds state 2.
  LegacyRemoval sidecar = removeLegacySidecar(**primary);
  // True because settings.json was replaced, even if the sidecar removal then failed.
  return {true, sidecar.status};
}

LegacyRemoval writeLegacySettings(const std::string& path, std::string_view expected,
                                  std::string_view next) {
  auto state = legacySettingsFileState(path);
  if (!state) return {false, base::Fail(state.error())};
  auto current = readLegacySettingsFile(path);
  if (!current) return {false, base::Fail(current.error())};
  // The file must still exist and match byte for byte what the caller saw.
  if (!state->exists || !*current || **current != expected) {
    return {false, base::Fail(ErrLegacySettingsConflict)};
  }

  const std::string dir = base::ParentDir(path);
  // The temporary file sits in the same directory, so the rename stays within one filesystem;
  // mkostemp fills the XXXXXX in place through tmp.data().
  std::string tmp = base::JoinPath(dir, ".parvel-legacy-settings-XXXXXX");
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return {false, base::Fail(ErrLegacySettingsPermission)};
  bool renamed = false;
  // Cleanup holds references, so every early return below deletes the temporary file until renamed
  // is set.
  struct Cleanup {
    const std::string& tmp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{tmp, renamed};

  struct stat st {};
  // The replacement gets the original permission bits and must be owned by the current user.
  if (::fchmod(fd.get(), state->mode) != 0 || ::fstat(fd.get(), &st) != 0 ||
      !ownedByCurrentUser(st)) {
    return {false, base::Fail(ErrLegacySettingsPermission)};
  }
  if (!base::WriteAll(fd.get(), next, tmp) || ::fsync(fd.get()) != 0 ||
      ::close(fd.release()) != 0) {
    return {false, base::Fail(ErrLegacySettingsPermission)};
  }
  // VS Code or the user may have saved the file meanwhile.
  auto again = readLegacySettingsFile(path);
  if (!again || !*again || **again != expected) {
    return {false, base::Fail(ErrLegacySettingsConflict)};
  }
  // rename replaces the settings file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return {false, base::Fail(ErrLegacySettingsPermission)};
  }
  renamed = true;
  // The directory is synced so the rename persists; a sync failure is returned in the status
  // alongside true.
  return {true, syncLegacyDirectory(dir)};
}

}  // namespace parvel::github_copilot
