/*
 * Each test gets a fresh temporary tree with the workspace under tmp/config, which is removed
 * afterwards. The tests follow lock acquisition through busy and release, and they check that each
 * unsafe workspace or lock file is refused.
 */
#include "app/updates/workspace_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/updates/build_identity.h"
#include "internal/base/files.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

using Kind = LockResult::Kind;

class WorkspaceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-workspace-lock");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    // WorkspaceIn adds the workspace subpath, so its parents do not exist yet and the first
    // acquisition must create them.
    workspace_ = update_transaction::WorkspaceIn(tmp_ + "/config");
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  std::string tmp_, workspace_;
};

// As superuser, the test only checks the refusal and that no workspace was created, then skips.
TEST_F(WorkspaceLockTest, TakesTheLockOnceAndCreatesAPrivateWorkspace) {
  if (::geteuid() == 0) {
    EXPECT_EQ(AcquireLockResult(workspace_, kScheduleLockName).kind, Kind::kUnsafe);
    auto ensured = EnsureWorkspace(workspace_);
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(base::Is(ensured.error(), ErrPreflight));
    EXPECT_FALSE(base::Exists(workspace_).value_or(true));
    GTEST_SKIP() << "the workspace refuses the superuser";
  }
  LockResult first = AcquireLockResult(workspace_, kScheduleLockName);
  ASSERT_EQ(first.kind, Kind::kAcquired) << first.reason;
  struct stat st {};
  ASSERT_EQ(::stat(workspace_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Inside one process the same name is busy, because the first descriptor still holds it.
  EXPECT_EQ(AcquireLockResult(workspace_, kScheduleLockName).kind, Kind::kBusy);
  // A different name is independent and is acquired alongside the first.
  EXPECT_EQ(AcquireLockResult(workspace_, kTrayLockName).kind, Kind::kAcquired);
  // Closing the first descriptor frees its lock for the next acquisition.
  first.fd.reset();
  EXPECT_EQ(AcquireLockResult(workspace_, kScheduleLockName).kind, Kind::kAcquired);
}

TEST_F(WorkspaceLockTest, RefusesAnUnsafeWorkspaceOrLockFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "the workspace refuses the superuser";
  ASSERT_TRUE(base::MakeDirs(workspace_, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ + "/Schedule.lock", ""));
  // The hard link raises the link count to two, so the lock file is refused.
  ASSERT_EQ(::link((workspace_ + "/Schedule.lock").c_str(), (tmp_ + "/second").c_str()), 0);
  EXPECT_EQ(AcquireLockResult(workspace_, kScheduleLockName).kind, Kind::kUnsafe);

  // Group bits on the workspace fail the privacy check, so even a fresh lock name is refused.
  ASSERT_TRUE(base::Chmod(workspace_, 0750));
  EXPECT_EQ(AcquireLockResult(workspace_, kTrayLockName).kind, Kind::kUnsafe);
  ASSERT_TRUE(base::Chmod(workspace_, 0700));

  // A lock file replaced by a link, or readable by others.
  ASSERT_TRUE(base::RemoveAll(workspace_ + "/Schedule.lock"));
  // The lock file itself is now a link, which O_NOFOLLOW refuses.
  ASSERT_EQ(::symlink((tmp_ + "/second").c_str(), (workspace_ + "/Schedule.lock").c_str()), 0);
  EXPECT_EQ(AcquireLockResult(workspace_, kScheduleLockName).kind, Kind::kUnsafe);
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ + "/Open.lock", ""));
  // A lock file readable by others fails the privacy check after it is opened.
  ASSERT_TRUE(base::Chmod(workspace_ + "/Open.lock", 0644));
  EXPECT_EQ(AcquireLockResult(workspace_, "Open.lock").kind, Kind::kUnsafe);

  // The workspace is reached through a linked configuration folder, so the parent fails to resolve
  // to itself.
  ASSERT_EQ(::symlink((tmp_ + "/config").c_str(), (tmp_ + "/linked").c_str()), 0);
  EXPECT_EQ(AcquireLockResult(update_transaction::WorkspaceIn(tmp_ + "/linked"), kTrayLockName).kind, Kind::kUnsafe);
}

}  // namespace
}  // namespace parvel::app::updates
