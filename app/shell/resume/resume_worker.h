// One run of the resume worker, as the tray starts it: the worker copy in
// its resume mode, in a session of its own, its standard output a pipe
// whose reading end the tray reads without blocking, chunk by chunk, on a
// thread of its own. The chunks go to the main thread, where a
// HandoffReader decides whether the worker handed off.
//
// The worker outlives the tray: when the tray quits (the run is dropped)
// the worker is neither signalled nor waited for, since it must install
// the update the tray quit for. While the tray runs, a worker that has not
// ended after the run's limit (300 s) is asked to end (SIGTERM to its
// process group) and killed 5 s later, so a hung worker cannot keep
// "Schedule.lock" for ever; a running tray holds "Tray.lock", so such a
// worker cannot be installing.
#ifndef PARVEL_APP_SHELL_RESUME_RESUME_WORKER_H_
#define PARVEL_APP_SHELL_RESUME_RESUME_WORKER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/executor.h"
#include "app/updates/handoff_reader.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::shell {

// How long a resume worker may run while the tray runs, and how long it
// has to end after SIGTERM.
struct ResumeWorkerLimits {
  std::chrono::steady_clock::duration run = std::chrono::seconds(300);
  std::chrono::steady_clock::duration grace = std::chrono::seconds(5);
};

class ResumeWorkerRun {
 public:
  using Limits = ResumeWorkerLimits;
  struct Callbacks {
    // The worker wrote exactly the hand-off line; at most once.
    std::function<void()> on_handoff;
    // The worker wrote something else: the run will not hand off.
    std::function<void()> on_ignored;
    // The worker ended (its exit status, -1 for a signal); the last call.
    std::function<void(int32_t status)> on_end;
  };

  // Starts executable with arguments; every callback runs on executor's
  // thread, never after the run is dropped. The spawn's error otherwise.
  static base::Result<std::unique_ptr<ResumeWorkerRun>> Start(
      Executor& executor, const std::string& executable, const std::vector<std::string>& arguments,
      Callbacks callbacks, Limits limits = Limits());

  // Stops listening; the worker goes on untouched.
  ~ResumeWorkerRun();
  ResumeWorkerRun(const ResumeWorkerRun&) = delete;
  ResumeWorkerRun& operator=(const ResumeWorkerRun&) = delete;

  int64_t Pid() const { return pid_; }
  bool Ended() const;

 private:
  struct State;
  ResumeWorkerRun(Executor& executor, std::shared_ptr<State> state, int64_t pid,
                  base::UniqueFd read_end, base::UniqueFd process, base::UniqueFd wake,
                  Limits limits);
  void Run(std::stop_token stop);
  // Reads what the pipe holds now; false at its end or on an error.
  bool Drain();

  Executor& executor_;
  std::shared_ptr<State> state_;
  int64_t pid_;
  base::UniqueFd read_end_;
  base::UniqueFd process_;
  base::UniqueFd wake_;
  Limits limits_;
  std::jthread thread_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_RESUME_WORKER_H_
