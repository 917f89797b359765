/*
 * Decides whether a bundle path is the one installed copy of the app, and names the resulting
 * states. The constructor derives the canonical and legacy bundle paths once; State then checks
 * the path text, then links along it, then the injected legacy test, so filesystem checks run only
 * for the canonical path. The static helpers turn every filesystem failure into false or nothing.
 */
#include "app/shell/installation_gate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "internal/base/files.h"
#include "internal/platform/linux/plist.h"

namespace parvel::app::shell {
namespace {

// readlink succeeds only on a symbolic link; a plain file, a folder, a missing path or any other
// error gives -1, so all of them count as not a link. The target text is thrown away.
bool IsLink(const std::string& path) {
  char target[PATH_MAX];
  return ::readlink(path.c_str(), target, sizeof target) >= 0;
}

}  // namespace

// The last state breaks out of the switch, so any other value also gets the final name.
std::string_view InstallationStateName(InstallationState state) {
  switch (state) {
    case InstallationState::kCanonical:
      return "canonical";
    case InstallationState::kLegacyInstallationPresent:
      return "legacyInstallationPresent";
    case InstallationState::kMoveToApplications:
      break;
  }
  return "moveToApplications";
}

std::string_view InstallationStateSnakeName(InstallationState state) {
  switch (state) {
    case InstallationState::kCanonical:
      return "canonical";
    case InstallationState::kLegacyInstallationPresent:
      return "legacy_installation_present";
    case InstallationState::kMoveToApplications:
      break;
  }
  return "move_to_applications";
}

InstallationGate::InstallationGate(std::string install_parent, PathTest legacy_path_exists)
    : legacy_path_exists_(std::move(legacy_path_exists)) {
  if (install_parent.empty()) return;
  canonical_ = base::JoinPath(install_parent, installation::kAppBundleName);
  legacy_ = base::JoinPath(install_parent, kLegacyAppBundleName);
}

// Example: "<parent>/Parvel Desktop APP.app/" fails the text comparison and is sent to be moved
// before the filesystem is touched.
InstallationState InstallationGate::State(const std::string& bundle_path) const {
  if (canonical_.empty() || bundle_path != canonical_)
    return InstallationState::kMoveToApplications;
  if (ContainsSymbolicLink(bundle_path)) return InstallationState::kMoveToApplications;
  if (legacy_path_exists_(legacy_)) return InstallationState::kLegacyInstallationPresent;
  return InstallationState::kCanonical;
}

// stat follows links, so a dangling link fails it, and the readlink check still reports it
// present.
bool InstallationGate::DefaultLegacyPathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || IsLink(path);
}

// Example: "/a//b/" checks "/a" then "/a/b". Empty pieces are skipped, so "/" and "" check nothing
// and give false.
bool InstallationGate::ContainsSymbolicLink(std::string_view path) {
  std::string prefix;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) {
      prefix += '/';
      prefix += path.substr(i, j - i);
      if (IsLink(prefix)) return true;
    }
    i = j + 1;
  }
  return false;
}

std::optional<std::string> InstallationGate::ShortVersion(const std::string& bundle_path) {
  auto plist = platform::linux_os::ReadPlist(base::JoinPath(bundle_path, "Contents/Info.plist"));
  if (!plist) return std::nullopt;
  const std::string* version = plist->FindString("CFBundleShortVersionString");
  if (version == nullptr) return std::nullopt;
  return *version;
}

}  // namespace parvel::app::shell
