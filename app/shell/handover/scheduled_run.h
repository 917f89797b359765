// One background update run inside the private worker copy: the scheduler
// lock, both builds proven, whatever an earlier run left finished or
// adopted, the release asked of the installed app, downloaded, proven and
// staged, a running tray given the chance to quit, the switch made, and
// the outcome recorded in the defaults and the log. A resumed run (started
// by the tray) only continues a journal that is already there.
//
// The run is one task on the calling thread; it suspends only in the
// service commands, the download, the tray wait and the installation. Its
// context ends it: the next sleep, download checkpoint or child wait fails
// with "context canceled" and the run takes its failure path.
#ifndef PARVEL_APP_SHELL_HANDOVER_SCHEDULED_RUN_H_
#define PARVEL_APP_SHELL_HANDOVER_SCHEDULED_RUN_H_

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/service-client/wire_records.h"
#include "app/shell/handover/update_binding.h"
#include "app/updates/in_app_update_download.h"
#include "app/updates/scheduled_entry.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::shell {

// How long the worker gives a running tray, counted from its first attempt
// to offer an exit, and how often it looks.
inline constexpr std::chrono::seconds kTrayExitWait{10};
inline constexpr std::chrono::milliseconds kTrayExitPoll{250};

// What a run works with. ForCurrentUser reaches the machine; tests replace
// members.
struct ScheduledRun {
  using PrepareFn = std::function<base::Result<std::shared_ptr<updates::VerifiedInAppUpdate>>(
      const base::Context& ctx, const service_client::InAppUpdateAsset& asset,
      std::string_view key, const updates::Progress& progress)>;
  using VerifyFn = std::function<base::Status(
      const base::Context& ctx, const std::string& archive,
      const service_client::InAppUpdateAsset& asset, std::string_view key,
      const std::string& copy_to)>;

  // The places, the running bundle (binding.bundle), identities, trays,
  // the service commands, the relaunch and the defaults.
  UpdateBinding binding;
  // The one folder the installed app may be in.
  std::string install_parent;
  // The running bundle's background channel and update key (ProfileOf);
  // nothing for a build without background updates.
  std::function<std::optional<BindingProfile>()> profile;
  // Background updates are wanted and the updater agent is enabled.
  std::function<bool()> is_authorized;
  // The installed app can be replaced where it is (by default
  // CanReplaceInstalledApplication).
  std::function<bool()> can_replace;
  // Whether the tray must stay closed now.
  std::function<bool()> blocks_tray_opening;
  std::function<base::Time()> now = [] { return base::Now(); };
  PrepareFn prepare;
  VerifyFn verify_application;
  std::function<void(const updates::EntryEvent&)> report = updates::ReportScheduledEntry;
  // Where a resumed run writes the hand-off line (the tray's pipe).
  int handoff_fd = 1;
  int32_t pid = 0;
  // The clock of the tray's deadline.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::steady_clock::duration tray_wait = kTrayExitWait;
  std::chrono::steady_clock::duration tray_poll = kTrayExitPoll;

  // The run of the app at bundle for this user; nothing when the user's
  // places are unknown.
  static std::optional<ScheduledRun> ForCurrentUser(std::string bundle);
};

// The whole run; true when nothing went wrong (nothing to do, another
// operation busy and waiting for the tray included), false when it was
// refused or failed or the installation was deferred.
bool Schedule(const base::Context& ctx, const ScheduledRun& run, bool resume_only);

// Checks for a release and, when one is due and newer, downloads, proves
// and stages it through transaction. Failures are passed on.
base::Status StageUpdate(const base::Context& ctx, const ScheduledRun& run,
                         const BackgroundUpdateTransaction& transaction,
                         InAppUpdateChannel channel, const std::string& key);

// The observer of the download's progress: logs 25, 50, 75 and 100 per cent
// at most once each, and the verification's start when given no value.
updates::Progress DownloadProgressLogger();

// The installed app is this user's own folder (not a link) on the
// workspace's device, in a folder the user may write and search.
bool CanReplaceInstalledApplication(const updates::WorkerPlaces& places);

// While it lives, SIGTERM and SIGINT (how the service manager stops the
// updater) call cancel instead of ending the process; the previous
// dispositions come back when it goes. One at a time per process.
class StopSignalCancellation {
 public:
  explicit StopSignalCancellation(base::CancelFunc cancel);
  ~StopSignalCancellation();
  StopSignalCancellation(const StopSignalCancellation&) = delete;
  StopSignalCancellation& operator=(const StopSignalCancellation&) = delete;

 private:
  base::UniqueFd read_, write_;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::jthread watcher_;
};

// Runs Schedule for the app at bundle on this machine, ended early by
// SIGTERM or SIGINT.
bool RunMachineSchedule(const std::string& bundle, bool resume_only);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_HANDOVER_SCHEDULED_RUN_H_
