/*
 * Exercises WorkspaceEventSource on a real private folder with a ManualExecutor, so reports only
 * count when Reports runs what the watcher thread posted. It checks that entry changes report,
 * that writes, locks and mode changes stay silent, that a deleted or moved folder reports once and
 * cancels the source, and that unsafe paths and cancelled sources give nothing.
 */
#include "app/shell/resume/workspace_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/base/files.h"

namespace parvel::app::shell {
namespace {

using namespace std::chrono_literals;

class WorkspaceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-events");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    folder_ = tmp_ + "/dev";
    // Mode 0700 is required, because Observe refuses a folder with any group or other bits.
    ASSERT_TRUE(base::MakeDirs(folder_, 0700));
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // Runs what the source posted within timeout; how many reports came.
  int Reports(std::chrono::milliseconds timeout = 2s) {
    const int before = reports_;
    // When nothing is posted within the timeout, zero is answered without running anything.
    if (executor_.WaitForPosted(timeout)) {
      // Let a burst of events arrive before they are counted.
      std::this_thread::sleep_for(50ms);
      // Each posted closure adds one to reports_, so a burst read in several passes can count more
      // than once.
      executor_.RunDue();
    }
    return reports_ - before;
  }
  std::unique_ptr<WorkspaceEventSource> Observe(const std::string& folder) {
    return WorkspaceEventSource::Observe(executor_, folder, [this] { ++reports_; });
  }

  std::string tmp_;
  std::string folder_;
  ManualExecutor executor_;
  int reports_ = 0;
};

TEST_F(WorkspaceEventsTest, EntryChangesReport) {
  auto source = Observe(folder_);
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(base::WriteFileAtomic(folder_ + "/transaction.json", "{}"));
  // At least one, since a single write may reach the thread in more than one read and post more
  // than once.
  EXPECT_GE(Reports(), 1);
  ASSERT_EQ(::unlink((folder_ + "/transaction.json").c_str()), 0);
  EXPECT_GE(Reports(), 1);
  EXPECT_FALSE(source->Cancelled());
}

TEST_F(WorkspaceEventsTest, FileContentsAndLocksReportNothing) {
  const std::string lock = folder_ + "/lock";
  const std::string file = folder_ + "/tray-ready.json";
  ASSERT_TRUE(base::WriteFileAtomic(file, "{}"));
  base::UniqueFd made(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(made);
  made.reset();
  // The lock and the file exist before the source starts, so their creation is never reported.
  auto source = Observe(folder_);
  ASSERT_NE(source, nullptr);
  // A lock taken and released, as every reader of the journal does.
  base::UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  held.reset();
  // A file written in place, its mode changed.
  base::UniqueFd written(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(written);
  ASSERT_EQ(::write(written.get(), "[]", 2), 2);
  written.reset();
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Writes, lock releases and a chmod change no entry, so none of them is in the watched mask.
  EXPECT_EQ(Reports(300ms), 0);
}

TEST_F(WorkspaceEventsTest, FolderGoingAwayReportsOnceAndCancels) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> remove;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& f) { ASSERT_EQ(::rmdir(f.c_str()), 0); }},
      {"moved", [](const std::string& f) {
         ASSERT_EQ(::rename(f.c_str(), (f + ".moved").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated on each pass, since the previous case removed or moved it.
    ASSERT_TRUE(base::MakeDirs(folder_, 0700));
    auto source = Observe(folder_);
    ASSERT_NE(source, nullptr);
    c.remove(folder_);
    // Exactly one, even if several closures were posted: the first sees the ending event and sets
    // cancelled, and later ones return early.
    EXPECT_EQ(Reports(), 1);
    EXPECT_TRUE(source->Cancelled());
    // Nothing more, whatever happens to the place.
    ASSERT_TRUE(base::MakeDirs(folder_, 0700));
    EXPECT_EQ(Reports(200ms), 0);
    (void)base::RemoveAll(folder_);
    (void)base::RemoveAll(folder_ + ".moved");
  }
}

TEST_F(WorkspaceEventsTest, UnsafeFoldersGetNoSource) {
  // Each path fails a different check: group bits, a symlink under O_NOFOLLOW, a missing path, and
  // a regular file under O_DIRECTORY.
  ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
  EXPECT_EQ(Observe(folder_), nullptr);
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(folder_.c_str(), (tmp_ + "/link").c_str()), 0);
  EXPECT_EQ(Observe(tmp_ + "/link"), nullptr);
  EXPECT_EQ(Observe(tmp_ + "/missing"), nullptr);
  ASSERT_TRUE(base::WriteFileAtomic(tmp_ + "/file", "x"));
  EXPECT_EQ(Observe(tmp_ + "/file"), nullptr);
}

TEST_F(WorkspaceEventsTest, CancelledSourceReportsNothing) {
  auto source = Observe(folder_);
  ASSERT_NE(source, nullptr);
  // Cancel joins the watcher thread, so the later write is never read.
  source->Cancel();
  ASSERT_TRUE(base::WriteFileAtomic(folder_ + "/transaction.json", "{}"));
  EXPECT_EQ(Reports(200ms), 0);
}

}  // namespace
}  // namespace parvel::app::shell
