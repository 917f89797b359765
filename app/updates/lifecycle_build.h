// What a build's own service lifecycle holds it to before any command,
// with no look at the service: its app and its service are one version,
// and its service agent names a control plane. A build that fails this can
// neither start its service nor give way to another build, so no update
// path puts one in place: the scheduled run, the in-app install and the
// lifecycle commands all ask LifecycleBuildOf.
//
// Also reads the environment that the packaged service launch agent runs
// with. Nothing here touches the service or writes anything.
#ifndef PARVEL_APP_UPDATES_LIFECYCLE_BUILD_H_
#define PARVEL_APP_UPDATES_LIFECYCLE_BUILD_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::app::updates {

inline constexpr std::string_view kServiceAgentPlist =
    "Contents/Library/LaunchAgents/com.parvel.app.agent.plist";
inline constexpr std::string_view kEnvironmentVariablesKey = "EnvironmentVariables";
inline constexpr std::string_view kControlPlaneVariable = "PARVEL_CONTROL_PLANE_URL";

using ServiceEnvironment = std::map<std::string, std::string>;

// The "EnvironmentVariables" dictionary of the bundle's packaged service
// launch agent, unchanged; nothing when the property list cannot be read,
// its top level is not a dictionary, or the key is missing or not a
// dictionary whose values are all text.
std::optional<ServiceEnvironment> PackagedServiceEnvironment(const std::string& bundle);

// The packaged service's PARVEL_CONTROL_PLANE_URL when it is set and not
// empty.
std::optional<std::string> PackagedControlPlane(const std::string& bundle);

struct LifecycleBuild {
  // The app's version (CFBundleVersion and CFBundleShortVersionString),
  // the service's as well.
  std::string version;
  // The packaged service environment's PARVEL_CONTROL_PLANE_URL.
  std::string control_plane;
};

// The build of the app at bundle as its own lifecycle takes it, or why the
// lifecycle of that build refuses every command (the error's text).
base::Result<LifecycleBuild> LifecycleBuildOf(const std::string& bundle);

// Why LifecycleBuildOf refused, when err is or wraps one of its refusals.
std::optional<std::string> LifecycleRefusalOf(const base::Error& err);

// When err carries a refusal of LifecycleBuildOf, logs in category that
// the downloaded update will not be installed, and why; true then.
bool LogLifecycleRefusal(std::string_view category, const base::Error& err);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_LIFECYCLE_BUILD_H_
