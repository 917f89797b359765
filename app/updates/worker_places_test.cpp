/*
 * Checks the exact path layout for a sample install parent and configuration folder. It also
 * checks that Default and Error lines reach a MemoryUpdateLog in order with their levels. Finally
 * it checks that RemoveOwnedArtifact deletes the user's own files and folders, but refuses links,
 * paths reached through links and FIFOs with ErrPreflight and leaves them in place.
 */
#include "app/updates/worker_places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/updates/build_identity.h"
#include "internal/base/files.h"

namespace parvel::app::updates {
namespace {

using service_client::InAppUpdateChannel;

// Every path is compared as an exact string. The prod channel is expected to have no state folder.
TEST(WorkerPlacesTest, PlacesFollowTheInstallParentAndConfiguration) {
  const WorkerPlaces places = WorkerPlaces::For("/home/u/Applications", "/home/u/.config");
  EXPECT_EQ(places.installed, "/home/u/Applications/Parvel Desktop APP.app");
  EXPECT_EQ(places.legacy, "/home/u/Applications/Parvel Control.app");
  EXPECT_EQ(places.workspace, "/home/u/.config/Parvel/Background Updates");
  EXPECT_EQ(places.worker, "/home/u/.config/Parvel/Background Updates/Worker.app");
  EXPECT_EQ(places.WorkerNext(), "/home/u/.config/Parvel/Background Updates/Worker.next.app");
  EXPECT_EQ(AppExecutableOf(places.worker), places.worker + "/Contents/MacOS/Parvel");
  EXPECT_EQ(StateDirectory(places, InAppUpdateChannel::kDev), places.workspace + "/dev");
  EXPECT_EQ(StateDirectory(places, InAppUpdateChannel::kUat), places.workspace + "/uat");
  EXPECT_EQ(StateDirectory(places, InAppUpdateChannel::kProd), std::nullopt);
}

// The expected entries leave category at its default "BackgroundUpdates", so they match only when
// Write logs under that same text.
TEST(WorkerPlacesTest, TheLogGoesToItsSinkInOrder) {
  MemoryUpdateLog log;
  UpdateLog::Default("one");
  UpdateLog::Error("two");
  EXPECT_EQ(log.Entries(), (std::vector<MemoryUpdateLog::Entry>{
                               {platform::LogLevel::kDefault, "one"},
                               {platform::LogLevel::kError, "two"}}));
}

TEST(WorkerPlacesTest, RemovesOnlyWhatTheUserOwnsAtAPlainPath) {
  auto dir = base::MakeTempDir("parvel-owned");
  ASSERT_TRUE(dir);
  const std::string tmp = *dir;
  // A path that does not exist is success, not an error.
  EXPECT_TRUE(RemoveOwnedArtifact(tmp + "/missing"));

  ASSERT_TRUE(base::MakeDirs(tmp + "/Worker.next.app/Contents", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(tmp + "/Worker.next.app/Contents/file", "x"));
  ASSERT_TRUE(base::WriteFileAtomic(tmp + "/plain", "x"));
  // A folder with contents is removed whole, not just emptied.
  EXPECT_TRUE(RemoveOwnedArtifact(tmp + "/Worker.next.app"));
  EXPECT_TRUE(RemoveOwnedArtifact(tmp + "/plain"));
  // value_or(true) makes an error from Exists count as a failure.
  EXPECT_FALSE(base::Exists(tmp + "/Worker.next.app").value_or(true));
  EXPECT_FALSE(base::Exists(tmp + "/plain").value_or(true));

  // A link, or anything reached through one, stays and is refused.
  ASSERT_TRUE(base::MakeDirs(tmp + "/real/inner", 0700));
  // link points at real, so link/inner reaches real/inner through it. lstat alone would see a
  // plain folder there, and only the self-resolution check refuses it.
  ASSERT_EQ(::symlink((tmp + "/real").c_str(), (tmp + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp + "/fifo").c_str(), 0600), 0);
  for (const std::string& path : {tmp + "/link", tmp + "/link/inner", tmp + "/fifo"}) {
    SCOPED_TRACE(path);
    auto removed = RemoveOwnedArtifact(path);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(base::Is(removed.error(), ErrPreflight));
  }
  // The target behind the link must survive all three refusals.
  EXPECT_TRUE(base::Exists(tmp + "/real/inner").value_or(false));
  ASSERT_TRUE(base::RemoveAll(tmp));
}

}  // namespace
}  // namespace parvel::app::updates
