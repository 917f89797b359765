/*
 * Tests the DiskImages layers, which attach a squashfs image read-only at a folder, list what is
 * attached and detach it. The squashfuse layer and ExtractingDiskImages run through the same
 * parameterized cases. ImageFolder builds an image with mksquashfs that holds a file and a
 * relative symlink, next to an empty mount folder. ListOurs trims List to mounts under that
 * folder. Separate tests cover parsing of mountinfo text, finding the archive operand in a
 * squashfuse command line, recognizing mounts made by hand, and killing tool runs that hang once
 * their time limits pass.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/fake/extracting_disk_images.h"
#include "internal/platform/linux/squashfuse_disk_images.h"
#include "tests/fakes/time_scale.h"

namespace parvel::platform {
namespace {

using namespace std::chrono_literals;

// Each mountinfo line holds mount ID, parent ID, major:minor, root, mount point and mount options;
// after " - " come filesystem type, source and superblock options. Of seven lines, only 46, 47, 50
// and 51 are kept: ext4 and tmpfs are dropped, and so is the fuse mount whose source is
// sshfs#host.
TEST(ParseFuseMountInfoTest, KeepsFuseImagesAndUndoesEscapes) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "46 28 0:41 / /tmp/a\\040b/mnt ro,nosuid,nodev,relatime - fuse /tmp/x\\134y.img "
      "ro,user_id=0\n"
      "47 28 0:42 / /tmp/c ro shared:7 master:2 - fuse.squashfuse /srv/c.img ro\n"
      "48 28 0:43 / /tmp/d rw - fuse sshfs#host rw\n"
      "49 28 0:44 / /tmp/e rw - tmpfs /tmp/e rw\n"
      // Read-only by the superblock alone, and a writable one.
      "50 28 0:45 / /tmp/f rw,nosuid - fuse /srv/f.img rw,ro\n"
      "51 28 0:46 / /tmp/g rw,nosuid - fuse /srv/g.img rw,rootmode=40000\n";
  auto images = linux_os::ParseFuseMountInfo(text);
  ASSERT_EQ(images.size(), 4u);
  // \040 and \134 are the kernel's octal escapes for space and backslash, and they are undone in
  // both paths. The device is "fuse:" plus major:minor, and 46 is the mount ID.
  EXPECT_EQ(images[0], (AttachedImage{"/tmp/x\\y.img", "/tmp/a b/mnt", "fuse:0:41", 46, true}));
  EXPECT_EQ(images[1], (AttachedImage{"/srv/c.img", "/tmp/c", "fuse:0:42", 47, true}));
  // Mount 50 has rw mount options but ro among its superblock options, so it counts as read-only.
  // Mount 51 has rw in both and is listed as writable.
  EXPECT_EQ(images[2], (AttachedImage{"/srv/f.img", "/tmp/f", "fuse:0:45", 50, true}));
  EXPECT_EQ(images[3], (AttachedImage{"/srv/g.img", "/tmp/g", "fuse:0:46", 51, false}));
}

// name labels each parameterized run, and AttachedTreeIsReadOnly compares it with "extract". make
// builds the layer and is given the work folder for layers that keep files there.
struct Layer {
  const char* name;
  std::function<std::unique_ptr<DiskImages>(const std::string& work)> make;
};

// A work folder with a squashfs image and an empty mount folder in it.
class ImageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("disk-images-test");
    ASSERT_TRUE(dir);
    work_ = *dir;
    std::string src = base::JoinPath(work_, "src");
    ASSERT_TRUE(base::MakeDirs(base::JoinPath(src, "Payload/App"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(src, "Payload/App/file"), "contents",
                                      {.mode = 0644}));
    // A relative link in the image must come back as a link with the same target, which the attach
    // test checks with readlink.
    ASSERT_EQ(::symlink("Payload/App", base::JoinPath(src, "link").c_str()), 0);
    // The comma and the space in the name have to come back unchanged from List.
    image_ = base::JoinPath(work_, "image, one.sqfs");
    ASSERT_TRUE(base::RunCommand(base::Context::Background(), "/usr/bin/mksquashfs",
                                 {src, image_, "-quiet", "-no-progress", "-noappend"}));
    mount_ = base::JoinPath(work_, "mnt");
    ASSERT_EQ(::mkdir(mount_.c_str(), 0700), 0);
  }
  void TearDown() override { (void)base::RemoveAll(work_); }

  // What images lists as attached below this test's folder: other tests
  // attach images of their own at the same time.
  base::Result<std::vector<AttachedImage>> ListOurs(DiskImages& images) {
    auto all = images.List();
    if (all) {
      // Matching on work_ plus "/" keeps a sibling such as "<work>2/mnt" out of the list.
      std::erase_if(*all,
                    [&](const AttachedImage& a) { return !a.mount.starts_with(work_ + "/"); });
    }
    return all;
  }

  std::string work_, image_, mount_;
};

class DiskImagesTest : public ImageFolder, public ::testing::WithParamInterface<Layer> {
 protected:
  void SetUp() override {
    ImageFolder::SetUp();
    images_ = GetParam().make(work_);
  }
  void TearDown() override {
    // A forced detach clears a mount left behind by a test that failed early; its result is
    // ignored because most tests have already detached.
    if (images_) (void)images_->Detach(base::Context::Background(), mount_, true);
    ImageFolder::TearDown();
  }
  base::Result<std::vector<AttachedImage>> ListOurs() { return ImageFolder::ListOurs(*images_); }

  std::unique_ptr<DiskImages> images_;
};

TEST_P(DiskImagesTest, AttachesReadOnlyListsAndDetaches) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(images_->Attach(ctx, image_, mount_)) << GetParam().name;
  auto content = base::ReadFileNoFollow(base::JoinPath(mount_, "Payload/App/file"));
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "contents");
  // readlink does not add a NUL. The zeroed buffer plus a length of at most 63 keeps target
  // terminated.
  char target[64] = {};
  ASSERT_GT(::readlink(base::JoinPath(mount_, "link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "Payload/App");

  auto listed = ListOurs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const AttachedImage& attached = listed->front();
  EXPECT_EQ(attached.image, image_);
  EXPECT_EQ(attached.mount, mount_);
  EXPECT_TRUE(attached.read_only);
  EXPECT_NE(attached.device, "");

  // The folder takes an image again after a detach.
  ASSERT_TRUE(images_->Detach(ctx, mount_, false));
  listed = ListOurs();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // rmdir only succeeds on an empty folder, which proves the detach left nothing behind; mkdir
  // then restores the folder for the next attach.
  EXPECT_EQ(::rmdir(mount_.c_str()), 0) << "the mount folder is left empty";
  ASSERT_EQ(::mkdir(mount_.c_str(), 0700), 0);
  ASSERT_TRUE(images_->Attach(ctx, image_, mount_));
  listed = ListOurs();
  ASSERT_TRUE(listed && listed->size() == 1u);
  // The src folder holds no attached image, so detaching it has to fail.
  EXPECT_FALSE(images_->Detach(ctx, base::JoinPath(work_, "src"), false));
}

// A mount refuses writes outright; an extracted tree carries no write bit
// (root would pass those, so the bits themselves are checked).
TEST_P(DiskImagesTest, AttachedTreeIsReadOnly) {
  ASSERT_TRUE(images_->Attach(base::Context::Background(), image_, mount_));
  // The extracting layer copies the tree, so its write bits are checked directly. A mount is
  // instead tried with chmod, which fails with EROFS even for root.
  const bool extracted = std::string(GetParam().name) == "extract";
  for (const char* rel : {"", "Payload", "Payload/App", "Payload/App/file"}) {
    std::string path = base::JoinPath(mount_, rel);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << rel;
    if (extracted) {
      EXPECT_EQ(st.st_mode & 0222, 0u) << rel;
    } else {
      EXPECT_NE(::chmod(path.c_str(), 0777), 0) << rel;
      EXPECT_EQ(errno, EROFS) << rel;
    }
  }
}

TEST_P(DiskImagesTest, NotAnImageFailsAndLeavesTheFolderEmpty) {
  std::string text = base::JoinPath(work_, "notes.txt");
  // 100000 bytes of 'x' are not a squashfs image.
  ASSERT_TRUE(base::WriteFileAtomic(text, std::string(100000, 'x')));
  EXPECT_FALSE(images_->Attach(base::Context::Background(), text, mount_));
  auto listed = ListOurs();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The folder must still be empty after the failed attach, so rmdir succeeds.
  EXPECT_EQ(::rmdir(mount_.c_str()), 0);
  ASSERT_EQ(::mkdir(mount_.c_str(), 0700), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layers, DiskImagesTest,
    ::testing::Values(
        Layer{"squashfuse",
              [](const std::string&) -> std::unique_ptr<DiskImages> {
                return std::make_unique<linux_os::SquashfuseDiskImages>();
              }},
        Layer{"extract",
              [](const std::string& work) -> std::unique_ptr<DiskImages> {
                return std::make_unique<fake::ExtractingDiskImages>(
                    fake::ExtractingOptions{.registry = base::JoinPath(work, "registry")});
              }}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases show the rules. "-o" takes the next argument as its value, even "--". "-oro" carries
// its value attached. "-f" and "-d" take none. After "--", the next argument is the operand even
// if it starts with "-" or is itself "--". With no operand the result is nullopt.
TEST(SquashfuseArchiveTest, IsTheFirstOperandPastTheOptions) {
  const struct {
    std::vector<std::string> argv;
    std::optional<std::string> archive;
  } cases[] = {
      {{"squashfuse", "a.img", "mnt"}, "a.img"},
      {{"squashfuse", "-o", "ro,offset=4", "-f", "a.img", "mnt"}, "a.img"},
      {{"squashfuse", "-oro", "-d", "a.img", "mnt"}, "a.img"},
      {{"squashfuse", "--", "-a.img", "mnt"}, "-a.img"},
      {{"squashfuse", "--", "--", "mnt"}, "--"},
      {{"squashfuse", "-o", "--", "a.img", "mnt"}, "a.img"},
      {{"squashfuse", "-o"}, std::nullopt},
      {{"squashfuse"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The argv size is streamed only to tell the failing case apart.
    EXPECT_EQ(linux_os::SquashfuseArchive(c.argv), c.archive) << c.argv.size();
  }
}

// The mounts a user makes by hand: squashfuse with its default options,
// and a loop device as the desktop's disk-image mounter sets it up.
class UsualMountsTest : public ImageFolder {
 protected:
  void TearDown() override {
    // Each squashfuse mount gets a forced detach. For each loop device, mount_ is unmounted lazily
    // and then the device is released with losetup -d.
    for (const std::string& mount : mounts_) (void)fuse_.Detach(ctx_, mount, true);
    for (const std::string& loop : loops_) {
      (void)base::RunCommand(ctx_, "/bin/umount", {"-l", mount_});
      (void)base::RunCommand(ctx_, "/usr/sbin/losetup", {"-d", loop});
    }
    ImageFolder::TearDown();
  }

  // program started in folder with the operands image and mount, as a user
  // types it.
  void Squashfuse(const std::string& program, const std::string& folder, const std::string& image,
                  const std::string& mount) {
    // The mount is recorded before the run, so TearDown detaches it even when the run fails.
    mounts_.push_back(base::JoinPath(folder, mount));
    base::ProcessOptions options;
    options.timeout = fakes::Scaled(std::chrono::seconds(30));
    options.max_stderr = 4096;
    // sh changes into folder and execs program. The names arrive as $1 to $4 with "sh" as $0, so
    // the spaces and comma need no further quoting.
    auto ran = base::RunCommand(ctx_, "/bin/sh",
                                {"-c", "cd \"$1\" && exec \"$2\" \"$3\" \"$4\"", "sh", folder,
                                 program, image, mount},
                                options);
    ASSERT_TRUE(ran) << ran.error().Text();
  }

  // A loop device of image_, read-only or not, with its squashfs mounted
  // read-only at mount_; empty where the machine gives no loop mount.
  std::string LoopMount(bool read_only) {
    std::vector<std::string> args = {"-f", "--show", image_};
    // -r makes losetup set up the device read-only; -f takes a free device and --show prints its
    // name.
    if (read_only) args.insert(args.begin(), "-r");
    auto loop = base::RunCommand(ctx_, "/usr/sbin/losetup", args);
    if (!loop) return {};
    // The device name is the first line of output. It is recorded before mounting, so TearDown
    // releases it even if the mount fails.
    std::string device = loop->stdout_bytes.substr(0, loop->stdout_bytes.find('\n'));
    loops_.push_back(device);
    // A failed mount returns empty, which the loop test treats as a machine without loop mounts.
    if (!base::RunCommand(ctx_, "/bin/mount", {"-t", "squashfs", "-o", "ro", device, mount_})) {
      return {};
    }
    return device;
  }

  base::Context ctx_ = base::Context::Background();
  linux_os::SquashfuseDiskImages fuse_;
  std::vector<std::string> mounts_, loops_;
};

TEST_F(UsualMountsTest, APlainSquashfuseMountIsNamedByItsDaemon) {
  const std::string sub = base::JoinPath(work_, "src");
  const struct {
    const char* name;
    std::string folder, image, mount;
  } cases[] = {
      {"relative operands", work_, "image, one.sqfs", "mnt"},
      {"absolute operands", "/", image_, mount_},
      {"operands above the working folder", sub, "../image, one.sqfs", "../mnt"},
  };
  // Relative, absolute and "../" operands must all list as the absolute image_ and mount_.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Squashfuse("/usr/bin/squashfuse", c.folder, c.image, c.mount);
    auto listed = ListOurs(fuse_);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().image, image_);
    EXPECT_EQ(listed->front().mount, mount_);
    EXPECT_TRUE(listed->front().device.starts_with("fuse:")) << listed->front().device;
    EXPECT_TRUE(listed->front().read_only);
    // Detaching between cases frees mount_ for the next case.
    ASSERT_TRUE(fuse_.Detach(ctx_, mount_, false));
  }
}

TEST_F(UsualMountsTest, AMountOfAnotherUserOrOfAnotherProgramIsNotNamed) {
  Squashfuse("/usr/bin/squashfuse", work_, "image, one.sqfs", "mnt");
  // A layer set to another uid must not list a mount that this user made.
  linux_os::SquashfuseDiskImages other_user({.user = ::geteuid() + 1});
  auto listed = ListOurs(other_user);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(fuse_.Detach(ctx_, mount_, false));

  // The same program under another name: its mount has the same type, but
  // no verified daemon serves it.
  const std::string copy = base::JoinPath(work_, "squashfuse");
  // The copy mounts with the same type but is not the configured squashfuse, so the default layer
  // skips its mount. A layer given .squashfuse = copy lists it.
  ASSERT_TRUE(base::RunCommand(ctx_, "/bin/cp", {"/usr/bin/squashfuse", copy}));
  Squashfuse(copy, work_, "image, one.sqfs", "mnt");
  listed = ListOurs(fuse_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  linux_os::SquashfuseDiskImages trusting_the_copy({.squashfuse = copy});
  listed = ListOurs(trusting_the_copy);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST_F(UsualMountsTest, AReadOnlyLoopDeviceIsNamedByItsBackingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices are set up by root";
  const std::string device = LoopMount(/*read_only=*/true);
  if (device.empty()) GTEST_SKIP() << "this machine gives no loop mount";
  auto listed = ListOurs(fuse_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().image, image_);
  EXPECT_EQ(listed->front().mount, mount_);
  EXPECT_EQ(listed->front().device, device);
  EXPECT_TRUE(listed->front().read_only);
  // mount_ is unmounted before LoopMount reuses it; the loop device stays in loops_ until
  // TearDown.
  ASSERT_TRUE(base::RunCommand(ctx_, "/bin/umount", {mount_}));

  // A loop device that could be written is not an image.
  ASSERT_FALSE(LoopMount(/*read_only=*/false).empty());
  listed = ListOurs(fuse_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(base::RunCommand(ctx_, "/bin/umount", {mount_}));

  // Nor is a removed image, though a file bears the name the kernel then
  // shows for it.
  ASSERT_FALSE(LoopMount(/*read_only=*/true).empty());
  const std::string deleted = image_ + " (deleted)";
  // A file now exists under the name the kernel shows for the removed image, so the listing must
  // not accept the backing file by name alone.
  ASSERT_TRUE(base::RunCommand(ctx_, "/bin/cp", {image_, deleted}));
  ASSERT_EQ(::unlink(image_.c_str()), 0);
  listed = ListOurs(fuse_);
  ASSERT_TRUE(listed);
  // front() is read only when the check fails, that is, when the list is not empty.
  EXPECT_TRUE(listed->empty()) << listed->front().image;
}

// Whether pid runs (a zombie waiting for its reaper has ended).
bool Running(pid_t pid) {
  // Signal 0 only tests that the process exists, and a zombie still passes that test, so its state
  // in stat decides.
  if (::kill(pid, 0) != 0) return false;
  auto stat = base::ReadRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096,
                                    base::FinalLink::kFollow);
  if (!stat) return false;
  // The state follows the last ')', because the command name in parentheses may itself contain
  // ')'. In "12 (sleep) Z ...", index paren+2 holds 'Z'. A missing or short field counts as
  // running.
  size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

// A tool that never finishes: its process group is killed at the limit, a
// forced detach of the folder follows, and the attach fails.
TEST(SquashfuseDiskImagesTest, HungToolsAreStoppedAtTheirLimits) {
  auto dir = base::MakeTempDir("disk-images-hang");
  ASSERT_TRUE(dir);
  const std::string pids = base::JoinPath(*dir, "pids");
  const std::string calls = base::JoinPath(*dir, "calls");
  // The script logs its call to calls, starts sleep 600 in the background, appends that child's
  // pid to pids and waits. Only killing the whole process group ends the sleep as well.
  const std::string hang = base::JoinPath(*dir, "hang");
  // The stand-in leaves a grandchild in its group, as a stuck helper would.
  ASSERT_TRUE(base::WriteFileAtomic(
      hang, "#!/bin/sh\necho \"$0 $*\" >> " + calls + "\nsleep 600 &\necho $! >> " + pids +
                "\nwait\n",
      {.mode = 0755}));
  // This fusermount only logs its arguments and exits, so the detach that follows the timeout
  // shows up in calls.
  const std::string fusermount = base::JoinPath(*dir, "fusermount");
  ASSERT_TRUE(base::WriteFileAtomic(fusermount,
                                    "#!/bin/sh\necho \"fusermount $*\" >> " + calls + "\n",
                                    {.mode = 0755}));
  linux_os::SquashfuseDiskImages images({.squashfuse = hang,
                                         .fusermount = fusermount,
                                         .attach_limit = 300ms,
                                         .detach_limit = 300ms});
  auto ctx = base::Context::Background();
  auto started = std::chrono::steady_clock::now();
  // The script ignores its operands, so the temporary folder serves as both image and mount.
  auto attached = images.Attach(ctx, *dir, *dir);
  ASSERT_FALSE(attached);
  EXPECT_TRUE(base::Is(attached.error(), base::ErrProcessTimeout)) << attached.error().Text();
  // Finishing well inside the sleep's 600 s shows that the run was cut at its limit, not waited
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, fakes::Scaled(std::chrono::seconds(20)));
  auto log = base::ReadFileNoFollow(calls);
  ASSERT_TRUE(log);
  // -u unmounts and -z does so lazily, aimed at the folder that was being attached.
  EXPECT_NE(log->find("fusermount -uz " + *dir), std::string::npos) << *log;

  // With hang as fusermount as well, the Detach itself runs into detach_limit.
  images = linux_os::SquashfuseDiskImages({.squashfuse = hang,
                                           .fusermount = hang,
                                           .attach_limit = 300ms,
                                           .detach_limit = 300ms});
  auto detached = images.Detach(ctx, *dir, false);
  ASSERT_FALSE(detached);
  EXPECT_TRUE(base::Is(detached.error(), base::ErrProcessTimeout));

  auto pid_text = base::ReadFileNoFollow(pids);
  ASSERT_TRUE(pid_text);
  size_t start = 0;
  int seen = 0;
  while (start < pid_text->size()) {
    size_t end = pid_text->find('\n', start);
    pid_t pid = std::stoi(pid_text->substr(start, end - start));
    ++seen;
    EXPECT_TRUE(fakes::Await([&] { return !Running(pid); }, std::chrono::seconds(10)))
        << "the tool's group outlived its limit: " << pid;
    start = end + 1;
  }
  // One pid comes from the attach run and one from the detach run, and each sleep must end within
  // 10 s.
  EXPECT_EQ(seen, 2);
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace parvel::platform
