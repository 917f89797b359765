/*
 * Tests the service handover in two parts. ServiceLifecycleTest drives RunServiceLifecycle with
 * manager providers that change fixture state, in-memory defaults, and a scripted service whose
 * readiness and restart answers are set per case. A temporary bundle's plists supply the versions
 * and the control plane. The gate test drives RunServiceCommand with scripted processes and fake
 * signing, recording each step in one log so the order of parent reads, holds, identities and
 * prints can be asserted.
 */
#include "app/shell/handover/service_handover.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/updates/build_identity.h"
#include "app/updates/worker_places.h"
#include "internal/base/files.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/linux/code_signature.h"

namespace parvel::app::shell {
namespace {

using Kind = BackgroundServiceState::Kind;
using service_client::ServiceRequest;
using service_client::ServiceResponse;

std::string Plist(std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>{}</dict></plist>\n",
      body);
}

// build goes into CFBundleVersion and short_version into CFBundleShortVersionString.
std::string VersionPlist(std::string_view build, std::string_view short_version) {
  return Plist(fmt::format("<key>CFBundleVersion</key><string>{}</string>"
                           "<key>CFBundleShortVersionString</key><string>{}</string>",
                           build, short_version));
}

// kUnavailable is built through its Unavailable factory with a reason; every other kind has no
// extra data.
BackgroundServiceState StateOf(Kind kind) {
  return kind == Kind::kUnavailable ? BackgroundServiceState::Unavailable("X:1")
                                    : BackgroundServiceState{kind, {}};
}

// The installed app with its packaged service, a service agent whose
// registration lives in memory, and a service that answers "status.get"
// and "agent.prepare_restart" as told.
class ServiceLifecycleTest : public ::testing::Test {
 protected:
  // Each test starts from a consistent 0.0.40 app. The start tests expect this control plane to be
  // recorded as the registration environment.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-service-handover");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    bundle_ = tmp_ + "/Applications/Parvel Desktop APP.app";
    WriteApp("0.0.40", "0.0.40", "0.0.40", "https://cp.example");
  }
  void TearDown() override { (void)base::RemoveAll(tmp_); }

  // Writes the app's Info.plist, the packaged service's Info.plist and the agent plist with its
  // control plane variable. Making any of them disagree produces the refusals checked in
  // AnInconsistentInstallationRefusesEveryCommand.
  void WriteApp(std::string_view build, std::string_view short_version,
                std::string_view service_version, std::string_view control_plane) {
    ASSERT_TRUE(base::MakeDirs(bundle_ + "/Contents/Helpers/ParvelService.app/Contents", 0700));
    ASSERT_TRUE(base::MakeDirs(bundle_ + "/Contents/Library/LaunchAgents", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(bundle_ + "/Contents/Info.plist",
                                      VersionPlist(build, short_version)));
    ASSERT_TRUE(base::WriteFileAtomic(
        bundle_ + "/Contents/Helpers/ParvelService.app/Contents/Info.plist",
        VersionPlist(service_version, service_version)));
    ASSERT_TRUE(base::WriteFileAtomic(
        bundle_ + "/Contents/Library/LaunchAgents/com.parvel.app.agent.plist",
        Plist(fmt::format("<key>EnvironmentVariables</key><dict>"
                          "<key>PARVEL_CONTROL_PLANE_URL</key><string>{}</string></dict>",
                          control_plane))));
  }

  // A new manager is built on every call, but its providers read and change the fixture's fields,
  // so state carries over between calls. Register and unregister post their completions to
  // executor_, so these only fire while run_until drives it.
  bool Run(const std::string& command, const std::optional<std::string>& target = std::nullopt) {
    BackgroundServiceManager manager(BackgroundServiceManager::Providers{
        .status = [this] { return StateOf(status_); },
        .register_agent =
            [this](BackgroundServiceManager::StatusCompletion done) {
              ++registers_;
              // The agent ends up in after_register_, which lets a registration settle in a state
              // other than kEnabled.
              status_ = after_register_;
              executor_.Post([done] { done(base::Ok()); });
            },
        .unregister_agent =
            [this](BackgroundServiceManager::StatusCompletion done) {
              ++unregisters_;
              // This failure is delivered synchronously and leaves status_ unchanged, so
              // Unregistered sees the old kind and fails.
              if (unregister_fails_) return done(base::Fail("agent stays"));
              status_ = Kind::kNotRegistered;
              executor_.Post([done] { done(base::Ok()); });
            },
        .reregistration_delay = [this](BackgroundServiceManager::Done done) {
          // Re-registration waits 1 ms on executor_. It finishes only because run_until keeps the
          // executor running.
          executor_.Schedule(std::chrono::milliseconds(1), std::move(done));
        }});
    ServiceLifecycleHost host;
    host.bundle = bundle_;
    host.gate = InstallationGate(tmp_ + "/Applications", [](const std::string&) { return false; });
    host.manager = &manager;
    host.run_until = [this](const std::function<bool()>& done) { executor_.RunUntil(done); };
    host.send = [this](const ServiceRequest& request) { return Answer(request); };
    host.remove_orphans = [this] {
      ++orphan_passes_;
      if (orphans_change_status_) status_ = Kind::kEnabled;
      return orphans_removed_;
    };
    host.defaults = &defaults_;
    host.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    return RunServiceLifecycle(host, command, target);
  }

  // Every operation is recorded, so tests can assert which requests reached the service. Replies
  // echo the request id and protocol 1, and report agent_version_ as the service version.
  updates::ServiceReply Answer(const ServiceRequest& request) {
    requests_.push_back(request.operation);
    ServiceResponse reply;
    reply.protocol_version = 1;
    reply.request_id = request.request_id;
    reply.service_version = agent_version_;
    if (request.operation == "status.get") {
      // requests_ already includes this request, so with ready_after_ = 2 the first two probes
      // answer "starting" and the third answers "running".
      if (ready_after_ < 0 || static_cast<int>(requests_.size()) <= ready_after_) {
        reply.payload = R"({"state":"starting"})";
      } else {
        reply.payload = R"({"state":"running","pid":7})";
      }
    } else if (request.operation == "agent.prepare_restart") {
      // Only "restart_ready" lets a targeted quiesce go on to unregister.
      reply.payload = restart_ready_ ? R"({"state":"restart_ready"})" : R"({"state":"busy"})";
    }
    return reply;
  }

  std::string tmp_;
  std::string bundle_;
  BlockingExecutor executor_;
  platform::fake::MemoryDefaults defaults_;
  // What the status provider reports; register, unregister and the orphan pass can change it.
  Kind status_ = Kind::kEnabled;
  Kind after_register_ = Kind::kEnabled;
  bool unregister_fails_ = false;
  bool orphans_removed_ = true;
  bool orphans_change_status_ = false;
  bool restart_ready_ = true;
  std::string agent_version_ = "0.0.40";
  // "status.get" answers running from this request on (counting from 0);
  // -1: never.
  int ready_after_ = 0;
  int registers_ = 0;
  int unregisters_ = 0;
  int orphan_passes_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Each row is a status, an optional target and a restart answer, mapped to the result and side
// effects. For example, kEnabled with target 0.0.41 and a busy service sends one prepare_restart
// and never unregisters.
TEST_F(ServiceLifecycleTest, QuiesceFollowsTheAgentStatus) {
  struct Case {
    Kind status;
    std::optional<std::string> target;
    bool restart_ready;
    bool ok;
    int unregisters;
    int orphan_passes;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {Kind::kNotRegistered, std::nullopt, true, true, 1, 0, {}},
      {Kind::kNotRegistered, "0.0.41", true, true, 1, 0, {}},
      {Kind::kRequiresApproval, std::nullopt, true, true, 0, 1, {}},
      {Kind::kRequiresApproval, "0.0.41", true, false, 0, 0, {}},
      {Kind::kEnabled, std::nullopt, true, true, 1, 0, {}},
      {Kind::kEnabled, "0.0.41", true, true, 1, 0, {"agent.prepare_restart"}},
      {Kind::kEnabled, "0.0.41", false, false, 0, 0, {"agent.prepare_restart"}},
      {Kind::kRegistering, std::nullopt, true, false, 0, 0, {}},
      {Kind::kDisabled, std::nullopt, true, false, 0, 0, {}},
      {Kind::kUnavailable, "0.0.41", true, false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("status {} target {}", static_cast<int>(c.status),
                             c.target.value_or("-")));
    status_ = c.status;
    restart_ready_ = c.restart_ready;
    // The fixture is shared by all rows, so counters and recorded requests are reset before each
    // run.
    unregisters_ = orphan_passes_ = 0;
    requests_.clear();
    EXPECT_EQ(Run("quiesce", c.target), c.ok);
    EXPECT_EQ(unregisters_, c.unregisters);
    EXPECT_EQ(orphan_passes_, c.orphan_passes);
    EXPECT_EQ(requests_, c.requests);
  }
}

// The migration and pending-key refusals all happen before any request or unregister. Once both
// keys are removed, the same 0.0.41 quiesce succeeds.
TEST_F(ServiceLifecycleTest, QuiesceWithATargetRefusesBeforeContactingTheService) {
  // The service's data migration applies from 0.0.40 to 0.0.70.
  EXPECT_FALSE(Run("quiesce", "0.0.70"));
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(unregisters_, 0);

  // Each pending key alone is enough to refuse. It is removed again before the next key is tried.
  for (auto key : {kPendingSourceVersionKey, kPendingTargetVersionKey}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(defaults_.Set(key, std::string("0.0.39")));
    EXPECT_FALSE(Run("quiesce", "0.0.41"));
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(unregisters_, 0);
    ASSERT_TRUE(defaults_.Remove(key));
  }
  EXPECT_TRUE(Run("quiesce", "0.0.41"));
}

// "never ready" sends 8 requests, one per start probe. In "enabled but not answering", the first
// probe sees "starting", re-registration counts one unregister and one register, and the second
// probe sees "running": 2 requests.
TEST_F(ServiceLifecycleTest, StartRegistersAndWaitsUntilTheServiceRuns) {
  struct Case {
    std::string name;
    Kind status;
    Kind after_register;
    int ready_after;
    bool ok;
    int registers;
    int unregisters;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"registers, ready on the third probe", Kind::kNotRegistered, Kind::kEnabled, 2, true, 1,
       0, 3},
      {"registration not enabled", Kind::kNotRegistered, Kind::kRequiresApproval, 0, false, 1, 0,
       0},
      {"already running", Kind::kEnabled, Kind::kEnabled, 0, true, 0, 0, 1},
      {"enabled but not answering: registered again", Kind::kEnabled, Kind::kEnabled, 1, true, 1,
       1, 2},
      {"never ready", Kind::kNotRegistered, Kind::kEnabled, -1, false, 1, 0, 8},
      {"awaiting approval", Kind::kRequiresApproval, Kind::kEnabled, 0, false, 0, 0, 0},
      {"registering", Kind::kRegistering, Kind::kEnabled, 0, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each row, so the check below sees only what this row's start wrote.
    ASSERT_TRUE(defaults_.Remove(kRegistrationVersionKey));
    ASSERT_TRUE(defaults_.Remove(kRegistrationEnvironmentKey));
    status_ = c.status;
    after_register_ = c.after_register;
    ready_after_ = c.ready_after;
    registers_ = unregisters_ = 0;
    requests_.clear();
    EXPECT_EQ(Run("start"), c.ok);
    EXPECT_EQ(registers_, c.registers);
    EXPECT_EQ(unregisters_, c.unregisters);
    EXPECT_EQ(requests_.size(), c.requests);
    // The registration defaults are written only after a start that
    // succeeded.
    EXPECT_EQ(defaults_.Get(kRegistrationVersionKey).has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(defaults_.String(kRegistrationVersionKey), "0.0.40");
      EXPECT_EQ(defaults_.String(kRegistrationEnvironmentKey), "https://cp.example");
    }
  }
  // A start target must equal the bundled version, 0.0.40.
  status_ = Kind::kEnabled;
  ready_after_ = 0;
  EXPECT_FALSE(Run("start", "0.0.41"));
  EXPECT_TRUE(Run("start", "0.0.40"));
}

// The service reports 0.0.39, so every reply is rejected. Start uses all 8 probes with 7 pauses,
// while probe sends one request and never sleeps.
TEST_F(ServiceLifecycleTest, ReadinessWantsTheBundledServiceVersion) {
  status_ = Kind::kNotRegistered;
  agent_version_ = "0.0.39";
  EXPECT_FALSE(Run("start"));
  EXPECT_EQ(requests_.size(), 8u);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(7, kProbeInterval));

  requests_.clear();
  sleeps_.clear();
  status_ = Kind::kEnabled;
  EXPECT_FALSE(Run("probe"));
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(sleeps_.empty());

  agent_version_ = "0.0.40";
  EXPECT_TRUE(Run("probe"));
  EXPECT_TRUE(Run("probe", "0.0.40"));
  EXPECT_FALSE(Run("probe", "0.0.41"));
  // With the agent not registered, probe fails before sending any request.
  status_ = Kind::kNotRegistered;
  requests_.clear();
  EXPECT_FALSE(Run("probe"));
  EXPECT_TRUE(requests_.empty());
}

// The orphan pass runs only for the three inactive kinds. "registered meanwhile" flips the status
// to kEnabled during the pass, so the second status check fails.
TEST_F(ServiceLifecycleTest, VerifyInactiveEndsOrphansOnlyWhenTheAgentIsInactive) {
  struct Case {
    std::string name;
    Kind status;
    bool removed;
    bool status_changes;
    bool ok;
    int passes;
  };
  const std::vector<Case> cases = {
      {"not registered", Kind::kNotRegistered, true, false, true, 1},
      {"awaiting approval", Kind::kRequiresApproval, true, false, true, 1},
      {"disabled", Kind::kDisabled, true, false, true, 1},
      {"enabled", Kind::kEnabled, true, false, false, 0},
      {"registering", Kind::kRegistering, true, false, false, 0},
      {"an orphan survives", Kind::kNotRegistered, false, false, false, 1},
      {"registered meanwhile", Kind::kNotRegistered, true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    orphans_removed_ = c.removed;
    orphans_change_status_ = c.status_changes;
    orphan_passes_ = 0;
    EXPECT_EQ(Run("verify-inactive"), c.ok);
    EXPECT_EQ(orphan_passes_, c.passes);
  }
  status_ = Kind::kNotRegistered;
  orphans_change_status_ = false;
  // verify-inactive refuses any target.
  EXPECT_FALSE(Run("verify-inactive", "0.0.40"));
}

// For each inconsistent bundle, every command fails, logs one error with its own verb and the
// cause, and never reaches the agent, the orphan pass or the service.
TEST_F(ServiceLifecycleTest, AnInconsistentInstallationRefusesEveryCommand) {
  struct Case {
    std::string name;
    std::string build, short_version, service_version, control_plane;
    // Why, as the updater's log says it.
    std::string why;
  };
  const std::vector<Case> cases = {
      {"app versions differ", "0.0.41", "0.0.40", "0.0.40", "https://cp.example",
       "the app's version and build number differ or cannot be read"},
      {"service version differs", "0.0.40", "0.0.40", "0.0.39", "https://cp.example",
       "the app (0.0.40) and its service (0.0.39) are different versions"},
      {"no control plane", "0.0.40", "0.0.40", "0.0.40", "",
       "the app's service agent names no control plane"},
  };
  status_ = Kind::kNotRegistered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteApp(c.build, c.short_version, c.service_version, c.control_plane);
    updates::MemoryUpdateLog log;
    for (auto command : {"start", "quiesce", "probe", "verify-inactive"}) {
      EXPECT_FALSE(Run(command)) << command;
    }
    std::vector<updates::MemoryUpdateLog::Entry> said;
    for (auto verb : {"started", "stopped", "checked", "confirmed stopped"}) {
      said.push_back({platform::LogLevel::kError,
                      fmt::format("The background service cannot be {}: {}", verb, c.why)});
    }
    EXPECT_EQ(log.Entries(), said);
    EXPECT_EQ(registers_ + unregisters_ + orphan_passes_, 0);
    EXPECT_TRUE(requests_.empty());
  }
  // Once the bundle is consistent again, verify-inactive succeeds but an unknown command still
  // fails.
  WriteApp("0.0.40", "0.0.40", "0.0.40", "https://cp.example");
  EXPECT_TRUE(Run("verify-inactive"));
  EXPECT_FALSE(Run("restart"));
}

// Processes that run what the test says, logging every hold.
class ScriptedProcesses final : public platform::Processes {
 public:
  class Held final : public platform::HeldProcess {
   public:
    Held(int64_t pid, std::string executable) : pid_(pid) { record_.executable = executable; }
    int64_t Pid() const override { return pid_; }
    const platform::ProcessRecord& Record() const override { return record_; }
    bool Exited() override { return false; }
    base::Status Signal(int) override { return base::Ok(); }
    platform::IpcPeer Peer() const override { return {static_cast<pid_t>(pid_), 0, 0, -1}; }

   private:
    int64_t pid_;
    platform::ProcessRecord record_;
  };

  uint64_t Identity(int64_t, std::string_view) override { return 0; }
  bool Alive(int64_t, uint64_t) override { return false; }
  base::Result<std::vector<int64_t>> List() override { return std::vector<int64_t>(); }
  base::Result<std::unique_ptr<platform::HeldProcess>> Hold(int64_t pid) override {
    log->push_back(fmt::format("hold {}", pid));
    return std::make_unique<Held>(pid, executable);
  }
  std::optional<platform::ProcessRecord> Read(int64_t) override { return std::nullopt; }

  std::vector<std::string>* log = nullptr;
  std::string executable;
};

// The child's gate: the parent is read, judged, and read again before
// anything else happens.
TEST(ServiceCommandGateTest, TheParentIsReadJudgedAndReadAgain) {
  auto dir = base::MakeTempDir("parvel-service-gate");
  ASSERT_TRUE(dir);
  const auto places = updates::WorkerPlaces::For(*dir + "/Applications", *dir + "/config");
  ASSERT_TRUE(base::MakeDirs(places.installed + "/Contents", 0700));
  ASSERT_TRUE(base::MakeDirs(places.worker + "/Contents/MacOS", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(places.worker + "/Contents/Info.plist", Plist("")));
  ASSERT_TRUE(base::WriteFileAtomic(places.worker + "/Contents/MacOS/Parvel", "worker"));
  const auto root = platform::linux_os::GenerateKeyPair();
  const auto team = platform::linux_os::GenerateKeyPair();
  ASSERT_TRUE(platform::linux_os::SignCode(
      places.worker, "com.parvel.app", team.secret,
      platform::linux_os::CertifyTeam(root.secret, updates::kSigningTeam, team.public_key)));
  const auto hash = updates::CodeHash(places.worker);
  ASSERT_TRUE(hash);

  std::vector<std::string> log;
  ScriptedProcesses processes;
  processes.log = &log;
  processes.executable = updates::AppExecutableOf(places.worker);
  platform::fake::FakeCodeSigning signing;
  ServiceCommandHost host;
  host.binding.places = places;
  host.binding.bundle = places.installed;
  host.binding.identity = [&](const std::string& bundle, InAppUpdateChannel, std::string_view) {
    log.push_back("identity " + base::BaseName(bundle));
    return base::Result<std::string>(std::string("1.0.5|") + *hash);
  };
  host.profile = [] { return BindingProfile{InAppUpdateChannel::kDev, "k"}; };
  host.signing = &signing;
  host.processes = &processes;
  host.lifecycle = [&](const std::string& command, const std::optional<std::string>&) {
    log.push_back("lifecycle " + command);
    return true;
  };
  host.print = [&](std::string_view text) { log.push_back("print " + std::string(text)); };
  auto parents = [&](std::vector<int64_t> pids) {
    // Each call logs "ppid" and returns the next pid in the list, repeating the last one once the
    // list runs out.
    host.parent_pid = [&log, pids, i = size_t{0}]() mutable {
      log.push_back("ppid");
      return pids[std::min(i++, pids.size() - 1)];
    };
  };
  auto run = [&] {
    log.clear();
    return RunServiceCommand(host, "probe", std::nullopt);
  };

  // A parent signed as the worker's very build is served.
  signing.SetDefaultPeer({std::string(updates::kAppIdentifier), std::string(updates::kSigningTeam),
                          true, *hash, true});
  parents({4242, 4242});
  EXPECT_TRUE(run());
  // A full pass: two parent reads around the hold, both identities (worker first), the lifecycle,
  // then the installed identity printed.
  EXPECT_EQ(log, (std::vector<std::string>{"ppid", "hold 4242", "ppid", "identity Worker.app",
                                           "identity Parvel Desktop APP.app", "lifecycle probe",
                                           "print 1.0.5|" + *hash}));

  // The parent exited while it was judged: its successor is never served.
  parents({4242, 1});
  // The second read differs, so the command stops right after it: no identity, no lifecycle, no
  // print.
  EXPECT_FALSE(run());
  EXPECT_EQ(log, (std::vector<std::string>{"ppid", "hold 4242", "ppid"}));

  // Another build of the worker, or no parent at all.
  signing.SetDefaultPeer({std::string(updates::kAppIdentifier), std::string(updates::kSigningTeam),
                          true, std::string(40, '0'), true});
  // A peer whose hash differs from the worker's is refused after the hold, before the second
  // parent read.
  parents({4242, 4242});
  EXPECT_FALSE(run());
  EXPECT_EQ(log, (std::vector<std::string>{"ppid", "hold 4242"}));
  parents({1});
  // Parent pid 1 is refused after the first read, without a hold.
  EXPECT_FALSE(run());
  EXPECT_EQ(log, (std::vector<std::string>{"ppid"}));

  // Run from anywhere but the installed place, nothing is read.
  host.binding.bundle = *dir + "/Downloads/Parvel Desktop APP.app";
  EXPECT_FALSE(run());
  EXPECT_TRUE(log.empty());
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace parvel::app::shell
