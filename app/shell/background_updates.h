// Whether an installed copy of the app may update itself in the
// background, and on which channel; the updater agent
// "com.parvel.app.updater" that wakes it every 900 s; the user's setting;
// and how the running app was launched.
//
// Eligibility is strict: any deviation of the bundle from the one shape a
// background-updating build has means "not eligible", never an error.
#ifndef PARVEL_APP_SHELL_BACKGROUND_UPDATES_H_
#define PARVEL_APP_SHELL_BACKGROUND_UPDATES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "app/updates/background_update_worker.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/defaults.h"
#include "internal/platform/launch_agents.h"

namespace parvel::app::shell {

enum class AppLaunchSource { kManual, kLoginItem, kBackgroundUpdate };

inline constexpr std::string_view kBackgroundUpdatesEnabledKey = "Parvel.backgroundUpdates.enabled";
inline constexpr std::string_view kServiceBundlePath = "Contents/Helpers/ParvelService.app";
inline constexpr std::string_view kServiceBundleIdentifier = "com.parvel.app.agent";
// The updater agent and the user unit its scheduled runs are.
inline constexpr std::string_view kUpdaterLabel = "com.parvel.app.updater";
inline constexpr std::string_view kUpdaterUnit = "com.parvel.app.updater.service";
inline constexpr size_t kMaxUpdaterPlistBytes = 4096;

// The only failure of Unregister.
inline const base::Error ErrBackgroundUpdatesUnavailable("background updates unavailable");

class BackgroundUpdateService {
 public:
  // The channel of a bundle that may take background updates: dev or uat.
  static std::optional<service_client::InAppUpdateChannel> Channel(const std::string& bundle);

  // The user's choice; true unless "Parvel.backgroundUpdates.enabled"
  // holds the Boolean false.
  static bool IsEnabled(platform::Defaults& defaults);

  // Registers the bundle's updater agent unless it is enabled or awaits
  // approval; the layer's error is passed on.
  static base::Status RegisterLocal(const base::Context& ctx, platform::LaunchAgents& agents,
                                    const std::string& bundle);
  // Removes the updater agent's registration; an error counts only while
  // the agent is still registered afterwards.
  static base::Status UnregisterLocal(const base::Context& ctx, platform::LaunchAgents& agents,
                                      const std::string& bundle);
  // The tray's registration of the updater agent: the agent's status
  // afterwards (0 to 3), or nothing when it failed.
  using Registration = std::function<std::optional<int32_t>(std::string_view command)>;
  // Turns background updates off through the registration's "disable";
  // ErrBackgroundUpdatesUnavailable unless the agent ends not registered
  // (or not found).
  static base::Status Unregister(const Registration& registration);
};

// How this process was launched: kLoginItem exactly when the login item
// started it (PARVEL_LAUNCH_SOURCE=login_item), else kManual. The variable
// is removed, so that nothing the app starts inherits it.
AppLaunchSource CurrentAppLaunchSource();

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_BACKGROUND_UPDATES_H_
