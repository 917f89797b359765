/*
 * Checks where UpdateTempDir puts its folder and that it refuses one that is not private. Also
 * checks that SweepTempFolders removes only work folders nobody holds, over both the build's image
 * layer and the extracting fake. Each test works in a fresh temporary folder that TearDown
 * removes.
 */
#include "app/updates/update_temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/fake/extracting_disk_images.h"

namespace parvel::app::updates {
namespace {

class UpdateTempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-update-temp");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  std::string tmp_;
};

TEST_F(UpdateTempDirTest, LivesInTheCacheFolderAndMustBePrivate) {
  // Each row sets XDG_CACHE_HOME or leaves the HOME fallback, prepares the expected path, and says
  // whether the call must succeed.
  struct Case {
    const char* name;
    std::optional<std::string> cache;  // XDG_CACHE_HOME, else HOME/.cache
    std::function<void(const std::string& dir)> prepare;
    bool ok;
  };
  const Case cases[] = {
      {"xdg", tmp_ + "/xdg", [](const std::string&) {}, true},
      {"home", std::nullopt, [](const std::string&) {}, true},
      {"existing private", tmp_ + "/private",
       [](const std::string& dir) { ASSERT_TRUE(base::MakeDirs(dir, 0700)); }, true},
      {"open to the group", tmp_ + "/group",
       [](const std::string& dir) {
         ASSERT_TRUE(base::MakeDirs(dir, 0700));
         ASSERT_TRUE(base::Chmod(dir, 0750));
       },
       false},
      {"a link", tmp_ + "/link",
       [this](const std::string& dir) {
         ASSERT_TRUE(base::MakeDirs(base::ParentDir(dir), 0700));
         ASSERT_TRUE(base::MakeDirs(tmp_ + "/elsewhere", 0700));
         ASSERT_EQ(::symlink((tmp_ + "/elsewhere").c_str(), dir.c_str()), 0);
       },
       false},
      {"a file", tmp_ + "/file",
       [](const std::string& dir) {
         ASSERT_TRUE(base::MakeDirs(base::ParentDir(dir), 0700));
         ASSERT_TRUE(base::WriteFileAtomic(dir, ""));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HOME points into tmp_, so the fallback row never touches the real home folder.
    base::ScopedEnv home("HOME", tmp_ + "/home");
    base::ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    std::string expected = (c.cache ? *c.cache : tmp_ + "/home/.cache") + "/parvel/tmp";
    c.prepare(expected);
    auto dir = UpdateTempDir();
    ASSERT_EQ(dir.has_value(), c.ok) << (dir ? *dir : dir.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(*dir, expected);
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, and the rest must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

class SweepTest : public UpdateTempDirTest, public ::testing::WithParamInterface<bool> {};

// Over the build's layer and the extracting one, whose attached root is the
// folder itself.
TEST_P(SweepTest, RemovesOnlyFoldersNobodyHolds) {
#if !PARVEL_DISK_IMAGES_EXTRACT
  // squashfuse opens /dev/fuse itself; where the device is root's alone
  // only the extracting layer can attach for this user.
  if (!GetParam() && ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "/dev/fuse is not open to this user";
  }
#endif
  // true picks the extracting fake with its registry under tmp_; false picks the build's layer.
  std::unique_ptr<platform::DiskImages> images =
      GetParam() ? std::unique_ptr<platform::DiskImages>(
                       std::make_unique<platform::fake::ExtractingDiskImages>(
                           platform::fake::ExtractingOptions{.registry = tmp_ + "/registry"}))
                 : NewDiskImages();
  const auto ctx = base::Context::Background();
  std::string src = tmp_ + "/src";
  ASSERT_TRUE(base::MakeDirs(src + "/Payload", 0755));
  std::string image = tmp_ + "/image.sqfs";
  // The image holds a Payload folder, so a still attached mount shows Payload.
  ASSERT_TRUE(base::RunCommand(ctx, "/usr/bin/mksquashfs",
                               {src, image, "-quiet", "-no-progress", "-noappend"}));
  std::string dir = tmp_ + "/work";
  ASSERT_TRUE(base::MakeDirs(dir, 0700));

  // held and held_mount stay alive to the end. The inner scope's folders are dropped at its close,
  // which lets go of their locks but leaves their files and attachment, as after a crash.
  auto held = CreateTempFolder(dir, kDownloadFolderPrefix);
  ASSERT_TRUE(held);
  auto held_mount = CreateTempFolder(dir, kMountFolderPrefix);
  ASSERT_TRUE(held_mount);
  ASSERT_TRUE(images->Attach(ctx, image, held_mount->path()));
  ASSERT_TRUE(held_mount->HoldAttachedRoot());
  std::string left, left_mount;
  {
    auto gone = CreateTempFolder(dir, kDownloadFolderPrefix);
    ASSERT_TRUE(gone);
    left = gone->path();
    ASSERT_TRUE(base::WriteFileAtomic(left + "/Parvel.dmg", "partial"));
    auto gone_mount = CreateTempFolder(dir, kMountFolderPrefix);
    ASSERT_TRUE(gone_mount);
    left_mount = gone_mount->path();
    ASSERT_TRUE(images->Attach(ctx, image, left_mount));
    ASSERT_TRUE(gone_mount->HoldAttachedRoot());
  }
  ASSERT_TRUE(base::MakeDirs(dir + "/Other-folder", 0700));
  // 36 is the UUID's length.
  EXPECT_EQ(base::BaseName(held->path()).size(), kDownloadFolderPrefix.size() + 36);

  SweepTempFolders(ctx, dir, *images);

  EXPECT_TRUE(base::IsDirNoFollow(held->path()));
  // Payload still visible means held_mount stayed attached.
  EXPECT_TRUE(base::IsDirNoFollow(held_mount->path() + "/Payload"));
  EXPECT_FALSE(*base::Exists(left));
  EXPECT_FALSE(*base::Exists(left_mount));
  EXPECT_TRUE(base::IsDirNoFollow(dir + "/Other-folder"));
  auto listed = images->List();
  ASSERT_TRUE(listed);
  int attached_here = 0;
  for (const auto& a : *listed) attached_here += a.mount.starts_with(dir) ? 1 : 0;
  // Exactly one attachment under dir remains, so left_mount's image was detached by the sweep.
  EXPECT_EQ(attached_here, 1);

  // The root lock goes before an unforced detach.
  held_mount->ReleaseAttachedRoot();
  ASSERT_TRUE(images->Detach(ctx, held_mount->path(), false));
}

INSTANTIATE_TEST_SUITE_P(Layers, SweepTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "extract" : "build"; });

}  // namespace
}  // namespace parvel::app::updates
