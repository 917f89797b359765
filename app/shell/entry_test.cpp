/*
 * Drives ParvelMain through a fake environment to check which launch mode each argument list picks
 * and what exit status it returns. Enter builds an EntryEnvironment whose worker is a
 * RecordingWorker, and whose managed check, lease and app runner are lambdas that append to the
 * worker's call log. That single vector therefore records the order of events: "lease", then the
 * job or "app". The lease wraps a duplicate of descriptor 0, so fcntl F_GETFD can show whether it
 * is still open while the app runs and after ParvelMain returns.
 */
#include "app/shell/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parvel::app::shell {
namespace {

// Records the job it was asked to run and answers what it was told to.
class RecordingWorker final : public updates::BackgroundUpdateWorker {
 public:
  // Returns ok, so a case picks the job's outcome and expects status 0 for true or 1 for false.
  bool RunScheduledUpdate() override {
    calls.push_back("scheduled");
    return ok;
  }
  bool Schedule(bool resume_only) override {
    calls.push_back(resume_only ? "resume" : "schedule");
    return ok;
  }
  // Ignores ok and answers registration_status. With the default of 2, both "enable" and "bogus"
  // pass 2 through as the exit status.
  int32_t RunRegistration(const std::string& action) override {
    calls.push_back("registration " + action);
    return registration_status;
  }
  bool RunServiceCommand(const std::string& command,
                         const std::optional<std::string>& target) override {
    // A present target is appended after " -> ". For example, command "start" with target "1.2.3"
    // logs "service start -> 1.2.3".
    calls.push_back("service " + command + (target ? " -> " + *target : ""));
    return ok;
  }

  bool ok = true;
  // 2 is the status the LaunchModes registration rows expect.
  int32_t registration_status = 2;
  std::vector<std::string> calls;
};

struct EntryRun {
  int status = -1;
  std::vector<std::string> calls;  // jobs, then "app" when the app ran
  // True when the lease descriptor was open at the moment run_app ran.
  bool lease_held_by_app = false;
  bool lease_released = false;
};

// Defaults give an unmanaged installation with a granted lease. ok feeds every RecordingWorker
// answer except RunRegistration.
EntryRun Enter(const std::vector<std::string>& args, bool ok = true, bool managed = false,
               bool lease_granted = true) {
  RecordingWorker worker;
  worker.ok = ok;
  int lease_fd = -1;
  EntryEnvironment env;
  env.is_managed = [&] { return managed; };
  // Logs "lease" before deciding, so a refused lease still appears in the call log.
  env.acquire_lease = [&]() -> base::Result<installation::FileLock> {
    worker.calls.push_back("lease");
    if (!lease_granted) return base::Fail("refused");
    // lease_fd stays -1 until a lease is granted, so both descriptor probes report false when none
    // was.
    lease_fd = ::dup(0);
    return installation::FileLock(base::UniqueFd(lease_fd));
  };
  env.worker = &worker;
  EntryRun run;
  env.run_app = [&] {
    worker.calls.push_back("app");
    // F_GETFD returns -1 once the descriptor is closed; any other value means the lease is still
    // open while the app runs.
    run.lease_held_by_app = lease_fd >= 0 && ::fcntl(lease_fd, F_GETFD) != -1;
    return 0;
  };
  run.status = ParvelMain(args, env);
  run.calls = worker.calls;
  // The test expects the lease descriptor to be closed by the time ParvelMain returns.
  run.lease_released = lease_fd >= 0 && ::fcntl(lease_fd, F_GETFD) == -1;
  return run;
}

using Calls = std::vector<std::string>;

// Unmanaged launches. Each recognized flag runs exactly one worker job. A wrong argument count
// never reaches the worker: it answers 2, or 64 for registration. Any near miss (other case,
// trailing space, suffix, a leading empty argument) starts the app with status 0.
TEST(EntryTest, LaunchModes) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    int status;
    Calls calls;
  } cases[] = {
      {{"--parvel-background-update"}, true, 0, {"scheduled"}},
      {{"--parvel-background-update"}, false, 1, {"scheduled"}},
      {{"--parvel-background-update", "x"}, true, 2, {}},
      {{"--parvel-resume-prepared-update"}, true, 0, {"resume"}},
      {{"--parvel-resume-prepared-update"}, false, 1, {"resume"}},
      {{"--parvel-resume-prepared-update", "x"}, true, 2, {}},
      {{"--parvel-background-update-registration", "enable"}, true, 2, {"registration enable"}},
      {{"--parvel-background-update-registration", "bogus"}, true, 2, {"registration bogus"}},
      {{"--parvel-background-update-registration"}, true, 64, {}},
      {{"--parvel-background-update-registration", "a", "b"}, true, 64, {}},
      {{"--parvel-update-service", "check"}, true, 0, {"service check"}},
      {{"--parvel-update-service", "start", "1.2.3"}, false, 1, {"service start -> 1.2.3"}},
      {{"--parvel-update-service"}, true, 2, {}},
      {{"--parvel-update-service", "a", "b", "c"}, true, 2, {}},
      // Everything else is the menu-bar app, whatever follows.
      {{}, true, 0, {"app"}},
      {{"--PARVEL-BACKGROUND-UPDATE"}, true, 0, {"app"}},
      {{"--parvel-background-update "}, true, 0, {"app"}},
      {{"--parvel-background-updates"}, true, 0, {"app"}},
      {{"-psn_0_12345"}, true, 0, {"app"}},
      {{"--parvel-background-relaunch", "8E0B5C0A-3F2B-4A70-9C44-6F1B9F0C1A2B"}, true, 0, {"app"}},
      {{"", "--parvel-background-update"}, true, 0, {"app"}},
  };
  for (const auto& c : cases) {
    // Labels each failure with the argument list that produced it.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const EntryRun run = Enter(c.args, c.ok);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.calls, c.calls);
  }
}

// In a managed installation the lease comes first. Background-update and registration flags,
// malformed ones and "--parvel-background-updateX" included, stop right after it with status 0.
// The other modes then run as they would unmanaged.
TEST(EntryTest, ManagedInstallationTakesTheLeaseFirst) {
  const struct {
    std::vector<std::string> args;
    int status;
    Calls calls;
  } cases[] = {
      // Never updated in the background, nor registered for it.
      {{"--parvel-background-update"}, 0, {"lease"}},
      {{"--parvel-background-update", "x"}, 0, {"lease"}},
      {{"--parvel-background-update-registration", "enable"}, 0, {"lease"}},
      {{"--parvel-background-update-registration"}, 0, {"lease"}},
      {{"--parvel-background-updateX"}, 0, {"lease"}},
      // The other modes run under the lease.
      {{"--parvel-update-service", "check"}, 0, {"lease", "service check"}},
      {{"--parvel-resume-prepared-update"}, 0, {"lease", "resume"}},
      {{"--parvel-update-service"}, 2, {"lease"}},
      {{}, 0, {"lease", "app"}},
      {{"--PARVEL-BACKGROUND-UPDATE"}, 0, {"lease", "app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const EntryRun run = Enter(c.args, true, /*managed=*/true);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.calls, c.calls);
  }
  // Separately checks that the app runs while holding the lease and that the lease is closed
  // afterwards.
  const EntryRun app = Enter({}, true, true);
  EXPECT_TRUE(app.lease_held_by_app);
  EXPECT_TRUE(app.lease_released);
}

// With the lease refused, every mode exits 75 with only "lease" logged. The malformed service call
// is among them, so the lease is asked for before arguments are checked.
TEST(EntryTest, RefusedLeaseExits75BeforeAnything) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--parvel-background-update"},
                                             {"--parvel-background-update-registration", "status"},
                                             {"--parvel-update-service", "check"},
                                             {"--parvel-update-service"},
                                             {"--parvel-resume-prepared-update"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const EntryRun run = Enter(args, true, /*managed=*/true, /*lease_granted=*/false);
    EXPECT_EQ(run.status, 75);
    EXPECT_EQ(run.calls, Calls{"lease"});
  }
  // Without the managed marker the lease is never looked at.
  EXPECT_EQ(Enter({"--parvel-update-service", "check"}, true, false, false).calls,
            Calls{"service check"});
}

}  // namespace
}  // namespace parvel::app::shell
