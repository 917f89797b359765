#include "app/shell/resume/updater_registration.h"

#include <gtest/gtest.h>

#include "app/shell/resume/updater_fixture.h"
#include "app/updates/background_update_worker.h"

namespace parvel::app::shell {
namespace {

using platform::LaunchAgentStatus;
using testing::BuildFlags;

class RegistrationTest : public testing::UpdaterFixture {
 protected:
  bool WorkerExists() { return ::access(host_.places.worker.c_str(), F_OK) == 0; }
};

TEST_F(RegistrationTest, RefusalsTouchNothing) {
  struct Case {
    std::string name;
    std::string command;
    std::function<void(UpdaterHost&)> change;
  };
  const std::vector<Case> cases = {
      {"unknown command", "restart", [](UpdaterHost&) {}},
      {"not the installed app", "enable",
       [](UpdaterHost& h) { h.bundle = h.places.worker; }},
      {"a link on the path", "enable",
       [](UpdaterHost& h) { h.contains_symbolic_link = [](std::string_view) { return true; }; }},
      {"legacy app present", "enable",
       [](UpdaterHost& h) { h.legacy_path_exists = [](const std::string&) { return true; }; }},
      {"no channel", "status",
       [](UpdaterHost& h) {
         h.profile = [](const std::string&) -> std::optional<BindingProfile> { return {}; };
       }},
      {"update blocks enable", "enable", [](UpdaterHost& h) {
         h.blocks_tray_opening = [] { return true; };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterHost host = host_;
    c.change(host);
    EXPECT_EQ(Registration(host, c.command), std::nullopt);
    EXPECT_TRUE(runs_.empty());
    EXPECT_TRUE(prepared_.empty());
    EXPECT_FALSE(WorkerExists());
  }
}

TEST_F(RegistrationTest, EnableMakesTheWorkerUnderTheLockAndRunsIt) {
  // Held elsewhere: busy, nothing made.
  {
    auto held = updates::AcquireLockResult(host_.places.workspace, updates::kScheduleLockName);
    ASSERT_EQ(held.kind, updates::LockResult::Kind::kAcquired);
    EXPECT_EQ(Registration(host_, "enable"), std::nullopt);
    EXPECT_TRUE(prepared_.empty());
  }
  host_.run_worker = [this](const std::vector<std::string>& args) {
    runs_.push_back(args.back());
    // The lock is held while the worker registers.
    EXPECT_EQ(updates::AcquireLockResult(host_.places.workspace, updates::kScheduleLockName).kind,
              updates::LockResult::Kind::kBusy);
    return int32_t{1};
  };
  EXPECT_EQ(Registration(host_, "enable"), 1);
  EXPECT_EQ(prepared_, std::vector<bool>{false});
  EXPECT_EQ(runs_, std::vector<std::string>{"enable"});
  EXPECT_TRUE(WorkerExists());
  // The lock is released afterwards.
  EXPECT_EQ(updates::AcquireLockResult(host_.places.workspace, updates::kScheduleLockName).kind,
            updates::LockResult::Kind::kAcquired);
}

TEST_F(RegistrationTest, StatusAndDisableWithoutWorkerAnswerZeroWithoutRunning) {
  agents_->SetStatus(platform::kUpdaterAgentPlistName, LaunchAgentStatus::kEnabled);
  EXPECT_EQ(Registration(host_, "status"), 0);
  EXPECT_EQ(agents_->Calls(), std::vector<std::string>{});
  // Units outlive a trashed worker copy: "disable" removes them itself.
  EXPECT_EQ(Registration(host_, "disable"), 0);
  EXPECT_EQ(agents_->Calls(),
            std::vector<std::string>{"unregister com.parvel.app.updater.plist"});
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(prepared_.empty());
}

TEST_F(RegistrationTest, ExistingCopyIsUsedOrReplacedByWhatItOffers) {
  struct Case {
    std::string name;
    BuildFlags copy;
    std::string command;
    bool replaced;
  };
  BuildFlags uat;
  uat.channel = "uat";
  BuildFlags old_layout;
  old_layout.layout = 0;
  BuildFlags no_idle;
  no_idle.idle = false;
  BuildFlags no_independent;
  no_independent.independent = false;
  BuildFlags slow;
  slow.interval = 3600;
  BuildFlags old_policy;
  old_policy.policy = 0;
  BuildFlags no_resume;
  no_resume.resume = 0;
  const std::vector<Case> cases = {
      {"fitting copy", BuildFlags(), "enable", false},
      {"another environment, status", uat, "status", false},
      {"another environment, enable", uat, "enable", true},
      {"another environment, disable", uat, "disable", true},
      {"older layout", old_layout, "enable", true},
      {"no idle updates", no_idle, "enable", true},
      {"no independent updates", no_independent, "enable", true},
      {"another interval", slow, "enable", true},
      {"older policy", old_policy, "enable", true},
      {"cannot resume", no_resume, "enable", true},
  };
  worker_status_ = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepared_.clear();
    runs_.clear();
    WriteBuild(host_.places.worker, c.copy);
    EXPECT_EQ(Registration(host_, c.command), 1);
    EXPECT_EQ(prepared_, c.replaced ? std::vector<bool>{true} : std::vector<bool>{});
    ASSERT_EQ(runs_.size(), 1u);
  }
}

TEST_F(RegistrationTest, UnusableCopyEndsWithNothing) {
  BuildFlags prod;
  prod.channel = "prod";  // no state folder
  WriteBuild(host_.places.worker, prod);
  EXPECT_EQ(Registration(host_, "enable"), std::nullopt);
  bad_identity_.insert(host_.places.worker);
  WriteBuild(host_.places.worker, BuildFlags());
  EXPECT_EQ(Registration(host_, "disable"), std::nullopt);
  EXPECT_TRUE(runs_.empty());
}

TEST_F(RegistrationTest, DisableRemovesTheCopyOnlyWhenUnregistered) {
  const std::vector<std::pair<int32_t, std::optional<int32_t>>> cases = {
      {0, 0}, {3, 3}, {1, 1}, {2, 2}, {64, std::nullopt}, {-1, std::nullopt}};
  for (const auto& [status, answer] : cases) {
    SCOPED_TRACE(status);
    WriteBuild(host_.places.worker, BuildFlags());
    worker_status_ = status;
    EXPECT_EQ(Registration(host_, "disable"), answer);
    EXPECT_EQ(WorkerExists(), status != 0 && status != 3);
  }
}

class RunRegistrationTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    if (IsSkipped()) return;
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
  reparented.parent_pid = [&calls] { return ++calls == 1 ? int64_t{4242} : int64_t{1}; };
  EXPECT_EQ(RunRegistration(reparented, "status"), updates::kRegistrationRefused);
  EXPECT_EQ(RunRegistration(host_, "status"), 0);
  EXPECT_EQ(RunRegistration(host_, "restart"), updates::kRegistrationRefused);
}

TEST_F(RunRegistrationTest, EnableRegistersOnlyWhileTheSettingIsOn) {
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundUpdates.enabled", false));
  EXPECT_EQ(RunRegistration(host_, "enable"), updates::kRegistrationRefused);
  EXPECT_TRUE(agents_->Calls().empty());
  ASSERT_TRUE(defaults_->Remove("Parvel.backgroundUpdates.enabled"));
  EXPECT_EQ(RunRegistration(host_, "enable"), 1);
  // Awaiting approval is left as it is.
  agents_->SetStatus(platform::kUpdaterAgentPlistName, LaunchAgentStatus::kRequiresApproval);
  EXPECT_EQ(RunRegistration(host_, "enable"), 2);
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
  EXPECT_NE(::access((*transaction_ + "/transaction.json").c_str(), F_OK), 0);
  EXPECT_EQ(agents_->Calls(),
            std::vector<std::string>{"unregister com.parvel.app.updater.plist"});
}

}  // namespace
}  // namespace parvel::app::shell
