/*
 * Turns the build's settings, compiled in as macros, into paths at run time. Expands a leading
 * $HOME, lets an environment variable override the public key file, and finds the running
 * executable and its bundle.
 */
#include "internal/installation/settings.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/base/files.h"

namespace parvel::installation {

std::string_view ConfiguredInstallParent() { return PARVEL_INSTALL_PARENT; }

std::string ExpandInstallParent(std::string_view parent) {
  constexpr std::string_view kHome = "$HOME";
  // $HOME is replaced only when it ends the text or is followed by '/', so "$HOMEX/a" stays
  // literal.
  if (!parent.starts_with(kHome) || (parent.size() > kHome.size() && parent[kHome.size()] != '/')) {
    return std::string(parent);
  }
  const char* home = std::getenv("HOME");
  // With HOME unset or empty, "$HOME/Apps" gives "", not "/Apps". With HOME=/home/u it gives
  // "/home/u/Apps".
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + std::string(parent.substr(kHome.size()));
}

std::string InstallParent() { return ExpandInstallParent(ConfiguredInstallParent()); }

std::string_view ManagedLeasePath() { return PARVEL_MANAGED_LEASE_PATH; }

std::string RootPublicKeyFile() {
  const char* set = std::getenv(std::string(kRootPublicKeyFileSetting).c_str());
  // An empty variable counts as unset, so the build's path is used.
  if (set != nullptr && set[0] != '\0') return set;
  return PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE;
}

base::Result<std::string> SelfExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Fail(base::SysError("readlink", "/proc/self/exe", errno));
  // readlink adds no terminator and truncates silently, so a result that fills the buffer is
  // refused.
  if (static_cast<size_t>(n) >= sizeof buf) return base::Fail("executable path too long");
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> BundleOfExecutable(std::string_view executable) {
  const std::string macos = base::ParentDir(executable);
  // "/A/X.app/Contents/MacOS/x" has parent ".../Contents/MacOS", and two more ParentDir steps give
  // "/A/X.app".
  if (!macos.ends_with("/Contents/MacOS")) return std::nullopt;
  return base::ParentDir(base::ParentDir(macos));
}

}  // namespace parvel::installation
