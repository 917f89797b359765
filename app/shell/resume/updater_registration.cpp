#include "app/shell/resume/updater_registration.h"

#include <sys/stat.h>

#include "app/shell/background_updates.h"
#include "app/updates/background_update_worker.h"
#include "app/updates/build_identity.h"
#include "app/updates/update_profile.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/platform/linux/plist.h"

namespace parvel::app::shell {
namespace {

using platform::LaunchAgentStatus;

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

enum class CopyFit { kUnusable, kReplace, kUse };

// Whether the existing Worker.app serves the installed app of channel as
// it is, must be replaced, or cannot be judged.
CopyFit JudgeWorkerCopy(const UpdaterHost& host, InAppUpdateChannel channel) {
  const std::string& worker = host.places.worker;
  const std::string& installed = host.places.installed;
  auto info = platform::linux_os::ReadPlist(base::JoinPath(worker, "Contents/Info.plist"));
  if (!info || info->AsDictionary() == nullptr || info->AsDictionary()->empty()) {
    return CopyFit::kUnusable;
  }
  const std::string* environment = info->FindString(updates::kUpdateEnvironmentKey);
  if (environment == nullptr) return CopyFit::kUnusable;
  auto copy_channel = service_client::InAppUpdateChannelFromText(*environment);
  if (!copy_channel || !updates::StateDirectory(host.places, *copy_channel)) {
    return CopyFit::kUnusable;
  }
  auto copy_key = updates::PublicKeyFor(*copy_channel, *info);
  if (!copy_key || !host.identity(worker, *copy_channel, *copy_key)) return CopyFit::kUnusable;
  if (*copy_channel != channel) return CopyFit::kReplace;
  if (updates::LayoutVersion(worker) != 1) return CopyFit::kReplace;
  // The copy must offer at least what the installed app declares.
  if (updates::SupportsIdleUpdates(installed) && !updates::SupportsIdleUpdates(worker)) {
    return CopyFit::kReplace;
  }
  if (updates::SupportsIndependentUpdates(installed) &&
      !updates::SupportsIndependentUpdates(worker)) {
    return CopyFit::kReplace;
  }
  if (channel == InAppUpdateChannel::kDev && updates::DevInterval(installed) == 900 &&
      updates::DevInterval(worker) != 900) {
    return CopyFit::kReplace;
  }
  const int64_t policy = updates::CheckPolicyVersion(installed);
  if (policy >= 1 && updates::CheckPolicyVersion(worker) < policy) return CopyFit::kReplace;
  if (updates::PreparedResumeCompatibility(installed) >= 1 &&
      updates::PreparedResumeCompatibility(worker) <= 0) {
    return CopyFit::kReplace;
  }
  return CopyFit::kUse;
}

bool NotRegistered(int32_t status) {
  return status == static_cast<int32_t>(LaunchAgentStatus::kNotRegistered) ||
         status == static_cast<int32_t>(LaunchAgentStatus::kNotFound);
}

}  // namespace

std::optional<int32_t> Registration(const UpdaterHost& host, const std::string& command) {
  if (command != "enable" && command != "disable" && command != "status") return std::nullopt;
  const std::string& installed = host.places.installed;
  if (host.bundle.empty() || host.bundle != installed) return std::nullopt;
  if (host.contains_symbolic_link(installed) || host.legacy_path_exists(host.places.legacy)) {
    return std::nullopt;
  }
  auto profile = host.profile(host.bundle);
  if (!profile) return std::nullopt;
  if (updates::LayoutVersion(installed) != 1) return std::nullopt;
  // Held until the answer; only "enable" takes it here.
  updates::LockResult lock;
  if (command == "enable") {
    lock = host.acquire_lock(updates::kScheduleLockName);
    if (lock.kind != updates::LockResult::Kind::kAcquired) return std::nullopt;
    if (host.blocks_tray_opening()) return std::nullopt;
  }
  if (!updates::EnsureWorkspace(host.places.workspace)) return std::nullopt;
  if (!host.identity(installed, profile->channel, profile->key)) return std::nullopt;

  const std::string& worker = host.places.worker;
  if (!Exists(worker)) {
    if (command != "enable") {
      if (command == "disable" && host.agents) {
        // Without a worker copy nothing else would remove the units.
        if (!BackgroundUpdateService::UnregisterLocal(base::Context::Background(), *host.agents,
                                                      installed)) {
          return std::nullopt;
        }
      }
      return 0;
    }
    if (!host.prepare_worker(profile->channel, profile->key, /*replacing=*/false)) {
      return std::nullopt;
    }
  } else if (command != "status") {
    switch (JudgeWorkerCopy(host, profile->channel)) {
      case CopyFit::kUnusable:
        return std::nullopt;
      case CopyFit::kReplace:
        if (!host.prepare_worker(profile->channel, profile->key, /*replacing=*/true)) {
          return std::nullopt;
        }
        break;
      case CopyFit::kUse:
        break;
    }
  }
  if (!host.identity(worker, profile->channel, profile->key)) return std::nullopt;
  const int32_t status = host.run_worker({std::string(updates::kRegistrationArgument), command});
  if (command == "disable" && NotRegistered(status)) {
    if (!updates::RemoveOwnedArtifact(worker)) return std::nullopt;
  }
  if (status < 0 || status > 3) return std::nullopt;
  return status;
}

int32_t RunRegistration(const UpdaterHost& host, const std::string& command) {
  constexpr int32_t kRefused = updates::kRegistrationRefused;
  const std::string& installed = host.places.installed;
  if (host.bundle.empty() || host.bundle != host.places.worker) return kRefused;
  const int64_t parent = host.parent_pid();
  if (!host.trusted_installed_process(parent)) return kRefused;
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
    if (transaction->workspace() == host.places.workspace) {
      // An older single-folder journal: only while it accepts this build.
      auto identity = host.identity(installed, profile->channel, profile->key);
      if (!identity || !transaction->MatchesInstalledBuild(*identity)) return kRefused;
    }
    if (!transaction->DiscardStaged(/*if_invalid=*/false)) return kRefused;
    if (!BackgroundUpdateService::UnregisterLocal(ctx, *host.agents, installed)) return kRefused;
    return status();
  }
  return kRefused;
}

}  // namespace parvel::app::shell
