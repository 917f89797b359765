#include "cmd/parvel-service/settings.h"

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/platform/linux/code_signing.h"

namespace parvel::service {

std::string InstalledExecutablePath() { return InstalledExecutablePathFor(kInstallParent); }

std::string InstalledExecutablePathFor(std::string_view install_parent) {
  std::string parent(install_parent);
  constexpr std::string_view kHome = "$HOME";
  if (parent.starts_with(kHome) && (parent.size() == kHome.size() || parent[kHome.size()] == '/')) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    parent = std::string(home) + parent.substr(kHome.size());
  }
  return base::JoinPath(base::JoinPath(parent, kAppBundleName), kServiceExecutableInApp);
}

std::string RootPublicKeyFile() {
  return platform::linux_os::RootPublicKeyFile(kDefaultRootPublicKeyFile);
}

}  // namespace parvel::service
