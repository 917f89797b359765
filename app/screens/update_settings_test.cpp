/*
 * Tests the pure pieces, OutcomeMessage and UpdateSettingsLines, and then BackgroundUpdatesSetting
 * through the ScriptedUpdateSettings harness. The harness scripts the updater's answer for each
 * command, the lock result and blocks_tray_opening, and it records the commands sent. It runs
 * posted work only when executor.RunDue is called, and Texts gives the texts of the current lines.
 * The tests check that nothing about the updater shows before its first answer, which answers
 * count as success for enabling and for disabling, that a toggle during a change is ignored, and
 * that Retry repeats a failed disable.
 */
#include "app/screens/update_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "app/screens/testing/scripted_update_settings.h"

namespace parvel::app::screens {
namespace {

using Kind = UpdateSettingsLine::Kind;

using Harness = testing::ScriptedUpdateSettings;

TEST(UpdateSettingsTest, OutcomeMessages) {
  // Only exact matches give a message: the capitalised "Committed" and a missing outcome both give
  // none.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string_view>>> cases =
      {{"committed", "The last automatic update installed successfully."},
       {"failed", "The last automatic update did not install."},
       {"rolledBack", "Parvel restored the previous version after the last update failed."},
       {"Committed", std::nullopt},
       {std::nullopt, std::nullopt}};
  for (const auto& [outcome, message] : cases) EXPECT_EQ(OutcomeMessage(outcome), message);
}

TEST(UpdateSettingsTest, LinesFollowTheState) {
  // With status 2 and updates on by default, the lines are the toggle (checked and enabled), the
  // note and the approval text.
  UpdateSettingsState s;
  s.status = 2;
  auto lines = UpdateSettingsLines(s);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (UpdateSettingsLine{Kind::kToggle, "Install updates automatically", true,
                                          true}));
  EXPECT_EQ(lines[2].text, kUpdaterApprovalText);
  // Status 3 replaces the approval text with the paused text.
  s.status = 3;
  EXPECT_EQ(UpdateSettingsLines(s)[2].text, kUpdatesPausedText);
  s.updates_enabled = false;  // no agent line while off
  // A failed disable while a change runs gives four lines: the disabled toggle, the note, the
  // disable-failure text and a disabled Retry.
  s.failed_change = false;
  s.changing = true;
  lines = UpdateSettingsLines(s);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_FALSE(lines[0].enabled);
  EXPECT_EQ(lines[2].text, kDisableFailedText);
  EXPECT_EQ(lines[3], (UpdateSettingsLine{Kind::kButton, "Retry", false, false}));
}

TEST(UpdateSettingsTest, NothingIsSaidOfTheUpdaterBeforeItsFirstAnswer) {
  // Status 1 adds no agent line and status 3 adds the paused one. In both cases Refresh shows only
  // the toggle and the note until its answer runs.
  for (const int32_t status : {1, 3}) {
    SCOPED_TRACE(status);
    Harness h;
    h.answers["status"] = status;
    ASSERT_TRUE(
        h.defaults->Set("Parvel.backgroundUpdates.lastOutcome.dev", std::string("committed")));
    h.setting->Refresh();
    const std::vector<std::string> waiting = {std::string(kAutomaticUpdatesToggle),
                                              std::string(kAutomaticUpdatesNote)};
    EXPECT_EQ(h.Texts(), waiting);
    EXPECT_FALSE(UpdateSettingsLines(h.setting->Current())[0].enabled);
    // After RunDue the toggle is enabled. Status 1 gives toggle, note and outcome, and status 3
    // puts the paused text before the outcome.
    h.executor.RunDue();
    EXPECT_TRUE(UpdateSettingsLines(h.setting->Current())[0].enabled);
    const std::vector<std::string> texts = h.Texts();
    ASSERT_EQ(texts.size(), status == 1 ? 3u : 4u);
    EXPECT_EQ(texts[2] == kUpdatesPausedText, status == 3);
    EXPECT_EQ(texts.back(), "The last automatic update installed successfully.");
  }
}

TEST(UpdateSettingsTest, TurningOnRegistersAndRequiresApprovalIsNoFailure) {
  Harness h;
  // Starting from off, an enable answered with 2 is no failure. The commands are enable, then the
  // status refresh from Finish.
  ASSERT_TRUE(h.defaults->Set("Parvel.backgroundUpdates.enabled", false));
  h.answers["enable"] = 2;
  h.answers["status"] = 2;
  h.setting->SetEnabled(true);
  EXPECT_TRUE(h.setting->Current().changing);
  h.executor.RunDue();
  EXPECT_EQ(h.commands, (std::vector<std::string>{"enable", "status"}));
  EXPECT_FALSE(h.setting->Current().changing);
  EXPECT_FALSE(h.setting->Current().failed_change);
  EXPECT_EQ(h.Texts()[2], kUpdaterApprovalText);
  EXPECT_EQ(h.defaults->Boolean("Parvel.backgroundUpdates.enabled"), true);

  // Each of 0, 3 and no answer to enable records failed_change as true.
  for (std::optional<int32_t> bad : {std::optional<int32_t>(0), std::optional<int32_t>(3),
                                     std::optional<int32_t>()}) {
    h.answers["enable"] = bad;
    h.setting->SetEnabled(true);
    h.executor.RunDue();
    EXPECT_EQ(h.setting->Current().failed_change, true);
  }
}

TEST(UpdateSettingsTest, TogglingWhileChangingChangesNothing) {
  Harness h;
  h.hold = true;
  h.setting->SetEnabled(false);
  h.executor.RunDue();
  h.setting->SetEnabled(true);
  h.executor.RunDue();
  // The commands stop at disable with no status refresh, so the first change never finished. The
  // second SetEnabled returned at once while changing was set, and the setting stays off.
  EXPECT_EQ(h.commands, std::vector<std::string>{"disable"});
  EXPECT_FALSE(h.setting->Current().updates_enabled);
}

TEST(UpdateSettingsTest, TurningOffFailsWhileLockedOrBlockedAndRetryRepeatsIt) {
  struct Case {
    std::string name;
    updates::LockResult::Kind lock;
    bool blocks;
    std::optional<int32_t> disable;
  };
  // A busy or unsafe lock and a blocked tray fail before disable is sent. An answer of 1, or none,
  // fails after it. In every case the stored setting stays off and the disable-failure text shows.
  const std::vector<Case> cases = {
      {"lock busy", updates::LockResult::Kind::kBusy, false, 0},
      {"lock unsafe", updates::LockResult::Kind::kUnsafe, false, 0},
      {"update in flight", updates::LockResult::Kind::kAcquired, true, 0},
      {"still enabled", updates::LockResult::Kind::kAcquired, false, 1},
      {"no answer", updates::LockResult::Kind::kAcquired, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.lock = c.lock;
    h.blocks = c.blocks;
    h.answers["disable"] = c.disable;
    h.setting->SetEnabled(false);
    h.executor.RunDue();
    EXPECT_EQ(h.setting->Current().failed_change, false);
    EXPECT_EQ(h.defaults->Boolean("Parvel.backgroundUpdates.enabled"), false);
    EXPECT_EQ(h.Texts()[2], kDisableFailedText);
    // Retry turns off again, and succeeds once the way is clear.
    h.lock = updates::LockResult::Kind::kAcquired;
    h.blocks = false;
    h.answers["disable"] = 0;
    h.setting->Retry();
    h.executor.RunDue();
    EXPECT_FALSE(h.setting->Current().failed_change);
    // A successful retry ends with disable followed by Finish's status refresh.
    EXPECT_EQ(h.commands.back(), "status");
    EXPECT_EQ(h.commands[h.commands.size() - 2], "disable");
  }
}

TEST(UpdateSettingsTest, RefreshReadsStatusSettingAndChannelOutcome) {
  Harness h;
  // There is no status answer, and the enabled key holds a string. Status becomes 3 and updates
  // count as on, so the paused text appears before the outcome.
  h.answers["status"] = std::nullopt;
  ASSERT_TRUE(h.defaults->Set("Parvel.backgroundUpdates.lastOutcome.dev", std::string("committed")));
  ASSERT_TRUE(h.defaults->Set("Parvel.backgroundUpdates.enabled", std::string("yes")));  // not a Boolean
  h.setting->Refresh();
  h.executor.RunDue();
  EXPECT_EQ(h.setting->Current().status, 3);
  EXPECT_TRUE(h.setting->Current().updates_enabled);
  EXPECT_EQ(h.Texts(), (std::vector<std::string>{
                           std::string(kAutomaticUpdatesToggle), std::string(kAutomaticUpdatesNote),
                           std::string(kUpdatesPausedText),
                           "The last automatic update installed successfully."}));
}

}  // namespace
}  // namespace parvel::app::screens
