// Decides when the tray tries to hand a prepared update over: whenever it
// is told something may have changed, and every 30 s while an update is
// pending, it starts one attempt if the tray is idle and none runs. Main
// thread only; the timer and the attempt hold the coordinator weakly.
#ifndef PARVEL_APP_SHELL_RESUME_RESUME_COORDINATOR_H_
#define PARVEL_APP_SHELL_RESUME_RESUME_COORDINATOR_H_

#include <chrono>
#include <functional>

#include "app/shell/executor.h"

namespace parvel::app::shell {

class BackgroundUpdateResumeCoordinator {
 public:
  using Test = std::function<bool()>;
  // One attempt; calls done on the main thread once it has ended.
  using Resume = std::function<void(std::function<void()> done)>;

  static constexpr std::chrono::seconds kFallbackInterval{30};

  BackgroundUpdateResumeCoordinator(Executor& executor, Test pending, Test idle, Resume resume);
  // Cancels the fallback timer; a running attempt finishes on its own.
  ~BackgroundUpdateResumeCoordinator();
  BackgroundUpdateResumeCoordinator(const BackgroundUpdateResumeCoordinator&) = delete;
  BackgroundUpdateResumeCoordinator& operator=(const BackgroundUpdateResumeCoordinator&) = delete;

  // Re-evaluates: with nothing pending the timer stops; otherwise the timer
  // runs, and an idle tray starts an attempt unless one runs.
  void Update();
  // For good: nothing starts again.
  void Stop();

  bool Stopped() const { return stopped_; }
  bool FallbackRunning() const { return fallback_on_; }
  bool Attempting() const { return attempt_on_; }

 private:
  void ScheduleFallback();
  void CancelFallback();

  Executor& executor_;
  Test pending_;
  Test idle_;
  Resume resume_;
  bool fallback_on_ = false;
  TaskHandle fallback_;
  bool attempt_on_ = false;
  bool stopped_ = false;
  Lifetime lifetime_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_RESUME_RESUME_COORDINATOR_H_
