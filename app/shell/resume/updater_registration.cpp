/*
 * Refuses unless the running bundle is the worker copy, its parent passes the installed-app check
 * and is unchanged after it, and both copies yield an identity for the profile's channel and key;
 * only then does it read, register or unregister the agent and answer the status.
 */
#include "app/shell/resume/updater_registration.h"

#include "app/shell/background_updates.h"
#include "app/updates/background_update_worker.h"
#include "internal/base/context.h"

namespace parvel::app::shell {

int32_t RunRegistration(const UpdaterHost& host, const std::string& command) {
  constexpr int32_t kRefused = updates::kRegistrationRefused;
  const std::string& installed = host.places.installed;
  if (host.bundle.empty() || host.bundle != host.places.worker) return kRefused;
  const int64_t parent = host.parent_pid();
  if (!host.trusted_installed_process(parent)) return kRefused;
  // The parent is read again after the check, so a parent that changed in the meantime is refused
  // even though the first one passed.
  if (host.parent_pid() != parent) return kRefused;
  auto profile = host.profile(host.bundle);
  if (!profile) return kRefused;
  if (!host.identity(installed, profile->channel, profile->key) ||
      !host.identity(host.places.worker, profile->channel, profile->key)) {
    return kRefused;
  }
  if (!host.agents) return kRefused;
  auto status = [&] {
    return static_cast<int32_t>(host.agents->Status(installed, platform::kUpdaterAgentPlistName));
  };
  const base::Context& ctx = base::Context::Background();
  if (command == "status") return status();
  if (command == "enable") {
    if (!host.defaults || !BackgroundUpdateService::IsEnabled(*host.defaults)) return kRefused;
    if (!BackgroundUpdateService::RegisterLocal(ctx, *host.agents, installed)) return kRefused;
    return status();
  }
  if (command == "disable") {
    auto transaction = host.current_transaction();
    if (!transaction) return kRefused;
    if (host.blocks_tray_opening()) return kRefused;
    // Only a transaction in this same workspace must also accept the installed build's identity.
    if (transaction->workspace() == host.places.workspace) {
      // An older single-folder journal: only while it accepts this build.
      auto identity = host.identity(installed, profile->channel, profile->key);
      if (!identity || !transaction->MatchesInstalledBuild(*identity)) return kRefused;
    }
    // The staged update is dropped first; if discarding fails, the agent stays registered.
    if (!transaction->DiscardStaged(/*if_invalid=*/false)) return kRefused;
    if (!BackgroundUpdateService::UnregisterLocal(ctx, *host.agents, installed)) return kRefused;
    return status();
  }
  // Any other command, such as restart, is refused.
  return kRefused;
}

}  // namespace parvel::app::shell
