/*
 * Tests drive an UninstallDialog through fakes. The dialog's start callback only stores each run's
 * notice, decision and done callbacks in Runs, so a test plays the operation's side step by step.
 * FakeWindow and the close, removed and reveal callbacks append to one shared log whose order the
 * tests check. The window factory counts the windows it makes and keeps a non-owning pointer to
 * the latest one, which the dialog owns. The tests cover one run at a time, a cleanup decision
 * answered once, acknowledgements that hold the window, a blocked notice with retry, and the texts
 * and buttons of every stage.
 */
#include "app/screens/uninstall_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parvel::app::screens {
namespace {

using Notice = ApplicationUninstallNotice;
using Decision = UninstallCleanupDecision;
using Kind = UninstallStage::Kind;

// Logs each presentation and keeps the close-enabled flag the dialog sets. Close logs "close"
// before it calls WindowWillClose, which is why the expected logs have "close" before "on_close".
class FakeWindow final : public UninstallDialogWindow {
 public:
  FakeWindow(UninstallDialog& dialog, std::vector<std::string>& log) : dialog_(dialog), log_(log) {}
  void Present() override { log_.push_back("present"); }
  void SetCloseEnabled(bool enabled) override { close_enabled = enabled; }
  void Close() override {
    log_.push_back("close");
    dialog_.WindowWillClose();
  }
  // Starts true so a test can see the dialog turn it off while a run works.
  bool close_enabled = true;

 private:
  UninstallDialog& dialog_;
  std::vector<std::string>& log_;
};

// The operation's side: every run's callbacks, to be driven by the test.
struct Runs {
  struct Run {
    shell::ShowNotice show;
    shell::DecideOnCleanupFailure decide;
    std::function<void(bool)> done;
  };
  std::vector<Run> runs;
  std::vector<Decision> decisions;
  int acknowledged = 0;

  // Answers the latest run's cleanup-failure question. Each decision the dialog passes back is
  // appended to decisions, so a test can check that a question is answered only once.
  void Decide(Notice notice) {
    runs.back().decide(notice, [this](Decision d) { decisions.push_back(d); });
  }
  // Shows a notice on the latest run and counts each acknowledgement the dialog gives back.
  void Show(Notice notice) {
    runs.back().show(notice, [this] { ++acknowledged; });
  }
};

class UninstallDialogTest : public ::testing::Test {
 protected:
  // Gives the dialog its five callbacks: the run starter, which stores the callbacks without
  // running anything; on_close; on_removed; reveal; and the window factory.
  UninstallDialogTest()
      : dialog_(
            [this](shell::ShowNotice show, shell::DecideOnCleanupFailure decide,
                   std::function<void(bool)> done) {
              runs_.runs.push_back({std::move(show), std::move(decide), std::move(done)});
            },
            [this] { log_.push_back("on_close"); }, [this] { log_.push_back("on_removed"); },
            [this] { log_.push_back("reveal"); },
            [this](UninstallDialog& d) {
              auto window = std::make_unique<FakeWindow>(d, log_);
              // window_ observes the latest window the factory made. The dialog holds the
              // unique_ptr.
              window_ = window.get();
              ++windows_made_;
              return window;
            }) {}

  std::vector<std::string> log_;
  Runs runs_;
  FakeWindow* window_ = nullptr;
  int windows_made_ = 0;
  // Declared last, so it is constructed after the log, runs and counters that its callbacks use,
  // and it is destroyed before them.
  UninstallDialog dialog_;
};

using Log = std::vector<std::string>;

TEST_F(UninstallDialogTest, ACleanupDecisionIsResumedOnceAndClosingCancelsIt) {
  dialog_.Start();  // no window yet
  EXPECT_TRUE(runs_.runs.empty());
  // Presenting twice makes only one window but logs "present" twice, as the expected log below
  // shows.
  dialog_.Present();
  dialog_.Present();
  EXPECT_EQ(windows_made_, 1);
  EXPECT_EQ(dialog_.Stage(), UninstallStage::Confirmation());

  dialog_.Perform(UninstallAction::kStart);
  dialog_.Start();  // one task at a time
  ASSERT_EQ(runs_.runs.size(), 1u);
  EXPECT_EQ(dialog_.Stage(), UninstallStage::Working());
  // While the run works, the window's close button is disabled.
  EXPECT_FALSE(window_->close_enabled);
  dialog_.RequestClose();  // working: stays open
  EXPECT_TRUE(dialog_.HasWindow());

  // The run asks about a cleanup failure. The dialog shows a warning that names the notice and
  // enables closing again.
  runs_.Decide(Notice::kConnectorCleanupFailed);
  EXPECT_EQ(dialog_.Stage(),
            UninstallStage::With(Kind::kCleanupWarning, Notice::kConnectorCleanupFailed));
  EXPECT_TRUE(window_->close_enabled);
  // Retry answers the pending decision. The kRemoveApp that follows finds nothing pending, so
  // decisions holds only kRetry.
  dialog_.Perform(UninstallAction::kRetryCleanup);
  dialog_.Perform(UninstallAction::kRemoveApp);  // nothing pending any more
  EXPECT_EQ(runs_.decisions, std::vector<Decision>{Decision::kRetry});
  EXPECT_EQ(dialog_.Stage(), UninstallStage::Working());

  // A second question is left open. According to the expected decisions, closing then answers it
  // with kCancel, and the window closes once.
  runs_.Decide(Notice::kServiceUnavailable);
  dialog_.Perform(UninstallAction::kClose);  // "Cancel"
  dialog_.RequestClose();
  EXPECT_EQ(runs_.decisions, (std::vector<Decision>{Decision::kRetry, Decision::kCancel}));
  EXPECT_EQ(log_, (Log{"present", "present", "close", "on_close"}));
  runs_.runs.back().done(false);  // the operation ends after the window went
  // Ending the run after its window closed adds nothing to the log.
  EXPECT_FALSE(dialog_.HasWindow());
  EXPECT_EQ(log_.back(), "on_close");
}

TEST_F(UninstallDialogTest, AnAcknowledgementKeepsTheWindowOpenUntilDoneThenTheAppIsRemoved) {
  dialog_.Present();
  dialog_.Start();
  runs_.Show(Notice::kUpdateWorkspaceCleanupFailed);
  EXPECT_EQ(dialog_.Stage().kind, Kind::kAcknowledgement);
  // While an acknowledgement waits, the window refuses to close and the notice stays unanswered.
  EXPECT_FALSE(dialog_.WindowShouldClose());
  dialog_.RequestClose();
  EXPECT_TRUE(dialog_.HasWindow());
  EXPECT_EQ(runs_.acknowledged, 0);
  EXPECT_EQ(UninstallScreenFor(dialog_.Stage()).buttons.at(0).label, "Done");
  // Perform(kAcknowledge) and Acknowledge together answer the notice once: acknowledged is 1, not
  // 2.
  dialog_.Perform(UninstallAction::kAcknowledge);
  dialog_.Acknowledge();
  EXPECT_EQ(runs_.acknowledged, 1);
  EXPECT_EQ(dialog_.Stage(), UninstallStage::Working());
  // A successful end closes the window and then reports the removal, after on_close.
  runs_.runs.back().done(true);
  EXPECT_EQ(log_, (Log{"present", "close", "on_close", "on_removed"}));
}

TEST_F(UninstallDialogTest, ABlockedNoticeStaysAndRetryStartsANewRun) {
  dialog_.Present();
  dialog_.Start();
  // A blocked notice is acknowledged at once, so the run can finish while the notice stays on
  // screen.
  runs_.Show(Notice::kMoveToTrashFailed);
  EXPECT_EQ(runs_.acknowledged, 1);  // returns at once
  runs_.runs.back().done(false);
  EXPECT_EQ(dialog_.Stage(), UninstallStage::With(Kind::kBlocked, Notice::kMoveToTrashFailed));
  // Reveal calls its callback and leaves the stage unchanged.
  dialog_.Perform(UninstallAction::kReveal);
  EXPECT_EQ(dialog_.Stage().kind, Kind::kBlocked);
  EXPECT_EQ(log_.back(), "reveal");

  // kStart from the blocked stage starts a second run.
  dialog_.Perform(UninstallAction::kStart);
  ASSERT_EQ(runs_.runs.size(), 2u);
  runs_.runs.back().done(false);  // nothing shown: back to the confirmation
  EXPECT_EQ(dialog_.Stage(), UninstallStage::Confirmation());
  dialog_.RequestClose();
  EXPECT_EQ(log_, (Log{"present", "reveal", "close", "on_close"}));
}

// Checks UninstallScreenFor's button labels for each stage, in order, together with titles and
// details where a stage has them.
TEST(UninstallScreenTest, EveryStageHasItsTextsAndButtons) {
  auto labels = [](const UninstallStage& stage) {
    std::vector<std::string> out;
    for (const auto& b : UninstallScreenFor(stage).buttons) out.push_back(b.label);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(labels(UninstallStage::Confirmation()), (V{"Cancel", "Uninstall"}));
  EXPECT_EQ(labels(UninstallStage::Working()), (V{"Uninstalling\u2026"}));
  const auto blocked = UninstallStage::With(Kind::kBlocked, Notice::kMoveToTrashFailed);
  EXPECT_EQ(UninstallScreenFor(blocked).title, "Couldn\u2019t move Parvel to Trash");
  EXPECT_EQ(labels(blocked), (V{"Close", "Show in Folder", "Retry"}));
  EXPECT_EQ(labels(UninstallStage::With(Kind::kCleanupWarning, Notice::kConnectorCleanupFailed)),
            (V{"Cancel", "Retry", "Remove App"}));
  EXPECT_EQ(
      labels(UninstallStage::With(Kind::kAcknowledgement, Notice::kAdministratorCleanupRequired)),
      (V{"Continue"}));
  const auto admin = UninstallScreenFor(
      UninstallStage::With(Kind::kAcknowledgement, Notice::kAdministratorCleanupRequired));
  // The administrator acknowledgement carries details that end with a colon, a blank line and
  // three paths, one per line. The blocked screen carries none.
  ASSERT_TRUE(admin.details);
  EXPECT_TRUE(
      admin.details->ends_with(":\n\n/etc/claude-code/managed-settings.json\n/etc/codex/"
                               "hooks.json\n/etc/codex/config.toml"));
  EXPECT_FALSE(UninstallScreenFor(blocked).details);
}

}  // namespace
}  // namespace parvel::app::screens
