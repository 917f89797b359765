/*
 * Builds the UpdaterHost for the current user from the user's UpdateBinding, binding each
 * operation to the Linux services: code signing from the root public key file, systemd launch
 * agents, /proc processes and a child runner. The signing object is loaded once and shared by the
 * lambdas that need it. Without it, prepare_worker fails with ErrPreflight and
 * trusted_installed_process answers false.
 */
#include "app/shell/resume/updater_host.h"

#include "app/shell/handover/tray_side.h"
#include "app/shell/installation_gate.h"
#include "app/updates/build_identity.h"
#include "app/updates/child_runner.h"
#include "app/updates/worker_copy.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/proc_processes.h"
#include "internal/platform/linux/systemd_launch_agents.h"
#include "app/updates/process_trust.h"

#include <unistd.h>

namespace parvel::app::shell {

std::optional<UpdaterHost> UpdaterHost::ForCurrentUser(
    std::string bundle, std::shared_ptr<platform::Defaults> defaults) {
  auto binding = UpdateBinding::ForCurrentUser(bundle);
  // Nothing is returned when the binding cannot be made.
  if (!binding) return std::nullopt;
  std::shared_ptr<platform::CodeSigning> signing;
  // A key file that fails to load leaves signing null instead of failing here; only the operations
  // that need signing refuse later.
  if (auto made = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
          installation::RootPublicKeyFile())) {
    signing = std::move(*made);
  }
  if (defaults) binding->defaults = defaults;
  UpdaterHost host;
  host.places = binding->places;
  host.bundle = std::move(bundle);
  host.defaults = binding->defaults;
  host.contains_symbolic_link = [](std::string_view path) {
    return InstallationGate::ContainsSymbolicLink(path);
  };
  host.legacy_path_exists = InstallationGate::DefaultLegacyPathExists;
  host.profile = ProfileOf;
  host.identity = binding->identity;
  // Each lambda captures its own copy of the binding, so the host does not depend on this local.
  host.current_transaction = [binding = *binding] { return CurrentTransaction(binding); };
  host.acquire_lock = [workspace = host.places.workspace](std::string_view name) {
    return updates::AcquireLockResult(workspace, name);
  };
  host.blocks_tray_opening = [binding = *binding] { return BlocksTrayOpening(binding); };
  host.prepare_worker = [signing, places = host.places](InAppUpdateChannel channel,
                                                        std::string_view key, bool replacing) -> base::Status {
    if (!signing) return base::Fail(updates::ErrPreflight);
    return updates::PrepareWorker(*signing, places, channel, key, replacing);
  };
  // One ChildRunner is shared by every copy of run_worker; RunApp gets the 45 s wait the header
  // names.
  host.run_worker = [runner = std::make_shared<updates::ChildRunner>(host.places),
                     worker = host.places.worker](const base::Context& ctx,
                                                  const std::vector<std::string>& arguments) {
    return runner->RunApp(ctx, worker, arguments, -1, std::chrono::seconds(45));
  };
  host.agents = platform::linux_os::SystemdLaunchAgents::ForCurrentUser();
  host.parent_pid = [] { return static_cast<int64_t>(::getppid()); };
  auto processes = std::make_shared<platform::linux_os::ProcProcesses>();
  // Recomputes the installed app's code hash on every call, so a replaced app is judged by its
  // current hash; false when signing or the hash is missing.
  host.trusted_installed_process = [signing, processes,
                                    installed = host.places.installed](int64_t pid) {
    auto hash = updates::CodeHash(installed);
    return signing && hash &&
           updates::IsTrustedProcess(*processes, *signing, pid, installed, *hash);
  };
  return host;
}

}  // namespace parvel::app::shell
