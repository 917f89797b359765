/*
 * Answers the updater agent's registration commands by running Worker.app, after a chain of checks
 * where any failure returns nothing. Registration first checks the command, that it runs from the
 * installed bundle, its layout and identity, and for "enable" takes Schedule.lock. It then decides
 * whether Worker.app is missing, unusable, to be replaced or fit to use, re-verifies its identity,
 * runs it and filters the status. CheckWorkerCopy grades the copy from its Info.plist, and
 * OffersWhatInstalledDeclares compares capability keys one way. ForCurrentUser wires the host's
 * callbacks to the real files, code signing, child runner and systemd agents.
 */
#include "app/shell/handover/registration.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "app/shell/background_updates.h"
#include "app/shell/handover/tray_side.h"
#include "app/shell/installation_gate.h"
#include "app/updates/background_update_worker.h"
#include "app/updates/build_identity.h"
#include "app/updates/child_runner.h"
#include "app/updates/update_profile.h"
#include "app/updates/worker_copy.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/files.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/plist.h"
#include "internal/platform/linux/systemd_launch_agents.h"

namespace parvel::app::shell {
namespace {

using service_client::InAppUpdateChannel;

// The time limit handed to the child runner for each Worker.app run.
constexpr std::chrono::seconds kRegistrationTimeout{45};
// The comparison uses this exact value: an installed dev app declaring 900 requires the copy to
// declare 900 as well.
constexpr int64_t kDevCheckInterval = 900;

// True only when lstat fails with ENOENT. A dangling link counts as present, and so does a path
// lstat fails on for any other reason, which then goes through CheckWorkerCopy.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The worker copy offers at least what the installed app declares.
bool OffersWhatInstalledDeclares(const std::string& installed, const std::string& worker,
                                 InAppUpdateChannel channel) {
  using namespace updates;
  // Each check is one-way: the copy may declare more than the installed app, never less. For
  // example, installed policy version 1 with worker version 0 fails, while installed 0 demands
  // nothing.
  if (SupportsIdleUpdates(installed) && !SupportsIdleUpdates(worker)) return false;
  if (SupportsIndependentUpdates(installed) && !SupportsIndependentUpdates(worker)) return false;
  if (channel == InAppUpdateChannel::kDev && DevInterval(installed) == kDevCheckInterval &&
      DevInterval(worker) != kDevCheckInterval) {
    return false;
  }
  const int64_t policy = CheckPolicyVersion(installed);
  if (policy >= 1 && CheckPolicyVersion(worker) < policy) return false;
  // Only presence matters here: any installed value of 1 or more needs a worker value of at least
  // 1, not an equal one.
  if (PreparedResumeCompatibility(installed) >= 1 && PreparedResumeCompatibility(worker) <= 0) {
    return false;
  }
  return true;
}

enum class CopyFit { kUnusable, kReplace, kUse };

// A copy that cannot be read or verified is kUnusable, which makes Registration refuse. A genuine
// copy that merely differs is kReplace.
CopyFit CheckWorkerCopy(const RegistrationHost& host, InAppUpdateChannel channel) {
  const UpdateBinding& b = host.binding;
  auto info = platform::linux_os::ReadPlist(base::JoinPath(b.places.worker, "Contents/Info.plist"));
  if (!info || info->AsDictionary() == nullptr || info->AsDictionary()->empty()) {
    return CopyFit::kUnusable;
  }
  const std::string* environment = info->FindString(updates::kUpdateEnvironmentKey);
  if (environment == nullptr) return CopyFit::kUnusable;
  auto own = service_client::InAppUpdateChannelFromText(*environment);
  if (!own || !updates::StateDirectory(b.places, *own)) return CopyFit::kUnusable;
  auto key = updates::PublicKeyFor(*own, *info);
  // The copy is verified with its own channel and key, so a genuine copy from another channel
  // passes here and is then marked kReplace.
  if (!key || !b.identity(b.places.worker, *own, *key)) return CopyFit::kUnusable;
  if (*own != channel) return CopyFit::kReplace;
  if (updates::LayoutVersion(b.places.worker) != 1) return CopyFit::kReplace;
  if (!OffersWhatInstalledDeclares(b.places.installed, b.places.worker, channel)) {
    return CopyFit::kReplace;
  }
  return CopyFit::kUse;
}

}  // namespace

std::optional<int32_t> Registration(const base::Context& ctx, const RegistrationHost& host,
                                    std::string_view command) {
  // Matched exactly, so "Enable" is refused.
  if (command != "enable" && command != "disable" && command != "status") return std::nullopt;
  const UpdateBinding& b = host.binding;
  const updates::WorkerPlaces& places = b.places;
  if (b.bundle != places.installed) return std::nullopt;
  if (host.contains_symbolic_link(places.installed) || host.path_exists(places.legacy)) {
    return std::nullopt;
  }
  auto profile = ProfileOf(b.bundle);
  if (!profile) return std::nullopt;
  if (updates::LayoutVersion(places.installed) != 1) return std::nullopt;

  // Held until the way out.
  updates::LockResult lock;
  // Only "enable" takes Schedule.lock, and it does not wait for it: any result other than
  // kAcquired refuses.
  if (command == "enable") {
    lock = updates::AcquireLockResult(places.workspace, updates::kScheduleLockName);
    if (lock.kind != updates::LockResult::Kind::kAcquired) return std::nullopt;
    if (BlocksTrayOpening(b)) return std::nullopt;
  }
  // Runs for every command that passes the checks above, and for "enable" only once the lock is
  // held.
  if (!updates::EnsureWorkspace(places.workspace)) return std::nullopt;
  if (!b.identity(places.installed, profile->channel, profile->key)) return std::nullopt;

  bool replace = false;
  // With no copy, "status" answers 0 without running anything. "disable" answers 0 only if
  // unregister_local succeeds. "enable" makes a fresh copy with replacing false.
  if (Missing(places.worker)) {
    if (command != "enable") {
      // The units outlive an app that was thrown away; without a copy to
      // ask, they go here.
      if (command == "disable" && !host.unregister_local()) return std::nullopt;
      return 0;
    }
    if (!host.prepare_worker(profile->channel, profile->key, false)) return std::nullopt;
  } else if (command != "status") {
    switch (CheckWorkerCopy(host, profile->channel)) {
      case CopyFit::kUnusable:
        return std::nullopt;
      case CopyFit::kReplace:
        replace = true;
        break;
      case CopyFit::kUse:
        break;
    }
  }
  if (replace && !host.prepare_worker(profile->channel, profile->key, true)) return std::nullopt;
  // Re-verifies the copy on every path that reaches the run, including right after it was made or
  // replaced.
  if (!b.identity(places.worker, profile->channel, profile->key)) return std::nullopt;

  const int32_t status =
      host.run_worker(ctx, {std::string(updates::kRegistrationArgument), std::string(command)});
  // The copy is removed only after a disable reporting 0 or 3. If removal fails, the answer is
  // nothing even though the worker ran.
  if (command == "disable" && (status == 0 || status == 3)) {
    if (!updates::RemoveOwnedArtifact(places.worker)) return std::nullopt;
  }
  // Only 0 to 3 are answers. A -1 from a failed run, or 64, becomes nothing.
  if (status < 0 || status > 3) return std::nullopt;
  return status;
}

std::optional<RegistrationHost> RegistrationHost::ForCurrentUser(std::string bundle) {
  auto binding = UpdateBinding::ForCurrentUser(std::move(bundle));
  if (!binding) return std::nullopt;
  RegistrationHost host;
  host.binding = *binding;
  host.contains_symbolic_link = [](std::string_view path) {
    return InstallationGate::ContainsSymbolicLink(path);
  };
  host.path_exists = [](const std::string& path) {
    return InstallationGate::DefaultLegacyPathExists(path);
  };
  // When the root key file cannot be loaded, signing stays null. ForCurrentUser still succeeds,
  // and every prepare_worker call then fails with ErrPreflight.
  std::shared_ptr<platform::CodeSigning> signing;
  if (auto made = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
          installation::RootPublicKeyFile())) {
    signing = std::move(*made);
  }
  host.prepare_worker = [signing, places = binding->places](
                            InAppUpdateChannel channel, std::string_view key, bool replacing) {
    if (!signing) return base::Status(base::Fail(updates::ErrPreflight));
    return updates::PrepareWorker(*signing, places, channel, key, replacing);
  };
  host.run_worker = [places = binding->places](const base::Context& ctx,
                                               const std::vector<std::string>& arguments) {
    const updates::ChildRunner runner(places);
    return runner.RunApp(ctx, places.worker, arguments, -1,
                         updates::ChildRunner::Seconds(kRegistrationTimeout));
  };
  // Looks up the systemd agents on each call. If they are unavailable, the call fails with
  // ErrBackgroundUpdatesUnavailable.
  host.unregister_local = [installed = binding->places.installed] {
    std::shared_ptr<platform::LaunchAgents> agents =
        platform::linux_os::SystemdLaunchAgents::ForCurrentUser();
    if (!agents) return base::Status(base::Fail(ErrBackgroundUpdatesUnavailable));
    return BackgroundUpdateService::UnregisterLocal(base::Context::Background(), *agents,
                                                    installed);
  };
  return host;
}

}  // namespace parvel::app::shell
