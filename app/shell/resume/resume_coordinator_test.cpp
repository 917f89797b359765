/*
 * Drives the coordinator through a ManualExecutor, so a queued start runs only at RunDue and the
 * fallback timer fires only when Advance moves time forward. The Harness supplies pending and idle
 * flags that each test flips between calls. Its resume counts attempts and keeps each completion
 * until EndAttempt runs it. The tests cover one attempt at a time, the 30 s retry, the timer
 * stopping when nothing is pending, the idle recheck when a start runs, Stop, and dropping the
 * coordinator while an attempt still runs.
 */
#include "app/shell/resume/resume_coordinator.h"

#include <gtest/gtest.h>

#include <memory>

namespace parvel::app::shell {
namespace {

using std::chrono::seconds;

// The three lambdas read the harness fields through this, so a test flips pending or idle directly
// and the next check sees the new value.
struct Harness {
  ManualExecutor executor;
  bool pending = true;
  bool idle = true;
  int attempts = 0;
  // The running attempt's completion, while one runs.
  std::function<void()> finish;
  // Held by unique_ptr so the release test can destroy the coordinator while the attempt's
  // completion still sits in finish.
  std::unique_ptr<BackgroundUpdateResumeCoordinator> coordinator =
      std::make_unique<BackgroundUpdateResumeCoordinator>(
          executor, [this] { return pending; }, [this] { return idle; },
          [this](std::function<void()> done) {
            ++attempts;
            finish = std::move(done);
          });

  // Takes the completion out before calling it and empties finish explicitly, because a moved-from
  // std::function is left in an unspecified state; calling it with nothing stored would throw
  // bad_function_call.
  void EndAttempt() {
    auto done = std::move(finish);
    finish = nullptr;
    done();
  }
};

TEST(ResumeCoordinatorTest, IdleAndPendingStartsOneAttemptAtATime) {
  Harness h;
  h.coordinator->Update();
  h.coordinator->Update();  // while the first is about to start
  // Two Updates came before the queued start ran, yet only one attempt results.
  h.executor.RunDue();
  EXPECT_EQ(h.attempts, 1);
  h.coordinator->Update();  // while it runs
  h.executor.RunDue();
  EXPECT_EQ(h.attempts, 1);
  EXPECT_TRUE(h.coordinator->Attempting());
  h.EndAttempt();
  EXPECT_FALSE(h.coordinator->Attempting());
  h.coordinator->Update();
  h.executor.RunDue();
  EXPECT_EQ(h.attempts, 2);
}

TEST(ResumeCoordinatorTest, BusyTrayWaitsAndFallbackRetriesEvery30Seconds) {
  Harness h;
  h.idle = false;
  h.coordinator->Update();
  h.executor.RunDue();
  EXPECT_EQ(h.attempts, 0);
  EXPECT_TRUE(h.coordinator->FallbackRunning());
  h.idle = true;
  // Idle was flipped without an Update, so only the fallback timer can notice: 29 s brings no
  // attempt, and the 30th second brings one.
  h.executor.Advance(seconds(29));
  EXPECT_EQ(h.attempts, 0);
  h.executor.Advance(seconds(1));
  EXPECT_EQ(h.attempts, 1);
  h.EndAttempt();
  // Still pending: the timer tries again 30 s later.
  h.executor.Advance(seconds(30));
  EXPECT_EQ(h.attempts, 2);
}

TEST(ResumeCoordinatorTest, NothingPendingStopsTheTimerButNotTheAttempt) {
  Harness h;
  h.coordinator->Update();
  h.executor.RunDue();
  ASSERT_EQ(h.attempts, 1);
  h.pending = false;
  h.coordinator->Update();
  EXPECT_FALSE(h.coordinator->FallbackRunning());
  EXPECT_TRUE(h.coordinator->Attempting());
  // With nothing pending no timer is left, so 120 s of time leaves the executor with no queued
  // task at all.
  h.executor.Advance(seconds(120));
  EXPECT_EQ(h.executor.Pending(), 0u);
  h.EndAttempt();
  EXPECT_FALSE(h.coordinator->Attempting());
}

TEST(ResumeCoordinatorTest, AttemptRechecksWhenItStarts) {
  Harness h;
  h.coordinator->Update();
  h.idle = false;  // the popover opened in the same turn
  // The start queued by Update checks idle again when it runs, so the busy flag set in between
  // prevents the attempt.
  h.executor.RunDue();
  EXPECT_EQ(h.attempts, 0);
  EXPECT_FALSE(h.coordinator->Attempting());
}

TEST(ResumeCoordinatorTest, StopEndsEverythingForGood) {
  Harness h;
  h.idle = false;
  h.coordinator->Update();
  h.coordinator->Stop();
  EXPECT_FALSE(h.coordinator->FallbackRunning());
  h.idle = true;
  h.coordinator->Update();
  // After Stop, neither a later Update nor 300 s of timer time starts anything.
  h.executor.Advance(seconds(300));
  EXPECT_EQ(h.attempts, 0);

  // An attempt that had not started yet finds the flag set.
  Harness g;
  g.coordinator->Update();
  g.coordinator->Stop();
  g.executor.RunDue();
  EXPECT_EQ(g.attempts, 0);
}

TEST(ResumeCoordinatorTest, ReleasingCancelsTheTimerAndLateCompletionIsHarmless) {
  Harness h;
  h.coordinator->Update();
  h.executor.RunDue();
  ASSERT_EQ(h.attempts, 1);
  h.coordinator.reset();
  // The completion runs after the coordinator is gone; the weak hold keeps it from touching
  // anything, and no timer fires afterwards.
  h.EndAttempt();
  h.executor.Advance(seconds(120));
  EXPECT_EQ(h.attempts, 1);
}

}  // namespace
}  // namespace parvel::app::shell
