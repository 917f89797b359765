// Where this build of the service expects to be, and what it trusts. The
// values come from the build (CMake options of the same names).
#ifndef PARVEL_CMD_PARVEL_SERVICE_SETTINGS_H_
#define PARVEL_CMD_PARVEL_SERVICE_SETTINGS_H_

#include <string>
#include <string_view>

namespace parvel::service {

inline constexpr std::string_view kServiceVersion = PARVEL_SERVICE_VERSION;

// The folder that holds the installed app. A leading "$HOME" stands for the
// home folder of the user the service runs as.
inline constexpr std::string_view kInstallParent = PARVEL_INSTALL_PARENT;
inline constexpr std::string_view kAppBundleName = "Parvel Desktop APP.app";
inline constexpr std::string_view kServiceExecutableInApp =
    "Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";

// The machine-wide lease of a managed installation; root's, never created
// by the service.
inline constexpr std::string_view kManagedLeasePath = PARVEL_MANAGED_LEASE_PATH;

// The default root public key of code signatures; the environment variable
// of the same name overrides it (platform::linux_os::RootPublicKeyFile).
inline constexpr std::string_view kDefaultRootPublicKeyFile = PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE;

inline constexpr std::string_view kSecureStoreService = "com.parvel.app.agent.secure-store";

// The only path the service runs from; empty when the install parent names
// the home folder and HOME is empty.
std::string InstalledExecutablePath();
// The same for a given install parent.
std::string InstalledExecutablePathFor(std::string_view install_parent);

std::string RootPublicKeyFile();

}  // namespace parvel::service

#endif  // PARVEL_CMD_PARVEL_SERVICE_SETTINGS_H_
