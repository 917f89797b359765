// A file-system event source on one of the updater's folders: it tells the
// tray, on the main thread, that an entry of the folder changed, so the
// tray re-evaluates a prepared update at once instead of at its next timer.
//
// Only a private folder of this user is watched: it is opened without
// following a link and checked through the descriptor (owner, no group or
// other bits, a directory), and the watch is placed through
// /proc/self/fd/N, so it lands on the very folder that was checked. When
// the folder itself is deleted, moved, unmounted or its watch dropped, the
// source reports that change once and cancels itself; making a new one is
// the caller's business.
#ifndef PARVEL_APP_SHELL_RESUME_WORKSPACE_EVENTS_H_
#define PARVEL_APP_SHELL_RESUME_WORKSPACE_EVENTS_H_

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/shell/executor.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::shell {

class WorkspaceEventSource {
 public:
  // The source on folder, reporting through executor; nothing when the
  // folder cannot be opened, fails its checks or cannot be watched.
  static std::unique_ptr<WorkspaceEventSource> Observe(Executor& executor,
                                                       const std::string& folder,
                                                       std::function<void()> on_change);
  // Cancels; nothing is reported after that.
  ~WorkspaceEventSource();
  WorkspaceEventSource(const WorkspaceEventSource&) = delete;
  WorkspaceEventSource& operator=(const WorkspaceEventSource&) = delete;

  // Main thread. Stops watching; reports nothing more.
  void Cancel();
  // Main thread.
  bool Cancelled() const;

 private:
  struct State;
  WorkspaceEventSource(std::shared_ptr<State> state, base::UniqueFd inotify, base::UniqueFd wake,
                       Executor& executor);
  void Run(std::stop_token stop);

  std::shared_ptr<State> state_;
  base::UniqueFd inotify_;
  base::UniqueFd wake_;
  Executor& executor_;
  std::jthread thread_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_WORKSPACE_EVENTS_H_
