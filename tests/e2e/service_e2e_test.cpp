// ParvelService from the outside: start-up, single instance, signals, the
// failure report, the installed-image watch, the IPC door and the secure
// store, each run in a HOME of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/process.h"
#include "internal/base/time_text.h"
#include "internal/base/unique_fd.h"
#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/github_copilot/environment.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/httpserver/server.h"
#include "internal/installation/settings.h"
#include "internal/nativeipc/envelope.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/port_testing.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/file_secure_store.h"
#include "internal/platform/secure_store.h"
#include "internal/storage/database.h"
#include "internal/storage/state_store.h"
#include "internal/updates/release_feed.h"
#include "tests/e2e/child.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/release_feed.h"

namespace parvel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the staged service executable as a child process, each test in a HOME of its own, and
// judges it only from outside: exit status, stderr lines, files and their modes, answers over the
// IPC socket and the OTLP port. Most tests keep one order: Start, AwaitReady until the first
// status answer, Probe operations over the socket, then StopCleanly, since the socket lives only
// while the service runs. Subclasses add the state their area needs: a local release feed and
// bundle copies, raw HTTP helpers, assistant scripts and user files, and the JSON state file of
// the systemctl the service calls.
const std::string kReporter = PARVEL_STAGED_REPORTER;
const std::string kStagedApp = PARVEL_STAGED_APP;
const std::string kCodesignTool = PARVEL_CODESIGN_TOOL;
// A byte-identical copy of the executable, run from the test folder rather than the installed
// place, must refuse with status 2 and exactly one stderr line. No failure report may be written,
// so a refusal to run from the wrong place stays apart from a failed start, which writes one.
TEST_F(ServiceE2ETest, CopyOutsideTheFixedPlaceRefusesToStart) {
  const std::string copy = dir_ + "/ParvelService";
  fs::copy_file(kService, copy);
  auto child = Start(copy);
  EXPECT_EQ(child->Wait(30s), 2);
  EXPECT_EQ(child->Stderr(), "parvel-service: instance installation_changed\n");
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_FALSE(fs::exists(ReportPath()));
}

TEST_F(ServiceE2ETest, SingleInstanceAnswersAndStopsOnSignal) {
  ASSERT_TRUE(base::MakeDirs(ConfigDir(), 0700));
  // A report left behind by an earlier failed start; once the new service is ready it must have
  // deleted it, as the check after AwaitReady shows.
  ASSERT_TRUE(base::WriteFileAtomic(ReportPath(), R"({"code":"runtime_unavailable"})"));
  SeedReceiverPort();

  auto first = Start();
  auto status = AwaitReady(*first);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->request_id, "e2e-status");
  EXPECT_EQ(status->service_version, "1.0.5");
  EXPECT_FALSE(fs::exists(ReportPath())) << "the report of an earlier start is removed";
  // The single-instance lock file is private to the user: mode 0600, read from the file after the
  // service is ready.
  EXPECT_EQ(ModeOf(ConfigDir() + "/agent.lock"), 0600u);

  // A second start while the first holds agent.lock exits with 0, not 2: finding another running
  // instance is an ordinary end, with its reason on stderr and nothing on stdout.
  auto second = Start();
  EXPECT_EQ(second->Wait(30s), 0);
  // Every end says why, in one line.
  EXPECT_EQ(second->Stderr(), "parvel-service: another instance is already running\n");
  EXPECT_EQ(second->Stdout(), "");
  // The refused second start must not disturb the first, which keeps running until stopped here.
  EXPECT_TRUE(first->Running());

  EXPECT_TRUE(StopCleanly(*first));
  EXPECT_FALSE(fs::exists(ReportPath()));

  // The lock went with the first instance.
  auto third = Start();
  // This start succeeds only because the lock went away with the first process; stopping it with
  // SIGINT checks that the second stop signal also ends as a normal stop.
  ASSERT_TRUE(AwaitReady(*third));
  EXPECT_TRUE(StopCleanly(*third, SIGINT));
}

// Declared ahead of its definition because the stop-during-start test below polls the receiver
// port, while the OTLP helpers come later.
std::vector<std::string> ListeningAddresses(int port);

// Whether pid blocks SIGTERM without a handler for it yet (from its
// /proc status): a stop sent now waits for the handlers; false once it
// has one.
std::optional<bool> HoldsSigtermBeforeItsHandler(pid_t pid) {
  // The SigBlk and SigCgt lines are hexadecimal masks in which bit n-1 stands for signal n; with
  // SIGTERM being 15 on Linux the bit tested is 1 << 14, the mask 0x4000.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::optional<uint64_t> blocked, caught;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  // A status file that could not be read, or a process that is gone, leaves a mask unset: no
  // answer, so the caller keeps polling.
  if (!blocked || !caught) return std::nullopt;
  const uint64_t term = uint64_t{1} << (SIGTERM - 1);
  // Caught wins over blocked: once a handler exists the window before the handlers is over,
  // whether the signal is still blocked or not.
  if (*caught & term) return false;
  if (*blocked & term) return true;
  // Neither blocked nor caught means start-up has not reached its masking yet; again no answer, so
  // the poll continues.
  return std::nullopt;
}

// Polls reached every tenth of a millisecond while service runs, within a
// deadline at this run's pace: a moment of the start-up passes quickly.
bool AwaitMoment(Child& service, const std::function<bool()>& reached) {
  // The deadline is computed once; the predicate may be called many thousand times before it
  // passes.
  const auto deadline = std::chrono::steady_clock::now() + Scaled(30s);
  while (!reached()) {
    // A service that has already exited can never reach the moment, so the wait fails at once
    // instead of using up the deadline.
    if (!service.Running() || std::chrono::steady_clock::now() > deadline) return false;
    // 100 µs sleeps keep the poll fine enough to land inside brief start-up windows, such as the
    // one where SIGTERM is blocked without a handler.
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// The service manager may stop the service at any moment of its start (the
// first registration stops the service it has just started): a stop before
// the handlers are in place waits for them, and every stage cut short by
// the stop ends as a normal stop, never as a failed start.
TEST_F(ServiceE2ETest, AStopDuringStartUpIsANormalStop) {
  // The seeded port is kept so one stage below can wait until the receiver listens on it.
  const int port = SeedReceiverPort();
  // The check each cut-short start must pass: StopCleanly succeeds, stderr holds no
  // runtime_unavailable code, and no failure report is left.
  const auto stops_cleanly = [&](Child& service) {
    EXPECT_TRUE(StopCleanly(service));
    EXPECT_EQ(service.Stderr().find("runtime_unavailable"), std::string::npos)
        << service.Stderr();
    EXPECT_FALSE(fs::exists(ReportPath()));
  };

  // Sent while the service holds the stop signals back, before its
  // handlers: a short moment, so a start whose stop came after it is
  // tried again.
  bool held = false;
  // At most five tries: if the first definite answer is false, the handler was already installed,
  // the stop came too late for the window, and a fresh start is tried.
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    auto service = Start();
    std::optional<bool> state;
    // Polls the process status until it gives a definite answer, true or false; the stop follows
    // right after.
    ASSERT_TRUE(AwaitMoment(*service, [&] {
      state = HoldsSigtermBeforeItsHandler(service->pid());
      return state.has_value();
    })) << service->Stderr();
    // Only a true answer ends the loop early; each started service is stopped and checked either
    // way.
    held = *state;
    stops_cleanly(*service);
  }
  EXPECT_TRUE(held) << "no stop came while the service held the signals back";

  // Then at each later stage, and once it answers.
  const struct {
    // A label for SCOPED_TRACE and the predicate AwaitMoment polls; the three stages below are
    // listed in the order start-up reaches them.
    const char* moment;
    std::function<bool()> reached;
  } moments[] = {
      {"the instance lock taken", [&] { return fs::exists(ConfigDir() + "/agent.lock"); }},
      {"the receiver listening", [&] { return !ListeningAddresses(port).empty(); }},
      {"the socket made", [&] { return fs::exists(SocketPath()); }},
  };
  // For each stage a new service is started and stopped the moment that stage is seen.
  for (const auto& m : moments) {
    SCOPED_TRACE(m.moment);
    std::error_code ec;
    // The lock file and socket left by the previous run are removed first; otherwise the predicate
    // could be true before the new service reached the stage. Errors are ignored because either
    // file may be absent.
    fs::remove(ConfigDir() + "/agent.lock", ec);
    fs::remove(SocketPath(), ec);
    auto service = Start();
    ASSERT_TRUE(AwaitMoment(*service, m.reached)) << service->Stderr();
    stops_cleanly(*service);
  }
  // Last, a stop after the service answers: the ordinary case, checked the same way.
  auto ready = Start();
  ASSERT_TRUE(AwaitReady(*ready));
  stops_cleanly(*ready);
}

// The live children of pid, from the kernel's process table.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  // Walks every numeric entry of /proc and keeps the processes whose stat names pid as parent.
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    // The command name sits in parentheses and may itself hold spaces or ')', so fields are read
    // only after the last ')': for "812 (sh) S 800 ..." the rest gives state S and parent 800. A
    // process that vanished mid-scan fails its read and is skipped.
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    // Zombies are left out: they have already exited and only wait for their parent to reap them.
    if (fields >> state >> ppid && ppid == pid && state != 'Z') children.push_back(std::stoi(name));
  }
  return children;
}

// On a desktop every start asks the user manager about the legacy units,
// and the manager stops a service (KillMode=control-group) with SIGTERM to
// it and to that question's systemctl at the same moment: a normal stop,
// whichever of the two ends first, never a failed start.
TEST_F(ServiceE2ETest, AStopWhileStartUpWaitsOnTheManagerIsANormalStop) {
  // A manager that answers "show" 3 s late: the stop comes while it runs.
  const std::string state = home_ + "/.local/state/fake-systemd";
  // Writing show-delay into the state folder is what makes the manager's answer late.
  ASSERT_TRUE(base::MakeDirs(state, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(state + "/show-delay", "3\n"));
  // True once the calls log holds the user-manager query about the legacy unit, that is, once the
  // service is waiting on that question.
  const auto asked = [&] {
    auto calls = base::ReadFileNoFollow(state + "/calls.log");
    return calls && calls->find("--user show com.parvel.desktop.service") != std::string::npos;
  };
  // Five runs, alternating which process gets SIGTERM first: even runs the child, odd runs the
  // service.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::error_code ec;
    // The log is cleared before each start so asked() sees only this run's query.
    fs::remove(state + "/calls.log", ec);
    auto service = Start();
    std::vector<pid_t> children;
    ASSERT_TRUE(AwaitMoment(*service, [&] {
      children = ChildrenOf(service->pid());
      // Exactly one live child, the systemctl still answering, together with the logged query
      // marks the moment to stop.
      return children.size() == 1 && asked();
    })) << service->Stderr();
    // Both at once: the child first, or the service first (which may have
    // ended its child itself by the time the child's signal is sent).
    if (run % 2 == 0) {
      // The child first: the service sees its question fail and must still treat the following
      // SIGTERM as a normal stop.
      ASSERT_EQ(::kill(children[0], SIGTERM), 0);
      service->Signal(SIGTERM);
    } else {
      service->Signal(SIGTERM);
      // ESRCH is accepted here: by the time this signal is sent the service may already have ended
      // and reaped its own child.
      ASSERT_TRUE(::kill(children[0], SIGTERM) == 0 || errno == ESRCH) << std::strerror(errno);
    }
    // Whichever order, the service ends as a normal stop, prints no startup failure line and
    // leaves no report.
    EXPECT_TRUE(EndedCleanly(*service));
    EXPECT_EQ(service->Stderr().find("parvel-service: startup "), std::string::npos)
        << service->Stderr();
    EXPECT_FALSE(fs::exists(ReportPath()));
  }
}

TEST_F(ServiceE2ETest, FailedStartLeavesAReportTheNextStartRemoves) {
  // A regular file where the socket belongs: the IPC server cannot start.
  ASSERT_TRUE(base::MakeDirs(PrivateDir(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(SocketPath(), "not a socket"));
  SeedReceiverPort();

  auto failed = Start();
  // Status 1 marks a failed start, unlike the 2 of an instance refusal and the 0 of a normal or
  // second-instance end.
  EXPECT_EQ(failed->Wait(30s), 1);
  EXPECT_EQ(failed->Stderr(), "parvel-service: startup runtime_unavailable\n");
  auto report = base::ReadFileNoFollow(ReportPath());
  ASSERT_TRUE(report);
  // The report is JSON with code, version and a time; only the prefix is compared, since the time
  // changes from run to run.
  EXPECT_TRUE(report->starts_with(R"({"code":"runtime_unavailable","version":"1.0.5","at":)"))
      << *report;
  EXPECT_EQ(ModeOf(ReportPath()), 0600u);

  // With the obstacle removed, the next start succeeds, and becoming ready deletes the report the
  // failed one left.
  ASSERT_EQ(::unlink(SocketPath().c_str()), 0);
  auto next = Start();
  ASSERT_TRUE(AwaitReady(*next));
  EXPECT_FALSE(fs::exists(ReportPath()));
  EXPECT_TRUE(StopCleanly(*next));
}

TEST_F(ServiceE2ETest, ReplacingTheInstalledExecutableStopsTheService) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));

  // The same bytes under a new file: the staged app stays valid and signed,
  // but the running image is no longer the installed one.
  const std::string replacement = kService + ".e2e-new";
  // Copy then rename gives the installed path a new inode while the running process keeps
  // executing the old one, so the path and the running image no longer match although the bytes
  // are equal.
  fs::copy_file(kService, replacement, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(replacement.c_str(), 0755), 0);
  // rename swaps the directory entry in one step, so the path never points at a half-copied file.
  ASSERT_EQ(::rename(replacement.c_str(), kService.c_str()), 0);

  // Three changed checks two seconds apart.
  EXPECT_EQ(service->Wait(20s), 0) << service->Stderr();
  // Earlier stderr lines are allowed, but the stop reason must be the last; a replaced executable
  // is a normal stop, hence status 0 and no report.
  EXPECT_TRUE(service->Stderr().ends_with(
      "parvel-service: stopping: the installed executable was replaced or moved\n"))
      << service->Stderr();
  EXPECT_FALSE(fs::exists(ReportPath()));
}

TEST_F(ServiceE2ETest, StatusOverTheSocketFromASignedClient) {
  auto service = Start();
  auto status = AwaitReady(*service);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->request_id, "e2e-status");
  // The first status answer carries no error; the streamed message names the error code when it
  // does.
  ASSERT_FALSE(status->error) << status->error->code;
  EXPECT_NE(status->payload.find("\"version\":\"1.0.5\""), std::string::npos) << status->payload;

  // The app's own way of asking.
  base::ProcessOptions probe_options;
  probe_options.timeout = Scaled(20s);
  probe_options.env = env_;
  // kProbe asks the way the app does, with the fixture's environment, and prints the status answer
  // as JSON for the checks below.
  auto probe = base::RunProcess(base::Context::Background(), kProbe,
                                {"--socket", SocketPath(), "status.get"}, probe_options);
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->exit_status, 0) << probe->stdout_bytes;
  EXPECT_NE(probe->stdout_bytes.find("\"agent_version\":\"1.0.5\""), std::string::npos)
      << probe->stdout_bytes;
  EXPECT_NE(probe->stdout_bytes.find("\"state\":\"running\""), std::string::npos)
      << probe->stdout_bytes;

  // A client that is not signed code of the product gets nothing.
  const std::string unsigned_peer = dir_ + "/peer";
  // The peer is copied out of the staged tree into the test folder before it is run, so its
  // requests must go unanswered.
  fs::copy_file(kPeer, unsigned_peer);
  base::ProcessOptions options;
  options.timeout = Scaled(10s);
  options.env = env_;
  auto run = base::RunProcess(base::Context::Background(), unsigned_peer,
                              {"--socket", SocketPath(), "--request", kStatusRequest}, options);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_status, 4) << run->stdout_bytes;  // connection closed

  EXPECT_TRUE(StopCleanly(*service));
}

TEST_F(ServiceE2ETest, ContractOperationsOfAFreshDevice) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));

  const auto status = Probe("status.get");
  const boost::json::value payload = PayloadOf(status);
  ASSERT_TRUE(payload.is_object());
  const auto& record = payload.as_object();
  // A fresh device: schema 1, running, no quota data and signed out. The pid in the answer is the
  // child this test started.
  EXPECT_EQ(record.at("schema_version"), 1);
  EXPECT_EQ(record.at("state"), "running");
  EXPECT_EQ(record.at("version"), "1.0.5");
  EXPECT_EQ(record.at("quota").at("state"), "unavailable");
  EXPECT_EQ(record.at("device_authorization").at("login_state"), "signed_out");
  EXPECT_EQ(record.at("pid"), service->pid());

  // The dispatcher logs the request once, as one JSON line of known fields.
  const std::string id(status.at("request_id").as_string());
  const std::string line =
      R"({"event":"ipc_request","operation":"status.get","request_id":")" + id + "\"}\n";
  const std::string err = service->Stderr();
  // Together the three checks say the request id appears exactly once in stderr: the log line is
  // found, nothing after it repeats the id, and the first occurrence of the id is the one inside
  // that line.
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(id, at + line.size()), std::string::npos) << err;
  EXPECT_EQ(err.find(id), at + line.find(id)) << err;

  // No control plane is configured: no onboarding service. The daemon's
  // "LOGIN_UNAVAILABLE" is not one of the app's stable codes, so the router
  // answers it as a retryable failure.
  EXPECT_EQ(ErrorOf(Probe("onboarding.start", "{}")), "network_unavailable/retry");

  const boost::json::value dashboard = PayloadOf(Probe("dashboard.open", "{}"));
  ASSERT_TRUE(dashboard.is_object());
  const std::string url(dashboard.at("url").as_string());
  // The dashboard URL must parse as an absolute https URL whose path is "/"; host and query are
  // not checked.
  auto parsed = boost::urls::parse_absolute_uri(url);
  ASSERT_TRUE(parsed) << url;
  EXPECT_EQ(parsed->scheme(), "https");
  EXPECT_EQ(parsed->path(), "/");

  EXPECT_TRUE(StopCleanly(*service));
}

TEST_F(ServiceE2ETest, SettingsUpdateIsStrictAndSurvivesARestart) {
  // The expected settings after a single change: notifications_enabled is true without being sent,
  // so true is the value the fresh service already had.
  const boost::json::value updated =
      boost::json::parse(R"({"notifications_enabled":true,"reporting_interval_sec":120})");
  SeedReceiverPort();
  {
    auto service = Start();
    ASSERT_TRUE(AwaitReady(*service));
    EXPECT_EQ(PayloadOf(Probe("settings.update", R"({"reporting_interval_sec":120})")), updated);

    // Each refusal would change notifications too if any part applied. The
    // daemon's "SCHEMA_INVALID" reaches the app as a retryable failure.
    for (const char* refused : {
             R"({"notifications_enabled":false,"colour":"blue"})",
             R"({"notifications_enabled":false,"reporting_interval_sec":59})",
             R"({"notifications_enabled":false,"reporting_interval_sec":86401})",
             // a number the JSON parser reads as infinity
             R"({"notifications_enabled":false,"reporting_interval_sec":1e400})",
             R"({"notifications_enabled":false,"x":{"y":1e400}})",
         }) {
      // Each refused object sets notifications_enabled false, so any partial application would
      // show in settings.get below. 59 and 86401 are refused while 120 is kept; 1e400 overflows a
      // double, both at the top level and nested.
      EXPECT_EQ(ErrorOf(Probe("settings.update", refused)), "network_unavailable/retry") << refused;
    }
    // Still the first update's settings after all five refusals.
    EXPECT_EQ(PayloadOf(Probe("settings.get", "{}")), updated);
    ASSERT_TRUE(StopCleanly(*service));
  }
  // A new process reads the same settings back, so the update was stored, not only held in memory.
  auto again = Start();
  ASSERT_TRUE(AwaitReady(*again));
  EXPECT_EQ(PayloadOf(Probe("settings.get", "{}")), updated);
  EXPECT_TRUE(StopCleanly(*again));
}

// The app runs the upgrade migration once after installing 1.0.5 over
// 0.0.66; its record outlives the process. Then it prepares a restart for a
// newer service: the old one fences itself and leaves within about 15 s.
TEST_F(ServiceE2ETest, UpgradeMigrationIsKeptAndARestartPreparationEndsTheProcess) {
  const boost::json::value completed = boost::json::parse(
      R"({"migration_id":"native-0049-copilot-settings-v1","source_version":"0.0.66",)"
      R"("target_version":"1.0.5","state":"completed","result":"not_applicable"})");
  SeedReceiverPort();
  {
    auto service = Start();
    ASSERT_TRUE(AwaitReady(*service));
    // A fresh state store: no migration recorded yet, so the status is idle.
    EXPECT_EQ(PayloadOf(Probe("upgrade.status", "{}")), boost::json::parse(R"({"state":"idle"})"));
    EXPECT_EQ(PayloadOf(Probe("upgrade.run", R"({"source_version":"0.0.66",)"
                                             R"("target_version":"1.0.5","retry_failed":false})")),
              completed);
    // The completed record is read straight from the state store under its migration key and
    // carries an updated_at time.
    const std::string stored = StateValue("upgrade/migration/native-0049-copilot-settings-v1");
    EXPECT_NE(stored.find(R"("state":"completed")"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("updated_at":")"), std::string::npos) << stored;
    ASSERT_TRUE(StopCleanly(*service));
  }
  // After a restart the same completed record is reported, so the record outlived the process that
  // wrote it.
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  EXPECT_EQ(PayloadOf(Probe("upgrade.status", "{}")), completed);

  // Preparing a restart for the version already running is refused with a retryable code.
  EXPECT_EQ(ErrorOf(Probe("agent.prepare_restart", R"({"agent_version":"1.0.5"})")),
            "restart_failed/retry");
  // The clock starts before the accepted preparation, so the final check measures the wait from
  // it.
  const auto prepared_at = std::chrono::steady_clock::now();
  EXPECT_EQ(boost::json::serialize(
                PayloadOf(Probe("agent.prepare_restart", R"({"agent_version":"1.0.6"})"))),
            R"({"state":"restart_ready"})");
  // Once fenced, memory.status and a further preparation are refused, while status.get still
  // answers with no error text.
  EXPECT_EQ(ErrorOf(Probe("memory.status", "", kMemoryHookProbe)), "network_unavailable/retry");
  EXPECT_EQ(ErrorOf(Probe("agent.prepare_restart", R"({"agent_version":"1.0.7"})")),
            "restart_failed/retry");
  EXPECT_EQ(ErrorOf(Probe("status.get")), "");
  // The process leaves on its own with status 0, and not before 10 s have passed since the
  // preparation was accepted.
  EXPECT_EQ(service->Wait(60s), 0) << service->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - prepared_at, 10s);
}

// Once the app has prepared the uninstall, the operations that could write
// the edits back are refused while status still answers; the state stays
// whole through the shutdown.
TEST_F(ServiceE2ETest, PreparedUninstallRefusesWritesUntilTheEnd) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  // No administrator cleanup is needed for a HOME the service itself configured nothing in.
  EXPECT_EQ(boost::json::serialize(PayloadOf(Probe("application.uninstall.prepare", "{}"))),
            R"({"administrator_cleanup_required":false})");
  // Applying connector configuration could write edits back to the user's files, so after the
  // preparation it is refused with a retryable uninstall code.
  EXPECT_EQ(ErrorOf(Probe("connector.configure.apply",
                          R"({"preview_id":"p","connector_ids":["claude_code"]})")),
            "uninstall_in_progress/retry");
  EXPECT_EQ(ErrorOf(Probe("memory.status", "", kMemoryHookProbe)), "uninstall_in_progress/retry");
  EXPECT_EQ(ErrorOf(Probe("status.get")), "");
  EXPECT_TRUE(StopCleanly(*service));
  // After the stop the state database still passes SQLite's own integrity check, which prints "ok"
  // when nothing is wrong.
  EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok");
}

TEST_F(ServiceE2ETest, SecureStoreKeepsValuesPrivate) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  // The service prepared its store's folders at start.
  const std::string store_dir = SecureStoreRoot() + "/com.parvel.app.agent.secure-store";
  EXPECT_EQ(ModeOf(SecureStoreRoot()), 0700u);
  EXPECT_EQ(ModeOf(store_dir), 0700u);
  EXPECT_TRUE(StopCleanly(*service));

  // A store object made by the test over the same root and name as the service's, used only after
  // the service has stopped.
  platform::linux_os::FileSecureStore store(SecureStoreRoot(), "com.parvel.app.agent.secure-store");
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(store.Put(ctx, "parvel/local-ingest/private-key", "secret"));
  std::string file;
  // After a single Put the store folder should hold one file; the loop keeps the last entry it
  // sees.
  for (const auto& entry : fs::directory_iterator(store_dir)) file = entry.path();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(ModeOf(file), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The value file belongs to the effective user who wrote it.
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Widening the mode to 0644 makes the next Get refuse the value as corrupt rather than read it.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto got = store.Get(ctx, "parvel/local-ingest/private-key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), platform::ErrSecureCorrupt)) << got.error().Text();
}

TEST_F(ServiceE2ETest, UnwritableConfigurationFolderNeedsPermission) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into any folder; this check runs as an unprivileged user";
  }
  ASSERT_TRUE(base::MakeDirs(ConfigDir(), 0700));
  // 0500 keeps read and search on the config folder but removes write, so the service cannot
  // create its files there and must exit with status 2.
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0500), 0);
  auto child = Start();
  EXPECT_EQ(child->Wait(30s), 2);
  EXPECT_EQ(child->Stderr(), "parvel-service: instance permission_required\n");
  // Write access is given back before the remaining checks so the folder can be removed later; no
  // report may have been written.
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0700), 0);
  EXPECT_FALSE(fs::exists(ReportPath()));
}

// The update check as the app's updater runs it: the service executable
// with "--check-updates", against the release-feed fake, from a copy of the
// staged service bundle whose update profile the test chooses.
class UpdateCheckE2ETest : public ServiceE2ETest {
 protected:
  void SetUp() override {
    ServiceE2ETest::SetUp();
    // When the base SetUp skipped the test, no feed is started.
    if (IsSkipped()) return;
    // Without a release name for this processor no asset could ever match, so the test cannot run.
    if (updates::kPlatformArch.empty()) GTEST_SKIP() << "no release naming for this processor";
    auto feed = fakes::ReleaseFeed::Start();
    ASSERT_TRUE(feed) << feed.error().Text();
    feed_ = std::move(*feed);
    // The feed's origin reaches every process the test starts later through this variable.
    env_.push_back("PARVEL_RELEASE_TEST_ORIGIN=" + feed_->Origin());
  }

  // A copy of the staged service bundle whose Info.plist holds entries;
  // returns its executable.
  std::string CopiedService(const std::string& entries) {
    // copies_ gives each copy its own folder, so one test can hold several bundles with different
    // profiles.
    const std::string bundle = dir_ + "/copy" + std::to_string(copies_++) + "/ParvelService.app";
    fs::create_directories(bundle);
    // Three parent_path calls climb from Contents/MacOS/ParvelService to the bundle folder, whose
    // whole tree is copied into the new bundle.
    fs::copy(fs::path(kService).parent_path().parent_path().parent_path(), bundle,
             fs::copy_options::recursive);
    // The Info.plist is then replaced outright: the bundle identifier plus only the entries passed
    // in, such as the channel and feed key from Profile.
    EXPECT_TRUE(base::WriteFileAtomic(
        bundle + "/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "<key>CFBundleIdentifier</key><string>com.parvel.app.agent</string>\n" +
            entries + "</dict>\n</plist>\n",
        {.mode = 0644}));
    return bundle + "/Contents/MacOS/ParvelService";
  }
  // The two plist entries that choose the update channel and the public key the appcast signature
  // must verify against.
  static std::string Profile(const std::string& channel, const std::string& key) {
    return "<key>ParvelUpdateEnvironment</key><string>" + channel +
           "</string>\n<key>SUPublicEDKey</key><string>" + key + "</string>\n";
  }

  // Runs a command line to its end: (exit status, stdout, stderr).
  std::tuple<int, std::string, std::string> Run(const std::string& program,
                                                std::vector<std::string> args) {
    auto child = Start(program, std::move(args));
    // Waits up to 60 s; a program still running then yields status -1 and a failed expectation.
    const std::optional<int> status = child->Wait(60s);
    EXPECT_TRUE(status) << "still running";
    return {status.value_or(-1), child->Stdout(), child->Stderr()};
  }

  std::string AssetURL(const std::string& tag, const std::string& name) const {
    // Asset URLs point into the local feed under the downloads repository name, built the same way
    // the feed serves them.
    return fakes::AssetURL(feed_->Origin(), updates::kDownloadsRepository, tag, name);
  }

  std::unique_ptr<fakes::ReleaseFeed> feed_;
  int copies_ = 0;
};

TEST_F(UpdateCheckE2ETest, ProdChannelFromASignedFeed) {
  const std::string arch(updates::kPlatformArch);
  // The other processor name, used for an asset the check must not choose.
  const std::string other_arch = arch == "amd64" ? "arm64" : "amd64";
  auto key = fakes::FeedKey::Generate();
  ASSERT_TRUE(key) << key.error().Text();
  auto item = [&](const std::string& channel, const std::string& version,
                  const std::string& file_arch) {
    fakes::FeedItem i;
    i.channel = channel;
    i.version = version;
    i.url = AssetURL(channel + "-v" + version, "Parvel-" + version + "-" + file_arch + ".dmg");
    return i;
  };
  // Only 1.3.0 and 1.4.0 are plain prod items for this processor; 1.9.0 belongs to another channel
  // and 1.5.0 to another processor.
  std::vector<fakes::FeedItem> items = {item("prod", "1.3.0", arch), item("prod", "1.4.0", arch),
                                        item("uat", "1.9.0", arch),
                                        item("prod", "1.5.0", other_arch)};
  // The three items appended next carry one flaw each: two processors listed as required, an http
  // URL outside the feed, and a length of 0. The expected answer is 1.4.0, so each of them is
  // passed over and 1.3.0 loses as the older.
  items.push_back(item("prod", "1.6.0", arch));
  items.back().hardware_requirements = {arch, other_arch};
  items.push_back(item("prod", "1.7.0", arch));
  items.back().url = "http://downloads.example/Parvel-1.7.0-" + arch + ".dmg";
  items.push_back(item("prod", "1.8.0", arch));
  items.back().length = "0";
  const std::string xml = fakes::Appcast(items);
  auto body = fakes::SignAppcast(*key, xml);
  ASSERT_TRUE(body);
  // The signed appcast is served at the prod channel's path only.
  feed_->Serve(fakes::ReleaseFeed::AppcastPath("prod"), {200, {}, *body});
  const std::string service = CopiedService(Profile("prod", key->PublicKeyBase64()));

  auto [status, out, err] = Run(service, {"--check-updates"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  // The printed answer is compared byte for byte, layout and field order included.
  EXPECT_EQ(out,
            "{\n"
            "  \"state\": \"update_available\",\n"
            "  \"current_version\": \"1.0.5\",\n"
            "  \"latest_version\": \"1.4.0\",\n"
            "  \"tag\": \"prod-v1.4.0\",\n"
            "  \"repository\": \"parvel-app/parvel-desktop-releases\",\n"
            "  \"environment\": \"prod\",\n"
            "  \"asset\": {\n"
            "    \"name\": \"Parvel-1.4.0-" +
                arch +
                ".dmg\",\n"
                "    \"download_url\": \"" +
                AssetURL("prod-v1.4.0", "Parvel-1.4.0-" + arch + ".dmg") +
                "\",\n"
                "    \"size\": 1048576,\n"
                "    \"ed_signature\": \"" +
                std::string(86, 'A') +
                "==\"\n"
                "  }\n"
                "}\n");
  EXPECT_FALSE(fs::exists(ConfigDir())) << "the command line never starts the service";

  // Failures print one line and nothing on standard output.
  std::string altered = *body;
  // The index is found in xml but changed in body, which relies on the signed body carrying the
  // XML at the same offset; the version becomes 9.4.0 and the signature no longer matches.
  altered[xml.find("1.4.0")] = '9';
  auto other_key = fakes::FeedKey::Generate();
  ASSERT_TRUE(other_key);
  // Signed, but no XML: a conforming reader refuses text before the root.
  std::string text_before_root = xml;
  // One x before the root element: signed correctly, yet not well-formed XML.
  text_before_root.insert(text_before_root.find("<rss"), "x");
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string origin;  // empty: the fake's
    std::string line;
  } failures[] = {
      {"one altered byte", 200, altered, "", "update check: invalid_appcast_signature\n"},
      {"another key", 200, *fakes::SignAppcast(*other_key, xml), "",
       "update check: invalid_appcast_signature\n"},
      {"text before the root", 200, *fakes::SignAppcast(*key, text_before_root), "",
       "update check: invalid_appcast_response\n"},
      {"no feed", 404, "", "", "update check: appcast_unavailable\n"},
      {"an origin off this machine", 200, *body, "http://192.0.2.1:80",
       "update check: request_failed\n"},
  };
  // The cases run in order and the last one rewrites env_, so a case added after it would also see
  // the other origin.
  for (const auto& f : failures) {
    feed_->Serve(fakes::ReleaseFeed::AppcastPath("prod"), {f.status, {}, f.body});
    // An empty origin keeps the feed's own address.
    if (!f.origin.empty()) {
      // Swaps the whole variable entry in env_ for the one naming the other origin.
      std::ranges::replace(env_, "PARVEL_RELEASE_TEST_ORIGIN=" + feed_->Origin(),
                           "PARVEL_RELEASE_TEST_ORIGIN=" + f.origin);
    }
    auto [fstatus, fout, ferr] = Run(service, {"--check-updates"});
    EXPECT_EQ(fstatus, 1) << f.name;
    EXPECT_EQ(fout, "") << f.name;
    EXPECT_EQ(ferr, f.line) << f.name;
  }
}

TEST_F(UpdateCheckE2ETest, ReleaseListAndCommandLineErrors) {
  const std::string name = "parvel-agent-linux-" + std::string(updates::kPlatformArch) + ".zip";
  const std::string repo = "parvel-test/releases";
  auto url = [&](const std::string& tag) {
    return fakes::AssetURL(feed_->Origin(), repo, tag, name);
  };
  // A release with the given tag, extra top-level flags and one asset whose upload state is given.
  auto release = [&](const std::string& tag, const std::string& flags, const std::string& state) {
    return "{\"tag_name\":\"" + tag + "\"," + flags + "\"assets\":[{\"name\":\"" + name +
           "\",\"browser_download_url\":\"" + url(tag) + "\",\"size\":4096,\"state\":\"" + state +
           "\"}]}";
  };
  // Page 1 lists four releases: a draft, a prerelease, one whose only asset is still "starter",
  // and v1.2.3. The answer below is v1.2.3, so each of the first three is skipped although their
  // tags are higher.
  feed_->Serve(
      fakes::ReleaseFeed::ReleasesPath(repo, 1),
      {200,
       {},
       "[" + release("v9.0.0", "\"draft\":true,", "uploaded") + "," +
           release("v8.0.0", "\"prerelease\":true,", "uploaded") + "," +
           release("v7.0.0", "", "starter") + "," + release("v1.2.3", "", "uploaded") + "]"});
  // The staged service: its own profile plays no part with a repository.
  auto [status, out, err] = Run(kService, {"--check-updates", "--repository", repo});
  // The staged service with a repository argument succeeds whatever its own update profile says.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  // This mode prints no environment and no signature fields, and its size comes from the release
  // list.
  EXPECT_EQ(out,
            "{\n"
            "  \"state\": \"update_available\",\n"
            "  \"current_version\": \"1.0.5\",\n"
            "  \"latest_version\": \"1.2.3\",\n"
            "  \"tag\": \"v1.2.3\",\n"
            "  \"repository\": \"parvel-test/releases\",\n"
            "  \"asset\": {\n"
            "    \"name\": \"" +
                name +
                "\",\n"
                "    \"download_url\": \"" +
                url("v1.2.3") +
                "\",\n"
                "    \"size\": 4096\n"
                "  }\n"
                "}\n");

  const std::string usage = "usage: ParvelService --check-updates [--repository owner/repo]\n";
  auto key = fakes::FeedKey::Generate();
  ASSERT_TRUE(key);
  // A prod profile plus a distribution entry; its check must refuse with the profile error.
  const std::string managed =
      CopiedService(Profile("prod", key->PublicKeyBase64()) +
                    "<key>ParvelDistribution</key><string>apple-business</string>\n");
  // The channel spelled "Prod": the check refuses it like the managed profile above.
  const std::string capital = CopiedService(Profile("Prod", key->PublicKeyBase64()));
  const struct {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;  // its end
  } cases[] = {
      {kService,
       {"--check-updates", "--repository=-bad/name"},
       1,
       "update check: invalid_repository\n"},
      {kService, {"--check-updates", "extra"}, 2, usage},
      {kService, {"--check-updates", "--repository"}, 2, usage},
      {managed, {"--check-updates"}, 1, "update check: update_profile_unavailable\n"},
      {capital, {"--check-updates"}, 1, "update check: update_profile_unavailable\n"},
  };
  for (const auto& c : cases) {
    auto [cstatus, cout, cerr] = Run(c.program, c.args);
    // The last argument labels the case in a failure message.
    EXPECT_EQ(cstatus, c.status) << c.args.back();
    EXPECT_EQ(cout, "") << c.args.back();
    // Only the end of stderr is compared, so lines printed before the error do not matter.
    EXPECT_TRUE(cerr.ends_with(c.err)) << cerr;
  }
  EXPECT_FALSE(fs::exists(ConfigDir())) << "the command line never starts the service";
}

// "updates.check" over the socket answers what the command line prints, from
// the staged bundle's own profile (channel dev, the build's feed key).
TEST_F(UpdateCheckE2ETest, OverTheSocketAsOnTheCommandLine) {
  // The feed key comes from the environment variable when it is set, else from the build's key
  // folder, so the signature matches the staged bundle's own key.
  const char* key_file = std::getenv("PARVEL_TEST_APPCAST_KEY_FILE");
  auto key = fakes::FeedKey::FromKeyFile(
      key_file != nullptr ? key_file : PARVEL_CODESIGN_KEY_DIR "/appcast.key");
  ASSERT_TRUE(key) << key.error().Text();
  const std::string arch(updates::kPlatformArch);
  fakes::FeedItem item;
  item.channel = "dev";
  item.version = "1.0.6";
  item.url = AssetURL("dev-v1.0.6", "Parvel-dev-1.0.6-" + arch + ".zip");
  auto body = fakes::SignAppcast(*key, fakes::Appcast({item}));
  ASSERT_TRUE(body);
  feed_->Serve(fakes::ReleaseFeed::AppcastPath("dev"), {200, {}, *body});

  // The command line's answer is taken first; the socket's answer must then equal it as parsed
  // JSON.
  auto [status, out, err] = Run(kService, {"--check-updates"});
  ASSERT_EQ(status, 0) << err;
  auto printed = base::ParseOneJsonValue(out);
  ASSERT_TRUE(printed) << out;
  EXPECT_EQ(printed->at("tag"), "dev-v1.0.6");

  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  EXPECT_EQ(PayloadOf(Probe("updates.check", "{}")), *printed);
  // A request with force set is refused with the replace-application code.
  EXPECT_EQ(ErrorOf(Probe("updates.check", R"({"force":true})")),
            "incompatible_version/replace_application");
  feed_.reset();  // the feed is gone
  // With the feed gone, the same request answers a retryable network failure.
  EXPECT_EQ(ErrorOf(Probe("updates.check", "{}")), "network_unavailable/retry");
  EXPECT_TRUE(StopCleanly(*service));
}

// The outcome reporter from the staged app folder, run as a person runs it.
class OutcomeReporterE2ETest : public ServiceE2ETest {
 protected:
  static constexpr char kUsageLine[] =
      "usage: ParvelOutcomeReporter pr --connector <codex|claude_code> --url <github-pr-url>\n";

  // Runs the staged reporter with the fixture's environment and a 4096-byte stderr cap. When it
  // cannot be run at all, the failure is recorded and status -1 with empty output is returned.
  base::ProcessOutput Report(const std::vector<std::string>& args) {
    base::ProcessOptions options;
    options.timeout = Scaled(30s);
    options.env = env_;
    options.max_stderr = 4096;
    auto run = base::RunProcess(base::Context::Background(), kReporter, args, options);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run
               : base::ProcessOutput{.stdout_bytes = {}, .stderr_bytes = {}, .exit_status = -1};
  }
  static std::vector<std::string> Codex(const std::string& url) {
    return {"pr", "--connector", "codex", "--url", url};
  }
};

TEST_F(OutcomeReporterE2ETest, StagedAndSignedAsTheReporter) {
  const std::string root_key =
      installation::RootPublicKeyFile();
  base::ProcessOptions options;
  options.timeout = Scaled(30s);
  // The signing tool verifies the reporter against the installation root key and prints one
  // identity line on success.
  auto reporter = base::RunProcess(base::Context::Background(), kCodesignTool,
                                   {"verify", "--root-pub", root_key, kReporter}, options);
  ASSERT_TRUE(reporter) << reporter.error().Text();
  EXPECT_EQ(reporter->exit_status, 0);
  EXPECT_EQ(reporter->stdout_bytes, "com.parvel.app.outcome-reporter 7QJ2LXK9VD\n");
  // The reporter is executable by all and writable only by its owner.
  EXPECT_EQ(ModeOf(kReporter), 0755u);
  // Sealed in the app's own signature.
  auto app = base::RunProcess(base::Context::Background(), kCodesignTool,
                              {"verify", "--root-pub", root_key, kStagedApp}, options);
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_EQ(app->stdout_bytes, "com.parvel.app 7QJ2LXK9VD\n");
  // The app's signature file is JSON whose manifest field is base64; decoded, it must list both
  // the reporter and its .sig file, so both are sealed inside the app's own signature.
  auto manifest = base::ReadFileNoFollow(kStagedApp + "/Contents/_CodeSignature/CodeResources");
  ASSERT_TRUE(manifest);
  auto signature = base::ParseOneJsonValue(*manifest);
  ASSERT_TRUE(signature);
  auto sealed = base::Base64Decode(signature->at("manifest").as_string());
  ASSERT_TRUE(sealed);
  EXPECT_NE(sealed->find(R"("path":"Contents/Helpers/ParvelOutcomeReporter")"), std::string::npos);
  EXPECT_NE(sealed->find(R"("path":"Contents/Helpers/ParvelOutcomeReporter.sig")"),
            std::string::npos);
}

TEST_F(OutcomeReporterE2ETest, EveryOtherCommandLinePrintsTheUsageLine) {
  const std::string url = "https://github.com/o/r/pull/1";
  // Each case differs from a valid call in one thing: connector spelling, trailing slash, leading
  // zero in the number, http, an explicit port, upper-case host, a query, a leading space, a
  // repeated option with no url, or the number 2^63, one past the largest int64.
  const std::vector<std::string> refused[] = {
      {},
      {"pr", "--connector", "Codex", "--url", url},
      {"pr", "--connector", "claude-code", "--url", url},
      Codex(url + "/"),
      Codex("https://github.com/o/r/pull/01"),
      Codex("http://github.com/o/r/pull/1"),
      Codex("https://github.com:443/o/r/pull/1"),
      Codex("https://GITHUB.com/o/r/pull/1"),
      Codex(url + "?tab=files"),
      Codex(" " + url),
      {"pr", "--connector", "codex", "--connector", "codex"},
      Codex("https://github.com/o/r/pull/9223372036854775808"),
  };
  for (const auto& args : refused) {
    const auto run = Report(args);
    std::string shown;
    // Brackets around each argument make an empty list and leading spaces visible in a failure
    // message.
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(run.exit_status, 1) << shown;
    EXPECT_EQ(run.stderr_bytes, kUsageLine) << shown;
    EXPECT_EQ(run.stdout_bytes, "") << shown;
  }
}

TEST_F(OutcomeReporterE2ETest, NoServiceAndAStrangerAtTheSocket) {
  const auto args = Codex("https://github.com/o/r/pull/1");
  // No service is running and no socket exists yet.
  auto alone = Report(args);
  EXPECT_EQ(alone.exit_status, 1);
  EXPECT_EQ(alone.stderr_bytes, "native XPC unavailable (4)\n");
  EXPECT_EQ(alone.stdout_bytes, "");

  // This test program, which is not signed code, listens at the service's
  // socket: the reporter connects, refuses it and hangs up without a byte.
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(SocketPath()), 0700));
  // The test binds the service's socket path itself and listens with a backlog of 4.
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the path together with its terminating NUL; the path must fit in sun_path.
  std::memcpy(addr.sun_path, SocketPath().c_str(), SocketPath().size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto refused = Report(args);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.stderr_bytes, "native XPC unavailable (4)\n");
  EXPECT_EQ(refused.stdout_bytes, "");
  pollfd ready{listener.get(), POLLIN, 0};
  // The reporter has already exited, so its connection waits in the backlog; poll confirms it
  // arrived within 10 s.
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the reporter never connected";
  base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  char byte;
  // recv returning 0 means the peer closed the connection without sending a byte.
  EXPECT_EQ(::recv(conn.get(), &byte, 1, 0), 0) << "the stranger received a byte";
}

TEST_F(OutcomeReporterE2ETest, RunningServiceOfAnUnpairedDevice) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  // The options come in another order than Codex() builds them, with the claude_code connector.
  auto run =
      Report({"pr", "--url", "https://github.com/o/r/pull/42", "--connector", "claude_code"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.stderr_bytes, "network_unavailable: retry\n");
  EXPECT_EQ(run.stdout_bytes, "");
  // The service logged the request under the reporter's fixed request id.
  EXPECT_NE(
      service->Stderr().find(
          R"({"event":"ipc_request","operation":"outcome.pr.record","request_id":"outcome-reporter"})"),
      std::string::npos)
      << service->Stderr();

  // The app may not record outcomes.
  EXPECT_EQ(ErrorOf(Probe("outcome.pr.record",
                          R"({"connector_id":"codex","pr_url":"https://github.com/o/r/pull/42"})")),
            "incompatible_version/replace_application");

  EXPECT_TRUE(StopCleanly(*service));
}

// --- the OTLP receiver --------------------------------------------------------

// The local addresses of the sockets that listen on port, from the kernel's
// tables ("0100007F" is 127.0.0.1), IPv4 and IPv6 alike.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> out;
  // Each table line holds a slot, the local "ADDR:PORT", the remote one and the state, all in
  // hexadecimal.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFileNoFollow(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      // State 0A is the kernel's listening state; connected sockets on the same port are skipped.
      if (state != "0A" || colon == std::string::npos) continue;
      // The port after the last colon is hexadecimal: "0100007F:A8AC" gives port 43180 and keeps
      // the address 0100007F.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        out.push_back(local.substr(0, colon));
      }
    }
  }
  return out;
}

// A logs export naming the given service, with one resource, one scope and one empty log record,
// serialized as protobuf bytes.
std::string LogsBody(const std::string& service) {
  using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
  auto request =
      otelreceiver::testing::ServiceExport(&ExportLogsServiceRequest::add_resource_logs, service);
  request.mutable_resource_logs(0)->add_scope_logs()->add_log_records();
  return request.SerializeAsString();
}

class ReceiverE2ETest : public ServiceE2ETest {
 protected:
  // A complete HTTP/1.1 POST to /v1/logs whose Content-Length is the byte count of body.
  static std::string Post(const std::string& headers, const std::string& body) {
    return "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Each call opens a new connection, sends the raw bytes and parses a single reply.
  static httpserver::ParsedReply Ask(int port, const std::string& request) {
    httpserver::RawClient client(static_cast<uint16_t>(port));
    EXPECT_TRUE(client.Send(request));
    return httpserver::ParseReply(client.ReadReply());
  }
  // Runs the real exporter against the port and keeps its stderr for failure messages.
  int RunExporter(int port, const std::string& bearer) {
    auto [status, err] =
        Export("http://127.0.0.1:" + std::to_string(port) + "/v1/logs", bearer, "codex_exec", 2);
    exporter_stderr_ = std::move(err);
    return status;
  }

  // The port the service chose and stored under its state key.
  int StoredPort() {
    return std::stoi(StateValue("otel.receiver.port"));
  }

  std::string exporter_stderr_;
};

TEST_F(ReceiverE2ETest, FreshStartServesTheLoopbackPortWithItsReplies) {
  constexpr char kBearer[] = "codex-e2e-bearer";
  // The bearer is stored before the start, so the receiver can check requests against it.
  PutSecret("parvel/otel/codex/bearer", kBearer);
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  // Listening already when the IPC socket appeared, on loopback only.
  const int port = StoredPort();
  // The chosen port must lie in 43180..43279.
  EXPECT_GE(port, 43180);
  EXPECT_LE(port, 43279);
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});
  // The prompts database appears next to the state file once the service is ready.
  EXPECT_TRUE(fs::exists(StatePath() + ".prompts.db"));

  const std::string auth = std::string("Authorization: Bearer ") + kBearer + "\r\n";
  const std::string protobuf = "Content-Type: application/x-protobuf\r\n";
  const std::string logs = LogsBody("codex_exec");
  // Each case is sent on its own connection and checked for status and body.
  const struct {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"stored-or-dropped logs", Post(protobuf + auth, logs), 200, ""},
      {"GET", "GET /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, "Method Not Allowed\n"},
      {"JSON with a wrong bearer",
       Post("Content-Type: application/json\r\nAuthorization: Bearer wrong\r\n", "{}"), 415,
       "Unsupported Media Type\n"},
      {"no bearer", Post(protobuf, logs), 401, "Unauthorized\n"},
      {"lower-case bearer", Post(protobuf + "Authorization: bearer " + kBearer + "\r\n", logs), 401,
       "Unauthorized\n"},
      {"empty bearer", Post(protobuf + "Authorization: Bearer \r\n", logs), 401, "Unauthorized\n"},
      {"wrong bearer", Post(protobuf + "Authorization: Bearer codex-e2e-bearex\r\n", logs), 401,
       "Unauthorized\n"},
      {"not protobuf, never decoded", Post(protobuf + auth, "definitely not protobuf"), 200, ""},
  };
  // The JSON case carries a wrong bearer yet gets 415, not 401, so the media type is judged before
  // the bearer; the last case gets 200 although its body is not protobuf.
  for (const auto& c : cases) {
    const auto reply = Ask(port, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply.Header("Content-Type"), "application/x-protobuf") << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.Header("Allow"), "POST");
    }
  }
  {
    // Declared too long: refused before a byte of the body.
    httpserver::RawClient client(static_cast<uint16_t>(port));
    // 1048577 is one byte past 1 MiB (1048576); the 413 arrives though no body byte is sent.
    ASSERT_TRUE(client.Send("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + protobuf + auth +
                            "Content-Length: 1048577\r\n\r\n"));
    const auto reply = httpserver::ParseReply(client.ReadReply());
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Request Entity Too Large\n");
  }
  {
    // Chunked past 1 MiB.
    std::string request = "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + protobuf + auth +
                          "Transfer-Encoding: chunked\r\n\r\n";
    // 17 chunks of 0x10000 (65536) bytes make 1114112 bytes, past 1048576, so the reply is 413
    // before the final chunk matters.
    for (int i = 0; i < 17; ++i) request += "10000\r\n" + std::string(65536, 'x') + "\r\n";
    request += "0\r\n\r\n";
    EXPECT_EQ(Ask(port, request).status, 413);
  }
  {
    // Two requests on one connection.
    httpserver::RawClient client(static_cast<uint16_t>(port));
    ASSERT_TRUE(client.Send(Post(protobuf + auth, logs)));
    EXPECT_EQ(httpserver::ParseReply(client.ReadReply()).status, 200);
    ASSERT_TRUE(client.Send(Post(protobuf + auth, logs)));
    EXPECT_EQ(httpserver::ParseReply(client.ReadReply()).status, 200);
  }
  {
    // An unfinished header is cut about 10 s after its first byte, without
    // a reply.
    httpserver::RawClient client(static_cast<uint16_t>(port));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    // ReadToEnd returns the bytes read until the server closes: 0 here, no reply at all.
    EXPECT_EQ(client.ReadToEnd(30s), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound 9.5 s leaves room around the 10 s cut; the upper bound only requires that a
    // cut happens.
    EXPECT_GE(waited, 9500ms);
    EXPECT_LT(waited, 20s);
    EXPECT_EQ(client.pending(), "");
  }
  // The real exporter: success with its bearer, a failure without.
  EXPECT_EQ(RunExporter(port, kBearer), 0) << exporter_stderr_;
  EXPECT_EQ(RunExporter(port, "wrong"), 1) << exporter_stderr_;

  // No entry waits in the outbox after the exports.
  EXPECT_EQ(Sql("SELECT count(*) FROM outbox"), "0");
  EXPECT_TRUE(StopCleanly(*service));
  // No failure line: only why it stopped.
  const std::string err = service->Stderr();
  // The first "parvel-" in stderr is where the last stop line starts, so no other such line comes
  // before it.
  EXPECT_EQ(err.find("parvel-"), err.rfind("parvel-service: stopping: received SIGTERM\n")) << err;
}

TEST_F(ReceiverE2ETest, RestartBindsTheStoredPortAgain) {
  const int port = SeedReceiverPort();
  for (int run = 0; run < 2; ++run) {
    auto service = Start();
    ASSERT_TRUE(AwaitReady(*service));
    // Loopback only, on the first run and on the restart alike.
    EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"}) << run;
    EXPECT_TRUE(StopCleanly(*service));
    // The port is free again once the service has stopped.
    EXPECT_TRUE(ListeningAddresses(port).empty());
  }
  // The restart kept the port seeded before the first run.
  EXPECT_EQ(StoredPort(), port);
}

TEST_F(ReceiverE2ETest, LegacyCredentialAuthenticatesAndMoves) {
  constexpr char kBearer[] = "claude-legacy-bearer";
  // The bearer is put only under the legacy key name.
  PutSecret("parvel.otel.credential.claude_code", kBearer);
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  const int port = StoredPort();
  const auto reply = Ask(port, Post(std::string("Content-Type: application/x-protobuf\r\n") +
                                        "Authorization: Bearer " + kBearer + "\r\n",
                                    LogsBody("claude-code")));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(StopCleanly(*service));
  // After the run the bearer sits under the current key name and the legacy entry is gone.
  EXPECT_EQ(Secret("parvel/otel/claude_code/bearer"), kBearer);
  EXPECT_EQ(Secret("parvel.otel.credential.claude_code"), std::nullopt);
}

TEST_F(ReceiverE2ETest, StoredPortHeldElsewhereOrInvalidStopsTheStart) {
  {
    const int port = SeedReceiverPort();
    auto held = httpserver::Listener::ListenTCP4("127.0.0.1", static_cast<uint16_t>(port));
    ASSERT_TRUE(held) << held.error().Text();
    auto service = Start();
    // Status 2 and a report with the receiver code; the held listener is closed at the end of this
    // block.
    EXPECT_EQ(service->Wait(30s), 2);
    EXPECT_EQ(service->Stderr(), "parvel-service: runtime receiver_port_in_use\n");
    auto report = base::ReadFileNoFollow(ReportPath());
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->starts_with(R"({"code":"receiver_port_in_use",)")) << *report;
  }
  // 43280 is one past the band the fresh-start test checks, so the stored port is refused with a
  // runtime code.
  SeedState("otel.receiver.port", "43280");
  auto service = Start();
  EXPECT_EQ(service->Wait(30s), 2);
  EXPECT_EQ(service->Stderr(), "parvel-service: runtime runtime_unavailable\n");
}

TEST_F(ReceiverE2ETest, UnusablePromptDatabaseIsReportedOnce) {
  // A folder where the prompts database belongs makes that database unusable.
  ASSERT_TRUE(base::MakeDirs(StatePath() + ".prompts.db", 0700));
  auto service = Start();
  // The service still starts and answers; only prompt storage is lost.
  ASSERT_TRUE(AwaitReady(*service));
  EXPECT_TRUE(StopCleanly(*service));
  const std::string err = service->Stderr();
  const std::string line = "parvel-daemon: Prompt storage unavailable; cost telemetry continues\n";
  const size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // Searching again from one past the first match finds no second copy of the line.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "once: " << err;
}

// Connector discovery from the outside: the service scans a HOME laid out
// as a user's machine, with assistants that are small scripts, and answers
// "connector.refresh" and "status.get".
class ConnectorDiscoveryE2ETest : public ServiceE2ETest {
 protected:
  // An extension package.json at the given version; with otel set it declares the setting whose
  // presence marks telemetry export.
  static std::string Manifest(const std::string& version, bool otel) {
    return R"({"name":"copilot-chat","publisher":"GitHub","version":")" + version +
           R"(","contributes":{"configuration":{"properties":{)" +
           (otel ? R"("github.copilot.chat.otel.enabled":{"type":"boolean"})" : "") + "}}}}";
  }
  std::string VSCode() const { return home_ + "/Applications/VSCode-linux-x64"; }

  // The snapshots of a refresh, checked to be the five surfaces in order.
  boost::json::array Refresh() {
    // A payload that is not an array is a test failure and yields an empty array, so callers fail
    // on their size check instead of indexing.
    const boost::json::value payload = PayloadOf(Probe("connector.refresh"));
    if (!payload.is_array()) {
      ADD_FAILURE() << "not an array: " << boost::json::serialize(payload);
      return {};
    }
    std::vector<std::string> order;
    for (const auto& s : payload.as_array()) {
      order.push_back(std::string(s.at("connector_id").as_string()) + "/" +
                      std::string(s.at("surface").as_string()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"codex/cli", "codex/desktop", "claude_code/cli",
                                               "claude_code/desktop", "github_copilot/ide"}));
    return payload.as_array();
  }

  // A field of a snapshot, as text ("" when absent).
  static std::string Field(const boost::json::value& snapshot, std::string_view key) {
    // Strings come back bare and other values serialized, so a boolean true reads "true" and an
    // object reads as JSON text.
    const auto* v = snapshot.as_object().if_contains(key);
    if (v == nullptr) return "";
    if (v->is_string()) return std::string(v->as_string());
    return boost::json::serialize(*v);
  }

  // A pid counts as gone when its stat file is missing or its state is Z. After "(name)" come a
  // space and the state, hence close + 2: in "90 (sh) Z 1" the ')' is at 6 and Z at 8.
  static bool Gone(pid_t pid) {
    auto stat = base::ReadFileNoFollow("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
  }
};

TEST_F(ConnectorDiscoveryE2ETest, RefreshFindsTheSurfacesOfAUsersMachine) {
  // claude in ~/.local/bin; codex only under the npm prefix named in ~/.npmrc, so finding it means
  // that file was read.
  Script(home_ + "/.local/bin/claude", "echo '2.1.5 (Claude Code)'");
  const std::string npm = dir_ + "/npm-global";
  Write(home_ + "/.npmrc", "prefix=" + npm + "\n");
  Script(npm + "/bin/codex", "echo 'codex-cli 0.99.9'");
  // An IDE installation under ~/Applications, plus a user extension at 0.45.1 that declares no
  // telemetry setting.
  Write(VSCode() + "/resources/app/product.json",
        R"({"nameShort":"Code","darwinBundleIdentifier":"com.microsoft.VSCode"})");
  Write(VSCode() + "/resources/app/package.json", R"({"name":"code","version":"1.115.0"})");
  Write(home_ + "/.vscode/extensions/github.copilot-chat-0.45.1/package.json",
        Manifest("0.45.1", false));
  // Claude Code running: a copy of sleep under its name.
  const std::string running = dir_ + "/running/claude";
  ASSERT_TRUE(base::MakeDirs(dir_ + "/running", 0755));
  // A copy of sleep named claude, running from its own folder, shows up as a running claude_code
  // CLI.
  fs::copy_file("/bin/sleep", running);
  Child claude(running, {"600"}, env_, dir_ + "/running");
  SeedReceiverPort();

  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  boost::json::array snapshots = Refresh();
  ASSERT_EQ(snapshots.size(), 5u);
  const auto& codex_cli = snapshots[0];
  EXPECT_EQ(Field(codex_cli, "version"), "0.99.9");
  // Version 0.99.9 is found but marked unsupported, with the recovery to update the client.
  EXPECT_EQ(Field(codex_cli, "status"), "unsupported");
  EXPECT_EQ(Field(codex_cli, "recovery"), "update_client_otel_version");
  EXPECT_EQ(Field(codex_cli, "installed"), "true");
  const auto& claude_cli = snapshots[2];
  EXPECT_EQ(Field(claude_cli, "running"), "true");
  EXPECT_EQ(Field(claude_cli, "version"), "2.1.5");
  EXPECT_EQ(Field(claude_cli, "otel_support"), "supported");
  // The telemetry capability of the running claude CLI is reported as partial.
  EXPECT_EQ(claude_cli.at("capability").at("telemetry"), "partial");
  EXPECT_EQ(Field(claude_cli, "configuration_mode"), "write");
  EXPECT_EQ(Field(snapshots[1], "status"), "not_installed");
  EXPECT_EQ(Field(snapshots[3], "status"), "not_installed");
  const auto& ide = snapshots[4];
  EXPECT_EQ(Field(ide, "version"), "0.45.1");
  // The user extension without the telemetry setting asks for an extension update.
  EXPECT_EQ(Field(ide, "recovery"), "update_copilot_otel_extension");

  const boost::json::value status = PayloadOf(Probe("status.get"));
  ASSERT_TRUE(status.is_object());
  // status.get lists the same five connectors as the refresh.
  EXPECT_EQ(status.at("connectors").as_array().size(), 5u);

  // Copilot Chat inside VS Code, newer and able to export telemetry.
  Write(VSCode() + "/resources/app/extensions/copilot/package.json", Manifest("0.46.0", true));
  // After a newer extension with telemetry is written inside the IDE's own extensions folder, the
  // refresh reports 0.46.0 and support, not the user's 0.45.1.
  snapshots = Refresh();
  ASSERT_EQ(snapshots.size(), 5u);
  EXPECT_EQ(Field(snapshots[4], "version"), "0.46.0");
  EXPECT_EQ(Field(snapshots[4], "otel_support"), "supported");

  // A claude whose "--version" hangs with a child: stopped after 2 s, and
  // nothing it started is left.
  const std::string pids = dir_ + "/claude.pids";
  // The script starts sleep in the background, writes its own pid and the child's to the pids
  // file, then waits for ever.
  Script(home_ + "/.local/bin/claude", "sleep 600 &\necho $$ $! > " + pids + "\nwait");
  // A codex writing 4,000 bytes to standard error and 119 to standard output.
  Script(npm + "/bin/codex",
         "head -c 4000 /dev/zero | tr '\\0' w >&2\nhead -c 102 /dev/zero | tr '\\0' o\n"
         "echo ' codex-cli 0.99.9'");
  // Meanwhile the codex script prints noise before its version; the refresh must answer "unknown"
  // for both without waiting on the hung claude.
  const auto started = std::chrono::steady_clock::now();
  snapshots = Refresh();
  // Under 6 s although claude never ends by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  ASSERT_EQ(snapshots.size(), 5u);
  EXPECT_EQ(Field(snapshots[2], "version"), "unknown");
  EXPECT_EQ(Field(snapshots[2], "recovery"), "version_unavailable_or_invalid");
  EXPECT_EQ(Field(snapshots[0], "version"), "unknown");
  EXPECT_EQ(Field(snapshots[0], "recovery"), "version_unavailable_or_invalid");
  pid_t shell = 0, child = 0;
  auto written = base::ReadFileNoFollow(pids);
  ASSERT_TRUE(written);
  std::istringstream(*written) >> shell >> child;
  ASSERT_GT(child, 0);
  // Up to 500 waits of 10 ms, 5 s in all, for both processes to be gone or zombies.
  for (int i = 0; i < 500 && !(Gone(shell) && Gone(child)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(shell));
  EXPECT_TRUE(Gone(child));

  ASSERT_TRUE(StopCleanly(*service));

  // What the service kept, as sqlite3 reads it.
  base::ProcessOptions options;
  options.timeout = Scaled(20s);
  // sqlite3 reads the stored record straight from the database: its length, a space, then its
  // text.
  auto query =
      base::RunCommand(base::Context::Background(), "/usr/bin/sqlite3",
                       {ConfigDir() + "/state.db",
                        "SELECT length(value) || ' ' || CAST(value AS TEXT) FROM state_store "
                        "WHERE state_key = 'connector.lifecycle.v1'"},
                       options);
  ASSERT_TRUE(query) << query.error().Text();
  const std::string& row = query->stdout_bytes;
  const size_t space = row.find(' ');
  ASSERT_NE(space, std::string::npos) << row;
  // The stored lifecycle record stays within 65536 bytes.
  EXPECT_LE(std::stoul(row.substr(0, space)), 65536u);
  const boost::json::value stored = boost::json::parse(row.substr(space + 1));
  EXPECT_EQ(stored.at("snapshots").as_array().size(), 5u);
  const std::string last_scan(stored.at("last_scan_at").as_string());
  EXPECT_TRUE(last_scan.ends_with("Z")) << last_scan;
  // last_scan_at is RFC 3339 in UTC and less than ten minutes old.
  const auto since = std::chrono::system_clock::now() - *base::ParseRFC3339(last_scan);
  EXPECT_LT(since, 10min);

  // After a restart "status.get" lists them before anything else changed.
  auto again = Start();
  // Right after a restart, before any refresh, status.get already lists the five kept snapshots.
  ASSERT_TRUE(AwaitReady(*again));
  const boost::json::value restarted = PayloadOf(Probe("status.get"));
  ASSERT_TRUE(restarted.is_object());
  EXPECT_EQ(restarted.at("connectors").as_array().size(), 5u);
  EXPECT_TRUE(StopCleanly(*again));
}

// Configuring Codex and Claude Code from the outside: a preview, its apply
// and what the service left in the user's files and its secure store, as
// the assistants' own readers and python's tomllib see them.
class ConnectorConfigureE2ETest : public ConnectorDiscoveryE2ETest {
 protected:
  // The user's own TOML, with a profile table that must survive the edit.
  static constexpr char kUserToml[] = "model = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
  static constexpr char kUserSettings[] =
      "{\n  \"model\": \"opus\",\n  \"env\": {\"PATH\": \"/usr/bin\"}\n}\n";

  void SetUp() override {
    ConnectorDiscoveryE2ETest::SetUp();
    if (IsSkipped()) return;
    // Both assistants at versions the service can configure, and their config files holding only
    // the user's content.
    Script(home_ + "/.local/bin/codex", "echo 'codex-cli 0.172.0'");
    Script(home_ + "/.local/bin/claude", "echo '2.1.5 (Claude Code)'");
    Write(CodexPath(), kUserToml);
    Write(ClaudePath(), kUserSettings);
    // The seeded port is kept to build the expected endpoint.
    port_ = SeedReceiverPort();
  }
  std::string CodexPath() const { return home_ + "/.codex/config.toml"; }
  std::string ClaudePath() const { return home_ + "/.claude/settings.json"; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  platform::linux_os::FileSecureStore Store() const {
    return platform::linux_os::FileSecureStore(SecureStoreRoot(),
                                               "com.parvel.app.agent.secure-store");
  }
  // The value, or an error text in angle brackets, so tests tell an absent key by its leading "<".
  std::string Secret(const std::string& key) const {
    auto got = Store().Get(base::Context::Background(), key);
    return got ? std::string(got->view()) : "<" + (got ? "" : got.error().Text()) + ">";
  }
  // Empty when the key is missing or its value is not a string.
  static std::string Text(const boost::json::value& v, std::string_view key) {
    const auto* found = v.as_object().if_contains(key);
    return found != nullptr && found->is_string() ? std::string(found->as_string()) : "";
  }
  // "connector:status/recovery" of an apply's results.
  static std::vector<std::string> Results(const boost::json::value& payload) {
    // Each result reads "connector:status/recovery", in the service's order.
    std::vector<std::string> out;
    for (const auto& r : payload.at("results").as_array()) {
      out.push_back(Text(r, "connector_id") + ":" + Text(r, "status") + "/" + Text(r, "recovery"));
    }
    return out;
  }
  // The snapshot of a connector's command-line surface after a refresh.
  boost::json::value CLISnapshot(std::string_view connector) {
    // Runs a fresh refresh and returns the cli snapshot of the given connector, or an empty object
    // after a failure.
    for (const auto& s : Refresh()) {
      if (Text(s, "connector_id") == connector && Text(s, "surface") == "cli") return s;
    }
    ADD_FAILURE() << "no " << connector << " cli snapshot";
    return boost::json::object{};
  }

  int port_ = 0;
};

TEST_F(ConnectorConfigureE2ETest, PreviewAndApplyConfigureBothAssistants) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));

  const boost::json::value preview = PayloadOf(
      Probe("connector.configure.preview", R"({"connector_ids":["claude_code","codex"]})"));
  ASSERT_TRUE(preview.is_object());
  const std::string preview_id = Text(preview, "preview_id");
  EXPECT_EQ(preview_id.size(), 22u);
  // Changes come in the service's order, codex first, whatever order was asked for.
  const auto& changes = preview.at("changes").as_array();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(Text(changes[0], "connector_id"), "codex");
  EXPECT_EQ(Text(changes[0], "target_path"), CodexPath());
  EXPECT_EQ(Text(changes[1], "connector_id"), "claude_code");
  EXPECT_EQ(Text(changes[1], "target_path"), ClaudePath());
  for (const auto& change : changes) {
    EXPECT_EQ(boost::json::serialize(change.at("surfaces")), R"(["cli"])");
    EXPECT_FALSE(change.as_object().contains("conflict"));
  }

  const boost::json::value applied = PayloadOf(
      Probe("connector.configure.apply",
            R"({"preview_id":")" + preview_id + R"(","connector_ids":["claude_code","codex"]})"));
  EXPECT_EQ(Results(applied), (std::vector<std::string>{"codex:configured/restart_codex",
                                                        "claude_code:configured/restart_claude"}));

  // The user's files: their bytes plus the block, the sorted document with
  // the fifteen keys; private now, each with its backup beside it.
  const std::string codex_bearer = Secret("parvel/otel/codex/bearer");
  const std::string claude_bearer = Secret("parvel/otel/claude_code/bearer");
  // Each connector gets its own 43-character bearer in the secure store.
  ASSERT_EQ(codex_bearer.size(), 43u) << codex_bearer;
  ASSERT_EQ(claude_bearer.size(), 43u) << claude_bearer;
  const auto toml = base::ReadFileNoFollow(CodexPath());
  ASSERT_TRUE(toml);
  // The file must equal the library's rendering of the user's bytes with this endpoint and bearer,
  // and still begin with those bytes untouched.
  EXPECT_EQ(*toml, codex::RenderOTelConfig(kUserToml, Endpoint(), codex_bearer, true).bytes);
  EXPECT_TRUE(toml->starts_with(kUserToml));
  const auto settings = base::ReadFileNoFollow(ClaudePath());
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings,
            claude_code::RenderOTelSettings(kUserSettings, Endpoint(), claude_bearer, true).bytes);
  const boost::json::value doc = boost::json::parse(*settings);
  EXPECT_EQ(Text(doc, "model"), "opus");
  EXPECT_EQ(doc.at("env").as_object().size(), 16u);  // the user's PATH and the fifteen
  EXPECT_EQ(Text(doc.at("env"), "OTEL_EXPORTER_OTLP_ENDPOINT"), Endpoint());
  EXPECT_EQ(Text(doc.at("env"), "OTEL_EXPORTER_OTLP_HEADERS"),
            "Authorization=Bearer " + claude_bearer);
  for (const std::string& path : {CodexPath(), ClaudePath()}) {
    EXPECT_EQ(ModeOf(path), 0600u) << path;
  }
  // Each backup holds the exact original bytes.
  EXPECT_EQ(*base::ReadFileNoFollow(CodexPath() + ".parvel.backup"), kUserToml);
  EXPECT_EQ(*base::ReadFileNoFollow(ClaudePath() + ".parvel.backup"), kUserSettings);

  // Codex's TOML reader agrees.
  base::ProcessOptions options;
  options.timeout = Scaled(20s);
  // tomllib parses the codex file and prints the user's model, the exporter endpoint with /v1/logs
  // appended, and the authorization header.
  auto python = base::RunCommand(base::Context::Background(), "/usr/bin/python3",
                                 {"-c",
                                  "import sys, tomllib\n"
                                  "c = tomllib.load(open(sys.argv[1], 'rb'))\n"
                                  "h = c['otel']['exporter']['otlp-http']\n"
                                  "print(c['model'], h['endpoint'], h['headers']['authorization'])",
                                  CodexPath()},
                                 options);
  ASSERT_TRUE(python) << python.error().Text();
  EXPECT_EQ(python->stdout_bytes, "o3 " + Endpoint() + "/v1/logs Bearer " + codex_bearer + "\n");

  // The service's records: marker, configured target, evidence of the
  // backup it made.
  EXPECT_TRUE(Secret("parvel.connector.restart-required.codex").starts_with(R"({"created_at":")"));
  EXPECT_EQ(Secret("parvel.connector.configured-target.claude_code"), ClaudePath());
  const boost::json::value evidence =
      boost::json::parse(Secret("parvel.connector.configured-backups.codex"));
  const auto& backup = evidence.at("telemetry");
  struct stat st {};
  ASSERT_EQ(::stat((CodexPath() + ".parvel.backup").c_str(), &st), 0);
  EXPECT_EQ(Text(backup, "kind"), "backup");
  // The backup evidence records size, modification time in nanoseconds and SHA-256, each checked
  // against the backup file itself.
  EXPECT_EQ(backup.at("size").as_int64(), static_cast<int64_t>(std::strlen(kUserToml)));
  EXPECT_EQ(backup.at("modified_nano").as_int64(),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
  auto sha = base::RunCommand(base::Context::Background(), "/usr/bin/sha256sum",
                              {CodexPath() + ".parvel.backup"}, options);
  ASSERT_TRUE(sha);
  // sha256sum prints 64 hexadecimal digits before the file name.
  EXPECT_EQ(Text(backup, "digest"), sha->stdout_bytes.substr(0, 64));

  // Waiting for the assistants' restart; a Claude Code marker 31 days old
  // no longer holds Claude Code back.
  const boost::json::value codex_cli = CLISnapshot("codex");
  // Until the assistant restarts, the snapshot still asks for configuration with the restart
  // recovery.
  EXPECT_EQ(Field(codex_cli, "configuration"), "needs_configuration");
  EXPECT_EQ(Field(codex_cli, "recovery"), "restart_codex");
  EXPECT_EQ(Field(CLISnapshot("claude_code"), "recovery"), "restart_claude");
  // A marker created 31 days ago; with it, claude_code reads as configured.
  const std::string month_ago = base::FormatRecordTime(base::Now() - std::chrono::hours(24 * 31));
  ASSERT_TRUE(Store().Put(base::Context::Background(),
                          "parvel.connector.restart-required.claude_code",
                          R"({"created_at":")" + month_ago + R"("})"));
  EXPECT_EQ(Field(CLISnapshot("claude_code"), "configuration"), "configured");

  EXPECT_TRUE(StopCleanly(*service));
}

TEST_F(ConnectorConfigureE2ETest, AnEditBetweenPreviewAndApplyIsKept) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  const boost::json::value preview =
      PayloadOf(Probe("connector.configure.preview", R"({"connector_ids":["codex"]})"));
  ASSERT_TRUE(preview.is_object());
  // An edit made after the preview and before its apply.
  const std::string edited = std::string(kUserToml) + "approval_policy = \"never\"\n";
  Write(CodexPath(), edited);
  const boost::json::value applied = PayloadOf(Probe(
      "connector.configure.apply",
      R"({"preview_id":")" + Text(preview, "preview_id") + R"(","connector_ids":["codex"]})"));
  // The apply fails for codex, leaving the edited file as it was and no backup.
  EXPECT_EQ(Results(applied), std::vector<std::string>{"codex:failed/CONFIG_CHANGED"});
  EXPECT_EQ(*base::ReadFileNoFollow(CodexPath()), edited);
  EXPECT_FALSE(*base::Exists(CodexPath() + ".parvel.backup"));

  // A preview id the service never issued is refused for the whole request.
  EXPECT_EQ(ErrorOf(Probe("connector.configure.apply",
                          R"({"preview_id":"AAAAAAAAAAAAAAAAAAAAAA","connector_ids":["codex"]})")),
            "CONFIG_CONFLICT/select_supported_connectors");
  EXPECT_TRUE(StopCleanly(*service));
}

// Taking the configuration back: a restore of Codex (twice, with an edit
// between), a restart on another port that re-points only what provably is
// the service's, and the uninstall preparation that strips both assistants.
TEST_F(ConnectorConfigureE2ETest, RestoreRestartOnAnotherPortAndUninstall) {
  const std::string hooks_path = home_ + "/.codex/hooks.json";
  // The user's TOML with a hooks feature line marked as a memory default.
  const std::string toml =
      std::string(kUserToml) + "\n[features]\nhooks = true # Parvel Memory default\n";
  Write(CodexPath(), toml);
  // The legacy quota hook, a memory-hook entry and the user's own hook.
  Write(hooks_path,
        R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","statusMessage":"Parvel Memory",)"
        R"("command":"'/opt/parvel/parvel-memory-hook' --client codex --event SessionStart"}]}],)"
        R"("Stop":[{"hooks":[{"type":"command","command":"~/bin/lint"}]}],)"
        R"("UserPromptSubmit":[{"hooks":[{"type":"command","command":)"
        R"("'/opt/parvel/parvel-cli' hook user-prompt-submit codex",)"
        R"("statusMessage":"Checking Parvel quota","timeout":5}]}]}})");
  // The user edits a file the service made private: it stays private.
  const auto edit = [](const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::WriteFileAtomic(path, content, {.mode = 0600}));
  };
  // Preview then apply for a JSON list of ids; returns the apply's results, or "no preview" when
  // the preview gave no object.
  const auto configure = [&](const std::string& ids) {
    const boost::json::value preview =
        PayloadOf(Probe("connector.configure.preview", R"({"connector_ids":)" + ids + "}"));
    if (!preview.is_object()) return std::vector<std::string>{"no preview"};
    return Results(PayloadOf(Probe(
        "connector.configure.apply",
        R"({"preview_id":")" + Text(preview, "preview_id") + R"(","connector_ids":)" + ids + "}")));
  };
  // Restores codex, with extra fields appended to the request; returns the serialized answer or
  // "no answer".
  const auto restore = [&](const std::string& extra = "") {
    const boost::json::value got =
        PayloadOf(Probe("connector.configure.restore", R"({"connector_id":"codex")" + extra + "}"));
    return got.is_object() ? boost::json::serialize(got) : "no answer";
  };
  // Which of the four per-connector secure-store keys still hold a value.
  const auto records = [&](std::string_view id) {
    std::vector<std::string> out;
    for (const std::string& key : {"parvel/otel/" + std::string(id) + "/bearer",
                                   "parvel.connector.restart-required." + std::string(id),
                                   "parvel.connector.configured-target." + std::string(id),
                                   "parvel.connector.configured-backups." + std::string(id)}) {
      if (!Secret(key).starts_with("<")) out.push_back(key);
    }
    return out;
  };
  constexpr char kRestored[] = R"({"connector_id":"codex","status":"restored"})";

  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  // First round: after configure and restore the file is byte for byte the original, with no
  // records and no backups left.
  ASSERT_EQ(configure(R"(["codex"])"), std::vector<std::string>{"codex:configured/restart_codex"});
  EXPECT_EQ(restore(), kRestored);
  EXPECT_EQ(*base::ReadFileNoFollow(CodexPath()), toml);
  EXPECT_EQ(records("codex"), std::vector<std::string>{});
  EXPECT_FALSE(*base::Exists(CodexPath() + ".parvel.backup"));
  EXPECT_FALSE(*base::Exists(hooks_path + ".parvel.backup"));

  // An edit made between two applies survives the second restore.
  const std::string edited = toml + "approval_policy = \"never\"\n";
  edit(CodexPath(), edited);
  ASSERT_EQ(configure(R"(["codex"])"), std::vector<std::string>{"codex:configured/restart_codex"});
  EXPECT_EQ(restore(), kRestored);
  // The restore removes only the service's block and keeps the user's edit rather than going back
  // to the backup.
  EXPECT_EQ(*base::ReadFileNoFollow(CodexPath()), edited);
  struct stat before {};
  ASSERT_EQ(::stat(CodexPath().c_str(), &before), 0);
  // A restore with if_configured finds nothing to undo: the same inode and mtime nanoseconds show
  // the file was not rewritten.
  EXPECT_EQ(restore(R"(,"if_configured":true)"), kRestored);
  struct stat after {};
  ASSERT_EQ(::stat(CodexPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Both configured; then the user changes a managed Claude Code key.
  ASSERT_EQ(configure(R"(["claude_code","codex"])"),
            (std::vector<std::string>{"codex:configured/restart_codex",
                                      "claude_code:configured/restart_claude"}));
  std::string settings = *base::ReadFileNoFollow(ClaudePath());
  // A key the service manages in the claude_code settings is changed by the user.
  const std::string managed = R"("OTEL_METRICS_EXPORTER": "otlp")";
  const size_t at = settings.find(managed);
  ASSERT_NE(at, std::string::npos) << settings;
  settings.replace(at, managed.size(), R"("OTEL_METRICS_EXPORTER": "console")");
  edit(ClaudePath(), settings);
  ASSERT_TRUE(StopCleanly(*service));

  // Restarted on another port: the untouched Codex file follows it.
  // The band may hand this process the port it already holds: pick again.
  const int old_port = port_;
  // Up to 100 tries for a port other than the old one.
  for (int i = 0; i < 100 && port_ == old_port; ++i) port_ = SeedReceiverPort();
  ASSERT_NE(port_, old_port);
  service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  const std::string codex_bearer = Secret("parvel/otel/codex/bearer");
  // Codex is re-pointed to the new endpoint with the same bearer, the user's edit kept.
  EXPECT_EQ(*base::ReadFileNoFollow(CodexPath()),
            codex::RenderOTelConfig(edited, Endpoint(), codex_bearer, true).bytes);
  // The claude_code file, with its managed key changed by the user, is left exactly as written.
  EXPECT_EQ(*base::ReadFileNoFollow(ClaudePath()), settings);
  EXPECT_TRUE(*base::Exists(CodexPath() + ".parvel.development.backup"));
  // The service reports that a connector needs attention.
  EXPECT_NE(service->Stderr().find("parvel-daemon: Connector configuration needs attention\n"),
            std::string::npos)
      << service->Stderr();

  // The uninstall preparation strips both and forgets everything.
  EXPECT_EQ(boost::json::serialize(PayloadOf(Probe("application.uninstall.prepare", "{}"))),
            R"({"administrator_cleanup_required":false})");
  const boost::json::value claude = boost::json::parse(*base::ReadFileNoFollow(ClaudePath()));
  // Only the user's PATH and the changed key remain in env; the model stays.
  EXPECT_EQ(boost::json::serialize(claude.at("env")),
            R"({"OTEL_METRICS_EXPORTER":"console","PATH":"/usr/bin"})");
  EXPECT_EQ(Text(claude, "model"), "opus");
  // Codex loses the block and the memory default line, the library's removal applied to the edited
  // text.
  EXPECT_EQ(*base::ReadFileNoFollow(CodexPath()), codex::RemoveMemoryDefault(edited));
  // hooks.json keeps only the user's Stop hook; the quota hook and the memory hook are gone, and
  // the service rewrote the file.
  EXPECT_EQ(boost::json::serialize(boost::json::parse(*base::ReadFileNoFollow(hooks_path))),
            R"({"hooks":{"Stop":[{"hooks":[{"command":"~/bin/lint","type":"command"}]}]}})");
  // The side files whose evidence holds are gone. The re-pointing was a
  // hand-off write, whose evidence is the development backup it made:
  // config.toml's first backup, no longer proven the service's, stays.
  for (const std::string& path : {ClaudePath(), hooks_path}) {
    EXPECT_FALSE(*base::Exists(path + ".parvel.backup")) << path;
  }
  EXPECT_FALSE(*base::Exists(CodexPath() + ".parvel.development.backup"));
  EXPECT_TRUE(*base::Exists(CodexPath() + ".parvel.backup"));
  EXPECT_EQ(records("codex"), std::vector<std::string>{});
  EXPECT_EQ(records("claude_code"), std::vector<std::string>{});
  EXPECT_TRUE(StopCleanly(*service));
}

// GitHub Copilot from the outside: its seven variables in the user
// manager's environment. The service's manager calls reach the stand-in
// systemctl (tests/fakes, manager_environment.h), which keeps the
// environment in a file and fails the write commands the test names; the
// service runs the same commands it runs against a real manager.
class CopilotConfigureE2ETest : public ConnectorConfigureE2ETest {
 protected:
  // state_ is the JSON file the systemctl reads and writes; it starts with an empty environment.
  void SetUp() override {
    ConnectorConfigureE2ETest::SetUp();
    if (IsSkipped()) return;
    state_ = dir_ + "/systemctl.json";
    SetManager(boost::json::object{{"environment", boost::json::object{}}});
    // Every process started later finds the state file through this variable.
    env_.push_back("PARVEL_FAKE_SYSTEMCTL_STATE=" + state_);

    // VS Code with a Copilot Chat that exports telemetry.
    Write(VSCode() + "/resources/app/product.json",
          R"({"nameShort":"Code","darwinBundleIdentifier":"com.microsoft.VSCode"})");
    Write(VSCode() + "/resources/app/package.json", R"({"name":"code","version":"1.115.0"})");
    Write(home_ + "/.vscode/extensions/github.copilot-chat-0.46.0/package.json",
          Manifest("0.46.0", true));
  }

  // An unreadable state file fails the test and yields an empty object.
  boost::json::object Manager() const {
    auto bytes = base::ReadFileNoFollow(state_);
    EXPECT_TRUE(bytes);
    return bytes ? boost::json::parse(*bytes).as_object() : boost::json::object{};
  }
  void SetManager(const boost::json::object& state) {
    ASSERT_TRUE(base::WriteFileAtomic(state_, boost::json::serialize(state)));
  }
  // The nth write command from now fails, and with later every one after
  // it; 0: none.
  void FailWrites(int n, bool later) {
    boost::json::object state = Manager();
    // Resetting the counters and the log makes later checks see only the writes made from now on.
    state["writes"] = 0;
    state["fail_write"] = n;
    state["fail_later"] = later;
    state["log"] = boost::json::array{};
    SetManager(state);
  }
  // "<unset>" when the variable is absent from the manager's environment.
  std::string Variable(std::string_view name) const {
    const boost::json::object state = Manager();
    const auto* v = state.at("environment").as_object().if_contains(name);
    return v == nullptr ? "<unset>" : std::string(v->as_string());
  }
  std::string VSCodeSettings() const { return home_ + "/.config/Code/User/settings.json"; }

  // Copilot's change in a preview of ids, and the preview's id.
  std::pair<boost::json::value, std::string> PreviewCopilot(const std::string& ids) {
    // Returns the github_copilot change and the preview id, or an empty pair after a failure.
    const boost::json::value preview =
        PayloadOf(Probe("connector.configure.preview", R"({"connector_ids":)" + ids + "}"));
    if (!preview.is_object()) return {};
    for (const auto& change : preview.at("changes").as_array()) {
      if (Text(change, "connector_id") == "github_copilot") {
        return {change, Text(preview, "preview_id")};
      }
    }
    ADD_FAILURE() << "no Copilot change: " << boost::json::serialize(preview);
    return {};
  }
  std::vector<std::string> ApplyCopilot(const std::string& preview_id) {
    return Results(PayloadOf(
        Probe("connector.configure.apply",
              R"({"preview_id":")" + preview_id + R"(","connector_ids":["github_copilot"]})")));
  }
  // The environment backup from the secure store, nullopt when absent; a stored value that does
  // not parse fails the test.
  std::optional<github_copilot::environmentBackup> Record() const {
    auto got = Store().Get(base::Context::Background(), github_copilot::kEnvironmentBackupKey);
    if (!got) return std::nullopt;
    auto record = base::FromJson<github_copilot::environmentBackup>(got->view());
    EXPECT_TRUE(record);
    return record ? std::optional(*record) : std::nullopt;
  }

  std::string state_;
};

TEST_F(CopilotConfigureE2ETest, HandOffFromCodexSetsTheSevenVariables) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  const boost::json::value codex = PayloadOf(
      Probe("connector.configure.preview", R"({"connector_ids":["codex"]})"));
  ASSERT_TRUE(codex.is_object());
  EXPECT_EQ(Results(PayloadOf(Probe(
                "connector.configure.apply",
                R"({"preview_id":")" + Text(codex, "preview_id") + R"(","connector_ids":["codex"]})"))),
            std::vector<std::string>{"codex:configured/restart_codex"});

  // Codex's block proves the endpoint; Copilot's change has no conflict.
  auto [change, preview_id] = PreviewCopilot(R"(["codex","github_copilot"])");
  EXPECT_FALSE(change.as_object().contains("conflict")) << boost::json::serialize(change);
  EXPECT_EQ(boost::json::serialize(change.at("surfaces")), R"(["ide"])");
  // Clears the log so only this apply's writes are compared.
  FailWrites(0, false);
  EXPECT_EQ(ApplyCopilot(preview_id),
            std::vector<std::string>{"github_copilot:configured/restart_vscode"});

  const std::string bearer = Secret("parvel/otel/github_copilot/bearer");
  ASSERT_EQ(bearer.size(), 43u) << bearer;
  // The expected seven values, from the connector library with the same endpoint and bearer.
  auto values = github_copilot::ManagedIDEEnvironment(Endpoint(), bearer, true);
  ASSERT_TRUE(values);
  std::vector<std::string> written, expected;
  const boost::json::object manager = Manager();
  for (const auto& entry : manager.at("log").as_array()) written.emplace_back(entry.as_string());
  github_copilot::environmentSnapshot in_place;
  // One set-environment per variable in the library's order, each holding the library's value.
  for (std::string_view name : github_copilot::managedEnvironmentOrder) {
    expected.push_back("set-environment " + std::string(name));
    EXPECT_EQ(Variable(name), values->at(std::string(name))) << name;
    in_place[std::string(name)] = {true, values->at(std::string(name))};
  }
  EXPECT_EQ(written, expected);
  EXPECT_EQ(Variable("OTEL_EXPORTER_OTLP_HEADERS"), "Authorization=Bearer " + bearer);
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, "");
  EXPECT_EQ(record->original.size(), 7u);
  // All seven were absent before the apply, so the record remembers each as not present.
  for (const auto& [name, state] : record->original) EXPECT_FALSE(state.present) << name;
  // The record's digest equals the library's digest of the seven as written.
  EXPECT_EQ(record->digest, github_copilot::managedDigestForOrder(
                                in_place, github_copilot::managedEnvironmentOrder));

  // Restoring Copilot unsets the seven and forgets the record, the restart
  // marker and the bearer.
  EXPECT_EQ(boost::json::serialize(PayloadOf(
                Probe("connector.configure.restore", R"({"connector_id":"github_copilot"})"))),
            R"({"connector_id":"github_copilot","status":"restored"})");
  for (std::string_view name : github_copilot::managedEnvironmentOrder) {
    EXPECT_EQ(Variable(name), "<unset>") << name;
  }
  EXPECT_FALSE(Record());
  EXPECT_TRUE(Secret("parvel/otel/github_copilot/bearer").starts_with("<"));
  EXPECT_TRUE(Secret("parvel.connector.restart-required.github_copilot").starts_with("<"));
  EXPECT_TRUE(StopCleanly(*service));
}

TEST_F(CopilotConfigureE2ETest, AFailedWriteIsUndoneOrLeftForTheNextApply) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  auto [change, preview_id] = PreviewCopilot(R"(["github_copilot"])");
  EXPECT_FALSE(change.as_object().contains("conflict")) << boost::json::serialize(change);

  // One set-environment fails: everything is undone.
  FailWrites(3, false);
  // The third write fails: the service undoes the two before it, leaving the environment empty, no
  // record and no bearer.
  EXPECT_EQ(ApplyCopilot(preview_id),
            std::vector<std::string>{"github_copilot:failed/CONFIG_PERMISSION"});
  EXPECT_EQ(Manager().at("environment").as_object().size(), 0u);
  EXPECT_FALSE(Record());
  EXPECT_EQ(Secret("parvel/otel/github_copilot/bearer"), "<secure value not found>");

  // They keep failing: the record stays in its phase, and so does the
  // bearer its pending digest was made from.
  FailWrites(2, true);
  // With the second and every later write failing, the undo fails too, so the record and bearer
  // stay for the next apply.
  EXPECT_EQ(ApplyCopilot(preview_id),
            std::vector<std::string>{"github_copilot:failed/CONFIG_PERMISSION"});
  ASSERT_TRUE(Record());
  EXPECT_EQ(Record()->phase, "interrupted_apply");
  EXPECT_EQ(Secret("parvel/otel/github_copilot/bearer").size(), 43u);

  // Writes succeed again from here on.
  FailWrites(0, false);
  // A fresh preview, which must show no conflict despite the interrupted record.
  std::tie(change, preview_id) = PreviewCopilot(R"(["github_copilot"])");
  EXPECT_FALSE(change.as_object().contains("conflict")) << boost::json::serialize(change);
  EXPECT_EQ(ApplyCopilot(preview_id),
            std::vector<std::string>{"github_copilot:configured/restart_vscode"});
  // The phase is cleared and the header uses the bearer now stored.
  EXPECT_EQ(Record()->phase, "");
  EXPECT_EQ(Variable("OTEL_EXPORTER_OTLP_HEADERS"),
            "Authorization=Bearer " + Secret("parvel/otel/github_copilot/bearer"));
  EXPECT_TRUE(StopCleanly(*service));
}

TEST_F(CopilotConfigureE2ETest, VSCodeSettingsThatExportElsewhereAreAConflict) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  // User settings with comments and a trailing comma, exporting to the console.
  Write(VSCodeSettings(),
        "{\n  // the user's own\n  \"editor.tabSize\": 2,\n"
        "  \"github.copilot.chat.otel.exporterType\": \"console\", /* for now */\n}\n");
  EXPECT_EQ(Text(PreviewCopilot(R"(["github_copilot"])").first, "conflict"), "CONFIG_CONFLICT");
  // Exporting over otlp-http is not a conflict.
  Write(VSCodeSettings(), "{\"github.copilot.chat.otel.exporterType\": \"otlp-http\",}\n");
  EXPECT_EQ(Text(PreviewCopilot(R"(["github_copilot"])").first, "conflict"), "");
  // A profile's settings that name an output file make the change a conflict again.
  Write(home_ + "/.config/Code/User/profiles/work/settings.json",
        "{\"github.copilot.chat.otel.outfile\": \"/tmp/copilot.jsonl\"}\n");
  auto [change, preview_id] = PreviewCopilot(R"(["github_copilot"])");
  EXPECT_EQ(Text(change, "conflict"), "CONFIG_CONFLICT");
  EXPECT_EQ(ApplyCopilot(preview_id),
            std::vector<std::string>{"github_copilot:failed/CONFIG_CONFLICT"});
  // The failed apply leaves the manager's environment empty.
  EXPECT_EQ(Manager().at("environment").as_object().size(), 0u);
  EXPECT_TRUE(StopCleanly(*service));
}

// The assistants themselves, as npm installs them (pinned in
// tests/peers/assistants): both answer "--version" offline, at versions
// that can export telemetry.
TEST_F(ConnectorDiscoveryE2ETest, RealAssistantsAreSupported) {
  // The installed test peers' node modules; without them the test cannot run.
  const std::string modules = std::string(PARVEL_NODE_DIR) + "/assistants/node_modules";
  ASSERT_TRUE(fs::is_directory(modules))
      << modules << " is missing: scripts/install-deps installs the test peers";
  ASSERT_TRUE(base::MakeDirs(home_ + "/.local/bin", 0755));
  // Symlinks put both assistants in the HOME's local bin folder.
  fs::create_symlink(modules + "/.bin/claude", home_ + "/.local/bin/claude");
  fs::create_symlink(modules + "/@openai/codex/bin/codex.js", home_ + "/.local/bin/codex");

  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  const boost::json::array snapshots = Refresh();
  ASSERT_EQ(snapshots.size(), 5u);
  // The pinned versions are read and marked supported.
  EXPECT_EQ(Field(snapshots[0], "version"), "0.172.0");
  EXPECT_EQ(Field(snapshots[0], "otel_support"), "supported");
  EXPECT_EQ(Field(snapshots[2], "version"), "2.1.346");
  EXPECT_EQ(Field(snapshots[2], "otel_support"), "supported");
  EXPECT_TRUE(StopCleanly(*service));
}

}  // namespace
}  // namespace parvel::e2e
