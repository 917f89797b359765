#include "app/updates/process_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/updates/build_identity.h"
#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/linux/proc_processes.h"

namespace parvel::app::updates {
namespace {

constexpr std::string_view kHash = "0123456789abcdef0123456789abcdef01234567";

constexpr std::string_view kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.parvel.app</string>
</dict></plist>
)";

constexpr char kHoldVariable[] = "PARVEL_PROCESS_TRUST_TEST_HOLD";

constexpr int kReadyFd = 3;

// Started with kHoldVariable set, this test program only says it is ready
// and waits to be killed, whatever its arguments: a stand-in app process.
[[gnu::constructor]] void HoldWhenAsked() {
  if (std::getenv(kHoldVariable) != nullptr) {
    (void)!::write(kReadyFd, "r", 1);
    ::close(kReadyFd);
    for (;;) ::pause();
  }
}

// This very program under the name exe: a hard link, or a copy where
// another user's file may not be linked.
void LinkSelf(const std::string& exe) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  if (::link(self, exe.c_str()) == 0) return;
  std::filesystem::copy_file(self, exe);
  ASSERT_TRUE(base::Chmod(exe, 0700));
}

// A running stand-in app with one argument, the display variables of first
// and no others, killed at the end.
class Running {
 public:
  Running(const std::string& exe, const std::string& argument,
          const std::vector<std::string>& first = {}) {
    std::vector<std::string> env = first;
    env.push_back(std::string(kHoldVariable) + "=1");
    // The variables given come first, and only once.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::string name(entry.substr(0, entry.find('=')));
      if (std::none_of(first.begin(), first.end(),
                       [&](const std::string& f) { return f.starts_with(name + "="); })) {
        env.emplace_back(*e);
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()),
                            const_cast<char*>(argument.c_str()), nullptr};
    // The spawn returns as soon as the new image replaces the old, before
    // the kernel has laid out its arguments and environment: until the
    // stand-in says it runs, /proc shows neither.
    int ready[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }
  ~Running() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

class ProcessTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-process-trust");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    places_ = WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    for (const std::string& bundle : {places_.installed, places_.worker}) {
      ASSERT_TRUE(base::MakeDirs(bundle + "/Contents/MacOS", 0700));
      ASSERT_TRUE(base::WriteFileAtomic(bundle + "/Contents/Info.plist", kInfo));
      LinkSelf(AppExecutableOf(bundle));
    }
    signing_.SetDefaultPeer(platform::SigningInfo{std::string(kAppIdentifier),
                                                  std::string(kSigningTeam), true,
                                                  std::string(kHash), true});
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  std::string tmp_;
  WorkerPlaces places_;
  platform::linux_os::ProcProcesses processes_;
  platform::fake::FakeCodeSigning signing_;
};

TEST_F(ProcessTrustTest, TrustsOnlyTheExactBuildAtTheExactBundle) {
  Running app(AppExecutableOf(places_.installed), "tray");
  const std::string installed = places_.installed;
  EXPECT_TRUE(IsTrustedProcess(processes_, signing_, app.pid(), installed, kHash));
  EXPECT_FALSE(IsTrustedProcess(processes_, signing_, app.pid(), installed,
                                "1123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(IsTrustedProcess(processes_, signing_, app.pid(), places_.worker, kHash));
  EXPECT_FALSE(IsTrustedProcess(processes_, signing_, 1, installed, kHash));
  EXPECT_FALSE(IsTrustedProcess(processes_, signing_, 0, installed, kHash));

  // The same bundle named through a link is not the bundle.
  ASSERT_EQ(::symlink((tmp_ + "/Applications").c_str(), (tmp_ + "/Linked").c_str()), 0);
  Running linked(tmp_ + "/Linked/Parvel Desktop APP.app/Contents/MacOS/Parvel", "tray");
  EXPECT_FALSE(IsTrustedProcess(processes_, signing_, linked.pid(),
                                tmp_ + "/Linked/Parvel Desktop APP.app", kHash));

  // Another team's code at the same path.
  signing_.SetPeer(app.pid(), platform::SigningInfo{std::string(kAppIdentifier), "OTHERTEAM1",
                                                    true, std::string(kHash), true});
  EXPECT_FALSE(IsTrustedProcess(processes_, signing_, app.pid(), installed, kHash));

  // A running image whose file is gone.
  Running removed(AppExecutableOf(places_.worker), "tray");
  EXPECT_TRUE(IsTrustedProcess(processes_, signing_, removed.pid(), places_.worker, kHash));
  ASSERT_EQ(::unlink(AppExecutableOf(places_.worker).c_str()), 0);
  EXPECT_FALSE(IsTrustedProcess(processes_, signing_, removed.pid(), places_.worker, kHash));
}

TEST_F(ProcessTrustTest, TraysAreTheInstalledAppOutsideTheUpdateModes) {
  Running tray(AppExecutableOf(places_.installed), "tray");
  Running relaunched(AppExecutableOf(places_.installed), "--parvel-background-relaunch");
  Running service_command(AppExecutableOf(places_.installed), "--parvel-update-service");
  Running worker(AppExecutableOf(places_.worker), "tray");
  const std::vector<int64_t> trays = RunningTrays(processes_, places_);
  EXPECT_EQ(trays, (std::vector<int64_t>{std::min(tray.pid(), relaunched.pid()),
                                         std::max(tray.pid(), relaunched.pid())}));

  // An installed bundle that does not name the app has no trays.
  ASSERT_TRUE(base::WriteFileAtomic(places_.installed + "/Contents/Info.plist",
                                    "<plist version=\"1.0\"><dict/></plist>"));
  EXPECT_TRUE(RunningTrays(processes_, places_).empty());
}

TEST_F(ProcessTrustTest, TheEnvironmentIsReadFromATrustedTrayOnly) {
  Running tray(AppExecutableOf(places_.installed), "tray",
               {"BROWSER=firefox", "DISPLAY=:7", "DISPLAY=:8"});
  auto environment =
      TrustedEnvironment(processes_, signing_, tray.pid(), places_.installed, kHash);
  ASSERT_TRUE(environment);
  // The whole block as the tray was started with it, duplicates included.
  using namespace std::string_view_literals;
  EXPECT_TRUE(environment->starts_with("BROWSER=firefox\0DISPLAY=:7\0DISPLAY=:8\0"sv));
  EXPECT_NE(environment->find(std::string(kHoldVariable) + "=1" + '\0'), std::string::npos);
  EXPECT_FALSE(TrustedEnvironment(processes_, signing_, tray.pid(), places_.installed,
                                  "1123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(TrustedEnvironment(processes_, signing_, tray.pid(), places_.worker, kHash));
}

}  // namespace
}  // namespace parvel::app::updates
