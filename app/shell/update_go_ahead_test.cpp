/*
 * Exercises each go-ahead check against a fresh temporary directory and in-memory fakes of the
 * defaults store and the launch agents. SetUp builds the worker places under that directory and
 * TearDown removes it, so cases share no files. Versioned writes the Info.plist files that the
 * version checks read back.
 */
#include "app/shell/update_go_ahead.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"

namespace parvel::app::shell {
namespace {

using service_client::InAppUpdateChannel;

class UpdateGoAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-go-ahead");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    // The installed app and the workspace both live under the temporary directory, so the plist
    // and journal writes below land there.
    places_ = updates::WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  // Writes the same text under both version keys, because Version accepts a plist only when they
  // agree.
  void Versioned(const std::string& bundle, std::string_view version) {
    ASSERT_TRUE(base::MakeDirs(bundle + "/Contents", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(
        bundle + "/Contents/Info.plist",
        fmt::format("<plist version=\"1.0\"><dict>"
                    "<key>CFBundleShortVersionString</key><string>{0}</string>"
                    "<key>CFBundleVersion</key><string>{0}</string></dict></plist>",
                    version)));
  }

  std::string tmp_;
  updates::WorkerPlaces places_;
};

TEST_F(UpdateGoAheadTest, AuthorizedOnlyWhenWantedAndTheAgentIsEnabled) {
  platform::fake::MemoryDefaults defaults;
  platform::fake::MemoryLaunchAgents agents;
  EXPECT_FALSE(IsAuthorized(defaults, agents, places_));
  ASSERT_TRUE(agents.Register(base::Context::Background(), places_.installed,
                              platform::kUpdaterAgentPlistName));
  // Nothing was set in the defaults here, yet the answer is true: with this fake, an unset enabled
  // value passes. Only registering the agent changed the result.
  EXPECT_TRUE(IsAuthorized(defaults, agents, places_));
  ASSERT_TRUE(defaults.Set("Parvel.backgroundUpdates.enabled", false));
  EXPECT_FALSE(IsAuthorized(defaults, agents, places_));
}

TEST_F(UpdateGoAheadTest, AManualInstallHoldsForHalfAnHour) {
  platform::fake::MemoryDefaults defaults;
  const base::Time now = *base::ParseRFC3339("2026-01-01T12:00:00Z");
  EXPECT_TRUE(ManualInstallIdle(defaults, now));
  // A value that is not a date is ignored, just like no value, so the install counts as idle.
  ASSERT_TRUE(defaults.Set(kManualInstallStartedKey, std::string("today")));
  EXPECT_TRUE(ManualInstallIdle(defaults, now));
  // Covers the edges of the window: 1799 s and exactly 1800 s are still busy, and 1801 s is idle.
  for (auto [ago, idle] : {std::pair{1799, false}, {1800, false}, {1801, true}}) {
    ASSERT_TRUE(defaults.Set(kManualInstallStartedKey, now - std::chrono::seconds(ago)));
    EXPECT_EQ(ManualInstallIdle(defaults, now), idle) << ago;
  }
}

TEST_F(UpdateGoAheadTest, OnlyAStrictlyNewerReadableVersionIsACandidate) {
  Versioned(places_.installed, "1.0.5");
  const std::string candidate = tmp_ + "/Candidate.app";
  // "1.0" is rejected because it has no third part; "1.0.10" is accepted, which shows the
  // comparison is numeric.
  for (auto [version, newer] : {std::pair{"1.0.6", true}, {"1.0.10", true}, {"1.0.5", false},
                                {"1.0.4", false}, {"1.0", false}}) {
    Versioned(candidate, version);
    EXPECT_EQ(IsNewerCandidate(places_, candidate), newer) << version;
  }
  // An unreadable candidate is never newer.
  EXPECT_FALSE(IsNewerCandidate(places_, tmp_ + "/Missing.app"));
}

TEST_F(UpdateGoAheadTest, TheOtherChannelsJournalKeepsTheUpdateBack) {
  // kProd has no other environment, so it is always blocked.
  EXPECT_TRUE(OtherEnvironmentBlocksReplacement(places_, InAppUpdateChannel::kProd));
  ASSERT_TRUE(base::MakeDirs(places_.workspace + "/uat", 0700));
  // The uat folder exists but holds no journal, so a dev run may go ahead.
  EXPECT_FALSE(OtherEnvironmentBlocksReplacement(places_, InAppUpdateChannel::kDev));
  // Even a journal that cannot be parsed ("{") blocks the other channel.
  ASSERT_TRUE(base::WriteFileAtomic(places_.workspace + "/uat/transaction.json", "{"));
  EXPECT_TRUE(OtherEnvironmentBlocksReplacement(places_, InAppUpdateChannel::kDev));
  // A uat run ignores its own journal, because only the other channel's folder is consulted.
  EXPECT_FALSE(OtherEnvironmentBlocksReplacement(places_, InAppUpdateChannel::kUat));
}

}  // namespace
}  // namespace parvel::app::shell
