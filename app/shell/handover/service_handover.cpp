/*
 * Runs the installed app's service commands on behalf of a verified parent process.
 * RunMachineServiceCommand binds a ServiceCommandHost to this machine's signing keys, processes,
 * systemd agents and a service client. RunServiceCommand checks the install place and the parent,
 * then either answers "check" and "participation" itself or passes the command to the lifecycle.
 * RunServiceLifecycle checks that the bundle's versions agree and drives the Lifecycle helper.
 * That helper waits for each asynchronous manager completion by running the host's executor until
 * an answer arrives, and probes the service over its request channel.
 */
#include "app/shell/handover/service_handover.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <thread>
#include <type_traits>
#include <variant>

#include "app/service-client/app_bridge.h"
#include "app/service-client/service_client.h"
#include "app/updates/available_update.h"
#include "app/updates/build_identity.h"
#include "app/updates/child_runner.h"
#include "app/updates/lifecycle_build.h"
#include "app/updates/process_trust.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/file_defaults.h"
#include "internal/platform/linux/proc_processes.h"
#include "internal/platform/linux/systemd_launch_agents.h"

namespace parvel::app::shell {

namespace {

using Kind = BackgroundServiceState::Kind;
using service_client::ServiceRequest;
using updates::ServiceReply;

// Used by VerifyInactive and Participation. kEnabled, kRegistering and kUnavailable do not count
// as inactive.
bool Inactive(Kind kind) {
  return kind == Kind::kNotRegistered || kind == Kind::kRequiresApproval ||
         kind == Kind::kDisabled;
}

// The "state" of a "status.get" payload; other members are ignored.
struct ServiceStatus {
  // Marked required, so a payload without "state" fails to decode, and IsReady then counts that
  // probe as not ready.
  std::string state;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("state", &ServiceStatus::state, base::kRequired));
  }
};

// version_ is the installed build's version. A service reply counts only when it carries exactly
// this version.
class Lifecycle {
 public:
  Lifecycle(ServiceLifecycleHost& host, std::string version)
      : host_(host), version_(std::move(version)) {}

  BackgroundServiceState Status() const { return host_.manager->Status(); }

  // Runs a manager operation to its answer.
  BackgroundServiceState Await(
      const std::function<void(BackgroundServiceManager::StateCompletion)>& operation) {
    // The completion may be called inside operation or later from the executor. run_until drives
    // the executor until it has been called, so the dereference below only happens after a value
    // is set.
    std::optional<BackgroundServiceState> answer;
    operation([&answer](BackgroundServiceState state) { answer = std::move(state); });
    host_.run_until([&answer] { return answer.has_value(); });
    return *answer;
  }

  // Succeeds only if the state reported after Unregister is kNotRegistered; a failed unregister
  // leaves some other kind.
  bool Unregistered() {
    return Await([this](auto done) { host_.manager->Unregister(std::move(done)); }).kind ==
           Kind::kNotRegistered;
  }

  // Each attempt sends a fresh request. A reply is rejected unless it has a payload, no error, the
  // client's protocol version, the echoed request id and this build's service version. Sleeps fall
  // only between attempts: kStartProbeAttempts (8) gives 8 requests and 7 pauses of
  // kProbeInterval. A request that cannot be built still uses up an attempt.
  bool IsReady(int attempts) {
    for (int i = 0; i < attempts; ++i) {
      auto request = service_client::NewServiceRequest("status.get", "{}");
      if (request) {
        ServiceReply reply = host_.send(*request);
        if (reply && reply->payload && !reply->error &&
            reply->protocol_version == service_client::kProtocolVersion &&
            reply->request_id == request->request_id && reply->service_version == version_) {
          auto status = base::FromJson<ServiceStatus>(*reply->payload);
          if (status && status->state == "running") return true;
        }
      }
      if (i + 1 < attempts) host_.sleep(kProbeInterval);
    }
    return false;
  }

  // kNotRegistered still calls Unregister. kRequiresApproval succeeds only without a target, and
  // only if the orphan pass succeeds. kRegistering, kDisabled and kUnavailable always fail.
  bool Quiesce(const std::optional<std::string>& target) {
    const BackgroundServiceState status = Status();
    switch (status.kind) {
      case Kind::kNotRegistered:
        return Unregistered();
      case Kind::kRequiresApproval:
        return !target && RemoveOrphans();
      case Kind::kEnabled: {
        if (!target) return Unregistered();
        // The coordinator reaches the running service through host_.send, synchronously.
        updates::ServiceVersionCoordinator coordinator(
            version_, [this](const ServiceRequest& request, auto done) {
              done(host_.send(request));
            });
        std::optional<updates::ServiceRestartState> restart;
        // restart is set only by this callback, so run_until keeps the executor going until the
        // coordinator answers. Any state other than kReady stops the quiesce before unregistering.
        coordinator.PrepareRestart(*target, [&](updates::ServiceRestartState s) { restart = s; });
        host_.run_until([&restart] { return restart.has_value(); });
        if (restart != updates::ServiceRestartState::kReady) return false;
        return Unregistered();
      }
      default:
        return false;
    }
  }

  // kNotRegistered registers and then probes up to 8 times. kEnabled probes once, and if that
  // fails re-registers and probes up to 8 more times. Every other kind fails without touching the
  // agent.
  bool Start() {
    const BackgroundServiceState status = Status();
    if (status.kind == Kind::kNotRegistered) {
      auto registered = Await([this](auto done) { host_.manager->Register(std::move(done)); });
      return registered.kind == Kind::kEnabled && IsReady(kStartProbeAttempts);
    }
    if (status.kind == Kind::kEnabled) {
      if (IsReady(1)) return true;
      auto again = Await([this](auto done) {
        host_.manager->ReregisterForApplicationUpdate(nullptr, std::move(done));
      });
      return again.kind == Kind::kEnabled && IsReady(kStartProbeAttempts);
    }
    return false;
  }

  // The status is read again after the orphan pass, because the agent may have been registered
  // while the pass ran. In that case the command fails even though the orphans were removed.
  bool VerifyInactive() {
    if (!Inactive(Status().kind)) return false;
    if (!RemoveOrphans()) return false;
    return Inactive(Status().kind);
  }

  // Probes once, with no pause, and only when the freshly published status is kEnabled. Otherwise
  // no request is sent.
  bool Probe() {
    const BackgroundServiceState status = host_.manager->PublishCurrentStatus();
    return status.kind == Kind::kEnabled && IsReady(1);
  }

 private:
  // Off the calling thread: the pass waits on processes for a while.
  bool RemoveOrphans() {
    bool removed = false;
    // removed is read only after join, so the thread's write has finished before it is returned.
    std::thread pass([&] { removed = host_.remove_orphans(); });
    pass.join();
    return removed;
  }

  ServiceLifecycleHost& host_;
  std::string version_;
};

// What a lifecycle command does to the service, for its log line.
std::string_view LifecycleVerb(std::string_view command) {
  if (command == "start") return "started";
  if (command == "quiesce") return "stopped";
  if (command == "probe") return "checked";
  if (command == "verify-inactive") return "confirmed stopped";
  return "handled";
}

}  // namespace

// Checks run in this order: canonical place, then build consistency (both logged through refuse),
// then host completeness (silent). Targets are checked per command. verify-inactive takes none.
// probe and start need the installed version. A quiesce target must not be mid-migration and must
// not be a migration target.
bool RunServiceLifecycle(ServiceLifecycleHost& host, const std::string& command,
                         const std::optional<std::string>& target) {
  // Said on the updater's standard error (the command's, too): a run whose
  // every lifecycle command is refused ends in needsRepair, and its log
  // must name the cause.
  auto refuse = [&command](std::string_view why) {
    updates::UpdateLog::Error(
        fmt::format("The background service cannot be {}: {}", LifecycleVerb(command), why));
    return false;
  };
  if (host.gate.State(host.bundle) != InstallationState::kCanonical) {
    return refuse("the app is not at its installed place");
  }
  auto build = updates::LifecycleBuildOf(host.bundle);
  if (!build) return refuse(build.error().Text());
  // Unlike the two checks above, a host missing its manager, send or run_until fails without a log
  // line.
  if (host.manager == nullptr || !host.send || !host.run_until) return false;
  const std::string& version = build->version;

  Lifecycle lifecycle(host, version);
  if (command == "verify-inactive") return !target && lifecycle.VerifyInactive();
  if (command == "probe") return (!target || *target == version) && lifecycle.Probe();
  if (command == "quiesce") {
    if (target) {
      // Without defaults, a pending source or target version can't be ruled out, so it is refused
      // just like one that is recorded.
      if (host.defaults == nullptr || host.defaults->Get(kPendingSourceVersionKey) ||
          host.defaults->Get(kPendingTargetVersionKey)) {
        return false;
      }
      // A target this build can migrate to is refused before any contact with the service (the
      // tests use 0.0.40 to 0.0.70).
      if (updates::ServiceUpgradeCoordinator::SupportsMigration(version, *target)) return false;
    }
    return lifecycle.Quiesce(target);
  }
  if (command == "start") {
    if (target && *target != version) return false;
    if (!lifecycle.Start()) return false;
    // The registration version and control plane are recorded only after a successful start. If
    // either Set fails, the command fails even though the service is running.
    if (host.defaults == nullptr) return false;
    return host.defaults->Set(kRegistrationVersionKey, version) &&
           host.defaults->Set(kRegistrationEnvironmentKey, build->control_plane);
  }
  return false;
}

namespace {

// Fails only when the check produces no output or the output does not decode. Every decoded
// outcome is logged and returns true. Only an in-app release on this app's channel prints
// anything: a JSON AvailableUpdate with the version, size and base64 signature.
bool Check(const ServiceCommandHost& host, service_client::InAppUpdateChannel channel) {
  auto output = host.check_output();
  if (!output) return false;
  auto result = service_client::DecodeServiceUpdateCheckResult(*output);
  if (!result) return false;
  return std::visit(
      [&](const auto& answer) {
        using T = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<T, service_client::UpdateAvailable>) {
          updates::UpdateLog::Default(
              "Update check result: a release is available, but it requires a manual download "
              "and installation");
        } else if constexpr (std::is_same_v<T, service_client::InAppUpdateAvailable>) {
          if (answer.asset.Channel() != channel) {
            updates::UpdateLog::Default(
                "Update check result: the release belongs to a different channel; automatic "
                "installation was skipped");
          } else {
            host.print(base::ToJson(updates::AvailableUpdate{
                answer.asset.Version(), answer.asset.Size(),
                base::Base64Encode(answer.asset.Signature())}));
          }
        } else if constexpr (std::is_same_v<T, service_client::UpToDate>) {
          updates::UpdateLog::Default("Update check result: Parvel is up to date");
        } else {
          updates::UpdateLog::Default(
              "Update check result: no compatible release is available for this installation");
        }
        return true;
      },
      *result);
}

// Prints "enabled" or "inactive". kRegistering and kUnavailable fail with nothing printed.
bool Participation(const ServiceCommandHost& host) {
  const Kind kind = host.agent_status().kind;
  if (kind == Kind::kEnabled) {
    host.print("enabled");
    return true;
  }
  if (Inactive(kind)) {
    host.print("inactive");
    return true;
  }
  return false;
}

// Records, durably, which build is about to start the service: the worker
// reads it when a later stop cannot confirm the service is down.
bool WriteRegistrationAttempt(const ServiceCommandHost& host, const std::string& identity) {
  // The file is first written atomically with mode 0600 and no directory sync. It is then reopened
  // with O_NOFOLLOW and flushed through full_sync, and finally the directory itself is fsynced so
  // the new entry survives a crash. Any failing step returns false, and "start" stops before the
  // lifecycle runs.
  auto transaction = CurrentTransaction(host.binding);
  if (!transaction) return false;
  const std::string& folder = transaction->workspace();
  if (!EnsureStateDirectory(host.binding.places, folder)) return false;
  const std::string marker = base::JoinPath(folder, kRegistrationAttemptName);
  if (!base::WriteFileAtomic(marker, identity, {.mode = 0600, .sync_dir = false})) return false;
  base::UniqueFd file(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file || host.full_sync(file.get()) != 0) return false;
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
}

}  // namespace

// The gate runs in order: the bundle must be the installed path and in canonical state, and the
// parent must be the trusted worker build. Then both identities must be computable. "check" and
// "participation" print only their own answer. Every other command goes to the lifecycle, and on
// success prints the installed identity.
bool RunServiceCommand(const ServiceCommandHost& host, const std::string& command,
                       const std::optional<std::string>& target) {
  const auto& places = host.binding.places;
  const std::string& bundle = host.binding.bundle;
  if (bundle != places.installed) return false;
  InstallationGate gate(base::ParentDir(places.installed));
  if (gate.State(bundle) != InstallationState::kCanonical) return false;

  // The parent pid is read before the trust check and again after it. If it changed, the parent
  // exited while being judged and the new pid is not served.
  const int64_t parent = host.parent_pid();
  auto worker_hash = updates::CodeHash(places.worker);
  if (!worker_hash || host.signing == nullptr || host.processes == nullptr ||
      !updates::IsTrustedProcess(*host.processes, *host.signing, parent, places.worker,
                                 *worker_hash) ||
      host.parent_pid() != parent) {
    return false;
  }

  auto profile = host.profile ? host.profile() : ProfileOf(bundle);
  if (!profile) return false;
  // The worker's identity only has to be computable; its value is not used.
  if (!host.binding.identity(places.worker, profile->channel, profile->key)) return false;
  auto identity = host.binding.identity(places.installed, profile->channel, profile->key);
  if (!identity) return false;

  if (command == "check") return !target && Check(host, profile->channel);
  if (command == "participation") return !target && Participation(host);
  if (command == "start" && !WriteRegistrationAttempt(host, *identity)) return false;
  if (!host.lifecycle(command, target)) return false;
  host.print(*identity);
  return true;
}

// Every host callback captures these locals by reference. They stay valid because
// RunServiceCommand runs before this function returns.
bool RunMachineServiceCommand(const std::string& bundle, const std::string& command,
                              const std::optional<std::string>& target) {
  auto binding = UpdateBinding::ForCurrentUser(bundle);
  if (!binding) return false;
  auto signing =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
  if (!signing) return false;
  platform::linux_os::ProcProcesses processes;
  std::shared_ptr<platform::LaunchAgents> agents =
      platform::linux_os::SystemdLaunchAgents::ForCurrentUser();
  if (!agents) return false;
  const updates::ChildRunner runner(binding->places);

  ServiceCommandHost host;
  host.binding = *binding;
  host.signing = signing->get();
  host.processes = &processes;
  host.parent_pid = [] { return static_cast<int64_t>(::getppid()); };
  host.check_output = [&] {
    return runner.RunForOutput(binding->places.ServiceExecutable(), {"--check-updates"});
  };
  host.agent_status = [&] {
    return StateOfLaunchAgentStatus(agents->Status(bundle, platform::kServiceAgentPlistName));
  };
  // Each lifecycle call builds its own executor, manager and service client, so nothing carries
  // over between commands. remove_orphans is passed both to the manager's providers and to the
  // host.
  host.lifecycle = [&](const std::string& name, const std::optional<std::string>& version) {
    BlockingExecutor executor;
    BlockingCalls calls(executor);
    auto remove_orphans = [] { return service_client::TerminateOrphanedService(); };
    BackgroundServiceManager manager(
        DefaultBackgroundServiceProviders(executor, calls, *agents, bundle, remove_orphans));
    service_client::ServiceClient client(
        service_client::NewServiceBridge(bundle, installation::InstallParent()));
    ServiceLifecycleHost lifecycle;
    lifecycle.bundle = bundle;
    lifecycle.manager = &manager;
    lifecycle.run_until = [&executor](const std::function<bool()>& done) {
      executor.RunUntil(done);
    };
    lifecycle.send = [&client](const ServiceRequest& request) {
      return client.Send(request, false);
    };
    lifecycle.remove_orphans = remove_orphans;
    lifecycle.defaults = binding->defaults.get();
    lifecycle.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return RunServiceLifecycle(lifecycle, name, version);
  };
  // A failed write is ignored; the command's result still comes from the return value.
  host.print = [](std::string_view text) { (void)base::WriteAll(STDOUT_FILENO, text, "stdout"); };
  // Linux has no F_FULLFSYNC: fsync already asks the device to flush.
  host.full_sync = [](int fd) { return ::fsync(fd); };
  return RunServiceCommand(host, command, target);
}

}  // namespace parvel::app::shell
