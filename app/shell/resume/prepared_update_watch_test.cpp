#include "app/shell/resume/prepared_update_watch.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::app::shell {
namespace {

struct Harness {
  ManualExecutor executor;
  bool idle = true;
  bool lock = true;
  bool offer = false;
  // Acceptances that find the state folder's lock held first.
  int busy = 0;
  bool pending = true;
  bool enabled = true;
  std::optional<std::string> marker;
  // The checks before a resume answer only when the test says so.
  bool hold_checks = false;
  std::vector<std::function<void(bool)>> held_checks;
  int accepts = 0;
  int observes = 0;
  int resumes = 0;
  int evaluations = 0;
  std::vector<std::string> quits;
  std::unique_ptr<PreparedUpdateWatch> watch;

  Harness() {
    PreparedUpdateWatchPorts ports;
    ports.idle = [this] { return idle; };
    ports.holds_tray_lock = [this] { return lock; };
    ports.accept_tray_exit = [this](const std::function<bool()>& allowed) {
      using update_transaction::TrayExitStep;
      ++accepts;
      if (busy > 0) {
        --busy;
        return TrayExitStep::kBusy;
      }
      return offer && allowed() ? TrayExitStep::kDone : TrayExitStep::kRefused;
    };
    ports.quit = [this](std::string_view via) { quits.emplace_back(via); };
    ports.pending = [this] { return pending; };
    ports.updates_enabled = [this] { return enabled; };
    ports.manual_install_marker = [this] { return marker; };
    ports.observe = [this](std::function<void()>) {
      ++observes;
      return std::vector<std::unique_ptr<WorkspaceEventSource>>{};
    };
    ports.check_resume = [this](std::function<void(bool)> ready) {
      if (hold_checks) {
        held_checks.push_back(std::move(ready));
      } else {
        ready(true);
      }
    };
    ports.resume = [this](ResumeEvents) -> std::unique_ptr<ResumeWorkerRun> {
      ++resumes;
      return nullptr;
    };
    ports.on_evaluated = [this](bool, int, bool, bool) { ++evaluations; };
    watch = std::make_unique<PreparedUpdateWatch>(executor, ports);
  }
};

TEST(PreparedUpdateWatchTest, RequestsInOneTurnFoldIntoOneEvaluation) {
  Harness h;
  h.watch->Start();
  h.watch->RequestEvaluation();
  h.watch->RequestEvaluation();
  h.executor.RunDue();
  EXPECT_EQ(h.evaluations, 1);
  h.watch->RequestEvaluation();
  h.executor.RunDue();
  EXPECT_EQ(h.evaluations, 2);
}

TEST(PreparedUpdateWatchTest, IdleTrayAcceptsAnOpenOfferAndNothingRunsAfter) {
  Harness h;
  h.offer = true;
  h.watch->Start();
  h.executor.RunDue();
  EXPECT_EQ(h.quits, std::vector<std::string>{"offer"});
  EXPECT_TRUE(h.watch->ShuttingDown());
  EXPECT_FALSE(h.watch->Observing());
  h.watch->RequestEvaluation();
  h.watch->Start();
  h.executor.Advance(std::chrono::minutes(5));
  EXPECT_EQ(h.evaluations, 1);
  EXPECT_EQ(h.resumes, 0);
}

TEST(PreparedUpdateWatchTest, BusyTrayNeitherAcceptsNorResumes) {
  struct Case {
    std::string name;
    bool idle;
    bool lock;
  };
  for (const Case& c : {Case{"popover open", false, true}, Case{"no tray lock", true, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.offer = true;
    h.idle = c.idle;
    h.lock = c.lock;
    h.watch->Start();
    h.executor.Advance(std::chrono::seconds(61));
    EXPECT_EQ(h.accepts, 0);
    EXPECT_EQ(h.resumes, 0);
    EXPECT_TRUE(h.quits.empty());
    // Closing the popover (or taking the lock) triggers the evaluation.
    h.idle = h.lock = true;
    h.watch->RequestEvaluation();
    h.executor.RunDue();
    EXPECT_EQ(h.quits, std::vector<std::string>{"offer"});
  }
}

// The offer's own change of the folder reaches the tray while the worker
// still holds the lock it wrote the journal under; the release changes no
// entry, so only the tray's own second look can take the offer.
TEST(PreparedUpdateWatchTest, AnOfferFoundBusyIsAskedForAgainShortly) {
  Harness h;
  h.offer = true;
  h.busy = 2;
  h.watch->Start();
  h.executor.RunDue();
  EXPECT_EQ(h.accepts, 2);  // the evaluation's, then the attempt's
  EXPECT_TRUE(h.quits.empty());
  h.executor.Advance(PreparedUpdateWatch::kBusyRetry);
  EXPECT_EQ(h.quits, std::vector<std::string>{"offer"});
}

TEST(PreparedUpdateWatchTest, PendingUpdateWithoutOfferResumesWhenIdle) {
  Harness h;
  h.watch->Start();
  h.executor.RunDue();
  EXPECT_EQ(h.resumes, 1);
  // The fallback timer tries again while it stays pending.
  h.executor.Advance(std::chrono::seconds(30));
  EXPECT_EQ(h.resumes, 2);
  h.pending = false;
  h.watch->RequestEvaluation();
  h.executor.Advance(std::chrono::seconds(90));
  EXPECT_EQ(h.resumes, 2);
}

// The checks (with the worker copy's refresh) answer later; meanwhile the
// tray goes on, and what changed by then decides whether the worker starts.
TEST(PreparedUpdateWatchTest, TheResumeStartsOnlyIfStillIdleWhenTheChecksAnswer) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> meanwhile;
    int resumes;
  };
  const Case cases[] = {
      {"nothing changed", [](Harness&) {}, 1},
      {"popover opened", [](Harness& h) { h.idle = false; }, 0},
      {"update gone", [](Harness& h) { h.pending = false; }, 0},
      {"watch restarted", [](Harness& h) { h.watch->Start(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.hold_checks = true;
    h.watch->Start();
    h.executor.RunDue();
    ASSERT_EQ(h.held_checks.size(), 1u);
    // No second attempt while the first one's checks run.
    h.watch->RequestEvaluation();
    h.executor.RunDue();
    EXPECT_EQ(h.held_checks.size(), 1u);
    c.meanwhile(h);
    h.executor.RunDue();
    auto ready = std::move(h.held_checks.front());
    h.held_checks.erase(h.held_checks.begin());
    ready(true);
    EXPECT_EQ(h.resumes, c.resumes);
  }
}

TEST(PreparedUpdateWatchTest, OnlyRelevantSettingsAndOnboardingChangesEvaluate) {
  Harness h;
  h.pending = false;
  h.watch->Start();
  h.executor.RunDue();
  const int first = h.evaluations;
  h.watch->SettingsChanged();  // another key
  h.executor.RunDue();
  EXPECT_EQ(h.evaluations, first);
  h.enabled = false;
  h.watch->SettingsChanged();
  h.executor.RunDue();
  EXPECT_EQ(h.evaluations, first + 1);
  h.marker = "2026-12-15T10:00:00Z";
  h.watch->SettingsChanged();
  h.executor.RunDue();
  EXPECT_EQ(h.evaluations, first + 2);
  h.watch->OnboardingChanged(true);
  h.watch->OnboardingChanged(true);
  h.executor.RunDue();
  EXPECT_EQ(h.evaluations, first + 3);
}

TEST(PreparedUpdateWatchTest, MissingSourcesAreRemadeWhileUpdatesAreOn) {
  Harness h;
  h.pending = false;
  h.watch->Start();
  EXPECT_EQ(h.observes, 1);
  h.executor.RunDue();  // none were made: made again
  EXPECT_EQ(h.observes, 2);
  h.enabled = false;
  h.watch->RequestEvaluation();
  h.executor.RunDue();
  EXPECT_EQ(h.observes, 2);
}

}  // namespace
}  // namespace parvel::app::shell
