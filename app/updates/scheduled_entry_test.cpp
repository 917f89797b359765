/*
 * Tests the scheduled update entry: `RecordingEntry` builds a `ScheduledEntry` whose hooks write
 * into a `Recorded`, so each test can read back the events reported, the exec calls made and
 * whether the Worker run was scheduled. `RunScheduledEntry` is checked per bundle path. The
 * installed bundle is validated and then handed to the Worker executable. The Worker bundle is
 * scheduled directly. Any other path is refused. Further tests check the log texts of
 * `ReportScheduledEntry`, the argument rule of `ReplaceWithPrivateWorker`, and the order in which
 * `ValidateScheduledHandoff` refuses its place before any signature is read.
 */
#include "app/updates/scheduled_entry.h"

#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/linux/proc_processes.h"

namespace parvel::app::updates {
namespace {

using Event = EntryEvent;

// Filled by the hooks: events in report order, each exec as its path followed by its argument
// vector, and whether `schedule_worker` ran.
struct Recorded {
  std::vector<Event> events;
  std::vector<std::vector<std::string>> execs;
  bool scheduled = false;
};

ScheduledEntry RecordingEntry(Recorded& r, std::optional<EntryFailure> failure,
                              bool run_result = true) {
  ScheduledEntry entry;
  entry.installed = "/Applications/Parvel Desktop APP.app";
  entry.worker = "/home/u/.config/Parvel/Background Updates/Worker.app";
  // The failure given here is what validation answers; nullopt makes the handoff pass.
  entry.validate_handoff = [failure] { return failure; };
  // Records the call and returns `ENOEXEC` as a failed exec would, so a passing handoff shows up
  // as `ExecFailed(ENOEXEC)` and a false result.
  entry.replace_process = [&r](const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> call{path};
    call.insert(call.end(), args.begin(), args.end());
    r.execs.push_back(call);
    return ENOEXEC;
  };
  // Returns `run_result` so the tests can check that `RunScheduledEntry` passes the scheduled
  // run's result through unchanged.
  entry.schedule_worker = [&r, run_result] {
    r.scheduled = true;
    return run_result;
  };
  entry.report = [&r](const Event& e) { r.events.push_back(e); };
  return entry;
}

TEST(ScheduledEntryTest, TheBundleDecidesBetweenHandOverRunAndRefusal) {
  const std::string worker_exe =
      "/home/u/.config/Parvel/Background Updates/Worker.app/Contents/MacOS/Parvel";
  {
    Recorded r;
    // Installed bundle with passing validation: `Received(kCanonical)`, `HandingOff`, one exec of
    // the Worker executable with itself as argv[0] plus the mode flag, then `ExecFailed` from the
    // fake.
    EXPECT_FALSE(RunScheduledEntry(RecordingEntry(r, std::nullopt),
                                   "/Applications/Parvel Desktop APP.app"));
    EXPECT_EQ(r.events, (std::vector<Event>{Event::Received(EntryLocation::kCanonical),
                                            Event::HandingOff(), Event::ExecFailed(ENOEXEC)}));
    EXPECT_EQ(r.execs, (std::vector<std::vector<std::string>>{
                           {worker_exe, worker_exe, "--parvel-background-update"}}));
    EXPECT_FALSE(r.scheduled);
  }
  {
    Recorded r;
    // A validation failure is reported as `Rejected` with that failure, and no exec is attempted.
    EXPECT_FALSE(RunScheduledEntry(RecordingEntry(r, EntryFailure::kWorkerIdentity),
                                   "/Applications/Parvel Desktop APP.app"));
    EXPECT_EQ(r.events, (std::vector<Event>{Event::Received(EntryLocation::kCanonical),
                                            Event::Rejected(EntryFailure::kWorkerIdentity)}));
    EXPECT_TRUE(r.execs.empty());
  }
  // From the Worker bundle the given `kWorkspace` failure produces no `Rejected` event; the run is
  // scheduled and its true or false result is returned as is.
  for (bool result : {true, false}) {
    Recorded r;
    EXPECT_EQ(RunScheduledEntry(RecordingEntry(r, EntryFailure::kWorkspace, result),
                                "/home/u/.config/Parvel/Background Updates/Worker.app"),
              result);
    EXPECT_EQ(r.events, (std::vector<Event>{Event::Received(EntryLocation::kWorker)}));
    EXPECT_TRUE(r.scheduled);
  }
  {
    // A bundle outside both known places is `kUnsupported`, is rejected as `kInvalidLocation`, and
    // neither execs nor schedules.
    Recorded r;
    EXPECT_FALSE(RunScheduledEntry(RecordingEntry(r, std::nullopt),
                                   "/home/u/Downloads/Parvel Desktop APP.app"));
    EXPECT_EQ(r.events, (std::vector<Event>{Event::Received(EntryLocation::kUnsupported),
                                            Event::Rejected(EntryFailure::kInvalidLocation)}));
    EXPECT_TRUE(r.execs.empty());
    EXPECT_FALSE(r.scheduled);
  }
}

TEST(ScheduledEntryTest, EventsAreLoggedWithTheirTexts) {
  // While `log` exists, the test expects `ReportScheduledEntry` output in its entries. `Received`
  // and `HandingOff` are logged at default level, the two failures at error level, and
  // `ExecFailed` prints the raw errno number.
  MemoryUpdateLog log;
  ReportScheduledEntry(Event::Received(EntryLocation::kWorker));
  ReportScheduledEntry(Event::Rejected(EntryFailure::kExecutable));
  ReportScheduledEntry(Event::HandingOff());
  ReportScheduledEntry(Event::ExecFailed(2));
  using platform::LogLevel;
  EXPECT_EQ(log.Entries(),
            (std::vector<MemoryUpdateLog::Entry>{
                {LogLevel::kDefault,
                 fmt::format("Scheduled update entry received (location: worker, pid: {})",
                             ::getpid())},
                {LogLevel::kError,
                 "Scheduled update launch rejected by startup verification (reason: the private "
                 "updater executable failed path, ownership or permission checks); no update "
                 "check started"},
                {LogLevel::kDefault,
                 "Continuing scheduled update in the verified private Worker with the same "
                 "process ID"},
                {LogLevel::kError,
                 "Could not start the verified private updater (system error: 2); no update "
                 "check started"}}));
}

TEST(ScheduledEntryTest, ReplacementTakesOnlyTheWorkerWithTheScheduledMode) {
  // Places derived from an install parent and a config root; `places.worker` and
  // `places.installed` give the two bundles whose executables are compared.
  const WorkerPlaces places = WorkerPlaces::For("/Applications", "/home/u/.config");
  const std::string exe = AppExecutableOf(places.worker);
  std::vector<std::vector<std::string>> calls;
  // Records path and the null-terminated argv, then fails like `execv`, with -1 and `errno` set to
  // `EACCES`.
  const ExecFunction exec = [&](const char* path, char* const argv[]) {
    std::vector<std::string> call{path};
    for (char* const* a = argv; *a != nullptr; ++a) call.emplace_back(*a);
    calls.push_back(call);
    errno = EACCES;
    return -1;
  };
  // Three refusals with `EINVAL`: an extra argument, a missing mode flag, and the installed
  // executable instead of the Worker's.
  EXPECT_EQ(ReplaceWithPrivateWorker(places, exe, {exe, "--parvel-background-update", "x"}, exec),
            EINVAL);
  EXPECT_EQ(ReplaceWithPrivateWorker(places, exe, {exe}, exec), EINVAL);
  EXPECT_EQ(ReplaceWithPrivateWorker(places, AppExecutableOf(places.installed),
                                     {AppExecutableOf(places.installed),
                                      "--parvel-background-update"},
                                     exec),
            EINVAL);
  // The refused calls never reached exec.
  EXPECT_TRUE(calls.empty());
  // Only the Worker executable with exactly itself and the mode flag is executed; the failing
  // exec's errno comes back as the result.
  EXPECT_EQ(ReplaceWithPrivateWorker(places, exe, {exe, "--parvel-background-update"}, exec),
            EACCES);
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {exe, exe, "--parvel-background-update"}}));
}

// The checks that come before any signature is read, in their order.
TEST(ScheduledEntryTest, HandOverChecksRefuseTheirPlaceFirst) {
  // The workspace check refuses the superuser, so the later expectations would not hold under
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "the workspace refuses the superuser";
  auto dir = base::MakeTempDir("parvel-entry");
  ASSERT_TRUE(dir);
  const std::string tmp = *dir;
  // Both places sit under a fresh temporary directory, so the test owns every path it checks.
  const WorkerPlaces places = WorkerPlaces::For(tmp + "/Applications", tmp + "/config");
  ASSERT_TRUE(base::MakeDirs(places.installed, 0755));
  platform::fake::FakeCodeSigning signing;
  platform::linux_os::ProcProcesses processes;
  HandoffEnvironment env;
  env.signing = &signing;
  env.processes = &processes;
  // Channel and key answer nothing; the refusals below are all expected to come before either is
  // used.
  env.channel = [] { return std::nullopt; };
  env.key = [](service_client::InAppUpdateChannel) { return std::nullopt; };
  env.install_parent = tmp + "/Applications";
  env.pid = ::getpid();

  // No workspace yet; nothing is created.
  EXPECT_EQ(ValidateScheduledHandoff(places, env), EntryFailure::kWorkspace);
  // `value_or(true)` makes an error while checking existence fail the expectation as well.
  EXPECT_FALSE(base::Exists(places.workspace).value_or(true));
  ASSERT_TRUE(base::MakeDirs(places.workspace, 0700));
  // A workspace readable by group and others is still refused as `kWorkspace`; at 0700 the next
  // check, `kProfile`, is the one that fails.
  ASSERT_TRUE(base::Chmod(places.workspace, 0755));
  EXPECT_EQ(ValidateScheduledHandoff(places, env), EntryFailure::kWorkspace);
  ASSERT_TRUE(base::Chmod(places.workspace, 0700));
  EXPECT_EQ(ValidateScheduledHandoff(places, env), EntryFailure::kProfile);

  // The earlier product's app beside the installed one.
  ASSERT_EQ(::symlink("nowhere", places.legacy.c_str()), 0);
  // Any entry at the legacy path, even a dangling link, refuses the installation.
  EXPECT_EQ(ValidateScheduledHandoff(places, env), EntryFailure::kInstallation);
  ASSERT_EQ(::unlink(places.legacy.c_str()), 0);
  // Installed elsewhere than the build's install folder.
  env.install_parent = tmp + "/Elsewhere";
  // A mismatched install parent refuses the installation as well.
  EXPECT_EQ(ValidateScheduledHandoff(places, env), EntryFailure::kInstallation);
  // Removes the whole temporary tree, workspace and installed folder included.
  ASSERT_TRUE(base::RemoveAll(tmp));
}

}  // namespace
}  // namespace parvel::app::updates
