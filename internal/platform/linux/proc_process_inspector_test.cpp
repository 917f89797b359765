#include "internal/platform/linux/proc_process_inspector.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"

extern char** environ;

namespace parvel::platform::linux_os {
namespace {

namespace fs = std::filesystem;

// A sleeping child started from program with its own argv[0]; killed and
// reaped when the test ends.
class Sleeper {
 public:
  Sleeper(const std::string& program, const std::string& argv0) {
    std::string a0 = argv0, seconds = "600";
    char* argv[] = {a0.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class ProcProcessInspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-proc-inspector");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // name made this test process's own: other test runs on the machine
  // start copies of their own, which the inspector would find as well.
  static std::string Unique(const std::string& name) {
    return name + "-" + std::to_string(::getpid());
  }

  // A copy of sleep under name.
  std::string Copy(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    fs::copy_file("/bin/sleep", path);
    return path;
  }

  // Until the child has replaced its image, /proc shows the test's.
  bool Await(ProcProcessInspector& inspector, const std::vector<std::string>& names) {
    const auto ctx = base::Context::Background();
    for (int i = 0; i < 2000; ++i) {
      if (inspector.Running(ctx, names)) return true;
      ::usleep(5000);
    }
    return false;
  }

  std::string dir_;
};

TEST_F(ProcProcessInspectorTest, NamesFromExecutableOrFirstArgument) {
  const auto ctx = base::Context::Background();
  ProcProcessInspector mine(::geteuid());

  // Longer than the kernel's 15-byte command name.
  const std::string name = Unique("parvel-test-discovery-exe");
  const std::string exe = Copy(name);
  Sleeper by_exe(exe, "plain-sleep");
  ASSERT_TRUE(by_exe.started());
  ASSERT_TRUE(Await(mine, {name}));
  EXPECT_EQ(mine.RunningExecutable(ctx, {name}), exe);

  // The name only in argv[0]: a relative one counts as running but is no
  // path to answer; an absolute one is.
  Sleeper relative("/bin/sleep", "parvel-test-argv-name");
  ASSERT_TRUE(relative.started());
  ASSERT_TRUE(Await(mine, {"nothing-else", "parvel-test-argv-name"}));
  EXPECT_EQ(mine.RunningExecutable(ctx, {"parvel-test-argv-name"}), std::nullopt);
  Sleeper absolute("/bin/sleep", "/opt/tools/parvel-test-abs-name");
  ASSERT_TRUE(Await(mine, {"parvel-test-abs-name"}));
  EXPECT_EQ(mine.RunningExecutable(ctx, {"parvel-test-abs-name"}),
            "/opt/tools/parvel-test-abs-name");

  // Names compare with case; names that cannot be a path element are never
  // looked for; another user's view sees none of them.
  EXPECT_FALSE(mine.Running(ctx, {"Parvel-Test-Discovery-Exe-" + std::to_string(::getpid())}));
  EXPECT_FALSE(mine.Running(ctx, {exe, "parvel test argv name"}));
  EXPECT_FALSE(mine.Running(ctx, {}));
  ProcProcessInspector other(::geteuid() + 1);
  EXPECT_FALSE(other.Running(ctx, {name, "parvel-test-argv-name"}));

  auto [ended, cancel] = base::Context::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(mine.Running(ended, {name}));
}

TEST_F(ProcProcessInspectorTest, ReplacedExecutableKeepsItsName) {
  const std::string name = Unique("parvel-test-deleted");
  const std::string exe = Copy(name);
  Sleeper sleeper(exe, "sleep");
  ASSERT_TRUE(sleeper.started());
  ProcProcessInspector mine(::geteuid());
  ASSERT_TRUE(Await(mine, {name}));
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  EXPECT_TRUE(mine.Running(base::Context::Background(), {name}));
  EXPECT_EQ(mine.RunningExecutable(base::Context::Background(), {name}), exe);
}

}  // namespace
}  // namespace parvel::platform::linux_os
