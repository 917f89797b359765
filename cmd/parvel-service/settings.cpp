/*
 * Builds the installed service executable's path: the expanded install parent, then the app
 * bundle's name, then the executable's place inside the app.
 */
#include "cmd/parvel-service/settings.h"

#include "internal/base/files.h"
#include "internal/installation/settings.h"

namespace parvel::service {

std::string InstalledExecutablePath() {
  return InstalledExecutablePathFor(installation::ConfiguredInstallParent());
}

std::string InstalledExecutablePathFor(std::string_view install_parent) {
  const std::string parent = installation::ExpandInstallParent(install_parent);
  // An expansion that yields nothing gives an empty path, not a relative one.
  if (parent.empty()) return {};
  return base::JoinPath(base::JoinPath(parent, installation::kAppBundleName),
                        kServiceExecutableInApp);
}

}  // namespace parvel::service
