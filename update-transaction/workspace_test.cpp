/*
 * Exercises TrashWorkspaceAfterUninstall against a real temporary folder tree. The fixture builds
 * a private workspace under a temporary config folder and creates and exclusively locks
 * Schedule.lock. Run passes that descriptor and a recording fake mover. The table-driven tests
 * wipe the tree and rerun SetUp for every case, so no case sees another's arrangement. Together
 * the tests cover a successful move, a mover error passed back unchanged, an absent workspace,
 * leftovers that call for recovery, and an unsafe workspace or lock.
 */
#include "update-transaction/workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/fake/recording_trash.h"

namespace parvel::update_transaction {
namespace {

class TrashWorkspaceTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The code refuses effective user 0 outright, so every case would fail when run as root.
    if (::geteuid() == 0) GTEST_SKIP() << "the workspace refuses the superuser";
    auto dir = base::MakeTempDir("parvel-workspace");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    root_ = tmp_ + "/config/Parvel/Background Updates";
    installed_ = tmp_ + "/Applications/Parvel Desktop APP.app";
    // Mode 0700 makes the root pass the private-folder check; cases then loosen it on purpose.
    ASSERT_TRUE(base::MakeDirs(root_, 0700));
    // O_NOFOLLOW and mode 0600 let the descriptor pass the regular, private file checks.
    lock_ = base::UniqueFd(::open((root_ + "/Schedule.lock").c_str(),
                                  O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    ASSERT_TRUE(lock_);
    // Because this open file holds the lock, the code's own non-blocking flock on the same
    // descriptor succeeds.
    ASSERT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
  }
  void TearDown() override {
    // tmp_ stays empty when SetUp skipped or failed before assigning it.
    if (!tmp_.empty()) {
      ASSERT_TRUE(base::RemoveAll(tmp_));
    }
  }

  base::Status Run() {
    return TrashWorkspaceAfterUninstall(
        root_, installed_, lock_.get(),
        [this](const std::string& p) { return trash_.MoveToTrash(p); });
  }

  std::string tmp_, root_, installed_;
  // other_holder_ keeps a competing lock alive until Run has returned.
  base::UniqueFd lock_, other_holder_;
  platform::fake::RecordingTrash trash_;
};

TEST_F(TrashWorkspaceTest, MovesTheWholeWorkspaceOnceNothingIsInFlight) {
  ASSERT_TRUE(base::MakeDirs(root_ + "/dev", 0700));
  // An unrelated folder and a channel folder without a journal must not block the move.
  ASSERT_TRUE(base::MakeDirs(root_ + "/Legacy Archive", 0700));
  auto moved = Run();
  ASSERT_TRUE(moved) << moved.error().Text();
  // The whole workspace is handed over as a single item.
  EXPECT_EQ(trash_.Moved(), std::vector<std::string>{root_});

  trash_.FailWith(base::Error("the file manager refused"));
  auto failed = Run();
  ASSERT_FALSE(failed);
  // The mover's error reaches the caller with its text unchanged.
  EXPECT_EQ(failed.error().Text(), "the file manager refused");
}

TEST_F(TrashWorkspaceTest, WithoutAWorkspaceDoesNothing) {
  ASSERT_TRUE(base::RemoveAll(tmp_ + "/config"));
  EXPECT_TRUE(Run());
  // The mover is never called when the root is missing.
  EXPECT_TRUE(trash_.Attempts().empty());
}

TEST_F(TrashWorkspaceTest, LeavesTheWorkspaceWhileSomethingRemains) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root, const std::string& installed)> arrange;
  };
  const Case cases[] = {
      {"installed app",
       [](auto&, auto& installed) { ASSERT_TRUE(base::MakeDirs(installed, 0755)); }},
      {"worker copy",
       [](auto& root, auto&) { ASSERT_TRUE(base::MakeDirs(root + "/Worker.app", 0700)); }},
      {"legacy journal",
       [](auto& root, auto&) {
         // Only the presence of a journal is checked, so its content does not matter.
         ASSERT_TRUE(base::WriteFileAtomic(root + "/transaction.json", "{}"));
       }},
      {"journal in uat",
       [](auto& root, auto&) {
         ASSERT_TRUE(base::MakeDirs(root + "/uat", 0700));
         // Malformed content still blocks, because the journal is never read.
         ASSERT_TRUE(base::WriteFileAtomic(root + "/uat/transaction.json", "{"));
       }},
      {"journal as a link in dev",
       [](auto& root, auto&) {
         ASSERT_TRUE(base::MakeDirs(root + "/dev", 0700));
         // A dangling link counts, since lstat reports the link itself.
         ASSERT_EQ(::symlink("/nonexistent", (root + "/dev/transaction.json").c_str()), 0);
       }},
      {"dev open to the group",
       [](auto& root, auto&) {
         ASSERT_TRUE(base::MakeDirs(root + "/dev", 0700));
         // A group bit on a channel folder surfaces as ErrRecoveryRequired, not ErrUnsafeLocation.
         ASSERT_TRUE(base::Chmod(root + "/dev", 0750));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly built and locked workspace.
    ASSERT_TRUE(base::RemoveAll(tmp_));
    SetUp();
    c.arrange(root_, installed_);
    auto result = Run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrRecoveryRequired)) << result.error().Text();
    EXPECT_TRUE(trash_.Attempts().empty());
    // The workspace must still be a real folder after the refusal.
    EXPECT_TRUE(base::IsDirNoFollow(root_));
  }
}

TEST_F(TrashWorkspaceTest, RefusesAnUnsafeWorkspaceOrLock) {
  struct Case {
    const char* name;
    std::function<void(TrashWorkspaceTest& t)> arrange;
  };
  const Case cases[] = {
      {"group bit on the workspace", [](auto& t) { ASSERT_TRUE(base::Chmod(t.root_, 0710)); }},
      {"second link to the lock",
       [](auto& t) {
         // A second hard link raises the lock's link count to 2.
         ASSERT_EQ(::link((t.root_ + "/Schedule.lock").c_str(), (t.tmp_ + "/second").c_str()), 0);
       }},
      {"lock not held by the caller",
       [](auto& t) {
         // lock_ becomes an unlocked descriptor while a separate open file takes the lock, so the
         // code's flock would block and fails.
         base::UniqueFd other(::open((t.root_ + "/Schedule.lock").c_str(), O_RDWR | O_CLOEXEC));
         t.lock_ = std::move(other);
         base::UniqueFd holder(::open((t.root_ + "/Schedule.lock").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
         t.other_holder_ = std::move(holder);
       }},
      {"descriptor of another file",
       [](auto& t) {
         // lock_ keeps the renamed inode, so it no longer matches the new Schedule.lock entry.
         ASSERT_EQ(::rename((t.root_ + "/Schedule.lock").c_str(), (t.root_ + "/old.lock").c_str()),
                   0);
         ASSERT_TRUE(base::WriteFileAtomic(t.root_ + "/Schedule.lock", ""));
       }},
      {"link in the path",
       [](auto& t) {
         ASSERT_EQ(::rename((t.tmp_ + "/config").c_str(), (t.tmp_ + "/real").c_str()), 0);
         // With config now a symbolic link, the root no longer resolves to itself.
         ASSERT_EQ(::symlink((t.tmp_ + "/real").c_str(), (t.tmp_ + "/config").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's competing lock before the tree is rebuilt.
    other_holder_.reset();
    ASSERT_TRUE(base::RemoveAll(tmp_));
    SetUp();
    c.arrange(*this);
    auto result = Run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), ErrUnsafeLocation)) << result.error().Text();
    EXPECT_TRUE(trash_.Attempts().empty());
  }
}

}  // namespace
}  // namespace parvel::update_transaction
