// The service's own build settings; where the installed app lives and what
// code signatures must chain to are internal/installation's.
#ifndef PARVEL_CMD_PARVEL_SERVICE_SETTINGS_H_
#define PARVEL_CMD_PARVEL_SERVICE_SETTINGS_H_

#include <string>
#include <string_view>

namespace parvel::service {

inline constexpr std::string_view kServiceVersion = PARVEL_SERVICE_VERSION;

inline constexpr std::string_view kServiceExecutableInApp =
    "Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";

inline constexpr std::string_view kSecureStoreService = "com.parvel.app.agent.secure-store";

// The only path the service runs from; empty when the install parent names
// the home folder and HOME is empty.
std::string InstalledExecutablePath();
// The same for a given install parent.
std::string InstalledExecutablePathFor(std::string_view install_parent);

}  // namespace parvel::service

#endif  // PARVEL_CMD_PARVEL_SERVICE_SETTINGS_H_
