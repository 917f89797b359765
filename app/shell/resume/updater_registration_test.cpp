/*
 * Drives RunRegistration through the fixture's fake host and launch agents, covering each refusal
 * path, enable following the background-updates setting, and disable discarding the staged journal
 * and unregistering.
 */
#include "app/shell/resume/updater_registration.h"

#include <gtest/gtest.h>

#include "app/shell/resume/updater_fixture.h"
#include "app/updates/background_update_worker.h"

namespace parvel::app::shell {
namespace {

using platform::LaunchAgentStatus;
using testing::BuildFlags;

class RunRegistrationTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    if (IsSkipped()) return;
    // Running as the worker copy, with a build written there, lets the bundle and identity checks
    // pass, so each test reaches the step it targets.
    host_.bundle = host_.places.worker;
    WriteBuild(host_.places.worker, BuildFlags());
  }
};

TEST_F(RunRegistrationTest, RefusesAnyParentButTheVerifiedInstalledApp) {
  trusted_pid_ = 1;
  EXPECT_EQ(RunRegistration(host_, "status"), updates::kRegistrationRefused);
  trusted_pid_ = 4242;
  UpdaterHost elsewhere = host_;
  elsewhere.bundle = host_.places.installed;
  EXPECT_EQ(RunRegistration(elsewhere, "status"), updates::kRegistrationRefused);
  // The parent changed while it was checked.
  int64_t calls = 0;
  UpdaterHost reparented = host_;
  // The first read gives the checked parent 4242 and the second gives 1, so the second read
  // refuses.
  reparented.parent_pid = [&calls] { return ++calls == 1 ? int64_t{4242} : int64_t{1}; };
  EXPECT_EQ(RunRegistration(reparented, "status"), updates::kRegistrationRefused);
  // 0 is the agent's not-registered status.
  EXPECT_EQ(RunRegistration(host_, "status"), 0);
  EXPECT_EQ(RunRegistration(host_, "restart"), updates::kRegistrationRefused);
}

TEST_F(RunRegistrationTest, EnableRegistersOnlyWhileTheSettingIsOn) {
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundUpdates.enabled", false));
  EXPECT_EQ(RunRegistration(host_, "enable"), updates::kRegistrationRefused);
  EXPECT_TRUE(agents_->Calls().empty());
  // With the key removed, enable succeeds and answers 1, so an absent setting counts as on.
  ASSERT_TRUE(defaults_->Remove("Parvel.backgroundUpdates.enabled"));
  EXPECT_EQ(RunRegistration(host_, "enable"), 1);
  // Awaiting approval is left as it is.
  agents_->SetStatus(platform::kUpdaterAgentPlistName, LaunchAgentStatus::kRequiresApproval);
  EXPECT_EQ(RunRegistration(host_, "enable"), 2);
  // Two enables made one register call: the second found approval pending and did not register
  // again.
  EXPECT_EQ(agents_->Calls(), std::vector<std::string>{"register com.parvel.app.updater.plist"});
}

TEST_F(RunRegistrationTest, DisableDropsAStagedUpdateAndUnregisters) {
  agents_->SetStatus(platform::kUpdaterAgentPlistName, LaunchAgentStatus::kEnabled);
  // No transaction: refused.
  EXPECT_EQ(RunRegistration(host_, "disable"), updates::kRegistrationRefused);
  StagedJournal();
  blocks_ = true;
  EXPECT_EQ(RunRegistration(host_, "disable"), updates::kRegistrationRefused);
  blocks_ = false;
  EXPECT_EQ(RunRegistration(host_, "disable"), 0);
  // A successful disable removes transaction.json and leaves exactly one unregister call.
  EXPECT_NE(::access((*transaction_ + "/transaction.json").c_str(), F_OK), 0);
  EXPECT_EQ(agents_->Calls(),
            std::vector<std::string>{"unregister com.parvel.app.updater.plist"});
}

}  // namespace
}  // namespace parvel::app::shell
