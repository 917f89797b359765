#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "installer/install.h"
#include "installer/litter.h"
#include "installer/test_fixture.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/json_writer.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/linux/squashfuse_disk_images.h"
#include "tests/fakes/time_scale.h"
#include "tests/fakes/x_display.h"

extern char** environ;

namespace parvel::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The bundle's folder name inside images and copies, and also the window title the X test expects.
constexpr char kInstaller[] = "Install Parvel.app";

std::string AlertLine(std::string_view title, std::string_view text,
                      const std::vector<std::string>& buttons, std::string_view answer) {
  // Tests compare whole strings, so the nesting these calls produce must match the recorded line
  // exactly: an "alert" object holding title, text and buttons in that order, followed by
  // "answer".
  base::JsonWriter w;
  w.BeginObject().Key("alert").BeginObject().Key("title").String(title);
  w.Key("text").String(text).Key("buttons").BeginArray();
  for (const auto& b : buttons) w.String(b);
  w.EndArray().EndObject().Key("answer").String(answer).EndObject();
  return std::move(w).Take();
}

// Images mounted as a user mounts them by hand: `squashfuse IMAGE DIR`
// typed in the image's folder, or a read-only loop device mounted as the
// desktop's disk-image mounter does. Listed by the product's layer.
class UsualMounts final : public platform::DiskImages {
 public:
  // kPlainSquashfuse runs squashfuse from the image's own folder, and kLoop attaches a read-only
  // loop device and mounts it with mount.
  enum class Kind { kPlainSquashfuse, kLoop };
  explicit UsualMounts(platform::DiskImages& layer) : layer_(layer) {}

  base::Status Attach(const base::Context& ctx, const std::string& image,
                      const std::string& mount) override {
    if (kind == Kind::kPlainSquashfuse) {
      // The shell changes into the image's folder and passes only its base name, as a hand-typed
      // command would. The paths go in as $1 to $3, so spaces in them are not split.
      auto ran = base::RunCommand(ctx, "/bin/sh",
                                  {"-c", "cd \"$1\" && exec /usr/bin/squashfuse \"$2\" \"$3\"",
                                   "sh", base::ParentDir(image), base::BaseName(image), mount});
      return ran ? base::Ok() : base::Status(base::Fail(ran.error()));
    }
    // losetup -f --show prints the device it picked; its first line is kept in loop_ so Detach can
    // free it. Only one device is remembered, so a second Attach overwrites it.
    auto loop = base::RunCommand(ctx, "/usr/sbin/losetup", {"-r", "-f", "--show", image});
    if (!loop) return base::Fail(loop.error());
    loop_ = loop->stdout_bytes.substr(0, loop->stdout_bytes.find('\n'));
    auto mounted = base::RunCommand(ctx, "/bin/mount", {"-t", "squashfs", "-o", "ro", loop_, mount});
    return mounted ? base::Ok() : base::Status(base::Fail(mounted.error()));
  }
  base::Status Detach(const base::Context& ctx, const std::string& mount, bool force) override {
    // Squashfuse mounts are undone by the product's layer. For loop mounts, force is ignored: the
    // unmount is lazy and its result is dropped, and only the loop detach decides the status.
    if (kind == Kind::kPlainSquashfuse) return layer_.Detach(ctx, mount, force);
    (void)base::RunCommand(ctx, "/bin/umount", {"-l", mount});
    auto detached = base::RunCommand(ctx, "/usr/sbin/losetup", {"-d", loop_});
    return detached ? base::Ok() : base::Status(base::Fail(detached.error()));
  }
  // The product's layer lists the mounts either way, so the installer finds them as it would on a
  // user's machine.
  base::Result<std::vector<platform::AttachedImage>> List() override { return layer_.List(); }

  // Public, so MountAs can set it after construction; it defaults to the plain squashfuse kind.
  Kind kind = Kind::kPlainSquashfuse;

 private:
  // Refers to the fixture's fuse_. Because usual_ is declared after fuse_, it is destroyed first,
  // so this reference never outlives its target.
  platform::DiskImages& layer_;
  std::string loop_;
};

class DiskInstallerTest : public testing::InstallerFixture {
 public:
  void SetUp() override {
    InstallerFixture::SetUp();
    // The skip comes before run_ is made, so a skipped test creates nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "squashfuse mounts need /dev/fuse, root's here";
    run_ = home_ + "/run";
    // Used as XDG_RUNTIME_DIR for the installer. The assertion requires that the folder does not
    // exist yet.
    ASSERT_EQ(::mkdir(run_.c_str(), 0700), 0);
    alerts_ = tmp_ + "/alerts.jsonl";
  }
  platform::DiskImages& Layer() override {
    // Until MountAs is called, images are mounted with plain squashfuse; after that, they go
    // through the UsualMounts wrapper.
    return usual_ ? static_cast<platform::DiskImages&>(*usual_) : fuse_;
  }
  // From here on images are mounted as kind says.
  void MountAs(UsualMounts::Kind kind) {
    // emplace replaces any earlier wrapper, and with it any loop device that wrapper remembered.
    usual_.emplace(fuse_);
    usual_->kind = kind;
  }

  // An image of the twin and a payload of version.
  InstallDisk AttachRelease(const std::string& version = "1.0.6",
                            const std::function<void(const std::string& src)>& more = {}) {
    // The twin is copied to the top of the image's source before more adds its files. An ASSERT
    // failure here only leaves the lambda, so the caller goes on.
    return AttachImage(version, [&](const std::string& src) {
      ASSERT_TRUE(base::CopyBundle(base::Context::Background(), PARVEL_INSTALLER_TWIN,
                                   src + "/" + kInstaller));
      if (more) more(src);
    });
  }

  // Runs the installer at bundle with args, as the user opens it; with a
  // launcher, waits until its copy has ended.
  void Open(const std::string& bundle, const std::vector<std::string>& args = {},
            const std::string& answers = "", bool await_copy = true) {
    (void)::unlink(alerts_.c_str());
    // Only the listed variables reach the installer. The alerts file is unlinked first, so Lines
    // and Alerts show this run alone.
    base::ProcessOptions options;
    options.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin", "HOME=" + home_, "XDG_RUNTIME_DIR=" + run_,
        "PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE=" + keys_ + "/root.pub",
        "PARVEL_TEST_ALERTS=" + alerts_, "PARVEL_TEST_ANSWERS=" + answers};
    // Kept as a member so the descriptor stays open while the process runs; each call replaces it.
    null_ = base::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    options.stdout_fd = null_.get();
    // Both the launcher and a copy it starts may run longer under sanitizers, so the process gets
    // a scaled limit.
    options.timeout = fakes::Scaled(60s);
    auto ran = base::RunProcess(base::Context::Background(),
                                bundle + "/Contents/MacOS/ParvelDiskInstaller", args, options);
    ASSERT_TRUE(ran) << ran.error().Text();
    // A refusal is shown as an alert, and the launcher still exits 0.
    EXPECT_EQ(ran->exit_status, 0);
    // A launcher that showed nothing has started its copy; a copy, once
    // started, is awaited to its end, since it removes its own folder last.
    if (args.empty() && await_copy) {
      // If no alert was shown, the launcher went straight to its copy, so a missing start line
      // only means it has not been written yet. If alerts were shown, the wait is needed only when
      // a start line appears. For example, with the alerts empty, started begins true and the poll
      // runs until an end line appears. With a confirm alert but no start line, the poll ends at
      // once.
      const bool copy_expected = Alerts().empty();
      ASSERT_TRUE(fakes::Await([&] {
        bool started = copy_expected, ended = false;
        for (const std::string& line : Lines()) {
          started = started || line.starts_with("{\"start\":\"copy\"");
          ended = ended || line.starts_with("{\"end\":\"copy\"");
        }
        return !started || ended;
      })) << Read(alerts_);
    }
  }

  // Splits on newlines. A last line without its newline is dropped, so a line still being written
  // is never seen half-done.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = Read(alerts_), line;
    for (char c : text) {
      if (c != '\n') {
        line += c;
      } else {
        lines.push_back(std::move(line));
        line.clear();
      }
    }
    return lines;
  }
  // The alert lines recorded.
  std::vector<std::string> Alerts() {
    std::vector<std::string> alerts;
    for (auto& line : Lines()) {
      if (line.starts_with("{\"alert\"")) alerts.push_back(line);
    }
    return alerts;
  }
  // The folder the installer's copy runs from, where its copy folders are made.
  std::string Temp() { return home_ + "/.cache/parvel/tmp"; }
  void ExpectNoLitter() {
    // A test passes only if both staging folders in Applications and copy folders in Temp are
    // gone.
    EXPECT_EQ(Entries(home_ + "/Applications", kStagingFolderPrefix), std::vector<std::string>{});
    EXPECT_EQ(Entries(Temp(), kCopyFolderPrefix), std::vector<std::string>{});
  }
  // Asks the product's layer whether the image at mount_ is listed, whichever way it was mounted.
  bool Mounted() { return InstallDisk::At(fuse_, mount_).has_value(); }

  platform::linux_os::SquashfuseDiskImages fuse_;
  std::optional<UsualMounts> usual_;
  std::string run_, alerts_;
  base::UniqueFd null_;
};

TEST_F(DiskInstallerTest, TheStagedInstallerIsSignedAsItself) {
  // The build's own keys sign the staged installer.
  if (keys_ != PARVEL_CODESIGN_KEY_DIR) GTEST_SKIP() << "the build's keys cannot be read";
  auto info = signing_->CheckStaticCode(
      fs::path(PARVEL_STAGE_HOME_APP).parent_path() / kInstaller);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->identifier, "com.parvel.app.installer");
  EXPECT_EQ(info->team, "7QJ2LXK9VD");
}

TEST_F(DiskInstallerTest, FromAWritableFolderItRefusesToStart) {
  // A copy in a writable Downloads folder must refuse with one OK alert carrying the kSource
  // message. Open stops awaiting at once, since there is an alert and no copy start.
  const std::string copy = tmp_ + "/Downloads/" + kInstaller;
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/Downloads", 0755));
  ASSERT_TRUE(base::CopyBundle(base::Context::Background(), PARVEL_INSTALLER_TWIN, copy));
  Open(copy);
  EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                          "Couldn't start Parvel installation", Message(InstallError::kSource),
                          {"OK"}, "OK")}));
}

TEST_F(DiskInstallerTest, FromAPlainSquashfuseMountItInstalls) {
  MountAs(UsualMounts::Kind::kPlainSquashfuse);
  // The image is mounted by squashfuse from its own folder, yet the installer still ejects it
  // afterwards.
  AttachRelease();
  Open(mount_ + "/" + kInstaller, {}, "Done");
  EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                          "Parvel is installed",
                          "The installation disk was ejected. Your downloaded disk image was kept.",
                          {"Open Parvel", "Done"}, "Done")}));
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_FALSE(Mounted());
  ExpectNoLitter();
}

TEST_F(DiskInstallerTest, FromAReadOnlyLoopMountItInstallsAndLeavesTheMountToTheDesktop) {
  MountAs(UsualMounts::Kind::kLoop);
  // An empty image is first attached and detached, to find out whether this machine allows loop
  // mounts before the real release is mounted.
  const std::string src = tmp_ + "/src-loop";
  const std::string image = tmp_ + "/Parvel-loop.sqfs";
  ASSERT_TRUE(base::MakeDirs(src, 0755));
  ASSERT_TRUE(base::RunCommand(base::Context::Background(), "/usr/bin/mksquashfs",
                               {src, image, "-quiet", "-no-progress", "-noappend"}));
  if (!Layer().Attach(base::Context::Background(), image, mount_)) {
    GTEST_SKIP() << "this machine gives no loop mount";
  }
  ASSERT_TRUE(Layer().Detach(base::Context::Background(), mount_, false));
  AttachRelease();
  Open(mount_ + "/" + kInstaller, {}, "Done");
  // The installer leaves a loop mount in place, and its message ends with the mount path after a
  // blank line.
  EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                          "Parvel is installed",
                          "The installation disk is still mounted. Eject it in your file manager "
                          "when it is no longer in use.\n\n" + mount_,
                          {"Open Parvel", "Done"}, "Done")}));
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_TRUE(Mounted());
  ExpectNoLitter();
}

TEST_F(DiskInstallerTest, AFreshInstallEjectsTheImageAndLeavesNothingBehind) {
  AttachRelease();
  Open(mount_ + "/" + kInstaller, {}, "Done");
  EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                          "Parvel is installed",
                          "The installation disk was ejected. Your downloaded disk image was kept.",
                          {"Open Parvel", "Done"}, "Done")}));
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_TRUE(app::updates::VerifyParvel(*signing_, target_));
  EXPECT_FALSE(Mounted());
  // A fresh install must not create the update state's root folder.
  EXPECT_FALSE(fs::exists(places_.root));
  ExpectNoLitter();
}

TEST_F(DiskInstallerTest, ReplacingAsksOnceAndCancelChangesNothing) {
  // An existing app makes the installer ask before replacing. Cancel leaves the image mounted, and
  // a second run answered Replace then Done completes the install.
  MakeApp(target_, "1.0.5");
  ASSERT_TRUE(base::MakeDirs(places_.root, 0700));
  AttachRelease();
  const std::string confirm = AlertLine("Replace the installed Parvel app?",
                                        "Your Parvel settings and account data will be kept.",
                                        {"Replace", "Cancel"}, "Cancel");
  Open(mount_ + "/" + kInstaller, {}, "Cancel");
  EXPECT_EQ(Alerts(), std::vector<std::string>{confirm});
  EXPECT_EQ(VersionAt(target_), "1.0.5");
  EXPECT_TRUE(Mounted());
  ExpectNoLitter();

  Open(mount_ + "/" + kInstaller, {}, "Replace,Done");
  ASSERT_EQ(Alerts().size(), 2u) << Read(alerts_);
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  struct stat st {};
  ASSERT_EQ(::stat((places_.root + "/Schedule.lock").c_str(), &st), 0);
  // After replacing, the update lock file exists with mode 0600 exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(Mounted());
  ExpectNoLitter();
}

TEST_F(DiskInstallerTest, AnUpdateHoldingTheLockOrAJournalRefuses) {
  AttachRelease();
  ASSERT_TRUE(base::MakeDirs(places_.root, 0700));
  {
    MakeApp(target_, "1.0.5");
    // The test holds the update lock itself. The descriptor closes when the block ends, which
    // frees the lock for the journal cases.
    base::UniqueFd lock(::open((places_.root + "/Schedule.lock").c_str(),
                               O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    Open(mount_ + "/" + kInstaller);
    EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                            "Couldn't install Parvel",
                            "A background update is in progress. Wait for it to finish, then "
                            "try again.",
                            {"OK"}, "OK")}));
  }
  // The target is removed, so only the journal stands in the installer's way.
  ASSERT_TRUE(RemoveTree(target_));
  ASSERT_TRUE(base::MakeDirs(places_.root + "/dev", 0700));
  const std::string staged =
      R"({"format":1,"phase":"staged","from":"1.0.5|a","to":"1.0.6|b","targetVersion":"1.0.6")";
  // A staged journal that carries a trayOffer requires recovery and blocks the install. The same
  // journal without it, written below, lets the install go ahead.
  ASSERT_TRUE(base::WriteFileAtomic(
      places_.root + "/dev/transaction.json",
      staged + R"(,"trayOffer":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"})", {.mode = 0600}));
  Open(mount_ + "/" + kInstaller);
  EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                          "Couldn't install Parvel", Message(InstallError::kUpdateRecoveryRequired),
                          {"OK"}, "OK")}));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(Mounted());

  ASSERT_TRUE(base::WriteFileAtomic(places_.root + "/dev/transaction.json", staged + "}",
                                    {.mode = 0600}));
  Open(mount_ + "/" + kInstaller, {}, "Done");
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  ExpectNoLitter();
}

TEST_F(DiskInstallerTest, ACopyWithWrongOperandsOrPlaceEndsSilently) {
  const InstallDisk disk = AttachRelease();
  const std::string fs_id = std::to_string(disk.filesystem);
  ASSERT_TRUE(base::MakeDirs(Temp(), 0700));
  const std::string uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> operands;
  };
  // A copy run expects five operands (mount, device, image, file system and a number), placed
  // under Temp. Each case breaks one of these rules, and the bundle must survive a silent exit.
  const Case cases[] = {
      {"four operands", Temp() + "/ParvelInstall-" + uuid, {disk.mount, disk.device, disk.image, fs_id}},
      {"launcher 1", Temp() + "/ParvelInstall-" + uuid, {disk.mount, disk.device, disk.image, fs_id, "1"}},
      {"file system -1", Temp() + "/ParvelInstall-" + uuid, {disk.mount, disk.device, disk.image, "-1", "999"}},
      {"outside the temporary folder", tmp_ + "/ParvelInstall-" + uuid,
       {disk.mount, disk.device, disk.image, fs_id, "999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = c.folder + "/" + kInstaller;
    // The first three cases share a folder, so the bundle is copied there only once.
    if (!fs::exists(bundle)) {
      ASSERT_TRUE(base::MakeDirs(c.folder, 0700));
      ASSERT_TRUE(base::CopyBundle(base::Context::Background(), PARVEL_INSTALLER_TWIN, bundle));
    }
    // Operands are given, so Open does not wait for a copy.
    Open(bundle, c.operands);
    EXPECT_TRUE(Alerts().empty()) << Read(alerts_);
    EXPECT_TRUE(fs::exists(bundle));
  }
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(Mounted());
}

TEST_F(DiskInstallerTest, AKilledCopyLeavesTheOldAppAndTheNextRunClearsItsLeftovers) {
  MakeApp(target_, "1.0.5");
  ASSERT_TRUE(base::MakeDirs(places_.root, 0700));
  AttachRelease("1.0.6", [&](const std::string& src) {
    // 256 MiB that do not compress, so the copy takes a while.
    const std::string app = src + "/Payload/" + kApp;
    // 256 MiB filled 8 bytes at a time from a seeded generator, which is 33554432 draws. The data
    // does not compress, so the copy stays running long enough to be killed.
    std::string big(256u << 20, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= big.size(); i += 8) {
      const uint64_t r = random();
      std::memcpy(big.data() + i, &r, 8);
    }
    Write(app + "/Contents/Resources/big", big);
    Sign(app, "com.parvel.app");
  });
  const std::string apps = home_ + "/Applications";
  // The run does not wait for the copy; instead, the test waits until a staging folder appears in
  // Applications.
  Open(mount_ + "/" + kInstaller, {}, "Replace", /*await_copy=*/false);
  ASSERT_TRUE(fakes::Await([&] { return !Entries(apps, kStagingFolderPrefix).empty(); }, 60s))
      << Read(alerts_);
  const std::string started = "{\"start\":\"copy\",\"pid\":";
  pid_t copy = 0;
  for (const auto& line : Lines()) {
    // The pid comes from the last copy start line, read right after the start prefix.
    if (line.starts_with(started)) copy = std::stoi(line.substr(started.size()));
  }
  ASSERT_GT(copy, 1) << Read(alerts_);
  // Only the copy itself, running from the temporary folder, is killed.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(copy) + "/exe", ec);
  // The process's executable must lie under Temp, so the kill never hits the launcher or an
  // unrelated pid.
  ASSERT_TRUE(exe.string().starts_with(Temp() + "/")) << exe;
  ASSERT_EQ(::kill(copy, SIGKILL), 0);
  // The wait ends once the process is gone or its state after the ") " is Z. Only then is the
  // update lock no longer held by it.
  ASSERT_TRUE(fakes::Await([&] {
    const std::string stat = Read("/proc/" + std::to_string(copy) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
  EXPECT_EQ(VersionAt(target_), "1.0.5");
  EXPECT_TRUE(app::updates::VerifyParvel(*signing_, target_));
  // The lock can be taken again, so the killed copy left it free; reset releases it before the
  // next run.
  auto lock = LockInstallerUpdateState(places_.root);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
  lock->reset();

  auto left = Entries(apps, kStagingFolderPrefix);
  auto copies = Entries(Temp(), kCopyFolderPrefix);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(copies.size(), 1u);
  for (const std::string& old : {apps + "/" + left[0], Temp() + "/" + copies[0]}) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 120;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // A fresh staging folder must be kept by the next run, because it may belong to a run still in
  // progress.
  const std::string young = apps + "/" + std::string(kStagingFolderPrefix) +
                            "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  ASSERT_EQ(::mkdir(young.c_str(), 0700), 0);

  Open(mount_ + "/" + kInstaller, {}, "Replace,Done");
  ASSERT_EQ(Alerts().size(), 2u) << Read(alerts_);
  EXPECT_EQ(VersionAt(target_), "1.0.6");
  EXPECT_EQ(Entries(apps, kStagingFolderPrefix),
            std::vector<std::string>{std::string(kStagingFolderPrefix) +
                                     "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"});
  EXPECT_EQ(Entries(Temp(), kCopyFolderPrefix), std::vector<std::string>{});
}

// The installed app at the target, its executable a real program that runs
// until killed, so the process shows it as what it runs.
class RunningAppTest : public DiskInstallerTest {
 public:
  void SetUp() override {
    DiskInstallerTest::SetUp();
    // A GTEST_SKIP in the parent's SetUp only returns from that function, so the skip must be
    // checked again here.
    if (IsSkipped()) return;
    MakeApp(target_, "1.0.5");
    ASSERT_TRUE(base::RunCommand(base::Context::Background(), "/bin/cp",
                                 {PARVEL_STAND_IN_APP, target_ + "/Contents/MacOS/Parvel"}));
    Sign(target_, "com.parvel.app");
  }
  void TearDown() override {
    // Stops the app before the parent's TearDown, so the process does not outlive the files it
    // runs from.
    Stop();
    DiskInstallerTest::TearDown();
  }

  // Starts the app with argument (none for a tray), handing it held, an
  // open descriptor, to keep.
  void Start(const std::string& argument, int held = -1) {
    const std::string exe = target_ + "/Contents/MacOS/Parvel";
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    if (!argument.empty()) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, held becomes descriptor 3, which survives exec. A lock held through it
    // therefore stays held after the test closes its own descriptor.
    if (held >= 0) posix_spawn_file_actions_adddup2(&actions, held, 3);
    ASSERT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Its arguments show once the kernel has laid them out.
    const std::string shown = exe + '\0' + argument;
    ASSERT_TRUE(fakes::Await(
        [&] { return Read("/proc/" + std::to_string(pid_) + "/cmdline").starts_with(shown); }));
  }
  void Stop() {
    // Reaping the app leaves no zombie behind, and setting the pid to zero lets Stop be called
    // twice.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  pid_t pid_ = 0;
};

TEST_F(RunningAppTest, TheAppRunningFromTheTargetIsNotReplaced) {
  // A tray running from the target blocks the install, and the app stays at 1.0.5.
  AttachRelease();
  Start("");
  Open(mount_ + "/" + kInstaller);
  Stop();
  EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                          "Quit Parvel to continue",
                          "Quit Parvel Desktop APP from the Parvel icon's menu in the system "
                          "tray, then reopen Install Parvel. If its icon is unavailable, select "
                          "Parvel Desktop APP in your system monitor and choose End (not Kill).",
                          {"OK"}, "OK")}));
  EXPECT_EQ(VersionAt(target_), "1.0.5");
  EXPECT_TRUE(Mounted());
  ExpectNoLitter();
}

// An update mode has no icon to quit it from: it is not the running app.
// While it holds the update lock the install says an update is under way.
TEST_F(RunningAppTest, AnUpdateModeIsNotTheRunningApp) {
  AttachRelease();
  ASSERT_TRUE(base::MakeDirs(places_.root, 0700));
  {
    base::UniqueFd lock(
        ::open((places_.root + "/Schedule.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    // The update mode is handed the locked descriptor. The lock therefore stays held after this
    // block closes the test's copy, and the installer reports an update in progress.
    Start("--parvel-background-update", lock.get());
  }
  Open(mount_ + "/" + kInstaller);
  EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                          "Couldn't install Parvel", Message(InstallError::kUpdateInProgress),
                          {"OK"}, "OK")}));
  Stop();

  // Without the lock, these modes do not count as a running app, so the installer gets as far as
  // the replace prompt, which Cancel answers.
  for (const char* mode : {"--parvel-update-service", "--parvel-background-update-registration",
                           "--parvel-resume-prepared-update"}) {
    SCOPED_TRACE(mode);
    Start(mode);
    Open(mount_ + "/" + kInstaller, {}, "Cancel");
    Stop();
    EXPECT_EQ(Alerts(), (std::vector<std::string>{AlertLine(
                            "Replace the installed Parvel app?",
                            "Your Parvel settings and account data will be kept.",
                            {"Replace", "Cancel"}, "Cancel")}));
  }
  EXPECT_EQ(VersionAt(target_), "1.0.5");
  ExpectNoLitter();
}

// The real installer on an X server: its alert's window bears the name the
// user opened.
TEST_F(DiskInstallerTest, TheInstallersWindowIsTitledInstallParvel) {
  const std::string copy = tmp_ + "/Downloads/" + kInstaller;
  ASSERT_TRUE(base::MakeDirs(tmp_ + "/Downloads", 0755));
  // The staged, signed installer is used, not the twin, so its real window is shown.
  ASSERT_TRUE(base::CopyBundle(base::Context::Background(),
                               fs::path(PARVEL_STAGE_HOME_APP).parent_path() / kInstaller, copy));
  // The name of its window once it shows, then the installer is ended.
  const std::string script =
      "\"$1\" & pid=$!\n"
      "w=$(xdotool search --sync --onlyvisible --pid $pid | head -n 1)\n"
      "xdotool getwindowname \"$w\"\n"
      "kill $pid\n";
  base::ProcessOptions options;
  options.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "HOME=" + home_, "XDG_RUNTIME_DIR=" + run_,
      "PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE=" + keys_ + "/root.pub"};
  options.timeout = fakes::Scaled(60s);
  // xvfb-run gets a display that this process reserved, so test runs side by side do not race for
  // the same display.
  const int display = fakes::ReserveXDisplay();
  ASSERT_GE(display, 0) << "no free X display";
  auto ran = base::RunCommand(
      base::Context::Background(), "/usr/bin/xvfb-run",
      {"-n", std::to_string(display), "/bin/sh", "-c", script, "sh",
       copy + "/Contents/MacOS/ParvelDiskInstaller"},
      options);
  ASSERT_TRUE(ran) << ran.error().Text();
  // xdotool prints the name of the first visible window of the installer's pid, followed by a
  // newline.
  EXPECT_EQ(ran->stdout_bytes, "Install Parvel\n");
}

}  // namespace
}  // namespace parvel::installer
