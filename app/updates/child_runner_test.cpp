/*
 * Tests ChildRunner against one shell script installed at each permitted executable path and at
 * one stray bundle. The script adds a line to its bundle's "starts" file for every start and acts
 * on its first argument. That lets the tests tell which calls really started a child, what output
 * reached RunForOutput, and which processes a time limit or a cancellation had to end. Each test
 * gets a fresh temp tree from SetUp, and TearDown removes it. The last two tests read back the
 * pids the script wrote and wait until none of them is still running.
 */
#include "app/updates/child_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "tests/fakes/time_scale.h"

namespace parvel::app::updates {
namespace {

using namespace std::chrono_literals;

// Every permitted executable is this script; it does what its first
// argument says and leaves a mark of each start.
constexpr std::string_view kScript = R"(#!/bin/sh
echo "$0 $*" >> "$(dirname "$0")/../../starts"
case "$1" in
  bytes) head -c "$2" /dev/zero | tr '\0' a ;;
  latin1) printf '\351' ;;
  fail) printf 'ok'; exit 3 ;;
  sleep) echo $$ > "$2"; exec sleep 30 ;;
  stubborn) trap '' TERM; sleep 30 & echo "$$ $!" > "$2"; while :; do sleep 0.1; done ;;
  *) printf '%s' "$*" ;;
esac
)";

class ChildRunnerTest : public ::testing::Test {
 protected:
  // The workspace must exist before any RunForOutput call, because the reply file passes through
  // it. All four paths get the same script with mode 0700 so they can run. Other.app lies outside
  // the permitted places, so it can only show a refusal.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-child-runner");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    places_ = WorkerPlaces::For(tmp_ + "/Applications", tmp_ + "/config");
    ASSERT_TRUE(base::MakeDirs(places_.workspace, 0700));
    for (const std::string& exe :
         {AppExecutableOf(places_.installed), AppExecutableOf(places_.worker),
          places_.ServiceExecutable(), tmp_ + "/Other.app/Contents/MacOS/Parvel"}) {
      ASSERT_TRUE(base::MakeDirs(base::ParentDir(exe), 0700));
      ASSERT_TRUE(base::WriteFileAtomic(exe, kScript));
      ASSERT_TRUE(base::Chmod(exe, 0700));
    }
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  // Limits is built from the two given values only, so cancel_grace keeps its default of 1 s.
  ChildRunner Runner(ChildRunner::Seconds timeout = 45s, ChildRunner::Seconds grace = 5s) {
    return ChildRunner(places_, ChildRunner::Limits{timeout, grace});
  }
  // The starts each bundle's script recorded.
  int Starts(const std::string& bundle) {
    // The script writes to dirname($0)/../../starts, which is the bundle for an executable at
    // bundle/Contents/MacOS/name. A bundle that never started a child has no file, and the stream
    // then reads zero lines.
    std::ifstream in(bundle + "/starts");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  // Nothing but lock files and bundles is left in the workspace.
  void ExpectNoReplyFiles() {
    // Reply files are named from kReplyTemplate and unlinked during the run, so any entry that
    // still has that prefix is a reply file the run left behind.
    for (const auto& entry : std::filesystem::directory_iterator(places_.workspace)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-reply"))
          << entry.path();
    }
  }

  std::string tmp_;
  WorkerPlaces places_;
};

TEST_F(ChildRunnerTest, StartsOnlyThePermittedChildren) {
  const std::string installed = AppExecutableOf(places_.installed);
  const std::string worker = AppExecutableOf(places_.worker);
  const std::string service = places_.ServiceExecutable();
  struct Case {
    std::string executable;
    std::vector<std::string> arguments;
    std::optional<ChildRunner::Seconds> timeout;
    int32_t status;
  };
  // The installed app runs with a timeout but is refused without one. The worker's resume flag
  // passes only alone and only without a timeout. The service passes only as "--check-updates"
  // with a timeout. Status 3 comes from the script's "fail" mode, and status 0 from its default
  // case.
  const Case cases[] = {
      {installed, {"fail"}, 10s, 3},
      {installed, {"fail"}, std::nullopt, -1},
      {worker, {"--parvel-resume-prepared-update"}, std::nullopt, 0},
      {worker, {"--parvel-resume-prepared-update", "x"}, std::nullopt, -1},
      {worker, {"fail"}, 10s, 3},
      {service, {"--check-updates"}, 10s, 0},
      {service, {"--check-updates", "--repository", "o/r"}, 10s, -1},
      {service, {"--check-updates"}, std::nullopt, -1},
      {tmp_ + "/Other.app/Contents/MacOS/Parvel", {"x"}, 10s, -1},
      // Another spelling of a permitted path is another executable.
      {tmp_ + "/Applications/./Parvel Desktop APP.app/Contents/MacOS/Parvel", {"x"}, 10s, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable + " " + (c.arguments.empty() ? "" : c.arguments[0]));
    // Three ParentDir steps from bundle/Contents/MacOS/name give the bundle whose starts file the
    // script writes, including for the respelled path.
    const std::string bundle = base::ParentDir(base::ParentDir(base::ParentDir(c.executable)));
    const int before = Starts(bundle);
    EXPECT_EQ(Runner().RunExecutable(base::Context::Background(), c.executable, c.arguments, -1,
                                     c.timeout),
              c.status);
    // A status of -1 must mean nothing started; any other status means exactly one start.
    EXPECT_EQ(Starts(bundle), before + (c.status == -1 ? 0 : 1));
  }
  const base::Context& background = base::Context::Background();
  // RunApp maps each bundle to its app executable. The installed one runs and returns the script's
  // exit code 3. The stray bundle is refused before anything starts, which its zero count
  // confirms.
  EXPECT_EQ(Runner().RunApp(background, places_.installed, {"fail"}, -1, 10s), 3);
  EXPECT_EQ(Runner().RunApp(background, tmp_ + "/Other.app", {"fail"}, -1, 10s), -1);
  EXPECT_EQ(Starts(tmp_ + "/Other.app"), 0);
}

TEST_F(ChildRunnerTest, OutputIsShortUtf8OfASuccessfulRun) {
  const std::string installed = AppExecutableOf(places_.installed);
  struct Case {
    std::vector<std::string> arguments;
    std::optional<size_t> bytes;  // the reply's size, or no reply
  };
  // 4095 bytes is the longest reply accepted, since 4096 already counts as too large. The latin1
  // mode prints one byte that is not valid UTF-8 on its own. The fail mode prints output but exits
  // 3, so it gets nothing.
  const Case cases[] = {
      {{"bytes", "0"}, 0},     {{"bytes", "4095"}, 4095},    {{"bytes", "4096"}, std::nullopt},
      {{"bytes", "70000"}, std::nullopt}, {{"latin1"}, std::nullopt}, {{"fail"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
    auto reply = Runner().RunForOutput(installed, c.arguments);
    ASSERT_EQ(reply.has_value(), c.bytes.has_value());
    if (reply) {
      EXPECT_EQ(reply->size(), *c.bytes);
    }
  }
  // The script's default case prints its arguments, so each reply shows the exact argv RunService
  // built: the flag, the command, then the target only when one is given.
  EXPECT_EQ(Runner().RunService("check", "1.2.3"), "--parvel-update-service check 1.2.3");
  EXPECT_EQ(Runner().RunService("participation", std::nullopt),
            "--parvel-update-service participation");
  ExpectNoReplyFiles();
}

// A zombie still answers kill(pid, 0) until its parent reaps it, so state Z in /proc also counts
// as gone. The state follows the last ')' of the name and one space, hence close + 2. An
// unreadable stat file leaves the line empty, so npos counts as gone.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || (line.size() > close + 2 && line[close + 2] == 'Z');
}

// The "sleep" mode records the shell's pid and then execs sleep, which SIGTERM ends. The
// "stubborn" mode ignores TERM and records both itself and a background sleep, so only the group's
// SIGKILL after the 1 s grace can end them.
TEST_F(ChildRunnerTest, AChildPastItsLimitIsEndedAndGivesNothing) {
  const std::string installed = AppExecutableOf(places_.installed);
  for (std::string mode : {"sleep", "stubborn"}) {
    SCOPED_TRACE(mode);
    const std::string pids = tmp_ + "/" + mode + ".pids";
    const auto started = std::chrono::steady_clock::now();
    // Long enough for a loaded machine to start the script and write its pids.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        fakes::Scaled(std::chrono::milliseconds(2000)));
    EXPECT_EQ(Runner(limit, 1s).RunForOutput(installed, {mode, pids}), std::nullopt);
    // Bounded by the limit and the grace, never by the child.
    EXPECT_LT(std::chrono::steady_clock::now() - started, limit + 25s);
    std::ifstream in(pids);
    std::vector<pid_t> left;
    for (pid_t pid; in >> pid;) left.push_back(pid);
    // An empty list would mean the script never wrote its pids, which would make the checks below
    // prove nothing.
    ASSERT_FALSE(left.empty());
    // The group's SIGKILL reaches the child's own children a moment later.
    for (pid_t pid : left) EXPECT_TRUE(fakes::Await([&] { return Gone(pid); }, 5s)) << pid;
  }
  ExpectNoReplyFiles();
}

TEST_F(ChildRunnerTest, TheEndOfTheCallersContextEndsTheChild) {
  for (std::string mode : {"sleep", "stubborn"}) {
    SCOPED_TRACE(mode);
    const std::string pids = tmp_ + "/" + mode + ".cancel.pids";
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Once the child has written its pids (and set its trap).
    std::jthread canceller([&, cancel = cancel] {
      fakes::Await([&] { return std::ifstream(pids).peek() != EOF; }, 30s);
      cancel();
    });
    // The 45 s timeout is far from reached, so the -1 comes from the cancelled context, and the
    // default 1 s cancel_grace bounds the wait for the kill.
    EXPECT_EQ(Runner().RunApp(ctx, places_.worker, {mode, pids}, -1, 45s), -1);
    std::ifstream in(pids);
    std::vector<pid_t> left;
    for (pid_t pid; in >> pid;) left.push_back(pid);
    ASSERT_FALSE(left.empty());
    for (pid_t pid : left) EXPECT_TRUE(fakes::Await([&] { return Gone(pid); }, 5s)) << pid;
  }
}

}  // namespace
}  // namespace parvel::app::updates
