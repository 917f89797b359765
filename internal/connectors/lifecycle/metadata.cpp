/*
 * Reads an installed application's identifier and version from an absolute folder path, finds
 * executables, runs version commands and finds the user's home. A folder is read only when its
 * last element is one of a few allowed bundle or VS Code folder names. Bundles are read from
 * Contents/Info.plist, VS Code folders from resources/app/product.json and package.json. Both
 * values are trimmed and refused when empty or holding control characters. ExecutableSearch adds
 * ~/.local/bin and npm's global bin folder after PATH's folders, and RunVersion runs a tool under
 * a time and output limit.
 */
#include "internal/connectors/lifecycle/metadata.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/record.h"
#include "internal/platform/linux/plist.h"

namespace parvel::lifecycle {
namespace {

using namespace std::chrono_literals;

constexpr auto kToolTimeout = 2s;
// 1 MiB for Info.plist and the VS Code JSON files; 64 KiB for ~/.npmrc.
constexpr size_t kMetadataFileLimit = 1 << 20;
constexpr size_t kNpmrcLimit = 1 << 16;

// Compared exactly against the cleaned path's last element, so "Codex 2.app" is refused.
constexpr std::array<std::string_view, 4> kAllowedBundles = {
    "Codex.app", "ChatGPT.app", "Claude.app", "Visual Studio Code.app"};
// Where VS Code is installed on Linux: the packages' folders
// ("/usr/share/code", "/opt/visual-studio-code") and the unpacked archives.
constexpr std::array<std::string_view, 4> kAllowedVSCodeFolders = {
    "code", "visual-studio-code", "VSCode-linux-x64", "VSCode-linux-arm64"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// C0 and C1 control characters (U+0000 to U+001F, U+007F to U+009F; the
// latter are C2 80 to C2 9F in UTF-8).
bool hasControlCharacter(std::string_view text) {
  // Bytes at or above 0x80 pass except 0xC2 followed by 0x80 to 0x9F. For example, U+0085 is C2 85
  // and is caught, while other UTF-8 text passes. A 0xC2 as the last byte is not flagged.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// A metadata value as the probes may use it.
std::optional<std::string> cleanValue(const std::string* raw) {
  // A missing key gives nothing, as does a value that is white space only, since it trims to
  // empty.
  if (raw == nullptr) return std::nullopt;
  const std::string_view value = TrimSpace(*raw);
  if (value.empty() || hasControlCharacter(value)) return std::nullopt;
  return std::string(value);
}

// The two values of a bundle's Info.plist.
std::optional<ApplicationMetadata> readBundle(const std::string& bundle) {
  const std::string plist = base::JoinPath(base::JoinPath(bundle, "Contents"), "Info.plist");
  // A link in place of Info.plist is refused rather than followed.
  if (!base::IsRegularFileNoFollow(plist)) return std::nullopt;
  auto xml = base::ReadRegularFile(plist, kMetadataFileLimit);
  if (!xml) return std::nullopt;
  auto parsed = platform::linux_os::ParsePlist(*xml);
  if (!parsed) return std::nullopt;
  auto identifier = cleanValue(parsed->FindString("CFBundleIdentifier"));
  auto version = cleanValue(parsed->FindString("CFBundleShortVersionString"));
  // Both values are required; one alone gives no metadata.
  if (!identifier || !version) return std::nullopt;
  return ApplicationMetadata{*std::move(identifier), *std::move(version)};
}

// The members of VS Code's "product.json" and "package.json" read here.
struct VSCodeProduct {
  std::string bundle_identifier;
  // Names the one JSON member read into the record; the other members of the file are not read
  // into it.
  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("darwinBundleIdentifier", &VSCodeProduct::bundle_identifier));
  }
};
struct VSCodePackage {
  std::string version;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("version", &VSCodePackage::version));
  }
};

// A read failure, a file over the limit or a decode failure all give nothing, without saying
// which.
template <typename Record>
std::optional<Record> readJsonFile(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMetadataFileLimit);
  if (!text) return std::nullopt;
  auto record = base::FromJson<Record>(*text);
  if (!record) return std::nullopt;
  return *std::move(record);
}

std::optional<ApplicationMetadata> readVSCodeFolder(const std::string& root) {
  const std::string app = base::JoinPath(base::JoinPath(root, "resources"), "app");
  // resources and resources/app must each be real directories, not links to one.
  if (!base::IsDirNoFollow(base::ParentDir(app)) || !base::IsDirNoFollow(app)) return std::nullopt;
  auto product = readJsonFile<VSCodeProduct>(base::JoinPath(app, "product.json"));
  auto package = readJsonFile<VSCodePackage>(base::JoinPath(app, "package.json"));
  if (!product || !package) return std::nullopt;
  // An empty string here, however FromJson left it, fails cleanValue like a missing key.
  auto identifier = cleanValue(&product->bundle_identifier);
  auto version = cleanValue(&package->version);
  if (!identifier || !version) return std::nullopt;
  return ApplicationMetadata{*std::move(identifier), *std::move(version)};
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to an executable counts. Any of the owner, group or other
  // execute bits is enough.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// npm's global prefix: $NPM_CONFIG_PREFIX (npm reads its settings from the
// environment in either case), else the last "prefix" of "~/.npmrc".
std::string npmPrefix(const std::string& home) {
  // The first non-empty variable wins, the upper-case spelling first. ~/.npmrc is then not read.
  for (const char* name : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  if (home.empty()) return {};
  // Unlike the application files, a final link is followed here.
  auto npmrc =
      base::ReadRegularFile(base::JoinPath(home, ".npmrc"), kNpmrcLimit, base::FinalLink::kFollow);
  if (!npmrc) return {};
  std::string prefix;
  std::string_view rest = *npmrc;
  while (!rest.empty()) {
    // The last line may lack a line feed: find gives npos, and min clamps it to the end.
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = TrimSpace(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "prefix") continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // Matching outer quotes are stripped: "\"/opt/npm\"" gives /opt/npm. A value quoted on one
    // side only stays as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A leading "~/" is joined to home, so "~/.npm-global" becomes home/.npm-global. Each later
    // "prefix" line overwrites this, so the last one wins.
    prefix = value.starts_with("~/") ? base::JoinPath(home, value.substr(2)) : std::string(value);
  }
  return prefix;
}

}  // namespace

// Trailing slashes are dropped except a lone "/": "/a/b/" gives "b", "a" gives "a", and "/" gives
// "".
std::string_view LastPathElement(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Returns a view into text, so it must not outlive it. "  x \n" gives "x"; all white space gives
// an empty view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::optional<ApplicationMetadata> ReadApplicationMetadata(const base::Context& ctx,
                                                           const std::string& path) {
  // A done context or a relative path gives nothing before any file is touched.
  if (ctx.Done() || path.empty() || path.front() != '/') return std::nullopt;
  const std::string cleaned = base::CleanPath(path);
  const std::string_view name = LastPathElement(cleaned);
  const bool bundle = contains(kAllowedBundles, name);
  if (!bundle && !contains(kAllowedVSCodeFolders, name)) return std::nullopt;
  // Refuses a link that carries an allowed name, as readBundle and readVSCodeFolder refuse links
  // below it.
  if (!base::IsDirNoFollow(cleaned)) return std::nullopt;
  return bundle ? readBundle(cleaned) : readVSCodeFolder(cleaned);
}

std::optional<ApplicationMetadata> ReadApplicationMetadataAtTrustedPath(const base::Context& ctx,
                                                                        const std::string& path) {
  // Makes the same checks as ReadApplicationMetadata.
  return ReadApplicationMetadata(ctx, path);
}

base::Result<std::string> RunVersion(const base::Context& ctx, const std::string& executable,
                                     const std::vector<std::string>& args) {
  // Only absolute paths run. A bare name must first be resolved, for example by ExecutableSearch.
  if (executable.empty() || executable.front() != '/') return base::Fail(ErrUnsafeExecutable);
  base::ProcessOptions options;
  options.timeout = kToolTimeout;
  options.max_stdout = kVersionOutputLimit;
  // The returned text holds stdout and stderr together. Output over kVersionOutputLimit becomes
  // ErrVersionOutput; other failures pass through as they are.
  options.merge_stderr = true;
  auto run = base::RunCommand(ctx, executable, args, options);
  if (!run) {
    if (base::Is(run.error(), base::ErrProcessOutputTooLarge)) return base::Fail(ErrVersionOutput);
    return base::Fail(run.error());
  }
  return std::string(TrimSpace(run->stdout_bytes));
}

LookPathFunc ExecutableSearch(std::string home) {
  // home is captured by value. The environment and ~/.npmrc are read again on each lookup, so
  // changes between lookups are seen.
  return [home = std::move(home)](std::string_view name) -> base::Result<std::string> {
    const std::string wanted(name);
    // A name with a slash is checked as given, relative to the working directory if relative, and
    // never searched.
    if (wanted.find('/') != std::string::npos) {
      if (isExecutableFile(wanted)) return wanted;
      return base::Fail(fmt::format("{}: not an executable file", wanted));
    }
    std::vector<std::string> folders = base::PathFolders();
    if (!home.empty()) folders.push_back(base::JoinPath(home, ".local/bin"));
    // A relative or empty npm prefix is ignored.
    if (const std::string prefix = npmPrefix(home); prefix.starts_with('/')) {
      folders.push_back(base::JoinPath(prefix, "bin"));
    }
    if (auto found = base::FindExecutable(wanted, folders)) return *found;
    return base::Fail(fmt::format("{}: executable file not found", wanted));
  };
}

std::string UserHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // sysconf may return -1 when there is no limit; 16384 bytes is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // HOME, when set and non-empty, wins. Otherwise the passwd entry of the effective user is used,
  // and any failure gives an empty string.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

}  // namespace parvel::lifecycle
