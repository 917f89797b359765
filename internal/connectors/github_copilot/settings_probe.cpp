/*
 * Decides whether a user's editor settings route the chat telemetry exporter elsewhere. Conflict
 * resolves Code/User under the configuration folder one level at a time with lstat, so a symbolic
 * link at any level is an error rather than a detour. It then lists the profile settings files,
 * asks the optional legacy migrator whether to leave out the primary file, and reads each
 * remaining file. Each file is made plain JSON by sanitizeJSONC, parsed and judged by
 * settingsConflict, and the first non-empty reason ends the walk. Any inspection, read or parse
 * error aborts the whole probe instead of skipping that file.
 */
#include "internal/connectors/github_copilot/settings_probe.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/utf8.h"
#include "internal/connectors/github_copilot/legacy_settings.h"

namespace parvel::github_copilot {
namespace {

constexpr std::string_view kSettingsFile = "settings.json";

// lstat of path: nullopt when it is missing, ErrCannotInspectVSCodeSettings
// when it cannot be looked at.
base::Result<std::optional<struct stat>> statNoFollow(const std::string& path) {
  struct stat st {};
  // lstat rather than stat: a link is reported as a link, which the callers' S_ISDIR and S_ISREG
  // checks then refuse.
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // Only ENOENT means missing; EACCES, ENOTDIR (a path element that is a file) and every other
  // errno become the inspect error.
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::Fail(ErrCannotInspectVSCodeSettings);
}

// The exporter type or out file as text; absent or not a string is empty.
std::string_view stringSetting(const boost::json::object& settings, std::string_view key) {
  // The returned view points into settings, so it is valid only while that object lives; a number
  // such as 3 reads as empty, like an absent key.
  const boost::json::value* v = settings.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

}  // namespace

std::string VSCodeConfigHome(std::string_view home) {
  // An absolute XDG_CONFIG_HOME wins even when home is given, and a relative one is ignored; for
  // example "/cfg/" gives "/cfg" after cleaning.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return base::CleanPath(config);
  if (home.empty()) return {};
  return base::JoinPath(home, ".config");
}

base::Result<bool> safeSettingsDirectory(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(std::optional<struct stat> st, statNoFollow(path));
  // Missing is not an error: callers treat it as nothing to examine.
  if (!st) return false;
  if (!S_ISDIR(st->st_mode)) return base::Fail(errUnsafeVSCodeSettings);
  return true;
}

base::Result<bool> safeSettingsFilePath(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(std::optional<struct stat> st, statNoFollow(path));
  if (!st) return false;
  // The size comes from the same lstat, so a file over kMaxVSCodeSettingsBytes is refused before
  // any read.
  if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMaxVSCodeSettingsBytes) {
    return base::Fail(errUnsafeVSCodeSettings);
  }
  return true;
}

base::Result<std::optional<std::string>> safeSettingsFile(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(bool present, safeSettingsFilePath(path));
  if (!present) return std::optional<std::string>();
  // No final link is followed and nothing but a regular file is read, so a
  // file swapped after the check cannot lead elsewhere.
  auto content = base::ReadRegularFile(path, kMaxVSCodeSettingsBytes);
  if (!content) {
    // The read has its own limit, so a file that grew between the check and the read reports as
    // unsafe, like an oversized file; any other read failure, such as permission denied, is the
    // read error.
    if (base::Is(content.error(), base::ErrFileTooLarge))
      return base::Fail(errUnsafeVSCodeSettings);
    return base::Fail(ErrCannotReadVSCodeSettings);
  }
  return std::optional<std::string>(*std::move(content));
}

base::Result<std::optional<std::string>> trustedVSCodeUserDirectory(const base::Context& ctx,
                                                                    std::string_view configHome) {
  // An empty configuration folder, as VSCodeConfigHome gives for an empty home with no variable,
  // means no user folder at all.
  if (configHome.empty()) return std::optional<std::string>();
  std::string dir(configHome);
  for (std::string_view element : {"Code", "User"}) {
    // Cancellation is checked before each level, so an ended context stops the walk between lstat
    // calls.
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    dir = base::JoinPath(dir, element);
    PARVEL_ASSIGN_OR_RETURN(bool found, safeSettingsDirectory(dir));
    // A missing Code or User stops with nullopt; an entry of the wrong kind has already failed
    // through safeSettingsDirectory.
    if (!found) return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(dir));
}

base::Result<std::vector<std::string>> profileSettingsPaths(const base::Context& ctx,
                                                            const std::string& userDir) {
  const std::string profiles = base::JoinPath(userDir, "profiles");
  // No profiles folder gives an empty list; a profiles entry that is not a real folder fails the
  // probe.
  PARVEL_ASSIGN_OR_RETURN(bool found, safeSettingsDirectory(profiles));
  std::vector<std::string> paths;
  if (!found) return paths;

  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(profiles.c_str());
    if (dir == nullptr) return base::Fail(ErrCannotInspectVSCodeSettings);
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // read afterwards to tell the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    // Saved before closedir, which may itself change errno.
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) return base::Fail(ErrCannotInspectVSCodeSettings);
  }
  // Byte order of names makes the cap below pick the same profiles on every run, whatever order
  // readdir gave.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    // The cap counts only profiles kept with a settings file, so empty profile folders do not use
    // it up; entries sorted after the cap are never looked at.
    if (paths.size() == kMaxVSCodeProfiles) break;
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    const std::string profile = base::JoinPath(profiles, name);
    PARVEL_ASSIGN_OR_RETURN(bool is_dir, safeSettingsDirectory(profile));
    // Reached only when the entry vanished between readdir and lstat, since a non-folder has
    // already failed the call above.
    if (!is_dir) continue;
    std::string path = base::JoinPath(profile, kSettingsFile);
    PARVEL_ASSIGN_OR_RETURN(bool present, safeSettingsFilePath(path));
    if (present) paths.push_back(std::move(path));
  }
  return paths;
}

base::Result<std::string> vscodeSettingsProbe::Conflict(const base::Context& ctx) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  PARVEL_ASSIGN_OR_RETURN(std::optional<std::string> userDir,
                          trustedVSCodeUserDirectory(ctx, configHome_));
  if (!userDir) return std::string();
  // Profiles are listed before the migrator is asked, so an unsafe profiles folder is reported
  // even when the primary file would be skipped.
  PARVEL_ASSIGN_OR_RETURN(std::vector<std::string> profiles, profileSettingsPaths(ctx, *userDir));

  bool skipPrimary = false;
  if (legacy_) {
    PARVEL_ASSIGN_OR_RETURN(LegacySettingsState state, legacy_->Inspect(ctx));
    // Only the managed state drops the primary file; any other state, or no migrator, keeps it.
    skipPrimary = state == LegacySettingsManaged;
  }
  std::vector<std::string> files;
  // Primary first, then profiles in name order; the first file with a reason decides, and later
  // files are not read.
  if (!skipPrimary) files.push_back(base::JoinPath(*userDir, kSettingsFile));
  files.insert(files.end(), profiles.begin(), profiles.end());

  for (const std::string& path : files) {
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    PARVEL_ASSIGN_OR_RETURN(std::optional<std::string> content, safeSettingsFile(path));
    // A file removed since it was listed is skipped rather than failed.
    if (!content) continue;
    PARVEL_ASSIGN_OR_RETURN(std::string reason, settingsConflict(*content));
    if (!reason.empty()) return reason;
  }
  return std::string();
}

base::Result<std::string> settingsConflict(std::string_view content) {
  PARVEL_ASSIGN_OR_RETURN(std::string plain, sanitizeJSONC(content));
  auto value = base::ParseOneJsonValue(plain);
  // Text that does not parse, or parses to an array, string or null, is invalid rather than merely
  // conflict-free.
  if (!value || !value->is_object()) return base::Fail(ErrInvalidVSCodeSettings);
  const boost::json::object& settings = value->get_object();
  const std::string_view exporter = stringSetting(settings, kExporterTypeSetting);
  // Only these three exporter values conflict; another string such as "otlp-http" does not. Any
  // non-empty string outfile conflicts whatever the exporter, while an empty or non-string outfile
  // is ignored.
  if (exporter == "file" || exporter == "console" || exporter == "otlp-grpc" ||
      !stringSetting(settings, kOutfileSetting).empty()) {
    return std::string(kCopilotExporterConflict);
  }
  return std::string();
}

base::Result<std::string> sanitizeJSONC(std::string_view bytes) {
  // Encoding is checked before anything is blanked, so invalid bytes inside a comment are still
  // refused.
  if (!base::ValidUtf8(bytes)) return base::Fail(ErrInvalidVSCodeSettingsEncoding);
  std::string out(bytes);
  // VS Code skips a leading byte-order mark; blanking it keeps the length,
  // so an edit made at positions of the input keeps the mark.
  const size_t mark = base::SplitByteOrderMark(out).mark.size();
  // With no mark, mark is 0 and the replace changes nothing.
  out.replace(0, mark, mark, ' ');
  enum class State { kPlain, kString, kLineComment, kBlockComment };
  State state = State::kPlain;
  bool escaped = false;
  // One left-to-right scan; each comment byte becomes a space and every other byte is kept, so the
  // output length always equals the input length.
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const char next = i + 1 < out.size() ? out[i + 1] : '\0';
    switch (state) {
      case State::kPlain:
        if (c == '"') {
          state = State::kString;
          escaped = false;
        } else if (c == '/' && (next == '/' || next == '*')) {
          state = next == '/' ? State::kLineComment : State::kBlockComment;
          out[i] = out[i + 1] = ' ';
          ++i;
        }
        break;
      case State::kString:
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          state = State::kPlain;
        }
        break;
      case State::kLineComment:
        // The ending line break is blanked too; for \r\n only \r ends the comment and the \n is
        // kept.
        if (c == '\n' || c == '\r') state = State::kPlain;
        out[i] = ' ';
        break;
      case State::kBlockComment:
        out[i] = ' ';
        if (c == '*' && next == '/') {
          out[i + 1] = ' ';
          ++i;
          state = State::kPlain;
        }
        break;
    }
  }
  // An open line comment at the end is fine, as in "{} // to the end"; an open string or block
  // comment is refused.
  if (state == State::kString || state == State::kBlockComment) {
    return base::Fail(ErrUnterminatedVSCodeSettings);
  }

  // Trailing commas; comments are spaces by now, so one between the comma
  // and the bracket does not matter.
  bool inString = false;
  // The second scan tracks strings again, so a comma inside text such as "text, ]" is left alone.
  escaped = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != ',') continue;
    const size_t next = out.find_first_not_of(" \t\n\r", i + 1);
    if (next != std::string::npos && (out[next] == '}' || out[next] == ']')) out[i] = ' ';
  }
  return out;
}

}  // namespace parvel::github_copilot
