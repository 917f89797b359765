/*
 * Tests BackgroundServiceManager's first-launch enrolment, registration, re-registration for an
 * application update and unregistration. It drives them through a FakeSystem whose providers log
 * each call in order and keep a status the test sets. It also tests StartupFailureCode reading a
 * small JSON record from a temporary directory, and BlockingCalls, which runs blocking work on
 * threads that post their answers to a ManualExecutor. Last, it tests the default providers over
 * an in-memory launch-agent layer. No real clock is used: delayed and posted work runs only when a
 * test calls Advance, WaitForPosted or RunDue, so each step's timing is exact.
 */
#include "app/shell/background_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "internal/base/files.h"
#include "internal/platform/domain_error.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"

namespace parvel::app::shell {
namespace {

using namespace std::chrono_literals;
using S = BackgroundServiceState;

// Providers over a status the test holds; registering enables it, and the
// delay waits on the manual executor's clock.
struct FakeSystem {
  // Returned by the status provider; register sets it to Enabled and unregister back to
  // NotRegistered, so later status reads see the effect of earlier calls.
  S status = S::NotRegistered();
  // When set, the matching provider completes with this error and leaves status unchanged.
  std::optional<base::Error> register_failure, unregister_failure;
  // Every provider call appends its name first, so tests can compare the exact order of status,
  // register, unregister and delay.
  std::vector<std::string> calls;
  ManualExecutor executor;

  // Each lambda captures this, so the FakeSystem must outlive any manager built from these
  // providers.
  BackgroundServiceManager::Providers Providers() {
    return {
        .status =
            [this] {
              calls.push_back("status");
              return status;
            },
        .register_agent =
            [this](BackgroundServiceManager::StatusCompletion done) {
              calls.push_back("register");
              // Completes inline with the failure before touching status, so the completion runs
              // before Register or EnrollOnFirstLaunch returns.
              if (register_failure) return done(base::Fail(*register_failure));
              status = S::Enabled();
              done(base::Ok());
            },
        .unregister_agent =
            [this](BackgroundServiceManager::StatusCompletion done) {
              calls.push_back("unregister");
              if (unregister_failure) return done(base::Fail(*unregister_failure));
              status = S::NotRegistered();
              done(base::Ok());
            },
        .reregistration_delay =
            [this](BackgroundServiceManager::Done done) {
              calls.push_back("delay");
              // The completion runs only once the executor's clock has moved 2 s: Advance(1999ms)
              // leaves it pending, and a further Advance(1ms) runs it.
              executor.Schedule(2s, std::move(done));
            },
    };
  }
};

// Each case gives the stored kFirstLaunchHandledKey value (absent, 1 or 2) and the agent status.
// Only an unregistered agent with the key absent or 1 is registered; a stored 2, or an agent
// already Enabled or awaiting approval, is left alone.
TEST(BackgroundServiceManagerTest, EnrolsOncePerUser) {
  struct Case {
    std::optional<int64_t> handled;
    S status;
    bool registers;
  };
  const Case cases[] = {
      {std::nullopt, S::NotRegistered(), true},
      {1, S::NotRegistered(), true},
      {2, S::NotRegistered(), false},
      {std::nullopt, S::Enabled(), false},
      {std::nullopt, S::RequiresApproval(), false},
  };
  for (const Case& c : cases) {
    // An absent handled value shows as -1 in the trace.
    SCOPED_TRACE(fmt::format("handled {} status {}", c.handled.value_or(-1),
                             BackgroundServiceStateSnakeName(c.status.kind)));
    FakeSystem system;
    system.status = c.status;
    platform::fake::MemoryDefaults defaults;
    if (c.handled) {
      ASSERT_TRUE(defaults.Set(kFirstLaunchHandledKey, *c.handled));
    }
    BackgroundServiceManager manager(system.Providers());
    bool done = false;
    // The return value and the completion agree with registers; done is set synchronously because
    // the fake register completes inline.
    EXPECT_EQ(manager.EnrollOnFirstLaunch(defaults, [&] { done = true; }), c.registers);
    EXPECT_EQ(done, c.registers);
    // Whatever the case, the key ends at 2, so the next launch is treated as already handled.
    EXPECT_EQ(defaults.Integer(kFirstLaunchHandledKey), 2);
    EXPECT_EQ(std::ranges::count(system.calls, "register"), c.registers ? 1 : 0);
  }
}

TEST(BackgroundServiceManagerTest, FailedEnrolmentIsNotRepeated) {
  FakeSystem system;
  system.register_failure = platform::DomainError("SystemdUser", 5, "enable failed");
  platform::fake::MemoryDefaults defaults;
  BackgroundServiceManager manager(system.Providers());
  EXPECT_TRUE(manager.EnrollOnFirstLaunch(defaults));
  // The unavailable state carries the error's domain and code, not its message: "SystemdUser" and
  // 5 give "SystemdUser:5".
  EXPECT_EQ(manager.CurrentState(), S::Unavailable("SystemdUser:5"));
  // The failed attempt still marked the launch as handled, so the second call does not try again,
  // and register is counted once.
  EXPECT_FALSE(manager.EnrollOnFirstLaunch(defaults));
  EXPECT_EQ(std::ranges::count(system.calls, "register"), 1);
}

TEST(BackgroundServiceManagerTest, RegisterSkipsAnEnabledAgentAndRunsTheHook) {
  FakeSystem system;
  system.status = S::Enabled();
  BackgroundServiceManager manager(system.Providers());
  manager.on_registered = [&](BackgroundServiceManager::Done done) {
    manager.verified_ready = true;
    manager.SetState(S::Enabled());
    done();
  };
  std::optional<S> answer;
  manager.Register([&](S s) { answer = s; });
  // Two status reads and no register call: the already-enabled agent is not registered again, and
  // the on_registered hook produces the answer.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"status", "status"}));
  EXPECT_EQ(answer, S::Enabled());
}

TEST(BackgroundServiceManagerTest, ReregistrationRunsItsStepsInOrderOverTheDelay) {
  FakeSystem system;
  system.status = S::Enabled();
  BackgroundServiceManager manager(system.Providers());
  // Starts true so the test can see re-registration clear it.
  manager.verified_ready = true;
  std::optional<S> answer;
  manager.ReregisterForApplicationUpdate(
      [&](BackgroundServiceManager::Done next) {
        system.calls.push_back("after");
        next();
      },
      [&](S s) { answer = s; });
  // The after-hook runs between the status check and the unregister; the delay is requested last.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"status", "after", "unregister", "delay"}));
  EXPECT_FALSE(manager.verified_ready);
  EXPECT_EQ(manager.CurrentState(), S::Registering());
  // One millisecond short of the fake's 2 s delay, so no answer has arrived yet.
  system.executor.Advance(1999ms);
  EXPECT_FALSE(answer);
  system.executor.Advance(1ms);
  // The caller sees enabled; the views see registering until verified.
  EXPECT_EQ(answer, S::Enabled());
  // No on_registered hook is set here, so nothing marks the service verified and the published
  // state stays Registering.
  EXPECT_EQ(manager.CurrentState(), S::Registering());
  EXPECT_FALSE(manager.update_prepared);
}

TEST(BackgroundServiceManagerTest, ReregistrationOfAnAgentNotEnabledDoesNothing) {
  FakeSystem system;
  system.status = S::RequiresApproval();
  BackgroundServiceManager manager(system.Providers());
  bool after_ran = false;
  std::optional<S> answer;
  manager.ReregisterForApplicationUpdate(
      [&](BackgroundServiceManager::Done next) {
        after_ran = true;
        next();
      },
      [&](S s) { answer = s; });
  // An agent that is not enabled gets only a status read; neither the hook nor unregister runs,
  // and the answer is that status.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"status"}));
  EXPECT_FALSE(after_ran);
  EXPECT_EQ(answer, S::RequiresApproval());
}

TEST(BackgroundServiceManagerTest, FailuresPublishTheirDomainAndCode) {
  FakeSystem system;
  system.status = S::Enabled();
  system.unregister_failure = platform::DomainError("ParvelLifecycle", 1, "survived");
  BackgroundServiceManager manager(system.Providers());
  std::optional<S> answer;
  // An empty after-hook is accepted; the unregister failure ends re-registration with the error's
  // domain and code.
  manager.ReregisterForApplicationUpdate({}, [&](S s) { answer = s; });
  EXPECT_EQ(answer, S::Unavailable("ParvelLifecycle:1"));
  EXPECT_FALSE(manager.update_prepared);

  manager.Unregister([&](S s) { answer = s; });
  EXPECT_EQ(answer, S::Unavailable("ParvelLifecycle:1"));
  system.unregister_failure.reset();
  // With the failure cleared, the same Unregister succeeds and the answer reflects the fake's new
  // status.
  manager.Unregister([&](S s) { answer = s; });
  EXPECT_EQ(answer, S::NotRegistered());
}

class StartupFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-startup");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    path_ = dir_ + "/agent-startup.json";
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  void Write(std::string_view text) {
    ASSERT_TRUE(base::WriteFileAtomic(path_, text, {.mode = 0600, .sync_dir = false}));
  }
  static std::string Record(std::string_view code, std::string_view version, int64_t at) {
    // Braces are doubled for fmt; the unused "extra" field shows that unknown fields do not stop a
    // record from being read.
    return fmt::format(R"({{"code":"{}","version":"{}","at":{},"extra":true}})", code, version, at);
  }
  // since and now are whole seconds; now gets 900 ms added, and the current version is "1.0.5".
  std::optional<std::string> Read(int64_t since, int64_t now) {
    return BackgroundServiceManager::StartupFailureCode(
        path_, base::Time(std::chrono::seconds(since)), "1.0.5",
        base::Time(std::chrono::seconds(now) + 900ms));
  }

  std::string dir_, path_;
};

TEST_F(StartupFailureTest, ReadsAFreshRecordOfThisVersion) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  // With since 1000 and now 2000.9 s, records at 1000 and 2001 are read, while 2002 is refused as
  // future and 999 as stale. A wrong version, an unknown code, a missing "at" or text that is not
  // JSON all yield nullopt.
  const Case cases[] = {
      {Record("receiver_port_in_use", "1.0.5", 1000), "receiver_port_in_use"},
      {Record("runtime_unavailable", "1.0.5", 2001), "runtime_unavailable"},  // now + 1
      {Record("runtime_unavailable", "1.0.5", 2002), std::nullopt},           // future
      {Record("runtime_unavailable", "1.0.5", 999), std::nullopt},            // stale
      {Record("runtime_unavailable", "1.0.4", 1500), std::nullopt},
      {Record("something_else", "1.0.5", 1500), std::nullopt},
      {R"({"code":"runtime_unavailable","version":"1.0.5"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    EXPECT_EQ(Read(1000, 2000), c.code);
  }
}

TEST_F(StartupFailureTest, RefusesOversizedFilesAndLinks) {
  std::string record = Record("permission_required", "1.0.5", 1500);
  // Padding with spaces to exactly kMaxStartupFailureBytes is still read; one more byte makes the
  // file refused.
  record.resize(kMaxStartupFailureBytes, ' ');
  Write(record);
  EXPECT_EQ(Read(1000, 2000), "permission_required");
  Write(record + " ");
  EXPECT_EQ(Read(1000, 2000), std::nullopt);

  const std::string target = dir_ + "/elsewhere.json";
  ASSERT_TRUE(base::WriteFileAtomic(target, Record("permission_required", "1.0.5", 1500),
                                    {.mode = 0600, .sync_dir = false}));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // The path becomes a symbolic link to a valid record, and the link is refused.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(Read(1000, 2000), std::nullopt);
}

// A tray that checks for a resume every time its popover closes, for weeks:
// the threads of finished calls do not pile up.
TEST(BlockingCallsTest, AHundredCallsInARowKeepOneThread) {
  ManualExecutor executor;
  BlockingCalls calls(executor);
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    calls.Run([](const base::Context&) { return base::Ok(); },
              [&](const base::Status& status) { answered += status ? 1 : 0; });
    // After each Run only one thread is unjoined, so a new call reaps the previous one's finished
    // thread.
    ASSERT_EQ(calls.Unjoined(), 1u) << "call " << i;
    // Waits for the worker to post its answer; RunDue then delivers it on the test thread.
    ASSERT_TRUE(executor.WaitForPosted(30s));
    executor.RunDue();
    ASSERT_EQ(answered, i + 1);
  }
  EXPECT_LE(calls.Unjoined(), 1u);
}

// A registration is not held up by a resume check waiting on a 45 s child;
// the owner's end cancels what still runs and joins it, unanswered.
TEST(BlockingCallsTest, CallsRunSideBySideAndTheOwnerJoinsWhatRuns) {
  ManualExecutor executor;
  std::vector<std::string> answered;
  std::atomic<bool> cancelled = false;
  {
    BlockingCalls calls(executor);
    calls.Run(
        [&](const base::Context& ctx) {
          // Blocks until the context is cancelled, which only the BlockingCalls destructor does
          // here.
          ctx.Wait();
          cancelled = true;
          return base::Ok();
        },
        [&](const base::Status&) { answered.push_back("long"); });
    calls.Run([](const base::Context&) { return base::Ok(); },
              [&](const base::Status&) { answered.push_back("short"); });
    ASSERT_TRUE(executor.WaitForPosted(30s));
    executor.RunDue();
    EXPECT_EQ(answered, std::vector<std::string>{"short"});
    // The short call has answered but its thread is not joined until the next Run.
    EXPECT_EQ(calls.Unjoined(), 2u);
    // The next call joins the short one's thread; the long one still runs.
    calls.Run([](const base::Context&) { return base::Ok(); }, [](const base::Status&) {});
    EXPECT_EQ(calls.Unjoined(), 2u);
  }
  // The destructor cancelled the long call and joined its thread before returning, so the flag is
  // already set.
  EXPECT_TRUE(cancelled);
  // Running due work after the owner is gone delivers no answer for the long call.
  executor.RunDue();
  EXPECT_EQ(answered, std::vector<std::string>{"short"});
}

TEST(DefaultBackgroundServiceProvidersTest, RegisterAndUnregisterThroughTheLayer) {
  ManualExecutor executor;
  platform::fake::MemoryLaunchAgents agents;
  bool orphans_stopped = true;
  BlockingCalls calls(executor);
  BackgroundServiceManager manager(DefaultBackgroundServiceProviders(
      executor, calls, agents, "/Applications/Parvel.app", [&] { return orphans_stopped; }));
  std::optional<S> answer;
  manager.Register([&](S s) { answer = s; });
  ASSERT_TRUE(executor.WaitForPosted(30s));
  executor.RunDue();
  EXPECT_EQ(answer, S::Enabled());
  // The caller hears Enabled while the published state stays Registering until verified.
  EXPECT_EQ(manager.CurrentState(), S::Registering());

  answer.reset();
  orphans_stopped = false;
  manager.Unregister([&](S s) { answer = s; });
  ASSERT_TRUE(executor.WaitForPosted(30s));
  executor.RunDue();
  // The layer's unregister did run (see the call log), but orphans that were not stopped turn the
  // answer into ParvelLifecycle:1.
  EXPECT_EQ(answer, S::Unavailable("ParvelLifecycle:1"));
  EXPECT_EQ(agents.Calls(), (std::vector<std::string>{"register com.parvel.app.agent.plist",
                                                      "unregister com.parvel.app.agent.plist"}));
}

}  // namespace
}  // namespace parvel::app::shell
