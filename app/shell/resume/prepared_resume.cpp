/*
 * Answers whether the tray may let a prepared update resume, and launches the worker copy in its
 * resume mode. ReadyToResume checks the running place, then uses an up-to-date worker copy as it
 * is or asks RefreshPreparedResumeWorker to replace an outdated one under the schedule lock. Every
 * probe goes through UpdaterHost's functions and places.
 */
#include "app/shell/resume/prepared_resume.h"

#include "app/shell/background_updates.h"
#include "app/updates/background_update_worker.h"
#include "app/updates/build_identity.h"

namespace parvel::app::shell {
namespace {

// True only when the running bundle is the installed copy; an empty bundle never matches, even if
// the installed place is empty too.
bool AtInstalledPlace(const UpdaterHost& host) {
  return !host.bundle.empty() && host.bundle == host.places.installed;
}

}  // namespace

bool HasResumableUpdate(const UpdaterHost& host) {
  // No defaults store counts as updates being off.
  if (!host.defaults || !BackgroundUpdateService::IsEnabled(*host.defaults)) return false;
  auto transaction = host.current_transaction();
  return transaction && transaction->HasPendingTransaction() && !transaction->BlocksTrayOpening();
}

bool RefreshPreparedResumeWorker(const base::Context& ctx, const UpdaterHost& host,
                                 InAppUpdateChannel channel, std::string_view key) {
  // Released on every way out when lock.fd closes.
  updates::LockResult lock = host.acquire_lock(updates::kScheduleLockName);
  if (lock.kind != updates::LockResult::Kind::kAcquired) return false;
  if (host.blocks_tray_opening()) return false;
  if (!HasResumableUpdate(host)) return false;
  // A missing or unacceptable worker copy is not rebuilt; the refresh only replaces a copy that
  // already passes the identity check.
  if (!host.identity(host.places.worker, channel, key)) return false;
  const int32_t status =
      host.run_worker(ctx, {std::string(updates::kRegistrationArgument), "status"});
  // Only status 1 lets the refresh go on (0 stops it); the update is rechecked because the status
  // child may have run for a while.
  if (status != 1 || !HasResumableUpdate(host)) return false;
  if (!host.prepare_worker(channel, key, /*replacing=*/true)) return false;
  if (!host.identity(host.places.worker, channel, key)) return false;
  if (updates::PreparedResumeCompatibility(host.places.worker) < 1) return false;
  return updates::LayoutVersion(host.places.worker) == 1;
}

bool ReadyToResume(const base::Context& ctx, const UpdaterHost& host) {
  if (!AtInstalledPlace(host)) return false;
  if (host.contains_symbolic_link(host.places.installed) ||
      host.legacy_path_exists(host.places.legacy)) {
    return false;
  }
  if (!HasResumableUpdate(host)) return false;
  auto profile = host.profile(host.bundle);
  if (!profile) return false;
  if (!host.identity(host.places.worker, profile->channel, profile->key)) return false;
  // A copy with resume compatibility of 1 or more and layout 1 is used as it is; otherwise a
  // refresh is tried, and the update must still be pending afterwards.
  if (updates::PreparedResumeCompatibility(host.places.worker) >= 1 &&
      updates::LayoutVersion(host.places.worker) == 1) {
    return HasResumableUpdate(host);
  }
  return RefreshPreparedResumeWorker(ctx, host, profile->channel, profile->key) &&
         HasResumableUpdate(host);
}

std::unique_ptr<ResumeWorkerRun> StartResumeWorker(const UpdaterHost& host, Executor& executor,
                                                   ResumeEvents events,
                                                   ResumeWorkerRun::Limits limits) {
  updates::UpdateLog::Default(
      "Parvel is idle; asking the background updater to continue the prepared installation");
  ResumeWorkerRun::Callbacks callbacks;
  callbacks.on_handoff = events.handoff;
  callbacks.on_ignored = events.ignored;
  callbacks.on_end = events.ended;
  auto run = ResumeWorkerRun::Start(executor, updates::AppExecutableOf(host.places.worker),
                                    {std::string(updates::kResumePreparedUpdateArgument)},
                                    std::move(callbacks), limits);
  // A failed start is logged and returns null without calling any event.
  if (!run) {
    updates::UpdateLog::Error("The background updater could not be started: " +
                              run.error().Text());
    return nullptr;
  }
  if (events.started) events.started((*run)->Pid());
  return std::move(*run);
}

std::vector<std::unique_ptr<WorkspaceEventSource>> ObservePreparedUpdateChanges(
    const UpdaterHost& host, Executor& executor, std::function<void()> on_change) {
  std::vector<std::unique_ptr<WorkspaceEventSource>> sources;
  if (!AtInstalledPlace(host)) return sources;
  auto profile = host.profile(host.bundle);
  if (!profile) return sources;
  auto folder = updates::StateDirectory(host.places, profile->channel);
  if (!folder || !EnsureStateDirectory(host.places, *folder)) return sources;
  // The state folder comes first, then the workspace; a path whose event source cannot be made is
  // skipped, so fewer than two may be returned.
  for (const std::string& path : {*folder, host.places.workspace}) {
    if (auto source = WorkspaceEventSource::Observe(executor, path, on_change)) {
      sources.push_back(std::move(source));
    }
  }
  return sources;
}

}  // namespace parvel::app::shell
