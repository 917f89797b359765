/*
 * Tests the delegate against an application that records what it is asked to do. The gate's legacy
 * check is a lambda over a local flag, so flipping the flag between construction and launch shows
 * which of the two reads each state comes from. A second test fixes the move-notice texts for each
 * state.
 */
#include "app/shell/app_delegate.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/shell/move_to_applications.h"

namespace parvel::app::shell {
namespace {

// Counts terminations and records each notice state in order, so the tests can compare the exact
// sequence.
class RecordingApplication final : public Application {
 public:
  void Terminate() override { ++terminated; }
  void ShowMoveToApplications(InstallationState state) override { notices.push_back(state); }

  int terminated = 0;
  std::vector<InstallationState> notices;
};

TEST(AppDelegateTest, InstallationStateAtConstructionAndAgainAtLaunch) {
  bool legacy = false;
  // The lambda captures legacy by reference, so the gate sees every later change to the flag.
  const InstallationGate gate("/parvel-absent", [&](const std::string&) { return legacy; });
  RecordingApplication application;

  // Nothing there is a link, so the installed path is canonical by text alone.
  AppDelegate installed(application, "/parvel-absent/Parvel Desktop APP.app", gate);
  EXPECT_EQ(installed.CurrentInstallationState(), InstallationState::kCanonical);
  legacy = true;  // the old app appeared before launch
  // The state read at construction is kept: the getter does not consult the gate again until
  // launch.
  EXPECT_EQ(installed.CurrentInstallationState(), InstallationState::kCanonical);
  installed.ApplicationDidFinishLaunching();
  EXPECT_EQ(installed.CurrentInstallationState(), InstallationState::kLegacyInstallationPresent);
  EXPECT_EQ(application.notices,
            std::vector<InstallationState>{InstallationState::kLegacyInstallationPresent});

  // Cleared so the expectations below see only the notices from the delegates made after this
  // point.
  application.notices.clear();
  legacy = false;
  AppDelegate clean(application, "/parvel-absent/Parvel Desktop APP.app", gate);
  clean.ApplicationDidFinishLaunching();
  EXPECT_TRUE(application.notices.empty());

  // A path outside the gate's root reads as needing a move, already at construction.
  AppDelegate elsewhere(application, "/home/u/Downloads/Parvel Desktop APP.app", gate);
  EXPECT_EQ(elsewhere.CurrentInstallationState(), InstallationState::kMoveToApplications);
  elsewhere.ApplicationDidFinishLaunching();
  EXPECT_EQ(application.notices,
            std::vector<InstallationState>{InstallationState::kMoveToApplications});

  // Base-class and empty overrides: closing the last window does not end the app, reopen reports
  // handled, and terminating calls no Terminate on the application.
  EXPECT_FALSE(elsewhere.ApplicationShouldTerminateAfterLastWindowClosed());
  EXPECT_TRUE(elsewhere.ApplicationShouldHandleReopen(false));
  elsewhere.ApplicationWillTerminate();
  EXPECT_EQ(application.terminated, 0);
}

TEST(MoveToApplicationsTest, TextsDependOnlyOnTheState) {
  const MoveToApplicationsTexts legacy =
      MoveToApplicationsTextsFor(InstallationState::kLegacyInstallationPresent);
  EXPECT_EQ(legacy.title, "Finish upgrading Parvel");
  EXPECT_EQ(legacy.message,
            "Quit the old Parvel Control app. In your file manager, confirm Parvel Control.app is "
            "the old Parvel app and move it from Applications to Trash. Keep it there for "
            "rollback and skip the tray\u2019s Uninstall command. Then quit and reopen Parvel "
            "Desktop APP.");
  // Both non-legacy states, canonical included, map to the same move texts.
  for (InstallationState state :
       {InstallationState::kMoveToApplications, InstallationState::kCanonical}) {
    const MoveToApplicationsTexts move = MoveToApplicationsTextsFor(state);
    EXPECT_EQ(move.title, "Move Parvel Desktop APP to Applications");
    EXPECT_EQ(move.message, "Open Parvel Desktop APP from Applications to continue.");
  }
}

}  // namespace
}  // namespace parvel::app::shell
