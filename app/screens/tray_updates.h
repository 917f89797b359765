// The popover's updates strip without its widgets: the phase of a manual
// update (check, download, verify, ready, install), the texts it shows and
// what its buttons do. It asks the service whether an update exists,
// downloads and verifies an offered in-app update itself, and hands the
// verified image to the in-app installer, holding "Schedule.lock" (and
// leaving the manual-install marker) while the installer runs when the
// installation takes part in background updates.
//
// Main thread only: the ports' answers from other threads come back
// through the executor. Every failure ends in idle with one text; a
// cancelled check or download reports nothing.
#ifndef PARVEL_APP_SCREENS_TRAY_UPDATES_H_
#define PARVEL_APP_SCREENS_TRAY_UPDATES_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/service_client.h"
#include "app/shell/executor.h"
#include "app/shell/published.h"
#include "app/updates/in_app_update_download.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/context.h"
#include "internal/base/time_text.h"
#include "internal/platform/defaults.h"

namespace parvel::app::screens {

inline constexpr std::string_view kManualInstallStartedKey =
    "Parvel.backgroundUpdates.manualInstallStarted";

namespace update_texts {
inline constexpr std::string_view kCheck = "Check for updates";
inline constexpr std::string_view kManaged = "Managed by your organization";
inline constexpr std::string_view kChecking = "Checking for updates";
inline constexpr std::string_view kDownloading = "Downloading update\u2026";
inline constexpr std::string_view kVerifying = "Verifying update\u2026";
inline constexpr std::string_view kInstalling = "Installing update\u2026";
inline constexpr std::string_view kInstall = "Install and Relaunch";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kUpToDate = "Parvel Desktop APP is up to date.";
inline constexpr std::string_view kNoCompatibleRelease =
    "No update is available for this installation.";
inline constexpr std::string_view kUnavailable =
    "Update checks are unavailable for this installation.";
inline constexpr std::string_view kCheckFailed = "Couldn\u2019t check for updates. Try again.";
inline constexpr std::string_view kDownloadFailed =
    "Couldn\u2019t download or verify the update. Try again.";
inline constexpr std::string_view kAutomaticInProgress =
    "An automatic update is in progress. Try again when it finishes.";
inline constexpr std::string_view kInstallerFailed =
    "Couldn\u2019t start the update installer. Try again.";
inline constexpr std::string_view kInstallFailed =
    "Couldn\u2019t install the update. Check for updates and try again.";
// "Parvel Desktop APP 1.0.6 is verified and ready to install."
std::string Ready(std::string_view version);
// "Download Parvel Desktop APP 1.0.6"
std::string DownloadLink(std::string_view version);
}  // namespace update_texts

enum class UpdatePhase { kIdle, kChecking, kDownloading, kVerifying, kReady, kInstalling };
// "idle", "checking", ...
std::string_view UpdatePhaseName(UpdatePhase phase);

struct UpdatesStrip {
  UpdatePhase phase = UpdatePhase::kIdle;
  double progress = 0;  // downloading
  // The last check result that is not an in-app update.
  std::optional<service_client::ServiceUpdateCheckResult> result;
  std::optional<std::string> error_message;
  // The staged update's version while one is staged.
  std::optional<std::string> staged_version;
  bool managed = false;

  bool CheckEnabled() const { return !managed && phase == UpdatePhase::kIdle; }
  // What the phase area shows under the row in idle and checking: the
  // result's text (a download link's text for updateAvailable) or the
  // error; nothing otherwise.
  std::optional<std::string> CheckResultText() const;
  bool operator==(const UpdatesStrip&) const = default;
};

// A started installer: kept alive until its completion, started once.
struct StartedInstaller {
  std::shared_ptr<void> keep;
  std::function<void()> install_and_relaunch;
};

struct TrayUpdatesPorts {
  using CheckDone = std::function<void(service_client::ServiceClient::UpdateCheck)>;
  // Sends "updates.check"; done may come on any thread.
  std::function<void(CheckDone done)> check_for_updates;
  // The channel's update key from the app's Info.plist; nothing without.
  std::function<std::optional<std::string>(service_client::InAppUpdateChannel)> public_key;
  // Downloads and verifies on the calling (worker) thread, ending early
  // when ctx ends; progress from that thread.
  std::function<base::Result<std::shared_ptr<updates::VerifiedInAppUpdate>>(
      const base::Context& ctx, const service_client::InAppUpdateAsset& asset,
      std::string_view key, const updates::Progress& progress)>
      prepare;
  // Creates the installer for update; its completion may come on any
  // thread, once.
  std::function<base::Result<StartedInstaller>(std::shared_ptr<updates::VerifiedInAppUpdate> update,
                                               std::function<void(bool completed)> completion)>
      make_installer;
  // "Schedule.lock" of the update workspace, and whether an update in
  // flight keeps the tray out.
  std::function<updates::LockResult()> acquire_schedule_lock;
  std::function<bool()> blocks_tray_opening;
  // Present only when the installation takes part in background updates.
  std::shared_ptr<platform::Defaults> background_update_defaults;
  std::function<base::Time()> now = base::Now;
  bool managed = false;
};

class TrayUpdates {
 public:
  TrayUpdates(shell::Executor& executor, TrayUpdatesPorts ports);
  // Ends a running check at its next checkpoint and waits for its thread.
  ~TrayUpdates();
  TrayUpdates(const TrayUpdates&) = delete;
  TrayUpdates& operator=(const TrayUpdates&) = delete;

  shell::Published<UpdatesStrip>& Strip() { return strip_; }
  const UpdatesStrip& Current() const { return strip_.Get(); }

  // "Check for updates": from idle only.
  void StartCheck();
  // "Cancel".
  void Cancel();
  // "Install and Relaunch": installs the staged update.
  void Install();
  // The app is about to terminate: a running check ends and the staged
  // image goes; the phase stays.
  void WillTerminate();

  bool HoldsScheduleLock() const { return static_cast<bool>(lock_); }
  bool Installing() const { return installer_.keep != nullptr; }

 private:
  struct Attempt;
  void Set(const std::function<void(UpdatesStrip&)>& change);
  void CheckAnswered(const std::shared_ptr<Attempt>& attempt,
                     service_client::ServiceClient::UpdateCheck answer);
  void Prepared(const std::shared_ptr<Attempt>& attempt,
                base::Result<std::shared_ptr<updates::VerifiedInAppUpdate>> prepared);
  // The task's end, by any road.
  void EndAttempt(const std::shared_ptr<Attempt>& attempt,
                  std::optional<std::string_view> failure);
  void InstallerDone(bool completed);
  void ReleaseLock();

  shell::Executor& executor_;
  TrayUpdatesPorts ports_;
  shell::Published<UpdatesStrip> strip_;
  std::shared_ptr<Attempt> attempt_;
  std::shared_ptr<updates::VerifiedInAppUpdate> staged_;
  StartedInstaller installer_;
  base::UniqueFd lock_;
  updates::TerminationObservers::Token quit_observer_ = 0;
  shell::Lifetime lifetime_;
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_TRAY_UPDATES_H_
