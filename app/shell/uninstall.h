// The uninstall operation: with the scheduler lock (for a build that takes
// part in background updates) it has the service strip its assistant
// settings, unregisters the updater and the service agents, moves the app
// to the Trash and then the update workspace. The device's data stays.
//
// Every stop and warning goes to the dialog through two callbacks: show
// (a notice; it calls back when the dialog is done with it) and decide (a
// failed clean-up; it calls back with the user's decision). The operation
// runs on the main thread; every port it is given completes there.
// Progress that a retry must not repeat (the preparation, the stopped
// service) lives in UninstallProgress, kept by the caller across runs.
#ifndef PARVEL_APP_SHELL_UNINSTALL_H_
#define PARVEL_APP_SHELL_UNINSTALL_H_

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/service-client/service_client.h"
#include "app/shell/background_service.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/error.h"

namespace parvel::app::shell {

inline constexpr std::string_view kUninstallPrepareOperation = "application.uninstall.prepare";
inline constexpr std::string_view kRemoveApplicationManually = "remove_application_manually";

enum class ApplicationUninstallNotice {
  kConnectorCleanupFailed,
  kLegacyCredentialsCleanupFailed,
  kServiceUnavailable,
  kAdministratorCleanupRequired,
  kServiceStopFailed,
  kUpdaterStopFailed,
  kMoveToTrashFailed,
  kUpdateWorkspaceCleanupFailed,
};

// "connector_cleanup_failed", ...: the notice's case in snake case.
std::string_view NoticeSnakeName(ApplicationUninstallNotice notice);

enum class UninstallCleanupDecision { kRetry, kRemoveApp, kCancel };

// What earlier runs achieved, for the app's lifetime; a new registration
// of the service agent resets it.
struct UninstallProgress {
  std::optional<service_client::ServiceUninstallPreparation> preparation;
  bool service_stopped = false;
};

using StatusCompletion = std::function<void(base::Status)>;

// What the operation drives; every call completes on the main thread.
struct UninstallPorts {
  // true while a service recovery or an uninstall runs.
  std::function<bool()> recovering_service;
  std::function<void(bool)> set_recovering_service;
  std::function<bool()> installation_canonical;
  // Whether the running bundle is still where it launched from and has a
  // background-update channel: only then the scheduler lock is taken, the
  // updater unregistered and the workspace removed.
  std::function<bool()> takes_part_in_background_updates;
  std::function<updates::LockResult()> acquire_schedule_lock;
  std::function<bool()> update_blocks;
  std::function<void(const service_client::ServiceRequest&,
                     service_client::ServiceClient::Completion)>
      send;
  std::function<void(StatusCompletion)> unregister_updater;
  // Unregisters the service agent and answers the resulting state.
  std::function<void(std::function<void(BackgroundServiceState)>)> unregister_service;
  // Reads the agent's state from the system and publishes it (enabled as
  // registering until verified); answers what it read.
  std::function<BackgroundServiceState()> refresh_service_state;
  // The app could not be moved: the background-service row asks for a
  // removal by hand.
  std::function<void()> require_manual_removal;
  std::function<base::Status()> move_app_to_trash;
  // Moves the update workspace to the Trash; lock_fd is the held
  // scheduler lock.
  std::function<base::Status(int lock_fd)> trash_workspace;
};

using ShowNotice = std::function<void(ApplicationUninstallNotice, std::function<void()> done)>;
using DecideOnCleanupFailure = std::function<void(
    ApplicationUninstallNotice, std::function<void(UninstallCleanupDecision)> done)>;

// One run of the operation; done gets true once the app is in the Trash
// (also when the workspace then stays), false otherwise.
void CompleteUninstall(UninstallPorts ports, std::shared_ptr<UninstallProgress> progress,
                       ShowNotice show, DecideOnCleanupFailure decide,
                       std::function<void(bool)> done);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_UNINSTALL_H_
