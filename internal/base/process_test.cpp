/*
 * Runs real programs, mostly /bin/sh -c scripts, through RunProcess, RunCommand and SpawnDetached.
 * It checks output against the caps, exit and signal statuses carried in errors, and failures to
 * start. It also checks that time limits and cancellation, with or without a SIGTERM grace, leave
 * no process of the child's group alive. The last case changes this process's open-file limit,
 * signal mask and SIGPIPE disposition, then checks that children start without those changes.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/open_files.h"
#include "internal/base/unique_fd.h"
#include "tests/fakes/time_scale.h"

namespace parvel::base {
namespace {

using namespace std::chrono_literals;

// Only the caps and the time limit are set; a zero timeout means no limit of the run's own.
ProcessOptions Limits(size_t max_stdout, size_t max_stderr = 0,
                      std::chrono::milliseconds timeout = 0ms) {
  ProcessOptions o;
  o.max_stdout = max_stdout;
  o.max_stderr = max_stderr;
  o.timeout = timeout;
  return o;
}

// Runs script through /bin/sh -c, under the background context unless one is given.
Result<ProcessOutput> Sh(const std::string& script, ProcessOptions options = {},
                         const Context& ctx = Context::Background()) {
  return RunProcess(ctx, "/bin/sh", {"-c", script}, options);
}

TEST(ProcessTest, OutputsAndStatuses) {
  struct Case {
    std::string script;
    size_t max_stdout;
    size_t max_stderr;
    std::string want_out;
    std::string want_err;
    int want_status;
  };
  // The 0123456789 case keeps only the first 4 bytes of standard error and still succeeds. With
  // max_stderr 0, standard error is discarded. 65,536 NUL bytes exactly fill a 65,536 cap, which
  // is no overflow.
  const Case cases[] = {
      {"printf 'a b\\n'", 64, 0, "a b\n", "", 0},
      {"echo out; echo err >&2; exit 3", 64, 64, "out\n", "err\n", 3},
      {"echo err >&2", 64, 0, "", "", 0},  // discarded
      {"printf 0123456789 >&2", 64, 4, "", "0123", 0},  // cut, not a failure
      {"head -c 65536 /dev/zero", 65536, 0, std::string(65536, '\0'), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = Sh(c.script, Limits(c.max_stdout, c.max_stderr));
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(out->stdout_bytes, c.want_out);
    EXPECT_EQ(out->stderr_bytes, c.want_err);
    EXPECT_EQ(out->exit_status, c.want_status);
  }
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  // echo gets each argument as written, joined by spaces.
  auto out = RunProcess(Context::Background(), "/bin/echo", {"$HOME", "a;b", "`x`"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "$HOME a;b `x`\n");
}

TEST(ProcessTest, CommandFailsWithItsExitStatus) {
  auto out = RunCommand(Context::Background(), "/bin/sh", {"-c", "exit 113"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrProcessExit));
  EXPECT_EQ(ExitStatus(out.error()), 113);
  EXPECT_EQ(ExitStatus(Wrap(out.error(), "launchd")), 113);
  EXPECT_EQ(ExitStatus(Error("other")), std::nullopt);
  EXPECT_TRUE(RunCommand(Context::Background(), "/bin/true", {}));
}

TEST(ProcessTest, FailuresToRun) {
  // The child's exec errno comes back through the report pipe, so a missing program fails as not
  // found.
  auto missing = RunProcess(Context::Background(), "/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  // One byte over the 65,536 cap fails; yes never ends, so only the cap-triggered kill ends its
  // run.
  auto big = Sh("head -c 65537 /dev/zero", Limits(65536));
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrProcessOutputTooLarge));

  auto endless = Sh("yes", Limits(1024));
  ASSERT_FALSE(endless);
  EXPECT_TRUE(Is(endless.error(), ErrProcessOutputTooLarge));

  // The shell kills itself, so the status is a signal, still found through a wrap; the not-found
  // error carries none.
  auto killed = Sh("kill -9 $$");
  ASSERT_FALSE(killed);
  EXPECT_TRUE(Is(killed.error(), ErrProcessSignaled));
  EXPECT_EQ(TermSignal(killed.error()), SIGKILL);
  auto stopped = Sh("kill -TERM $$");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(TermSignal(Wrap(stopped.error(), "systemctl")), SIGTERM);
  EXPECT_EQ(TermSignal(missing.error()), std::nullopt);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context ended before the call, so RunProcess fails at its first check and starts no child.
  auto ended = Sh("true", {}, ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), ErrCanceled));
}

// Gone means the /proc entry is missing or the state is Z. The state letter sits two characters
// after the last ')', since the command name may hold one.
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ProcessTest, TimeLimitAndCancelKillTheWholeGroup) {
  auto dir = MakeTempDir("parvel-process");
  ASSERT_TRUE(dir);
  std::string pid_file = *dir + "/pid";
  // The descendant holds the output pipe open, so only the kill ends the run.
  std::string script = "sleep 100 & echo $! > " + pid_file + "; wait";

  // Long enough for a loaded machine to start the shell and write the pid.
  auto timed = Sh(script, Limits(65536, 0, 2s));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), ErrProcessTimeout));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The orphaned sleep is killed with the group but reaped by another process, so up to 200 × 10
  // ms are allowed for it to vanish.
  for (int i = 0; i < 200 && !ProcessGone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ProcessGone(grandchild));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels once the shell has created the second pid file, after its background sleep started;
  // with no cancel grace the group is killed at once.
  std::jthread canceller([&] {
    while (!std::ifstream(pid_file + "2")) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto cancelled = Sh("sleep 100 & echo $! > " + pid_file + "2; wait", {}, ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
  ASSERT_TRUE(RemoveAll(*dir));
}

TEST(ProcessTest, GraceTermThenKill) {
  auto dir = MakeTempDir("parvel-process");
  ASSERT_TRUE(dir);
  const std::string mark = *dir + "/mark";
  // This shell records SIGTERM in mark and exits 0; the other ignores SIGTERM, so only the SIGKILL
  // at the grace's end stops it. Both write their pid first.
  const std::string obeys = "trap 'echo term > " + mark + "; exit 0' TERM; echo $$ > " + mark +
                            ".pid; while :; do sleep 0.05; done";
  const std::string ignores =
      "trap '' TERM; echo $$ > " + mark + ".pid; while :; do sleep 0.05; done";
  struct Case {
    const char* name;
    const std::string& script;
    bool cancel;      // the caller's context ends, rather than the time limit
    bool term_seen;   // the child got SIGTERM and recorded it
  };
  const Case cases[] = {
      {"time limit, obeys SIGTERM", obeys, false, true},
      {"time limit, ignores SIGTERM", ignores, false, false},
      {"cancelled, obeys SIGTERM", obeys, true, true},
      {"cancelled, ignores SIGTERM", ignores, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(mark.c_str());
    ::unlink((mark + ".pid").c_str());
    // Time-limit cases get a 1,000 ms limit and a 500 ms term grace; cancel cases get no limit and
    // a 500 ms cancel grace.
    ProcessOptions options = Limits(65536, 0, c.cancel ? 0ms : 1000ms);
    (c.cancel ? options.cancel_grace : options.term_grace) = 500ms;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::jthread canceller;
    if (c.cancel) {
      // Once the child has set its trap and written its pid.
      canceller = std::jthread([&, cancel = cancel](std::stop_token stop) {
        // peek() is EOF both before the pid file exists and while it is empty. The stop token ends
        // the wait if the run returns first.
        while (!stop.stop_requested() && std::ifstream(mark + ".pid").peek() == EOF) {
          std::this_thread::sleep_for(1ms);
        }
        cancel();
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto run = Sh(c.script, options, ctx);
    ASSERT_FALSE(run);
    EXPECT_TRUE(Is(run.error(), c.cancel ? ErrCanceled : ErrProcessTimeout)) << run.error().Text();
    // Never waits for ever on a child that ignores the request.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // mark exists only when the trap ran. Even a child that exits 0 on SIGTERM leaves the run
    // failed with the timeout or cancel error.
    EXPECT_EQ(static_cast<bool>(std::ifstream(mark)), c.term_seen);
    pid_t child = 0;
    std::ifstream(mark + ".pid") >> child;
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ProcessGone(child));
  }
  ASSERT_TRUE(RemoveAll(*dir));
}

TEST(ProcessTest, OutputToADescriptorIsNotCaptured) {
  auto dir = MakeTempDir("parvel-process");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/out";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // The 4-byte cap does not apply here: all 19 bytes go to the file and nothing is captured.
  ProcessOptions options = Limits(4);
  options.stdout_fd = fd.get();
  auto run = Sh("printf 'longer than the cap'", options);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->stdout_bytes, "");
  std::string written;
  std::getline(std::ifstream(path), written);
  EXPECT_EQ(written, "longer than the cap");
  ASSERT_TRUE(RemoveAll(*dir));
}

TEST(ProcessTest, MergedStandardErrorSharesOneCap) {
  ProcessOptions merged = Limits(4096);
  merged.merge_stderr = true;
  auto both = Sh("printf one; printf two >&2; printf three", merged);
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(both->stdout_bytes, "onetwothree");

  // 4,000 bytes on standard error and the rest on standard output.
  auto at_cap = Sh("head -c 4000 /dev/zero >&2; head -c 96 /dev/zero", merged);
  ASSERT_TRUE(at_cap) << at_cap.error().Text();
  EXPECT_EQ(at_cap->stdout_bytes.size(), 4096u);
  // 4,000 + 96 fills the shared 4,096 cap exactly; 4,000 + 97 is over it, though neither stream
  // alone is.
  auto over = Sh("head -c 4000 /dev/zero >&2; head -c 97 /dev/zero", merged);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrProcessOutputTooLarge));
}

TEST(ProcessTest, EnvironmentCanBeReplaced) {
  ProcessOptions options;
  options.env = std::vector<std::string>{"ONLY=this"};
  auto out = Sh("printf '%s' \"$ONLY\"", options);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_bytes, "this");
}

// A process that raised its open-file limit, blocks a stop signal and
// ignores another starts its programs as it was started: the limit it was
// given, nothing blocked, nothing ignored.
TEST(ProcessTest, ChildrenStartWithWhatThisProcessWasGiven) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The raise must lift the soft limit above 256, which needs a hard limit above 256; an unlimited
  // hard limit passes.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) {
    GTEST_SKIP() << "the hard limit leaves no room to raise";
  }
  const rlimit given{256, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  ASSERT_GT(RaiseOpenFileLimit().soft, 256u);
  sigset_t term, mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // Blocked in this thread, the one RunProcess spawns from, so the vfork child starts with SIGTERM
  // blocked.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &mask), 0);
  struct sigaction ignore {}, pipe_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe_action), 0);

  auto dir = MakeTempDir("parvel-process");
  ASSERT_TRUE(dir);
  // Prints the soft limit, then grep's blocked and ignored sets; exec keeps both, so they show
  // what the shell started with.
  const std::string report = "ulimit -Sn; exec grep -E '^Sig(Blk|Ign)' /proc/self/status";
  auto run = Sh(report);
  // Not waited for, so its report goes to a file and is polled below until the SigIgn line ends
  // with a newline.
  ASSERT_TRUE(SpawnDetached("/bin/sh", {"-c", "exec > " + *dir + "/detached; " + report}));
  std::string detached;
  EXPECT_TRUE(fakes::Await([&] {
    detached = ReadFileNoFollow(*dir + "/detached").value_or("");
    return detached.find("SigIgn") != std::string::npos && detached.ends_with("\n");
  }, 10s));

  ::sigaction(SIGPIPE, &pipe_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The mask, the SIGPIPE action and the limit are restored before any assertion can return. 256
  // is the limit given, not the raised one, and both signal sets are empty.
  const std::string want = "256\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->stdout_bytes, want);
  EXPECT_EQ(detached, want);
  ASSERT_TRUE(RemoveAll(*dir));
}

}  // namespace
}  // namespace parvel::base
