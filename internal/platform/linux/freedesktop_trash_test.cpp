/*
 * Tests the trash against a home trash under a fresh temporary folder, with app bundles built in
 * an "Applications" folder beside it. SetUp leaves the trash folder uncreated, so the first move
 * creates it. TearDown makes "Applications" writable again, because one test makes it read-only
 * and RemoveAll must still empty it.
 */
#include "internal/platform/linux/freedesktop_trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

class FreedesktopTrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-trash");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    trash_dir_ = tmp_ + "/data/Trash";
    apps_ = tmp_ + "/Applications";
    ASSERT_TRUE(base::MakeDirs(apps_, 0755));
  }
  void TearDown() override {
    ::chmod(apps_.c_str(), 0755);
    ASSERT_TRUE(base::RemoveAll(tmp_));
  }

  std::string MakeBundle(const std::string& name) {
    const std::string bundle = apps_ + "/" + name;
    EXPECT_TRUE(base::MakeDirs(bundle + "/Contents/MacOS", 0755));
    // Gives each bundle a file whose content can be checked after the move.
    EXPECT_TRUE(base::WriteFileAtomic(bundle + "/Contents/MacOS/Parvel", "binary", {.mode = 0755}));
    return bundle;
  }

  std::string tmp_, trash_dir_, apps_;
};

TEST_F(FreedesktopTrashTest, MovesTheFolderWholeWithItsRecordAndKeepsBothOfTwoNamesakes) {
  FreedesktopTrash trash(trash_dir_);
  const std::string first = MakeBundle("Parvel Desktop APP.app");
  // The trash is on the same device, so it goes to the home trash, which this move creates.
  ASSERT_TRUE(trash.MoveToTrash(first));
  EXPECT_FALSE(*base::Exists(first));
  auto moved =
      base::ReadFileNoFollow(trash_dir_ + "/files/Parvel Desktop APP.app/Contents/MacOS/Parvel");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "binary");
  auto info = base::ReadFileNoFollow(trash_dir_ + "/info/Parvel Desktop APP.app.trashinfo");
  ASSERT_TRUE(info);
  // The record holds the absolute path, with each space as %20.
  const std::string head =
      "[Trash Info]\nPath=" + apps_ + "/Parvel%20Desktop%20APP.app\nDeletionDate=";
  ASSERT_EQ(info->substr(0, head.size()), head);
  // After the head come only a 19-character time and a newline.
  EXPECT_EQ(info->size(), head.size() + std::string("2026-12-14T21:00:00\n").size()) << *info;
  // Index 10 of the time follows "YYYY-MM-DD".
  EXPECT_EQ(info->at(head.size() + 10), 'T') << *info;

  const std::string second = MakeBundle("Parvel Desktop APP.app");
  // A second item of the same name gets ".2", and the first stays in place.
  ASSERT_TRUE(trash.MoveToTrash(second));
  EXPECT_TRUE(base::IsDirNoFollow(trash_dir_ + "/files/Parvel Desktop APP.app.2"));
  EXPECT_TRUE(base::IsRegularFileNoFollow(trash_dir_ + "/info/Parvel Desktop APP.app.2.trashinfo"));
  EXPECT_TRUE(base::IsDirNoFollow(trash_dir_ + "/files/Parvel Desktop APP.app"));
}

TEST_F(FreedesktopTrashTest, AnItemThatCannotMoveStaysAndLeavesNoRecord) {
  FreedesktopTrash trash(trash_dir_);
  // A missing item fails at lstat, and a relative path fails before that.
  EXPECT_FALSE(trash.MoveToTrash(apps_ + "/Missing.app"));
  EXPECT_FALSE(trash.MoveToTrash("relative.app"));

  if (::geteuid() == 0) GTEST_SKIP() << "root may rename in a read-only folder";
  const std::string bundle = MakeBundle("Parvel Desktop APP.app");
  // A read-only parent makes the rename fail after the record exists, which checks that the record
  // is removed.
  ASSERT_EQ(::chmod(apps_.c_str(), 0555), 0);
  EXPECT_FALSE(trash.MoveToTrash(bundle));
  EXPECT_TRUE(base::IsDirNoFollow(bundle));
  EXPECT_FALSE(*base::Exists(trash_dir_ + "/info/Parvel Desktop APP.app.trashinfo"));
}

TEST_F(FreedesktopTrashTest, RefusesATrashFolderThatOthersCanReach) {
  ASSERT_TRUE(base::MakeDirs(trash_dir_, 0755));
  // An explicit chmod, because the mode given to MakeDirs can be narrowed by the umask.
  ASSERT_TRUE(base::Chmod(trash_dir_, 0755));
  FreedesktopTrash trash(trash_dir_);
  const std::string bundle = MakeBundle("Parvel Desktop APP.app");
  // PrepareTrashDir refuses the group and other bits, and the bundle stays.
  EXPECT_FALSE(trash.MoveToTrash(bundle));
  EXPECT_TRUE(base::IsDirNoFollow(bundle));
}

}  // namespace
}  // namespace parvel::platform::linux_os
