// The installation gate: whether the running bundle is the one installed
// copy of the app, "<install parent>/Parvel Desktop APP.app" reached
// without any symbolic link, with the earlier desktop app ("Parvel
// Control.app" beside it) gone. The app starts its service and updates only
// from there; anywhere else it asks to be moved.
//
// Also reads the environment that the packaged service launch agent runs
// with. Nothing here reports an error: unreadable paths count as not linked
// and not present, an unusable property list as no environment.
#ifndef PARVEL_APP_SHELL_INSTALLATION_GATE_H_
#define PARVEL_APP_SHELL_INSTALLATION_GATE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/lifecycle_build.h"
#include "internal/installation/settings.h"

namespace parvel::app::shell {

enum class InstallationState {
  // The bundle is the installed copy and the legacy app is gone.
  kCanonical,
  // The bundle is the installed copy, but the legacy app (or a link of its
  // name, even a dangling one) is still there.
  kLegacyInstallationPresent,
  // The bundle runs from another path, or through a symbolic link.
  kMoveToApplications,
};

// "canonical", "legacyInstallationPresent", "moveToApplications".
std::string_view InstallationStateName(InstallationState state);
// "canonical", "legacy_installation_present", "move_to_applications".
std::string_view InstallationStateSnakeName(InstallationState state);

inline constexpr std::string_view kLegacyAppBundleName = "Parvel Control.app";

using ServiceEnvironment = updates::ServiceEnvironment;

class InstallationGate {
 public:
  // Whether something exists at a path.
  using PathTest = std::function<bool(const std::string&)>;

  // The gate for the places below install_parent (the build's own by
  // default); an empty install parent has no canonical place.
  explicit InstallationGate(std::string install_parent = installation::InstallParent(),
                            PathTest legacy_path_exists = DefaultLegacyPathExists);

  // The state of the bundle at bundle_path (an absolute path without a
  // trailing separator). The path is compared with the canonical one as
  // text, letter case counting.
  InstallationState State(const std::string& bundle_path) const;

  const std::string& CanonicalBundlePath() const { return canonical_; }
  const std::string& LegacyBundlePath() const { return legacy_; }

  // True when something exists at path (following links) or path is a
  // symbolic link, dangling or not.
  static bool DefaultLegacyPathExists(const std::string& path);

  // Whether any prefix of the absolute path ("/a", "/a/b", ...; never "/")
  // is a symbolic link.
  static bool ContainsSymbolicLink(std::string_view path);

  // The packaged service launch agent's environment and control plane, as
  // the update code reads them (updates::PackagedServiceEnvironment).
  static std::optional<ServiceEnvironment> PackagedServiceEnvironment(
      const std::string& bundle_path) {
    return updates::PackagedServiceEnvironment(bundle_path);
  }
  static std::optional<std::string> PackagedControlPlane(const std::string& bundle_path) {
    return updates::PackagedControlPlane(bundle_path);
  }

  // The "CFBundleShortVersionString" of the bundle's Info.plist when it is
  // text; nothing when the list cannot be read or the key is missing or of
  // another type.
  static std::optional<std::string> ShortVersion(const std::string& bundle_path);

 private:
  std::string canonical_;
  std::string legacy_;
  PathTest legacy_path_exists_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_INSTALLATION_GATE_H_
