/*
 * Carries out the scheduled launch according to the running bundle. The installed copy runs the
 * hand-over checks and replaces itself with the worker executable, the worker copy runs the
 * update, and any other path is refused. ValidateScheduledHandoff orders the checks from
 * installation to executable and returns the first failure; ReplaceWithPrivateWorker accepts only
 * the exact worker path and argument list before calling exec. Each step reports an EntryEvent,
 * which the helpers turn into log text.
 */
#include "app/updates/scheduled_entry.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/updates/build_identity.h"
#include "app/updates/process_trust.h"
#include "internal/base/files.h"
#include "internal/installation/settings.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

// A journal of the single-folder layout, lying directly in the workspace.
bool HasLegacyJournal(const std::string& workspace) {
  struct stat st {};
  return ::lstat(base::JoinPath(workspace, "transaction.json").c_str(), &st) == 0;
}

bool WorkspaceSafe(const std::string& workspace) {
  // Refused for root and for a path that does not resolve to itself; the directory must be owned
  // by this user with no group or other bits, so 0700 passes and 0750 fails, as 0750 & 077 is 050.
  if (::getuid() == 0 || !update_transaction::ResolvesToItself(workspace)) return false;
  struct stat st {};
  return ::lstat(workspace.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool ExecutableSafe(const std::string& executable) {
  // A regular file with one link, owned by this user, executable by it and writable by no one
  // else: 0755 passes, 0775 fails on 022, and a second hard link fails on st_nlink.
  if (!update_transaction::ResolvesToItself(executable)) return false;
  struct stat st {};
  return ::lstat(executable.c_str(), &st) == 0 && st.st_uid == ::getuid() &&
         st.st_nlink == 1 && (st.st_mode & 022) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 0100) != 0;
}

}  // namespace

std::string_view LocationName(EntryLocation location) {
  switch (location) {
    case EntryLocation::kCanonical:
      return "canonical";
    case EntryLocation::kWorker:
      return "worker";
    case EntryLocation::kUnsupported:
      break;
  }
  // kUnsupported and any value outside the enum both give "unsupported".
  return "unsupported";
}

std::string_view FailureText(EntryFailure failure) {
  switch (failure) {
    case EntryFailure::kInvalidLocation:
      return "the task started from an unsupported application location";
    case EntryFailure::kInstallation:
      return "the installed application is not in its supported location";
    case EntryFailure::kWorkspace:
      return "the private update directory failed ownership or permission checks";
    case EntryFailure::kProfile:
      return "the update channel or signed configuration is invalid";
    case EntryFailure::kApplicationIdentity:
      return "the running application does not match the verified installed build";
    case EntryFailure::kWorkerIdentity:
      return "the private updater failed signature or update configuration verification";
    case EntryFailure::kExecutable:
      return "the private updater executable failed path, ownership or permission checks";
    case EntryFailure::kValidation:
      break;
  }
  // kValidation and values outside the enum share this generic text.
  return "the private updater could not be verified";
}

void ReportScheduledEntry(const EntryEvent& event) {
  switch (event.kind) {
    case EntryEvent::Kind::kReceived:
      // execv keeps the pid, so the worker stage's received line shows the same pid as the
      // installed stage.
      UpdateLog::Default(fmt::format("Scheduled update entry received (location: {}, pid: {})",
                                     LocationName(event.location), ::getpid()));
      return;
    case EntryEvent::Kind::kRejected:
      UpdateLog::Error(fmt::format(
          "Scheduled update launch rejected by startup verification (reason: {}); no update "
          "check started",
          FailureText(event.failure)));
      return;
    case EntryEvent::Kind::kHandingOff:
      UpdateLog::Default(
          "Continuing scheduled update in the verified private Worker with the same process ID");
      return;
    case EntryEvent::Kind::kExecFailed:
      UpdateLog::Error(fmt::format(
          "Could not start the verified private updater (system error: {}); no update check "
          "started",
          event.error));
      return;
  }
}

bool RunScheduledEntry(const ScheduledEntry& entry, const std::string& bundle) {
  if (bundle == entry.installed) {
    entry.report(EntryEvent::Received(EntryLocation::kCanonical));
    // The checks run before any hand-over event; a failure reports Received then Rejected and
    // returns without replacing the process.
    if (auto failure = entry.validate_handoff()) {
      entry.report(EntryEvent::Rejected(*failure));
      return false;
    }
    const std::string path = AppExecutableOf(entry.worker);
    entry.report(EntryEvent::HandingOff());
    // replace_process returns only when the exec failed, so the next line always reports a failed
    // hand-over.
    const int32_t error =
        entry.replace_process(path, {path, std::string(kBackgroundUpdateArgument)});
    entry.report(EntryEvent::ExecFailed(error));
    return false;
  }
  if (bundle == entry.worker) {
    entry.report(EntryEvent::Received(EntryLocation::kWorker));
    return entry.schedule_worker();
  }
  entry.report(EntryEvent::Received(EntryLocation::kUnsupported));
  entry.report(EntryEvent::Rejected(EntryFailure::kInvalidLocation));
  return false;
}

std::optional<EntryFailure> ValidateScheduledHandoff(const WorkerPlaces& places,
                                                     const HandoffEnvironment& env) {
  struct stat st {};
  // The installed bundle must lie directly under install_parent and resolve to itself, and the
  // legacy path must be absent: lstat has to fail with ENOENT, so any other lstat error also
  // counts as an installation failure.
  if (places.installed != base::JoinPath(env.install_parent, installation::kAppBundleName) ||
      !update_transaction::ResolvesToItself(places.installed) ||
      ::lstat(places.legacy.c_str(), &st) == 0 || errno != ENOENT) {
    return EntryFailure::kInstallation;
  }
  if (!WorkspaceSafe(places.workspace)) return EntryFailure::kWorkspace;
  const auto channel = env.channel();
  // The key is asked for only when a channel exists.
  const auto key = channel ? env.key(*channel) : std::nullopt;
  if (!channel || !key) return EntryFailure::kProfile;
  const auto hash = CodeHash(places.installed);
  // The installed bundle's identity and its code hash must both hold, and env.pid must run that
  // very hash from that bundle.
  if (!Identity(*env.signing, places.installed, *channel, *key) || !hash ||
      !IsTrustedProcess(*env.processes, *env.signing, env.pid, places.installed, *hash)) {
    return EntryFailure::kApplicationIdentity;
  }
  if (!Identity(*env.signing, places.worker, *channel, *key) ||
      (LayoutVersion(places.worker) != 1 && !HasLegacyJournal(places.workspace))) {
    return EntryFailure::kWorkerIdentity;
  }
  if (!ExecutableSafe(AppExecutableOf(places.worker))) return EntryFailure::kExecutable;
  return std::nullopt;
}

int32_t ReplaceWithPrivateWorker(const WorkerPlaces& places, const std::string& path,
                                 const std::vector<std::string>& arguments,
                                 const ExecFunction& exec) {
  const std::string expected = AppExecutableOf(places.worker);
  if (path != expected) return EINVAL;
  // Anything but exactly the worker path plus kBackgroundUpdateArgument is refused with EINVAL
  // before exec.
  if (arguments != std::vector<std::string>{expected, std::string(kBackgroundUpdateArgument)}) {
    return EINVAL;
  }
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  exec(path.c_str(), argv.data());
  // Reached only when exec returned; its errno is the result.
  return errno;
}

}  // namespace parvel::app::updates
