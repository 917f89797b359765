/*
 * Runs /bin/sh scripts as the worker with a ManualExecutor and pumps the posted tasks until on_end
 * reports a status. It checks that the hand-off line is recognised across chunk shapes, that the
 * exit status comes through, that a hung worker is terminated and then killed at its limits, and
 * that a dropped run leaves the worker alive, unreaped and in its own session.
 */
#include "app/shell/resume/resume_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace parvel::app::shell {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int handoffs = 0;
  int ignored = 0;
  std::optional<int32_t> status;
};

// Runs a shell script as the worker until it ended (or limit passed).
Outcome RunScript(ManualExecutor& executor, const std::string& script,
                  ResumeWorkerRun::Limits limits = {}, std::chrono::seconds limit = 10s) {
  Outcome outcome;
  ResumeWorkerRun::Callbacks callbacks;
  callbacks.on_handoff = [&] { ++outcome.handoffs; };
  callbacks.on_ignored = [&] { ++outcome.ignored; };
  callbacks.on_end = [&](int32_t status) { outcome.status = status; };
  auto run = ResumeWorkerRun::Start(executor, "/bin/sh", {"-c", script}, callbacks, limits);
  EXPECT_TRUE(run);
  if (!run) return outcome;
  const auto until = std::chrono::steady_clock::now() + limit;
  // Pumps for up to limit (10 s by default); status stays empty if the worker never ended, which
  // the callers assert against.
  while (!outcome.status && std::chrono::steady_clock::now() < until) {
    executor.WaitForPosted(100ms);
    executor.RunDue();
  }
  return outcome;
}

TEST(ResumeWorkerTest, HandOffLineInAnyShapeIsReportedOnce) {
  struct Case {
    std::string name;
    std::string script;
    int handoffs;
    int ignored;
  };
  // In "two writes" the line arrives in separate reads, so the chunks have to be joined. "echo
  // hello" ends while the reader still listens, so neither callback fires. Any byte after the
  // line, or a longer line, gives one on_ignored.
  const std::vector<Case> cases = {
      {"whole", "printf 'parvel-prepared-handoff\\n'; exit 3", 1, 0},
      {"two writes", "printf 'parvel-prep'; sleep 0.1; printf 'ared-handoff\\n'", 1, 0},
      {"a shorter line: still listening when it ends", "echo hello", 0, 0},
      {"a longer line", "echo parvel-prepared-handoff-now", 0, 1},
      {"a byte after", "printf 'parvel-prepared-handoff\\nx'", 0, 1},
      {"nothing", "exit 0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor executor;
    Outcome outcome = RunScript(executor, c.script);
    EXPECT_EQ(outcome.handoffs, c.handoffs);
    EXPECT_EQ(outcome.ignored, c.ignored);
    ASSERT_TRUE(outcome.status.has_value());
  }
  ManualExecutor executor;
  EXPECT_EQ(RunScript(executor, "exit 3").status, 3);
}

TEST(ResumeWorkerTest, HungWorkerIsTerminatedThenKilledAtItsLimit) {
  // A 300 ms run and a 300 ms grace: the script that traps TERM is killed no sooner than about 600
  // ms, checked against 550 ms to leave slack.
  ResumeWorkerRun::Limits limits{300ms, 300ms};
  ManualExecutor executor;
  // Ends on SIGTERM.
  Outcome polite = RunScript(executor, "sleep 30", limits);
  EXPECT_EQ(polite.status, -1);
  // Ignores SIGTERM: killed after the grace.
  const auto started = std::chrono::steady_clock::now();
  Outcome stubborn = RunScript(executor, "trap '' TERM; while :; do sleep 0.05; done", limits);
  EXPECT_EQ(stubborn.status, -1);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 550ms);
}

TEST(ResumeWorkerTest, DroppedRunLeavesTheWorkerRunningInItsOwnSession) {
  ManualExecutor executor;
  auto run = ResumeWorkerRun::Start(executor, "/bin/sh", {"-c", "sleep 30"}, {});
  ASSERT_TRUE(run);
  const pid_t pid = static_cast<pid_t>((*run)->Pid());
  // A session id equal to the pid shows that the worker leads its own session.
  EXPECT_EQ(::getsid(pid), pid);
  run->reset();
  std::this_thread::sleep_for(100ms);
  // Neither signalled nor reaped.
  EXPECT_EQ(::kill(pid, 0), 0);
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* stat = std::fopen(path, "r");
  ASSERT_NE(stat, nullptr);
  int read_pid = 0;
  char comm[64];
  char state = '?';
  EXPECT_EQ(std::fscanf(stat, "%d %63s %c", &read_pid, comm, &state), 3);
  std::fclose(stat);
  // A zombie would still pass kill(pid, 0), so the state letter from /proc shows that the worker
  // was not left exited and unreaped.
  EXPECT_NE(state, 'Z');
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace parvel::app::shell
