// Parvel, the app's executable, from the outside: the staged and signed
// bundle, the launch modes and their statuses with and without a display,
// the tray's way out, the managed installation's lease, and the installation
// probe. Each test runs copies of the staged executable in folders of its
// own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/unique_fd.h"
#include "internal/installation/settings.h"
#include "internal/otelreceiver/port_testing.h"
#include "internal/storage/database.h"
#include "internal/storage/state_store.h"
#include "tests/e2e/child.h"
#include "tests/e2e/stand_in_journal.h"
#include "tests/e2e/stand_in_manager.h"

namespace parvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Await;
using e2e::Child;
using e2e::Scaled;

// Paths fixed at build time: the staged app bundle, the signing tool that verifies it, and the
// installation probe program.
const std::string kStagedApp = PARVEL_STAGED_APP;
const std::string kCodesign = PARVEL_CODESIGN_TOOL;
const std::string kInstallationProbe = PARVEL_INSTALLATION_PROBE;

// Minimal property list for a test bundle. InfoPlist replaces the %EXTRA% placeholder with further
// key and value pairs, such as the managed marker.
constexpr char kAppInfo[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.parvel.app</string>
  <key>CFBundleExecutable</key>
  <string>Parvel</string>
  %EXTRA%
</dict>
</plist>
)";

// Replaces the placeholder with extra, so an empty extra simply removes it. The 7 is the length of
// "%EXTRA%", and find always succeeds on kAppInfo.
std::string InfoPlist(const std::string& extra) {
  std::string text = kAppInfo;
  text.replace(text.find("%EXTRA%"), 7, extra);
  return text;
}

// Entry that marks a bundle as a managed installation. OnlyTheExactMarkerIsManaged shows that the
// value's letter case matters.
const std::string kManagedMarker = "<key>ParvelDistribution</key><string>apple-business</string>";

// Outcome of one finished run. When Run cannot get a result, status stays -1 and both texts stay
// empty.
struct Exit {
  int status = -1;
  std::string out;
  std::string err;
};

class AppE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-app-e2e");
    ASSERT_TRUE(dir);
    char real[PATH_MAX];
    // realpath resolves any link in the temporary folder's path, so that paths the programs
    // resolve and report match the ones the test builds and compares.
    ASSERT_NE(::realpath(dir->c_str(), real), nullptr);
    dir_ = real;
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::MakeDirs(home_, 0700));
    // No display of any kind unless a test adds one; the stand-in systemctl
    // as the session's manager, so that a tray never reaches a real one.
    env_ = {"HOME=" + home_, std::string("PATH=") + PARVEL_FAKE_SYSTEMCTL_DIR + ":/usr/bin:/bin",
            "LANG=C"};
    e2e::UseReachableStandInManager(dir_ + "/runtime", env_);
  }
  void TearDown() override {
    // An empty dir_ means SetUp failed before the folder was known, so there is nothing to remove.
    if (!dir_.empty()) {
      ASSERT_TRUE(base::RemoveAll(dir_));
    }
  }

  // A bundle at <dir>/<folder>/Parvel Desktop APP.app with a copy of the
  // staged executable and an Info.plist holding extra; returns its
  // executable.
  std::string MakeBundle(const std::string& folder, const std::string& extra = "") {
    const std::string bundle = dir_ + "/" + folder + "/Parvel Desktop APP.app";
    EXPECT_TRUE(base::MakeDirs(bundle + "/Contents/MacOS", 0755));
    const std::string executable = bundle + "/Contents/MacOS/Parvel";
    // copy_file throws when the target exists, so each test can make only one bundle per folder.
    fs::copy_file(kStagedApp + "/Contents/MacOS/Parvel", executable);
    EXPECT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Info.plist", InfoPlist(extra),
                                      {.mode = 0644, .sync_dir = false}));
    return executable;
  }

  // Runs program to its end with the fixture's environment plus extra_env. It collects stdout and
  // at most 64 KiB of stderr. A run that yields no result is recorded as a test failure and gives
  // back a default Exit.
  Exit Run(const std::string& program, const std::vector<std::string>& args,
           std::vector<std::string> extra_env = {}) {
    base::ProcessOptions options;
    options.timeout = Scaled(30s);
    options.max_stderr = 65536;
    options.env = env_;
    options.env->insert(options.env->end(), extra_env.begin(), extra_env.end());
    auto run = base::RunProcess(base::Context::Background(), program, args, options);
    // Never ended by a signal or the time limit.
    if (!run) {
      ADD_FAILURE() << testing::PrintToString(args) << ": " << run.error().Text();
      return {};
    }
    return {run->exit_status, run->stdout_bytes, run->stderr_bytes};
  }

  // Starts program without waiting for it. Each child gets its own numbered output folder
  // (dir_/run0, dir_/run1, …), counted by runs_.
  std::unique_ptr<Child> Start(const std::string& program, const std::vector<std::string>& args,
                               std::vector<std::string> extra_env = {}) {
    const std::string out = dir_ + "/run" + std::to_string(runs_++);
    EXPECT_TRUE(base::MakeDirs(out, 0700));
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Child>(program, args, env, out);
  }

  // Waits until the tray has its quit path in place: SIGTERM is caught.
  static bool AwaitQuitPath(Child& tray) {
    // The kernel's per-process status file, whose SigCgt line lists the signals the process
    // catches.
    const std::string status = "/proc/" + std::to_string(tray.pid()) + "/status";
    const auto deadline = std::chrono::steady_clock::now() + Scaled(30s);
    while (std::chrono::steady_clock::now() < deadline && tray.Running()) {
      std::ifstream in(status);
      for (std::string line; std::getline(in, line);) {
        // SigCgt is a hex mask in which signal n sits at bit n−1. SIGTERM is 15 on Linux, so its
        // bit is 0x4000. For example, a mask of 0000000000004000 means SIGTERM is caught.
        if (line.starts_with("SigCgt:") &&
            (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);  // still starting: look again
    }
    // Reached when the deadline passes or the tray exits before catching SIGTERM.
    return false;
  }

  // Real path of the test's own temporary folder, with no links in it.
  std::string dir_;
  std::string home_;
  std::vector<std::string> env_;
  // Counter that names each Start output folder.
  int runs_ = 0;
};

TEST_F(AppE2ETest, StagedAndSealedBySignature) {
  struct stat st {};
  const std::string staged = kStagedApp + "/Contents/MacOS/Parvel";
  ASSERT_EQ(::lstat(staged.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so the mode must be exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string root_key = installation::RootPublicKeyFile();
  const std::string copy = dir_ + "/Parvel Desktop APP.app";
  // copy_symlinks copies links inside the bundle as links rather than their targets, so the copy
  // keeps the staged layout that the signature covers.
  fs::copy(kStagedApp, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const Exit verified = Run(kCodesign, {"verify", "--root-pub", root_key, copy});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // On success the tool prints the bundle identifier from Info.plist and one more token on a
  // single line.
  EXPECT_EQ(verified.out, "com.parvel.app 7QJ2LXK9VD\n");

  // One changed byte of the executable breaks the seal.
  {
    // Flips the lowest bit of the byte at offset 4096, so the executable must be longer than that.
    // The stream closes at the end of this block, which writes the change to disk before the
    // second verify.
    std::fstream exe(copy + "/Contents/MacOS/Parvel",
                     std::ios::in | std::ios::out | std::ios::binary);
    exe.seekg(4096);
    char byte = 0;
    exe.read(&byte, 1);
    exe.seekp(4096);
    byte = static_cast<char>(byte ^ 0x01);
    exe.write(&byte, 1);
  }
  const Exit broken = Run(kCodesign, {"verify", "--root-pub", root_key, copy});
  EXPECT_NE(broken.status, 0);
  // A failed verify writes nothing to stdout.
  EXPECT_EQ(broken.out, "");
}

TEST_F(AppE2ETest, LaunchModesWithoutADisplay) {
  const std::string parvel = MakeBundle("Downloads");
  const struct {
    std::vector<std::string> args;
    int status;
    // An empty err means stderr must be empty. A non-empty err only marks the cases whose stderr
    // must hold the refusal line below.
    std::string err = "";
  } cases[] = {
      // Wrong operand counts.
      {{"--parvel-background-update", "x"}, 2},
      {{"--parvel-resume-prepared-update", "x"}, 2},
      {{"--parvel-update-service"}, 2},
      {{"--parvel-update-service", "check", "1.2.3", "x"}, 2},
      {{"--parvel-background-update-registration"}, 64},
      {{"--parvel-background-update-registration", "enable", "x"}, 64},
      // The scheduled entry refuses a copy outside the install folder, the
      // resumed run any copy but the private worker.
      {{"--parvel-background-update"}, 1, "refused"},
      {{"--parvel-resume-prepared-update"}, 1, "refused"},
      // The other jobs answer at once: this build's worker cannot run them.
      {{"--parvel-update-service", "check"}, 1},
      {{"--parvel-update-service", "start", "1.2.3"}, 1},
      {{"--parvel-background-update-registration", "status"}, 64},
      {{"--parvel-background-update-registration", "enable"}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Exit exit = Run(parvel, c.args);
    EXPECT_EQ(exit.status, c.status);
    // No application was made: nothing is printed but the updater's log.
    EXPECT_EQ(exit.out, "");
    if (c.err.empty()) {
      EXPECT_EQ(exit.err, "");
    } else {
      EXPECT_NE(exit.err.find("(reason: the task started from an unsupported application "
                              "location); no update check started\n"),
                std::string::npos)
          << exit.err;
    }
  }
  // The tray needs a display: one line, status 1, not a crash.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--PARVEL-BACKGROUND-UPDATE"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Exit exit = Run(parvel, args);
    EXPECT_EQ(exit.status, 1);
    EXPECT_TRUE(exit.err.starts_with("Parvel: no display")) << exit.err;
    // Exactly one newline means stderr holds a single line.
    EXPECT_EQ(std::count(exit.err.begin(), exit.err.end(), '\n'), 1) << exit.err;
  }
}

TEST_F(AppE2ETest, TrayRunsUntilSignalled) {
  const std::string parvel = MakeBundle("Downloads");
  const struct {
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {{}, SIGTERM},
      {{"--PARVEL-BACKGROUND-UPDATE"}, SIGTERM},
      {{"--parvel-background-relaunch", "not-a-uuid"}, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The offscreen platform lets Qt start its window system without a real display.
    auto tray = Start(parvel, c.args, {"QT_QPA_PLATFORM=offscreen"});
    // A signal sent before the handler exists would end the tray by its default action and not
    // through its quit path. The check looks only at SIGTERM, even for the SIGINT case.
    ASSERT_TRUE(AwaitQuitPath(*tray)) << tray->Stderr();
    EXPECT_TRUE(tray->Running());
    tray->Signal(c.signal);
    // Exit status 0 shows the tray ended through its own handling of the signal and was not killed
    // by it.
    EXPECT_EQ(tray->Wait(30s), 0) << tray->Stderr();
  }
}

// A managed installation's lease, in a mount namespace of this test process
// where a fresh file system covers the folder above the lease's folder, so
// that the test shapes the build's real lease path without touching the
// machine's.
class ManagedAppE2ETest : public AppE2ETest {
 protected:
  void SetUp() override {
    AppE2ETest::SetUp();
    // The lease and its folders must be owned by root, and only root can create them and later
    // chown them in the cases.
    if (::geteuid() != 0) GTEST_SKIP() << "a root-owned lease needs root";
    lease_ = std::string(installation::ManagedLeasePath());
    folder_ = base::ParentDir(lease_);
    top_ = base::ParentDir(folder_);
    // The tmpfs is mounted on top_, so top_ must not be the root folder itself.
    if (top_ == "/") GTEST_SKIP() << "the lease " << lease_ << " sits too close to /";
    // Skips unless every folder above top_, up to and including /, is a real root-owned directory
    // without group or other write bits (mask 022). Only the part from top_ down is replaced by
    // the test.
    for (std::string d = base::ParentDir(top_);; d = base::ParentDir(d)) {
      struct stat st {};
      if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
          (st.st_mode & 022) != 0) {
        GTEST_SKIP() << d << " above the lease is not a root-only folder";
      }
      if (d == "/") break;
    }
    // unshare(CLONE_NEWNS) gives this process its own mount table, so the tmpfs mounted below does
    // not show up for the rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << errno;
    // Making every mount private, recursively, stops the new mount from spreading back to the
    // original namespace through shared propagation.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_TRUE(base::MakeDirs(top_, 0755));
    // The tmpfs hides whatever is at top_ and starts empty with mode 0755. folder_ and the empty
    // lease are then created inside it, owned by root.
    ASSERT_EQ(::mount("parvel-lease", top_.c_str(), "tmpfs", 0, "mode=0755"), 0) << errno;
    ASSERT_TRUE(base::MakeDirs(folder_, 0755));
    // chmod sets exactly 0755 whatever MakeDirs and the umask produced, because the group-writable
    // case relies on this starting mode.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    ASSERT_TRUE(base::WriteFileAtomic(lease_, "", {.mode = 0644, .sync_dir = false}));
    // This bundle carries the managed marker, so every run of it goes through the lease.
    managed_ = MakeBundle("managed", kManagedMarker);
  }

  // The modes, each of which must refuse to start without the lease.
  static std::vector<std::vector<std::string>> EveryMode() {
    return {{},
            {"--PARVEL-BACKGROUND-UPDATE"},
            {"--parvel-background-update"},
            {"--parvel-background-update-registration", "status"},
            {"--parvel-background-update-registration"},
            {"--parvel-resume-prepared-update"},
            {"--parvel-update-service", "check"},
            {"--parvel-update-service"}};
  }

  // The lease file, its folder, the tmpfs mount point above that folder, and the managed bundle's
  // executable.
  std::string lease_, folder_, top_, managed_;
};

TEST_F(ManagedAppE2ETest, RefusedLeaseExits75InEveryModeSilently) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void()> undo;
  };
  // Declared outside the cases so that the lock taken in setup stays held while every mode runs,
  // until undo resets it.
  base::UniqueFd exclusive;
  // Each case breaks one property of the lease or its folders, and its undo restores that
  // property, so the next case starts from a valid lease. An ASSERT inside a lambda returns only
  // from that lambda.
  const Case cases[] = {
      {"missing", [&] { ASSERT_EQ(::rename(lease_.c_str(), (lease_ + ".away").c_str()), 0); },
       [&] { ASSERT_EQ(::rename((lease_ + ".away").c_str(), lease_.c_str()), 0); }},
      {"folder writable by the group", [&] { ASSERT_EQ(::chmod(folder_.c_str(), 0775), 0); },
       [&] { ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0); }},
      {"folder above writable by others", [&] { ASSERT_EQ(::chmod(top_.c_str(), 0757), 0); },
       [&] { ASSERT_EQ(::chmod(top_.c_str(), 0755), 0); }},
      {"folder of another user", [&] { ASSERT_EQ(::chown(folder_.c_str(), 4321, 0), 0); },
       [&] { ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0); }},
      {"hard-linked", [&] { ASSERT_EQ(::link(lease_.c_str(), (top_ + "/second").c_str()), 0); },
       [&] { ASSERT_EQ(::unlink((top_ + "/second").c_str()), 0); }},
      {"a link",
       [&] {
         ASSERT_EQ(::rename(lease_.c_str(), (lease_ + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((lease_ + ".real").c_str(), lease_.c_str()), 0);
       },
       [&] {
         ASSERT_EQ(::unlink(lease_.c_str()), 0);
         ASSERT_EQ(::rename((lease_ + ".real").c_str(), lease_.c_str()), 0);
       }},
      {"group-writable", [&] { ASSERT_EQ(::chmod(lease_.c_str(), 0664), 0); },
       [&] { ASSERT_EQ(::chmod(lease_.c_str(), 0644), 0); }},
      {"another user's", [&] { ASSERT_EQ(::chown(lease_.c_str(), 4321, 0), 0); },
       [&] { ASSERT_EQ(::chown(lease_.c_str(), 0, 0), 0); }},
      {"held exclusively",
       [&] {
         // This exclusive flock is held through an open file description the app does not share,
         // so any lock the app tries on the lease conflicts with it.
         exclusive.reset(::open(lease_.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(exclusive.get(), LOCK_EX | LOCK_NB), 0);
       },
       [&] { exclusive.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    for (const auto& args : EveryMode()) {
      SCOPED_TRACE(testing::PrintToString(args));
      // With a display at hand: a tray that wrongly started would not end.
      const auto started = std::chrono::steady_clock::now();
      // If a tray wrongly started, it would run until Run's time limit, and Run would record a
      // failure. The 20 s bound also checks that the refusal comes quickly.
      const Exit exit = Run(managed_, args, {"QT_QPA_PLATFORM=offscreen"});
      EXPECT_EQ(exit.status, 75);
      EXPECT_EQ(exit.out, "");
      EXPECT_EQ(exit.err, "");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
    c.undo();
  }
}

TEST_F(ManagedAppE2ETest, ValidLeaseRunsUnderASharedLock) {
  // Never updated or registered in the background.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--parvel-background-update"},
           {"--parvel-background-update", "x"},
           {"--parvel-background-update-registration"},
           {"--parvel-background-update-registration", "enable"},
           {"--parvel-background-update-registration", "disable", "x"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Exit exit = Run(managed_, args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
  }
  // The service hand-over runs its job, also beside another shared holder.
  base::UniqueFd shared(::open(lease_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(shared.get(), LOCK_SH | LOCK_NB), 0);
  // Status 1 matches the unmanaged "check" case, which shows the job ran and was not refused with
  // 75.
  EXPECT_EQ(Run(managed_, {"--parvel-update-service", "check"}).status, 1);
  shared.reset();

  // The tray holds the lease until it ends.
  auto tray = Start(managed_, {}, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(AwaitQuitPath(*tray)) << tray->Stderr();
  // While the tray holds the lease, this exclusive non-blocking attempt fails with EWOULDBLOCK.
  // Once the tray has exited, the same attempt succeeds.
  base::UniqueFd probe(::open(lease_.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  tray->Signal(SIGTERM);
  EXPECT_EQ(tray->Wait(30s), 0) << tray->Stderr();
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(ManagedAppE2ETest, OnlyTheExactMarkerIsManaged) {
  // With the lease gone, a managed bundle must refuse. The bundle whose marker differs only in
  // letter case still runs its job.
  ASSERT_EQ(::unlink(lease_.c_str()), 0);
  const std::string other =
      MakeBundle("other-case", "<key>ParvelDistribution</key><string>Apple-Business</string>");
  // Not managed: no lease needed, and the job runs.
  EXPECT_EQ(Run(other, {"--parvel-background-update"}).status, 1);
  EXPECT_EQ(Run(managed_, {"--parvel-background-update"}).status, 75);
}

// The probe of the installation gate.
class ProbeE2ETest : public AppE2ETest {
 protected:
  // Runs the probe on bundle with parent as the install folder, expects status 0, and returns the
  // single JSON line the probe prints.
  std::string Probe(const std::string& parent, const std::string& bundle) {
    const Exit exit = Run(kInstallationProbe, {"--install-parent", parent, bundle});
    EXPECT_EQ(exit.status, 0) << exit.err;
    return exit.out;
  }
  void Dir(const std::string& path) { ASSERT_TRUE(base::MakeDirs(path, 0755)); }
  void Link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  }
  // The packaged agent's property list, with variables in its dictionary
  // and after written after it.
  void Agent(const std::string& bundle, const std::string& variables,
             const std::string& after = "") {
    // Writes the agent property list that the probe reads from the bundle's LaunchAgents folder.
    // Any text in after follows the closing tag.
    ASSERT_TRUE(
        base::WriteFileAtomic(bundle + "/Contents/Library/LaunchAgents/com.parvel.app.agent.plist",
                              "<plist><dict><key>Label</key><string>com.parvel.app.agent</string>" +
                                  variables + "</dict></plist>" + after,
                              {.mode = 0644, .sync_dir = false}));
  }
};

TEST_F(ProbeE2ETest, States) {
  const std::string apps = dir_ + "/Applications";
  const std::string installed = apps + "/Parvel Desktop APP.app";
  Dir(apps);
  // A full copy of the staged app in the install folder is canonical, unmanaged, and has an empty
  // environment object.
  fs::copy(kStagedApp, installed, fs::copy_options::recursive);
  EXPECT_EQ(Probe(apps, installed), R"({"state":"canonical","managed":false,"environment":{}})"
                                    "\n");

  // Builds the move cases: a copy in another folder, one whose name differs only in letter case,
  // one reached through a linked parent, and one that is itself a link to the installed copy.
  Dir(dir_ + "/Downloads/Parvel Desktop APP.app");
  Dir(dir_ + "/lower/parvel desktop app.app");
  Dir(dir_ + "/real/Parvel Desktop APP.app");
  Link(dir_ + "/real", dir_ + "/linked-parent");
  Dir(dir_ + "/bundle-link");
  Link(installed, dir_ + "/bundle-link/Parvel Desktop APP.app");
  const struct {
    std::string name;
    std::string parent;
    std::string bundle;
    std::string state;
  } moves[] = {
      {"another folder", apps, dir_ + "/Downloads/Parvel Desktop APP.app", "moveToApplications"},
      {"other letter case", dir_ + "/lower", dir_ + "/lower/parvel desktop app.app",
       "moveToApplications"},
      {"through a linked parent", dir_ + "/linked-parent",
       dir_ + "/linked-parent/Parvel Desktop APP.app", "moveToApplications"},
      {"the bundle a link", dir_ + "/bundle-link", dir_ + "/bundle-link/Parvel Desktop APP.app",
       "moveToApplications"},
      {"trailing separator", apps, installed + "/", "canonical"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    EXPECT_TRUE(Probe(m.parent, m.bundle).starts_with(R"({"state":")" + m.state + "\""));
  }

  // The legacy app, as a folder or a dangling link, holds up the installed
  // copy only.
  Dir(apps + "/Parvel Control.app");
  // A legacy app in the install folder turns only the installed copy into
  // legacyInstallationPresent. A copy elsewhere still gets moveToApplications.
  EXPECT_TRUE(Probe(apps, installed).starts_with(R"({"state":"legacyInstallationPresent",)"));
  EXPECT_TRUE(Probe(apps, dir_ + "/Downloads/Parvel Desktop APP.app")
                  .starts_with(R"({"state":"moveToApplications",)"));
  ASSERT_TRUE(base::RemoveAll(apps + "/Parvel Control.app"));
  // A dangling link still counts as a legacy installation, so the check looks at the name itself
  // and not at what it points to.
  Link(dir_ + "/nowhere", apps + "/Parvel Control.app");
  EXPECT_TRUE(Probe(apps, installed).starts_with(R"({"state":"legacyInstallationPresent",)"));
}

TEST_F(ProbeE2ETest, ManagedAndEnvironment) {
  const std::string apps = dir_ + "/Applications";
  // Puts the managed bundle at apps/Parvel Desktop APP.app, the path that the probe is then asked
  // about.
  MakeBundle("Applications", kManagedMarker);
  const std::string bundle = apps + "/Parvel Desktop APP.app";
  Dir(bundle + "/Contents/Library/LaunchAgents");

  Agent(bundle,
        "<key>EnvironmentVariables</key><dict>"
        "<key>PARVEL_CONTROL_PLANE_URL</key><string>https://cp.example/a?b=&lt;c&gt;</string>"
        "<key>PARVEL_ALLOW_REMOTE_DEV_INGEST</key><string>1</string></dict>");
  EXPECT_EQ(Probe(apps, bundle),
            R"({"state":"canonical","managed":true,"environment":)"
            R"({"PARVEL_ALLOW_REMOTE_DEV_INGEST":"1",)"
            R"("PARVEL_CONTROL_PLANE_URL":"https://cp.example/a?b=\u003cc\u003e"}})"
            "\n");
  const std::string variables =
      "<key>EnvironmentVariables</key><dict><key>A</key><string>a</string></dict>";
  // A comment after the closing tag does not stop the environment from being read.
  Agent(bundle, variables, "\n<!-- c -->\n");
  EXPECT_EQ(Probe(apps, bundle),
            R"({"state":"canonical","managed":true,"environment":{"A":"a"}})"
            "\n");

  // No environment from a list without one, or from one that is not XML.
  const struct {
    const char* name;
    std::string variables, after;
  } unread[] = {
      {"no variables", "", ""},
      {"a value that is no string",
       "<key>EnvironmentVariables</key><dict><key>A</key><string>a</string>"
       "<key>PORT</key><integer>4318</integer></dict>",
       ""},
      {"a document type after the list", variables, "<!DOCTYPE plist>"},
      {"a declaration after the list", variables, "<?xml version=\"1.0\"?>"},
      {"a reference to a control in a string",
       "<key>EnvironmentVariables</key><dict><key>A</key><string>a&#1;</string></dict>", ""},
  };
  for (const auto& c : unread) {
    SCOPED_TRACE(c.name);
    Agent(bundle, c.variables, c.after);
    EXPECT_EQ(Probe(apps, bundle), R"({"state":"canonical","managed":true,"environment":null})"
                                   "\n");
  }

  // Missing operands, whether no operands at all or no bundle after the parent, give status 2.
  EXPECT_EQ(Run(kInstallationProbe, {}).status, 2);
  EXPECT_EQ(Run(kInstallationProbe, {"--install-parent", apps}).status, 2);
}

// The first launch by hand of the installed tray, as a person meets it:
// the service becomes a user unit, is registered once more (nothing was
// recorded yet), answers with the app's version and the agent ends enabled.
class FirstLaunchE2ETest : public AppE2ETest {
 protected:
  void SetUp() override {
    // The staged app counts as installed only when the build's install folder is the stage folder,
    // so otherwise the test is skipped before any folder is made.
    if (std::string(PARVEL_INSTALL_PARENT) != PARVEL_STAGE_DIR) {
      GTEST_SKIP() << "the build installs to " << PARVEL_INSTALL_PARENT
                   << ", not its stage folder; the staged app is not installed there";
    }
    AppE2ETest::SetUp();
  }
  void TearDown() override {
    // Stops the tray first, so that it ends before the unit is disabled and before the folder is
    // removed.
    if (tray_) tray_->Signal(SIGTERM);
    tray_.reset();
    if (HasFailure() && !dir_.empty()) {
      std::cerr << "the service's journal:\n" << e2e::StandInJournal(home_) << "\n";
    }
    // The stand-in stops what the test left registered; each stop of the
    // service, the registration's own among them, was clean.
    if (!dir_.empty() && !IsSkipped()) {
      Run(std::string(PARVEL_FAKE_SYSTEMCTL_DIR) + "/systemctl",
          {"--user", "disable", "--now", e2e::kServiceUnit});
      e2e::ExpectCleanStops(home_, expected_start_failures_);
    }
    AppE2ETest::TearDown();
  }

  // The receiver port the service keeps across its restart, stored before
  // its first start so that other tests' receivers cannot take it.
  void SeedReceiverPort(int port) {
    ASSERT_TRUE(base::MakeDirs(home_ + "/.config/Parvel", 0700));
    auto db = storage::Open(home_ + "/.config/Parvel/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(storage::StateStore(*db).Put(base::Context::Background(), "otel.receiver.port",
                                             std::to_string(port)));
    ASSERT_TRUE((*db)->Close());
  }

  // The texts of the last background-service row the tray drew.
  std::vector<std::string> RowTexts() {
    std::vector<std::string> texts;
    std::istringstream err(tray_->Stderr());
    for (std::string line; std::getline(err, line);) {
      boost::system::error_code ec;
      const boost::json::value event = boost::json::parse(line, ec);
      if (ec || !event.is_object()) continue;
      const auto& object = event.as_object();
      const auto* name = object.if_contains("name");
      if (name == nullptr || !name->is_string() || name->as_string() != "background_item") continue;
      texts.clear();
      // A background_item event must carry a texts array of strings. Otherwise boost::json throws,
      // and the test fails.
      for (const auto& text : object.at("texts").as_array()) {
        texts.emplace_back(text.as_string());
      }
    }
    return texts;
  }

  // The last "background_state" of the tray's trace.
  std::optional<std::string> BackgroundState() {
    std::optional<std::string> state;
    std::istringstream err(tray_->Stderr());
    for (std::string line; std::getline(err, line);) {
      if (!line.starts_with('{')) continue;
      boost::system::error_code ec;
      const boost::json::value event = boost::json::parse(line, ec);
      if (ec || !event.is_object()) continue;
      const auto& object = event.as_object();
      if (const auto* name = object.if_contains("event");
          name && name->is_string() && name->as_string() == "background_state") {
        state = std::string(object.at("state").as_string());
      }
    }
    return state;
  }

  // The stand-in's calls: (milliseconds since the epoch, arguments).
  std::vector<std::pair<int64_t, std::string>> TimedSystemctlCalls() {
    std::vector<std::pair<int64_t, std::string>> calls;
    std::ifstream log(home_ + "/.local/state/fake-systemd/calls.log");
    for (std::string line; std::getline(log, line);) {
      const size_t space = line.find(' ');
      calls.emplace_back(std::stoll(line.substr(0, space)), line.substr(space + 1));
    }
    return calls;
  }
  // The calls that change the units: the service's own questions at each
  // start ("show" of the legacy units) left out.
  std::vector<std::string> SystemctlCalls() {
    std::vector<std::string> calls;
    for (auto& [at, args] : TimedSystemctlCalls()) {
      if (!args.starts_with("--user show ")) calls.push_back(args);
    }
    return calls;
  }

  // Starts the staged app itself and not a copy. The logging rule turns on the ui debug category,
  // and the message pattern strips everything but the message, so each traced line is bare JSON
  // for the readers above.
  void StartTray() {
    tray_ = Start(kStagedApp + "/Contents/MacOS/Parvel", {},
                  {"QT_QPA_PLATFORM=offscreen", "QT_LOGGING_RULES=com.parvel.app.ui.debug=true",
                   "QT_MESSAGE_PATTERN=%{message}"});
  }
  // Waits for the agent's state to settle at enabled or unavailable.
  void AwaitSettled() {
    // Also stops waiting when the tray exits, so that a crash fails at the state check without
    // running out the 90 s.
    Await(
        [&] {
          const std::optional<std::string> state = BackgroundState();
          return !tray_->Running() || state == "enabled" || state == "unavailable";
        },
        90s);
  }

  std::unique_ptr<Child> tray_;
  // The failed starts a test provokes, which a stop may meet.
  std::vector<std::string> expected_start_failures_;
};

TEST_F(FirstLaunchE2ETest, RegistersTheServiceAsAUserUnitAndVerifiesIt) {
  // The port is stored before the first start, so the service restarts on the same port across
  // re-registration.
  const int port = otelreceiver::PickFreeReceiverPort();
  ASSERT_NE(port, 0);
  SeedReceiverPort(port);
  StartTray();
  AwaitSettled();
  ASSERT_EQ(BackgroundState(), "enabled") << tray_->Stderr();

  const std::vector<std::string> registered = SystemctlCalls();
  // The expected order is: install and enable, then disable, reload twice, and enable again, as
  // the class comment describes.
  EXPECT_EQ(registered,
            (std::vector<std::string>{
                "--user daemon-reload", "--user enable --now com.parvel.app.agent.service",
                "--user disable --now com.parvel.app.agent.service", "--user daemon-reload",
                "--user daemon-reload", "--user enable --now com.parvel.app.agent.service"}));
  std::string unit;
  {
    std::ifstream in(home_ + "/.local/share/systemd/user/com.parvel.app.agent.service");
    unit.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The ExecStart path is quoted because the bundle's name contains spaces.
  EXPECT_NE(unit.find("ExecStart=\"" + kStagedApp +
                      "/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService\""),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=default.target\n"), std::string::npos) << unit;

  const std::string defaults = home_ + "/.config/com.parvel.app/defaults.json";
  struct stat st {};
  ASSERT_EQ(::stat(defaults.c_str(), &st), 0);
  // The defaults file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(defaults);
  const boost::json::value values =
      boost::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(values.at("Parvel.backgroundAgent.firstLaunchHandled"), 2);
  EXPECT_EQ(values.at("Parvel.backgroundAgent.registrationVersion"), "1.0.5");

  // A second launch verifies the running service and leaves its unit alone.
  tray_->Signal(SIGTERM);
  ASSERT_TRUE(tray_->Wait(30s));
  StartTray();
  AwaitSettled();
  ASSERT_EQ(BackgroundState(), "enabled") << tray_->Stderr();
  // The second launch adds no unit-changing calls, so the recorded list is unchanged.
  EXPECT_EQ(SystemctlCalls(), registered);
}

TEST_F(FirstLaunchE2ETest, ATakenReceiverPortIsExplainedInTheRow) {
  const int port = otelreceiver::PickFreeReceiverPort();
  ASSERT_NE(port, 0);
  SeedReceiverPort(port);
  // Someone else holds the service's saved port.
  base::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder);
  const int on = 1;
  // SO_REUSEADDR lets the bind succeed even if the port still has connections in TIME_WAIT from
  // the picker.
  ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  // The service's start fails on this port, and the stop check must accept that failure.
  expected_start_failures_ = {"parvel-service: runtime receiver_port_in_use"};

  StartTray();
  AwaitSettled();
  ASSERT_EQ(BackgroundState(), "unavailable") << tray_->Stderr();
  // The row is drawn, and traced, after the state it shows.
  std::vector<std::string> texts;
  // The row is traced after the state, so the test waits for the third text before reading the
  // explanation in the second.
  Await(
      [&] {
        texts = RowTexts();
        return texts.size() >= 3 && texts[2] == "Enable Background Service";
      },
      30s);
  ASSERT_GE(texts.size(), 3u) << tray_->Stderr();
  EXPECT_EQ(texts[1],
            "The saved telemetry port is in use. Close the conflicting service, then retry.");
  EXPECT_EQ(texts[2], "Enable Background Service");
}

}  // namespace
}  // namespace parvel
