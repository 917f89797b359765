/*
 * Checks SweepStaleFolders in one temporary directory, where each entry differs in one way from a
 * removable one: age, lock, letter case, name, prefix, type, or being a link. Only the stale,
 * unheld, upper-case copy folder is removed. Releasing the lock makes the held folder removable on
 * a second sweep.
 */
#include "installer/litter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::installer {
namespace {

namespace fs = std::filesystem;

// An upper-case UUID text; the other names vary its first character.
constexpr char kUuid[] = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

class StaleFolderSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-sweep");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  // RemoveTree also clears the read-only inner folders that Folder makes.
  void TearDown() override { ASSERT_TRUE(RemoveTree(dir_)); }

  // A folder with a read-only inner folder, as an extracted copy leaves it,
  // modified age ago.
  std::string Folder(const std::string& name, std::chrono::seconds age) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::MakeDirs(path + "/Install Parvel.app/Contents", 0755));
    EXPECT_TRUE(base::WriteFileAtomic(path + "/Install Parvel.app/Contents/Info.plist", "x"));
    EXPECT_EQ(::chmod((path + "/Install Parvel.app/Contents").c_str(), 0555), 0);
    Age(path, age);
    return path;
  }
  static void Age(const std::string& path, std::chrono::seconds age) {
    // Sets both access and modification times to age seconds before now, on the path itself rather
    // than a link's target.
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::string dir_;
};

TEST_F(StaleFolderSweepTest, RemovesOnlyStaleFoldersNobodyHolds) {
  using std::chrono::seconds;
  const std::string prefix(kCopyFolderPrefix);
  const std::string stale = Folder(prefix + kUuid, seconds(120));
  const std::string young = Folder(prefix + "1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", seconds(10));
  const std::string held = Folder(prefix + "2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", seconds(120));
  auto holder = HoldFolder(held);
  ASSERT_TRUE(holder);
  // Lower-case hex fails the upper-case-only name check, so this folder stays.
  const std::string lower = Folder(prefix + "3f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", seconds(120));
  const std::string misnamed = Folder(prefix + "not-a-uuid", seconds(120));
  const std::string other = Folder(std::string(kStagingFolderPrefix) + kUuid, seconds(120));
  // A link by the name, to a stale folder elsewhere: neither is touched.
  const std::string elsewhere = Folder("elsewhere", seconds(120));
  const std::string linked = dir_ + "/" + prefix + "4F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // The link's name matches, but the sweep must neither remove the link nor reach the stale folder
  // it points to.
  ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);
  const std::string file = dir_ + "/" + prefix + "5F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  ASSERT_TRUE(base::WriteFileAtomic(file, "x"));
  // A plain file with a valid name and an old age is kept because it is not a folder.
  Age(file, seconds(120));

  SweepStaleFolders(dir_, kCopyFolderPrefix);

  EXPECT_FALSE(fs::exists(stale));
  for (const auto& kept : {young, held, lower, misnamed, other, elsewhere, file}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(elsewhere + "/Install Parvel.app/Contents/Info.plist"));

  // Let go, the held one is stale too.
  holder.reset();
  SweepStaleFolders(dir_, kCopyFolderPrefix);
  EXPECT_FALSE(fs::exists(held));
  // young, at 10 s, is still under the 60 s default.
  EXPECT_TRUE(fs::exists(young));
}

}  // namespace
}  // namespace parvel::installer
