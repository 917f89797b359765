/*
 * Runs the scheduled update entry: it locates the worker places, builds a ScheduledEntry whose
 * callbacks validate the handoff, replace this process with the private worker and schedule a run,
 * and passes it with the bundle to updates::RunScheduledEntry. Service commands go to the injected
 * callback.
 */
#include "app/shell/scheduled_update_worker.h"

#include <unistd.h>

#include "app/shell/background_updates.h"
#include "app/updates/update_profile.h"
#include "internal/base/files.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/plist.h"
#include "internal/platform/linux/proc_processes.h"

namespace parvel::app::shell {

updates::ExecFunction ScheduledUpdateWorker::DefaultExec() {
  // execv returns only when it fails, so any value it returns is a failure.
  return [](const char* path, char* const argv[]) { return ::execv(path, argv); };
}

bool ScheduledUpdateWorker::RunScheduledUpdate() {
  auto places = updates::WorkerPlaces::Current();
  // Both events are reported, so the entry is recorded as received at an unsupported location
  // before it is rejected.
  if (!places) {
    // Without a configuration folder there is no workspace to check.
    updates::ReportScheduledEntry(
        updates::EntryEvent::Received(updates::EntryLocation::kUnsupported));
    updates::ReportScheduledEntry(updates::EntryEvent::Rejected(updates::EntryFailure::kWorkspace));
    return false;
  }
  platform::linux_os::ProcProcesses processes;
  // processes and signing live on this frame and the callbacks capture them by reference, so the
  // entry's callbacks may be used only before this method returns.
  auto signing =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());

  updates::ScheduledEntry entry;
  entry.installed = places->installed;
  entry.worker = places->worker;
  entry.validate_handoff = [&]() -> std::optional<updates::EntryFailure> {
    // A root key file that could not be loaded fails validation rather than skipping it.
    if (!signing) return updates::EntryFailure::kValidation;
    updates::HandoffEnvironment env;
    env.signing = signing->get();
    env.processes = &processes;
    env.channel = [&] { return BackgroundUpdateService::Channel(bundle_); };
    env.key = [&](service_client::InAppUpdateChannel channel) -> std::optional<std::string> {
      auto info =
          platform::linux_os::ReadPlist(base::JoinPath(bundle_, "Contents/Info.plist"));
      if (!info) return std::nullopt;
      return updates::PublicKeyFor(channel, *info);
    };
    env.install_parent = installation::InstallParent();
    env.pid = ::getpid();
    return updates::ValidateScheduledHandoff(*places, env);
  };
  entry.replace_process = [&](const std::string& path, const std::vector<std::string>& args) {
    return updates::ReplaceWithPrivateWorker(*places, path, args, exec_);
  };
  // Not resume-only: a full run.
  entry.schedule_worker = [this] { return Schedule(false); };
  return updates::RunScheduledEntry(entry, bundle_);
}

bool ScheduledUpdateWorker::RunServiceCommand(const std::string& command,
                                              const std::optional<std::string>& target) {
  return service_command_ && service_command_(bundle_, command, target);
}

}  // namespace parvel::app::shell
