/*
 * Tests the prepared-resume checks against UpdaterFixture's host, which SetUp gives an acceptable
 * worker build and a staged journal, so every test starts from a resumable update. Each test
 * changes one input (setting, journal phase, bundle place, worker flags, worker status, lock or
 * folder mode) and checks the answers along with the runs and preparations the fixture records.
 */
#include "app/shell/resume/prepared_resume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/shell/resume/updater_fixture.h"

namespace parvel::app::shell {
namespace {

using testing::BuildFlags;

class PreparedResumeTest : public testing::UpdaterFixture {
 protected:
  void SetUp() override {
    UpdaterFixture::SetUp();
    if (IsSkipped()) return;
    WriteBuild(host_.places.worker, BuildFlags());
    StagedJournal();
  }
};

TEST_F(PreparedResumeTest, ResumableOnlyWhileEnabledAndStagedWithoutBlocking) {
  EXPECT_TRUE(HasResumableUpdate(host_));
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundUpdates.enabled", false));
  EXPECT_FALSE(HasResumableUpdate(host_));
  ASSERT_TRUE(defaults_->Remove("Parvel.backgroundUpdates.enabled"));
  // Removing the key turns updates back on; the committed phase then makes the update
  // non-resumable on its own.
  StagedJournal(update_transaction::Phase::kCommitted);
  EXPECT_FALSE(HasResumableUpdate(host_));
  // With no current transaction at all the answer is false.
  transaction_.reset();
  EXPECT_FALSE(HasResumableUpdate(host_));
}

TEST_F(PreparedResumeTest, NeverStartsFromTheWrongPlace) {
  EXPECT_TRUE(ReadyToResume(base::Context::Background(), host_));
  struct Case {
    std::string name;
    std::function<void(UpdaterHost&)> change;
  };
  const std::vector<Case> cases = {
      {"worker copy", [](UpdaterHost& h) { h.bundle = h.places.worker; }},
      {"a link on the path",
       [](UpdaterHost& h) { h.contains_symbolic_link = [](std::string_view) { return true; }; }},
      {"legacy app", [](UpdaterHost& h) {
         h.legacy_path_exists = [](const std::string&) { return true; };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a copy of host_, so the cases do not affect each other.
    UpdaterHost host = host_;
    c.change(host);
    EXPECT_FALSE(ReadyToResume(base::Context::Background(), host));
  }
  // A missing or unacceptable copy is not rebuilt here.
  bad_identity_.insert(host_.places.worker);
  EXPECT_FALSE(ReadyToResume(base::Context::Background(), host_));
  EXPECT_TRUE(prepared_.empty());
}

TEST_F(PreparedResumeTest, OutdatedCopyIsRefreshedOnlyWhileTheAgentIsEnabled) {
  BuildFlags old;
  old.resume = 0;
  WriteBuild(host_.places.worker, old);
  worker_status_ = 0;
  // Status 0 stops the refresh after the status child ran: exactly one run and no preparation.
  EXPECT_FALSE(ReadyToResume(base::Context::Background(), host_));
  EXPECT_EQ(runs_, std::vector<std::string>{"--parvel-background-update-registration status"});
  EXPECT_TRUE(prepared_.empty());
  worker_status_ = 1;
  // Status 1 lets the refresh replace the outdated copy once, recorded as true in prepared_.
  EXPECT_TRUE(ReadyToResume(base::Context::Background(), host_));
  EXPECT_EQ(prepared_, std::vector<bool>{true});
  // Under the lock: held elsewhere, no refresh.
  WriteBuild(host_.places.worker, old);
  prepared_.clear();
  // held keeps the schedule lock for the rest of the test, so the refresh's own acquire fails.
  auto held = updates::AcquireLockResult(host_.places.workspace, updates::kScheduleLockName);
  EXPECT_FALSE(ReadyToResume(base::Context::Background(), host_));
  EXPECT_TRUE(prepared_.empty());
}

TEST_F(PreparedResumeTest, ObservesStateFolderAndWorkspaceOfTheInstalledAppOnly) {
  ManualExecutor executor;
  auto sources = ObservePreparedUpdateChanges(host_, executor, [] {});
  // Two sources: the channel's state folder and the workspace.
  EXPECT_EQ(sources.size(), 2u);
  UpdaterHost worker = host_;
  worker.bundle = host_.places.worker;
  EXPECT_TRUE(ObservePreparedUpdateChanges(worker, executor, [] {}).empty());
  // A state folder open to others fails its check.
  sources.clear();
  ASSERT_EQ(::chmod((host_.places.workspace + "/dev").c_str(), 0755), 0);
  EXPECT_TRUE(ObservePreparedUpdateChanges(host_, executor, [] {}).empty());
}

}  // namespace
}  // namespace parvel::app::shell
