/*
 * Tests the Copilot settings migration. Applies is checked at the edges of its version window and
 * with one target well past it. Execute is checked for its mapping of each change outcome to a
 * result string or a reason/recovery pair. Each migration is built with a fake run that returns
 * the case's outcome, or with no run at all.
 */
#include "internal/serviceapp/upgrade_migration.h"

#include <gtest/gtest.h>

#include "internal/connectors/errors.h"
#include "internal/connectors/github_copilot/legacy_settings.h"

namespace parvel::serviceapp {
namespace {

TEST(CopilotSettingsMigration, AppliesFromTheLegacyVersionsOnly) {
  // No run is needed to check Applies and ID.
  copilotSettingsMigration m(nullptr);
  EXPECT_EQ(m.ID(), "native-0049-copilot-settings-v1");
  struct Case {
    std::string source, target;
    bool applies;
  };
  // The cases sit on both sides of 0.0.33 and 0.0.66, at the 0.0.67 target floor, and at a target
  // well past it.
  const Case cases[] = {
      {"0.0.33", "0.0.67", true},  {"0.0.66", "0.0.67", true},  {"0.0.50", "1.0.5", true},
      {"0.0.32", "0.0.67", false}, {"0.0.67", "0.0.67", false}, {"0.0.66", "0.0.66", false},
      {"1.0.0", "2.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Applies(*upgrades::ParseVersion(c.source), *upgrades::ParseVersion(c.target)),
              c.applies)
        << c.source << " -> " << c.target;
  }
}

TEST(CopilotSettingsMigration, ExecuteMapsOutcomesToTheFourPairs) {
  using connectors::ChangeOutcome;
  struct Case {
    std::string name;
    ChangeOutcome outcome;
    std::string want;  // the result, or "reason/recovery"
  };
  // The legacy-conflict case reports changed=true with a failing status, so the error must win
  // over the flag.
  const Case cases[] = {
      {"changed", {true, base::Ok()}, "migrated"},
      {"unchanged", {false, base::Ok()}, "not_applicable"},
      {"config conflict",
       {false, base::Fail(base::Wrap(connectors::ErrConfigConflict, "copilot"))},
       "configuration_conflict/review_configuration"},
      {"legacy conflict",
       {true, base::Fail(github_copilot::ErrLegacySettingsConflict)},
       "configuration_conflict/review_configuration"},
      {"config permission",
       {false, base::Fail(connectors::ErrConfigPermission)},
       "permission_required/check_permissions"},
      {"legacy permission",
       {false, base::Fail(github_copilot::ErrLegacySettingsPermission)},
       "permission_required/check_permissions"},
      {"anything else", {false, base::Fail("disk full")}, "verification_failed/retry_foreground"},
  };
  for (const auto& c : cases) {
    copilotSettingsMigration m([&](const base::Context&) { return c.outcome; });
    auto got = m.Execute(base::Context::Background());
    if (got) {
      EXPECT_EQ(*got, c.want) << c.name;
      continue;
    }
    // Every failure must be an upgrades::Failure, so that its reason and recovery can be read.
    const auto* failure = base::As<upgrades::Failure>(got.error());
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->reason + "/" + failure->recovery, c.want) << c.name;
  }
  // With no run, Execute must fail, and the test expects verification_failed as the first element
  // of safeFailure.
  auto none = copilotSettingsMigration(nullptr).Execute(base::Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(upgrades::safeFailure(none.error()).first, "verification_failed");
}

}  // namespace
}  // namespace parvel::serviceapp
