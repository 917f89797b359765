// Where the installed app lives, where a managed installation keeps its
// lease, and which root code signatures must chain to: the build's settings
// (the CMake cache variables of the same names), shared by the service, the
// app and the test tools.
#ifndef PARVEL_INTERNAL_INSTALLATION_SETTINGS_H_
#define PARVEL_INTERNAL_INSTALLATION_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::installation {

inline constexpr std::string_view kAppBundleName = "Parvel Desktop APP.app";

// The folder of the installed app as the build names it; a leading "$HOME"
// stands for the home folder of the user the program runs as.
std::string_view ConfiguredInstallParent();
// parent with a leading "$HOME" replaced by the HOME variable; empty when
// it names the home folder and HOME is empty or unset.
std::string ExpandInstallParent(std::string_view parent);
// The folder of the installed app now: ExpandInstallParent of the build's.
std::string InstallParent();

// The root-owned lease file of a managed installation; never created by
// Parvel.
std::string_view ManagedLeasePath();

// The root public key file of code signatures: the environment variable of
// this name when set, else the build's.
inline constexpr std::string_view kRootPublicKeyFileSetting =
    "PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE";
std::string RootPublicKeyFile();

// The running executable, from /proc/self/exe (never argv[0]).
base::Result<std::string> SelfExecutablePath();
// The bundle an executable belongs to ("<bundle>/Contents/MacOS/<name>" ->
// "<bundle>"), or nullopt for an executable outside a bundle.
std::optional<std::string> BundleOfExecutable(std::string_view executable);

}  // namespace parvel::installation

#endif  // PARVEL_INTERNAL_INSTALLATION_SETTINGS_H_
