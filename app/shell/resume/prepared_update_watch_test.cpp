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
  bool pending = true;
  bool enabled = true;
  std::optional<std::string> marker;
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
      ++accepts;
      return offer && allowed();
    };
    ports.quit = [this](std::string_view via) { quits.emplace_back(via); };
    ports.pending = [this] { return pending; };
    ports.updates_enabled = [this] { return enabled; };
    ports.manual_install_marker = [this] { return marker; };
    ports.observe = [this](std::function<void()>) {
      ++observes;
      return std::vector<std::unique_ptr<WorkspaceEventSource>>{};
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
