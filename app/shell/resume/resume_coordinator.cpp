/*
 * Decides when to call the resume function: Update arms a repeating fallback timer while an update
 * is pending and, when the tray is idle, posts at most one attempt at a time. attempt_on_ stays
 * set until the resume's done callback runs, and Stop ends the timer and all later updates.
 */
#include "app/shell/resume/resume_coordinator.h"

namespace parvel::app::shell {

BackgroundUpdateResumeCoordinator::BackgroundUpdateResumeCoordinator(Executor& executor,
                                                                     Test pending, Test idle,
                                                                     Resume resume)
    : executor_(executor),
      pending_(std::move(pending)),
      idle_(std::move(idle)),
      resume_(std::move(resume)) {}

BackgroundUpdateResumeCoordinator::~BackgroundUpdateResumeCoordinator() { CancelFallback(); }

void BackgroundUpdateResumeCoordinator::Update() {
  if (stopped_) return;
  if (!pending_()) {
    // A running attempt is left to finish.
    CancelFallback();
    return;
  }
  if (!fallback_on_) {
    fallback_on_ = true;
    ScheduleFallback();
  }
  // A busy tray only arms the timer, and an attempt already in flight blocks a second one.
  if (!idle_() || attempt_on_) return;
  attempt_on_ = true;
  executor_.Post(lifetime_.Guard([this] {
    // Rechecked inside the posted task because the state may change before it runs; a dropped
    // attempt clears attempt_on_ at once.
    if (stopped_ || !pending_() || !idle_()) {
      attempt_on_ = false;
      return;
    }
    resume_(lifetime_.Guard([this] { attempt_on_ = false; }));
  }));
}

void BackgroundUpdateResumeCoordinator::Stop() {
  stopped_ = true;
  CancelFallback();
}

void BackgroundUpdateResumeCoordinator::ScheduleFallback() {
  fallback_ = executor_.Schedule(kFallbackInterval, lifetime_.Guard([this] {
    fallback_ = TaskHandle();
    if (!fallback_on_ || stopped_) return;
    Update();
    // Update ends the timer once nothing is pending.
    if (fallback_on_ && !stopped_) ScheduleFallback();
  }));
}

void BackgroundUpdateResumeCoordinator::CancelFallback() {
  fallback_on_ = false;
  fallback_.Cancel();
  fallback_ = TaskHandle();
}

}  // namespace parvel::app::shell
