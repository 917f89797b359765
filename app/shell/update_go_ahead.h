// Whether a background update may go ahead now. Each answer reads the
// disk, the defaults and the agent's status afresh; every failure to read
// answers so that the update waits.
#ifndef PARVEL_APP_SHELL_UPDATE_GO_AHEAD_H_
#define PARVEL_APP_SHELL_UPDATE_GO_AHEAD_H_

#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "app/updates/worker_places.h"
#include "internal/base/time_text.h"
#include "internal/platform/defaults.h"
#include "internal/platform/launch_agents.h"

namespace parvel::app::shell {

// Written by the tray's update view while the user's own installation runs.
inline constexpr std::string_view kManualInstallStartedKey =
    "Parvel.backgroundUpdates.manualInstallStarted";

// The user wants background updates and the installed app's updater agent
// is enabled.
bool IsAuthorized(platform::Defaults& defaults, platform::LaunchAgents& agents,
                  const updates::WorkerPlaces& places);

// No manual installation started within the last 1,800 s.
bool ManualInstallIdle(platform::Defaults& defaults, base::Time now);

// bundle's version is newer than the installed app's.
bool IsNewerCandidate(const updates::WorkerPlaces& places, const std::string& bundle);

// The other background channel's state folder holds a journal that forbids
// replacing the app (or has no state folder).
bool OtherEnvironmentBlocksReplacement(const updates::WorkerPlaces& places,
                                       service_client::InAppUpdateChannel channel);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_UPDATE_GO_AHEAD_H_
