// The tray's part in finishing a prepared update: whether one is waiting
// that the tray may let through, the checks before it starts the worker
// copy in its resume mode (refreshing an outdated copy first, under
// "Schedule.lock"), and the event sources on the updater's folders.
#ifndef PARVEL_APP_SHELL_RESUME_PREPARED_RESUME_H_
#define PARVEL_APP_SHELL_RESUME_PREPARED_RESUME_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/executor.h"
#include "app/shell/resume/resume_worker.h"
#include "app/shell/resume/updater_host.h"
#include "app/shell/resume/workspace_events.h"

namespace parvel::app::shell {

// Automatic updates are on and the running build's transaction holds a
// staged journal that does not keep the tray out.
bool HasResumableUpdate(const UpdaterHost& host);

// Brings an acceptable but outdated Worker.app up to date, under
// "Schedule.lock", while the updater agent is enabled; true only when a
// fresh copy that can resume is in place. The end of ctx ends the status
// child and the refresh with it.
bool RefreshPreparedResumeWorker(const base::Context& ctx, const UpdaterHost& host,
                                 InAppUpdateChannel channel, std::string_view key);

// The checks before a resume, the refresh included: true when Worker.app
// may be started in its resume mode now. It may wait on children (the
// refresh's status child, up to 45 s or until ctx ends, and the copy of
// the app): never on the main thread.
bool ReadyToResume(const base::Context& ctx, const UpdaterHost& host);

// What a resume tells its owner.
struct ResumeEvents {
  // The worker started.
  std::function<void(int64_t pid)> started;
  // The worker handed off; the owner accepts the exit offer and quits.
  std::function<void()> handoff;
  // The worker wrote something else.
  std::function<void()> ignored;
  // The worker ended with status (-1: a signal).
  std::function<void(int32_t status)> ended;
};

// The worker run of one resume, once ReadyToResume said yes. Nothing when
// the worker cannot start (then nothing is reported); the run otherwise,
// which the caller keeps until ended is reported or it quits.
std::unique_ptr<ResumeWorkerRun> StartResumeWorker(
    const UpdaterHost& host, Executor& executor, ResumeEvents events,
    ResumeWorkerRun::Limits limits = ResumeWorkerRun::Limits());

// The event sources on the channel's state folder (made when missing) and
// the workspace, in that order; none for an app that is not the installed
// one or has no channel, and none for a folder that fails its checks.
std::vector<std::unique_ptr<WorkspaceEventSource>> ObservePreparedUpdateChanges(
    const UpdaterHost& host, Executor& executor, std::function<void()> on_change);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_PREPARED_RESUME_H_
