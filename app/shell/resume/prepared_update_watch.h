// The tray's watch over a prepared update: while the tray holds
// "Tray.lock" and automatic updates are possible, it keeps event sources
// on the updater's folders and re-evaluates whenever they, a window, the
// settings, the onboarding or a wake say something may have changed. An
// evaluation first lets an idle tray accept an open exit offer (and quit);
// otherwise the resume coordinator decides whether to start the resume
// worker, whose hand-off line makes the tray accept the offer then.
//
// Requests made in one turn fold into one evaluation. An offer that finds
// the state folder's lock held (the worker still writing it, say) is asked
// for again shortly: the lock's release changes no entry of the folder, so
// no event would bring the tray back to it. After a quit for a hand-off,
// or termination, nothing runs again. Main thread only.
#ifndef PARVEL_APP_SHELL_RESUME_PREPARED_UPDATE_WATCH_H_
#define PARVEL_APP_SHELL_RESUME_PREPARED_UPDATE_WATCH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/executor.h"
#include "app/shell/resume/prepared_resume.h"
#include "app/shell/resume/resume_coordinator.h"
#include "app/shell/resume/workspace_events.h"
#include "update-transaction/transaction.h"

namespace parvel::app::shell {

struct PreparedUpdateWatchPorts {
  // The tray's idleness test (no recovery, modal, settings window,
  // uninstall dialog, popover, context menu or onboarding interaction).
  std::function<bool()> idle;
  std::function<bool()> holds_tray_lock;
  // Accepts the updater's open exit offer with the idleness test as its
  // predicate; refused on any error, busy while the state folder's lock is
  // held elsewhere.
  std::function<update_transaction::TrayExitStep(const std::function<bool()>& allowed)>
      accept_tray_exit;
  // Quits the app; via is "offer" or "handoff".
  std::function<void(std::string_view via)> quit;
  // A prepared update is waiting (HasResumableUpdate).
  std::function<bool()> pending;
  // The automatic-updates setting.
  std::function<bool()> updates_enabled;
  // The manual-install marker, as text (or nothing).
  std::function<std::optional<std::string>()> manual_install_marker;
  std::function<std::vector<std::unique_ptr<WorkspaceEventSource>>(std::function<void()> on_change)>
      observe;
  // The checks before a resume (ReadyToResume), which may wait on
  // children for up to a minute: run off the main thread, their answer
  // handed to ready on the main thread.
  std::function<void(std::function<void(bool ready)> ready)> check_resume;
  // Starts the resume worker once the checks passed; nothing when it did
  // not start.
  std::function<std::unique_ptr<ResumeWorkerRun>(ResumeEvents events)> resume;

  // For the trace: each evaluation's findings, and each step of a resume
  // ("started" with the worker's pid, "handoff", "ignored", "ended" with
  // its status).
  std::function<void(bool observing, int sources, bool pending, bool idle)> on_evaluated =
      [](bool, int, bool, bool) {};
  std::function<void(std::string_view phase, std::optional<int64_t> pid,
                     std::optional<int32_t> status)>
      on_resume = [](std::string_view, std::optional<int64_t>, std::optional<int32_t>) {};
};

class PreparedUpdateWatch {
 public:
  // How soon an offer found busy is asked for again.
  static constexpr std::chrono::milliseconds kBusyRetry{50};

  PreparedUpdateWatch(Executor& executor, PreparedUpdateWatchPorts ports);
  ~PreparedUpdateWatch();
  PreparedUpdateWatch(const PreparedUpdateWatch&) = delete;
  PreparedUpdateWatch& operator=(const PreparedUpdateWatch&) = delete;

  // Starts (or restarts) the watch and asks for a first evaluation.
  void Start();
  // Schedules one evaluation; requests before it runs fold into it.
  void RequestEvaluation();
  // The settings changed: evaluates only when the automatic-updates
  // setting or the manual-install marker did.
  void SettingsChanged();
  // The onboarding may have changed: evaluates only when its interaction
  // did.
  void OnboardingChanged(bool interacting);
  // Ends the watch; Start may begin it again.
  void Stop();
  // The tray terminates: ends the watch for good.
  void ShutDown();

  bool Observing() const { return coordinator_ != nullptr; }
  bool ShuttingDown() const { return shutting_down_; }
  size_t Sources() const { return sources_.size(); }
  // Whether the idle coordinator test holds now.
  bool Idle() const;
  // The evaluation: rebuilt sources, then an offer accepted or the
  // coordinator updated.
  void Evaluate();

 private:
  // Accepts an open offer; a busy answer schedules another evaluation.
  bool AcceptHandoff();
  void QuitForHandoff(std::string_view via);
  void Resume(std::function<void()> done);
  void StartWorker(std::function<void()> done);
  void ObserveSources();

  Executor& executor_;
  PreparedUpdateWatchPorts ports_;
  std::unique_ptr<BackgroundUpdateResumeCoordinator> coordinator_;
  std::vector<std::unique_ptr<WorkspaceEventSource>> sources_;
  TaskHandle event_;
  bool event_pending_ = false;
  TaskHandle busy_retry_;
  // Counts the watch's stops: an answer of the checks made before the last
  // one starts nothing.
  uint64_t watching_ = 0;
  bool shutting_down_ = false;
  std::optional<bool> last_interaction_;
  std::optional<bool> last_preference_;
  std::optional<std::string> last_manual_install_;
  std::unique_ptr<ResumeWorkerRun> run_;
  Lifetime lifetime_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_PREPARED_UPDATE_WATCH_H_
