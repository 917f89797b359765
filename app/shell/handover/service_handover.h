// The installed app's service commands ("--parvel-update-service COMMAND
// [TARGET]"), through which the background worker checks, stops and
// restarts the packaged service around a replacement with the installed
// app's own code. The child accepts a command only from its verified
// parent, the worker copy; every refusal or failure prints nothing.
//
// Each command is a short-lived process: everything here runs on the
// calling thread, the service manager's completions included (they come
// back through the executor the host runs).
#ifndef PARVEL_APP_SHELL_HANDOVER_SERVICE_HANDOVER_H_
#define PARVEL_APP_SHELL_HANDOVER_SERVICE_HANDOVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "app/shell/background_service.h"
#include "app/shell/installation_gate.h"
#include "app/shell/handover/update_binding.h"
#include "app/updates/service_coordinators.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/defaults.h"
#include "internal/platform/processes.h"

namespace parvel::app::shell {

inline constexpr int kStartProbeAttempts = 8;
inline constexpr std::chrono::milliseconds kProbeInterval{250};

// What the service lifecycle works with. MachineLifecycleHost reaches the
// machine; tests fill it with fakes.
struct ServiceLifecycleHost {
  // The running app's bundle.
  std::string bundle;
  InstallationGate gate;
  // Made with the default providers over the executor that run_until runs.
  BackgroundServiceManager* manager = nullptr;
  // Runs the executor's tasks until the condition holds.
  std::function<void(const std::function<bool()>& done)> run_until;
  // One request on the pinned, non-recovery path, its reply.
  std::function<updates::ServiceReply(const service_client::ServiceRequest& request)> send;
  // Ends service processes left without a registration; false when one
  // survives. The lifecycle runs it off the calling thread.
  std::function<bool()> remove_orphans;
  platform::Defaults* defaults = nullptr;
  // The pause between readiness probes.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One lifecycle command ("verify-inactive", "probe", "quiesce", "start")
// of the installed app at host.bundle; true on success. Any other command
// passes the checks and fails.
bool RunServiceLifecycle(ServiceLifecycleHost& host, const std::string& command,
                         const std::optional<std::string>& target);

// What the child's gate works with.
struct ServiceCommandHost {
  UpdateBinding binding;
  platform::CodeSigning* signing = nullptr;
  platform::Processes* processes = nullptr;
  std::function<int64_t()> parent_pid;
  // The running app's channel and key; empty: read from its bundle.
  std::function<std::optional<BindingProfile>()> profile;
  // The packaged service's update check output, or nothing.
  std::function<std::optional<std::string>()> check_output;
  // The agent's registration status as the manager's status provider
  // reads it.
  std::function<BackgroundServiceState()> agent_status;
  // The lifecycle (RunServiceLifecycle on a host for the bundle).
  std::function<bool(const std::string& command, const std::optional<std::string>& target)>
      lifecycle;
  // Writes the command's answer in one write.
  std::function<void(std::string_view text)> print;
  // Flushes a descriptor to stable storage (F_FULLFSYNC where the system
  // has it).
  std::function<int(int fd)> full_sync;
};

// The child side: the gate, then the command. True for exit status 0.
bool RunServiceCommand(const ServiceCommandHost& host, const std::string& command,
                       const std::optional<std::string>& target);

// Runs command for the running app at bundle against this machine.
bool RunMachineServiceCommand(const std::string& bundle, const std::string& command,
                              const std::optional<std::string>& target);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_HANDOVER_SERVICE_HANDOVER_H_
