/*
 * Runs one background update for the app's worker copy. Schedule turns away a run from the wrong
 * location, installation or build, takes the scheduler lock and hands the rest to the local Run
 * class. Run proves the worker and installed builds and finishes or adopts a journal of the
 * single-folder layout. It then either resumes a pending transaction or has StageUpdate check the
 * feed, download, verify and stage a newer build in the channel's state folder. HandOverAndInstall
 * offers a running tray an exit under one deadline, takes the tray lock and lets the transaction
 * install behind a go-ahead predicate. RunMachineSchedule binds this to the machine through
 * ScheduledRun::ForCurrentUser and turns SIGTERM and SIGINT into cancellation of the run's
 * context.
 */
#include "app/shell/handover/scheduled_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "app/shell/handover/service_handover.h"
#include "app/shell/handover/tray_side.h"
#include "app/shell/installation_gate.h"
#include "app/shell/update_go_ahead.h"
#include "app/updates/available_update.h"
#include "app/updates/build_identity.h"
#include "app/updates/in_app_update_disk_image.h"
#include "app/updates/lifecycle_build.h"
#include "app/updates/update_outcomes.h"
#include "app/updates/update_temp_dir.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/files.h"
#include "internal/base/record.h"
#include "internal/base/unique_fd.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/plist.h"
#include "internal/platform/linux/systemd_launch_agents.h"
#include "update-transaction/transaction.h"
#include "update-transaction/workspace.h"

namespace parvel::app::shell {
namespace {

using updates::EntryEvent;
using updates::EntryFailure;
using updates::LockResult;
using updates::UpdateLog;
using LockKind = updates::LockResult::Kind;

// Name of the folder, inside the transaction's workspace, that receives the verified copy before
// it is renamed into the candidate's place; StageUpdate removes it on each way out once the copy
// has been attempted.
constexpr std::string_view kIncomingName = "Incoming.app";

using update_transaction::TrayExitStep;
// How soon an offer that found the state folder's lock held is made again.
constexpr auto kOfferRetry = std::chrono::milliseconds(20);

// Upper-cases only the ASCII letters a to z of the channel's text, independent of locale, so the
// log reads "DEV" for "dev".
std::string Capitals(InAppUpdateChannel channel) {
  std::string text(service_client::ChannelText(channel));
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// Dereferences binding.defaults, so every caller needs a ScheduledRun whose binding carries
// defaults.
platform::Defaults& DefaultsOf(const ScheduledRun& run) { return *run.binding.defaults; }

// True when no manual installation is counted as under way at the run's own clock, which tests can
// replace.
bool ManualIdle(const ScheduledRun& run) {
  return ManualInstallIdle(DefaultsOf(run), run.now());
}

// The version of the app at bundle as its Info.plist names it.
std::optional<std::string> BundleVersion(const std::string& bundle) {
  // An unreadable file or a top level that is not a dictionary gives nothing; StageUpdate then
  // logs "unknown" instead of failing.
  auto info = platform::linux_os::ReadPlist(base::JoinPath(bundle, "Contents/Info.plist"));
  if (!info || info->AsDictionary() == nullptr) return std::nullopt;
  return updates::Version(*info);
}

// Used on paths that already fail, so the removal's own status is dropped and the first error is
// the one returned.
void RemoveIncoming(const std::string& incoming) { (void)updates::RemoveOwnedArtifact(incoming); }

// The check time is kept as a date under the channel's key; a failed write is ignored, and the
// next check is logged as counted from now.
void StoreLastCheck(const ScheduledRun& run, InAppUpdateChannel channel, base::Time now) {
  (void)DefaultsOf(run).Set(updates::LastCheckKey(channel), now);
  updates::LogNextCheck(channel, now);
}

// A candidate must be a build its own lifecycle takes: once swapped in,
// one that it refuses could neither start its service nor give way to the
// build it replaced. A refusal, whether the image check or this run found
// it, is logged with its reason and becomes ErrPreflight; any other error
// stays as it is.
base::Error Refused(const base::Error& err) {
  if (updates::LogLifecycleRefusal(update_transaction::kLogCategory, err)) {
    return updates::ErrPreflight;
  }
  return err;
}

// LifecycleBuildOf decides; a refusal goes through Refused, so it is logged and surfaces as
// ErrPreflight.
base::Status CheckCandidateLifecycle(const std::string& candidate) {
  auto build = updates::LifecycleBuildOf(candidate);
  if (build) return base::Ok();
  return base::Fail(Refused(build.error()));
}

// What follows the scheduler lock; the lock is released by the caller.
class Run {
 public:
  // Holds references to the context and the ScheduledRun, so both must outlive the Run; Schedule
  // builds it as a temporary inside its own call.
  Run(const base::Context& ctx, const ScheduledRun& run, InAppUpdateChannel channel,
      std::string key, std::string state)
      : ctx_(ctx), run_(run), channel_(channel), key_(std::move(key)), state_(std::move(state)) {}

  // Any error out of Body ends in Fail, which logs it and records an outcome; otherwise Body's own
  // answer is returned.
  bool Go(bool resume_only) {
    auto result = Body(resume_only);
    if (result) return *result;
    return Fail(result.error());
  }

 private:
  bool Fail(const base::Error& err) {
    UpdateLog::Error(fmt::format("Automatic update could not complete: {}",
                                 updates::FailureReason(err)));
    // blocks_tray_opening may be empty and is only called when set; a journal that still keeps the
    // tray closed is recorded as needsRepair rather than failed.
    const bool blocked = run_.blocks_tray_opening && run_.blocks_tray_opening();
    updates::RecordOutcome(DefaultsOf(run_), blocked ? "needsRepair" : "failed", channel_);
    return false;
  }

  base::Result<bool> Body(bool resume_only) {
    const UpdateBinding& binding = run_.binding;
    const updates::WorkerPlaces& places = binding.places;
    // Two views over the same binding: channel_tx works in the channel's state folder, legacy_tx
    // in the shared workspace of the single-folder layout. working starts as the channel one and
    // changes only when a legacy journal is left unrecovered.
    BackgroundUpdateTransaction channel_tx = MakeTransaction(binding, channel_, key_, state_);
    BackgroundUpdateTransaction legacy_tx =
        MakeTransaction(binding, channel_, key_, places.workspace);
    BackgroundUpdateTransaction working = channel_tx;

    // The worker's identity is proven only for its error; the installed one is kept so a legacy
    // journal can be matched against it.
    PARVEL_RETURN_IF_ERROR(binding.identity(places.worker, channel_, key_));
    PARVEL_ASSIGN_OR_RETURN(const std::string installed_identity,
                            binding.identity(places.installed, channel_, key_));
    // Both builds must declare layout version 1; anything else, or another environment blocking
    // the replacement, stops the run before the state folder is made.
    if (updates::LayoutVersion(places.worker) != 1 ||
        updates::LayoutVersion(places.installed) != 1 ||
        OtherEnvironmentBlocksReplacement(places, channel_)) {
      return base::Fail(updates::ErrPreflight);
    }
    PARVEL_RETURN_IF_ERROR(EnsureStateDirectory(places, state_));

    // A legacy journal beside a pending channel transaction, or one not written for the installed
    // build, cannot be resolved and fails as ErrInvalidJournal. A committed one is finished here
    // and the run goes on in the channel folder; any other becomes the working transaction.
    if (HasLegacyJournal(places)) {
      if (channel_tx.HasPendingTransaction() ||
          !legacy_tx.MatchesInstalledBuild(installed_identity)) {
        return base::Fail(update_transaction::ErrInvalidJournal);
      }
      PARVEL_ASSIGN_OR_RETURN(const bool recovered, legacy_tx.RecoverLegacyCommitted());
      if (recovered) {
        updates::RecordOutcome(DefaultsOf(run_), "committed", channel_);
      } else {
        working = legacy_tx;
      }
    }
    // Only when the channel folder is the one being worked: leftovers of the legacy layout are
    // moved into it first, then a staged candidate that no longer holds together is discarded.
    if (working.workspace() == state_) {
      PARVEL_RETURN_IF_ERROR(legacy_tx.ArchiveLegacyArtifacts(state_));
      PARVEL_RETURN_IF_ERROR(working.DiscardStaged(/*if_invalid=*/true));
    }

    // A pending transaction skips every gate below and goes to the hand-over. A resumed run with
    // nothing pending stops without a check. Otherwise the gates run in order (authorization,
    // manual installation, replaceability), and only the last records an outcome, manualRequired.
    if (working.HasPendingTransaction()) {
      UpdateLog::Default(
          "A prepared update is pending; resuming installation or recovery instead of "
          "requesting the update feed again");
    } else if (resume_only) {
      UpdateLog::Default(
          "The prepared update is no longer pending; no version check or download was started");
      return true;
    } else {
      if (!run_.is_authorized()) {
        UpdateLog::Default(
            "Automatic updates are paused or awaiting the system's approval; no update check "
            "was started");
        return true;
      }
      if (!ManualIdle(run_)) {
        UpdateLog::Default(
            "Waiting for the manual installation to finish; no update check was started");
        return true;
      }
      if (!run_.can_replace()) {
        updates::RecordOutcome(DefaultsOf(run_), "manualRequired", channel_);
        return true;
      }
      PARVEL_RETURN_IF_ERROR(StageUpdate(ctx_, run_, working, channel_, key_));
    }
    // Also reached when StageUpdate staged nothing; HandOverAndInstall then finds no pending
    // transaction and returns true.
    return HandOverAndInstall(working, resume_only);
  }

  // Whether the staged candidate may be switched in (see
  // CheckCandidateLifecycle). One that fails is discarded before the tray
  // is asked to quit or the service is touched; one the tray already quit
  // for is not switched, so the installation defers and reopens the tray.
  base::Result<bool> CandidateUsable(const BackgroundUpdateTransaction& working) {
    PARVEL_ASSIGN_OR_RETURN(auto journal,
                            BackgroundUpdateTransaction::ReadJournal(working.workspace()));
    // Only a journal still in the staged phase has its candidate checked; no journal, or one
    // already past staging, passes.
    if (!journal || journal->phase != update_transaction::Phase::kStaged) return true;
    auto usable = CheckCandidateLifecycle(working.candidate());
    if (usable) return true;
    // The tray already quit for this candidate: false reaches the go-ahead predicate instead of a
    // discard, so the installation defers.
    if (journal->ReopenTray()) return false;
    PARVEL_RETURN_IF_ERROR(working.DiscardStaged());
    return base::Fail(usable.error());
  }

  // Returns true when the update was installed, stays staged for a later run, or nothing is
  // pending; errors go back to Go.
  base::Result<bool> HandOverAndInstall(const BackgroundUpdateTransaction& working,
                                        bool resume_only) {
    const UpdateBinding& binding = run_.binding;
    // A stage that was suppressed or busy leaves nothing pending, which counts as a successful
    // run.
    if (!working.HasPendingTransaction()) return true;
    const std::string candidate = working.candidate();
    // Checked before the tray is offered anything, so a discarded candidate never makes a tray
    // quit.
    PARVEL_ASSIGN_OR_RETURN(const bool usable, CandidateUsable(working));
    std::vector<int64_t> trays = binding.running_trays();
    // A tray is approached only when the journal does not already keep it closed and one is
    // running. If the run is not authorized, a manual installation is under way or either build
    // lacks idle updates, the update stays staged without an offer and the run succeeds.
    if (!working.BlocksTrayOpening() && !trays.empty()) {
      UpdateLog::Default("Waiting for Parvel to be idle before installing the downloaded update");
      if (!run_.is_authorized() || !ManualIdle(run_) ||
          !updates::SupportsIdleUpdates(binding.places.installed) ||
          !updates::SupportsIdleUpdates(candidate)) {
        return true;
      }
      // Read before the tray can take the offer and quit, and kept with the
      // offer, so that whichever run switches opens it again as it ran.
      std::optional<std::string> environment;
      // The first tray that yields an environment wins; with none, the offer carries an empty
      // text.
      for (size_t i = 0; i < trays.size() && !environment; ++i) {
        environment = binding.tray_environment(trays[i]);
      }
      // One deadline for the tray, from the first attempt to offer. A tray
      // looks at the journal under the state folder's lock whenever the
      // folder changes, as it just did with the staging: an offer that finds
      // the lock held is made again a moment later, until the deadline.
      const auto deadline = run_.monotonic() + run_.tray_wait;
      TrayExitStep offered = TrayExitStep::kBusy;
      for (;;) {
        PARVEL_ASSIGN_OR_RETURN(offered,
                                working.OfferTrayExit(std::chrono::system_clock::now(), run_.pid,
                                                      environment.value_or(std::string())));
        // Stops on any answer but kBusy, or at the deadline. With tray_wait of 2 s and the state
        // lock held until 1.5 s, offers return kBusy every 20 ms until then, and the tray gets
        // only the remaining 0.5 s to quit.
        if (offered != TrayExitStep::kBusy || run_.monotonic() >= deadline) break;
        PARVEL_RETURN_IF_ERROR(ctx_.Sleep(kOfferRetry));
      }
      // Without an offer in the journal the tray has nothing to take.
      if (offered == TrayExitStep::kDone) {
        // Only a resumed run tells the tray that started it, through handoff_fd; the
        // notification's own result is ignored.
        if (resume_only) {
          (void)update_transaction::PreparedUpdateHandoff::Notify(run_.handoff_fd);
        }
        // Polls every tray_poll until no tray runs or the shared deadline passes; a tray that
        // stays leaves the lock check below to decide.
        while (!(trays = binding.running_trays()).empty() && run_.monotonic() < deadline) {
          PARVEL_RETURN_IF_ERROR(ctx_.Sleep(run_.tray_poll));
        }
      }
    }

    // A tray holding its lock keeps the update staged and the run still succeeds; once taken here,
    // the lock is held through the installation and released on both outcomes.
    LockResult tray = updates::AcquireLockResult(binding.places.workspace, updates::kTrayLockName);
    if (tray.kind != LockKind::kAcquired) {
      UpdateLog::Default(
          "Installation is waiting for Parvel to close or become idle; the update is still "
          "prepared");
      return true;
    }
    // Handed to InstallStaged rather than evaluated here, so its conditions are read whenever the
    // transaction calls it; a false usable alone is enough to stop the switch.
    auto allowed = [&] {
      return usable && run_.is_authorized() && binding.running_trays().empty() &&
             ManualIdle(run_) && run_.can_replace() && binding.is_newer_candidate(candidate);
    };
    auto result = working.InstallStaged(allowed);
    if (!result) {
      tray.fd.reset();
      return base::Fail(result.error());
    }
    // RecordResult both stores the outcome and decides the run's answer.
    const bool answer = updates::RecordResult(DefaultsOf(run_), *result, channel_);
    tray.fd.reset();
    return answer;
  }

  // Borrowed references; see the constructor for how long they must live.
  const base::Context& ctx_;
  const ScheduledRun& run_;
  InAppUpdateChannel channel_;
  std::string key_;
  std::string state_;
};

}  // namespace

// The counter sits behind a shared pointer so every copy of the returned function shares it. A
// fraction becomes whole per cent rounded down to a quarter: 0.3 gives 30 and then 25, 0.6 gives
// 50, 1.0 gives 100. A step is logged only when it exceeds the last one, so 0 per cent is never
// logged and repeats are dropped.
updates::Progress DownloadProgressLogger() {
  auto last = std::make_shared<int64_t>(0);
  return [last](std::optional<double> fraction) {
    if (!fraction) {
      UpdateLog::Default("Download complete; verifying the update signature and application…");
      return;
    }
    const int64_t whole = static_cast<int64_t>(*fraction * 100);
    const int64_t percent = whole - whole % 25;
    if (percent > *last) {
      *last = percent;
      UpdateLog::Default(fmt::format("Downloading update… {}%", percent));
    }
  };
}

// A check that is not yet due returns Ok untouched. After the feed answers, the offered version
// must be strictly newer than the installed one: 1.0.6 over 1.0.5 passes, 1.0.5 over 1.0.5 fails
// as ErrPreflight. The download is verified, the installed build rechecked, and the verified
// application copied, proven and handed to the transaction, whose answer decides whether the check
// time is stored.
base::Status StageUpdate(const base::Context& ctx, const ScheduledRun& run,
                         const BackgroundUpdateTransaction& transaction,
                         InAppUpdateChannel channel, const std::string& key) {
  const UpdateBinding& binding = run.binding;
  const std::string& installed = binding.places.installed;
  const base::Time now = run.now();
  const auto last_check = updates::LastCheckDate(DefaultsOf(run), channel);
  if (!updates::ShouldCheck(channel, last_check, now)) {
    UpdateLog::Default("No update check started: the next scheduled check is not due yet");
    // When a previous check is known, the next one is counted from its time.
    if (last_check) updates::LogNextCheck(channel, *last_check);
    return base::Ok();
  }
  PARVEL_ASSIGN_OR_RETURN(const std::string installed_identity,
                          binding.identity(installed, channel, key));
  UpdateLog::Default(fmt::format(
      "Checking for updates… Requesting the {} update feed; installed version: {}",
      Capitals(channel), BundleVersion(installed).value_or("unknown")));

  const auto output = binding.run_service("check", std::nullopt);
  // The check is a child the run waits for: an ending run stops here.
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  // No output at all means the check itself failed; an empty text means it ran and found nothing,
  // which counts as a completed check.
  if (!output) return base::Fail(updates::ErrPreflight);
  if (output->empty()) {
    UpdateLog::Default("Update check complete; no eligible automatic update to download");
    StoreLastCheck(run, channel, now);
    return base::Ok();
  }
  PARVEL_ASSIGN_OR_RETURN(const auto available, base::FromJson<updates::AvailableUpdate>(*output));

  PARVEL_ASSIGN_OR_RETURN(
      const auto info,
      platform::linux_os::ReadPlist(base::JoinPath(installed, "Contents/Info.plist")));
  if (info.AsDictionary() == nullptr) return base::Fail(updates::ErrPreflight);
  const auto installed_version = updates::Version(info);
  if (!installed_version) return base::Fail(updates::ErrPreflight);
  const auto url = service_client::DmgURL(channel, available.version);
  if (!url) return base::Fail(updates::ErrPreflight);
  const auto asset = service_client::InAppUpdateAsset::Make(
      channel, available.version, *url, available.size, available.signature);
  if (!asset) return base::Fail(updates::ErrPreflight);
  const auto newer = updates::VersionParts(asset->Version());
  const auto older = updates::VersionParts(*installed_version);
  // Either version failing to parse fails the same way as one that is not newer.
  if (!newer || !older || !(*newer > *older)) return base::Fail(updates::ErrPreflight);

  UpdateLog::Default(fmt::format("New version available: {} (installed: {})", asset->Version(),
                                 *installed_version));
  UpdateLog::Default(fmt::format("Downloading update {}…", asset->Version()));
  auto verified = run.prepare(ctx, *asset, key, DownloadProgressLogger());
  // A refusal found by the download's own image check goes through Refused too and becomes
  // ErrPreflight.
  if (!verified) return base::Fail(Refused(verified.error()));
  UpdateLog::Default("Update download verified; preparing it for installation…");

  // After the download, authorization, a manual installation and the installed build are looked at
  // again. Any change returns Ok without storing the check time, so the next scheduled run checks
  // again.
  bool unchanged = run.is_authorized() && ManualIdle(run);
  if (unchanged) {
    PARVEL_ASSIGN_OR_RETURN(const std::string again, binding.identity(installed, channel, key));
    unchanged = again == installed_identity;
  }
  if (!unchanged) {
    UpdateLog::Default(
        "Update preparation stopped because permissions or the installed application changed, "
        "or a manual installation started; it will be checked again on a later scheduled run");
    return base::Ok();
  }

  const std::string incoming = base::JoinPath(transaction.workspace(), kIncomingName);
  // Clears an Incoming.app left by an earlier run; a failure here is returned as it is, since
  // nothing was copied yet.
  PARVEL_RETURN_IF_ERROR(updates::RemoveOwnedArtifact(incoming));
  if (auto copied = run.verify_application(ctx, (*verified)->archive(), *asset, key, incoming);
      !copied) {
    RemoveIncoming(incoming);
    return base::Fail(Refused(copied.error()));
  }
  auto candidate_identity = binding.identity(incoming, channel, key);
  if (!candidate_identity) {
    RemoveIncoming(incoming);
    return base::Fail(candidate_identity.error());
  }
  if (updates::LayoutVersion(incoming) != 1) {
    RemoveIncoming(incoming);
    return base::Fail(updates::ErrPreflight);
  }
  if (auto usable = CheckCandidateLifecycle(incoming); !usable) {
    RemoveIncoming(incoming);
    return usable;
  }
  // Called by Stage; it checks once more that the installed build is the one the whole preparation
  // was proven against, then moves the copy into the candidate's place with one rename, reporting
  // its errno.
  auto prepare = [&]() -> base::Status {
    auto now_installed = binding.identity(installed, channel, key);
    if (!now_installed || *now_installed != installed_identity) {
      return base::Fail(updates::ErrPreflight);
    }
    if (::rename(incoming.c_str(), transaction.candidate().c_str()) != 0) {
      return base::Fail(base::SysError("rename", incoming, errno));
    }
    return base::Ok();
  };
  auto staged = transaction.Stage(*candidate_identity, asset->Version(), prepare);
  if (!staged) {
    RemoveIncoming(incoming);
    return base::Fail(staged.error());
  }
  // kStaged and kSuppressed count as completed checks; kSuppressed means this build failed to
  // start before. kBusy stores nothing, so the next run checks and downloads again.
  switch (*staged) {
    case update_transaction::Result::kStaged:
      StoreLastCheck(run, channel, now);
      updates::RecordOutcome(DefaultsOf(run), "staged", channel);
      break;
    case update_transaction::Result::kSuppressed:
      StoreLastCheck(run, channel, now);
      UpdateLog::Default(
          "Skipping this update because it previously failed to start; waiting for a different "
          "build");
      break;
    case update_transaction::Result::kBusy:
      UpdateLog::Default("Update preparation is waiting for another update operation to finish");
      break;
    default:
      break;
  }
  // After a successful rename nothing is left here; otherwise the unused copy is dropped.
  RemoveIncoming(incoming);
  return base::Ok();
}

// Refusals before the lock report an entry event and return false without touching the workspace.
// A busy scheduler lock is a normal outcome and returns true; any other lock failure returns
// false.
bool Schedule(const base::Context& ctx, const ScheduledRun& run, bool resume_only) {
  const UpdateBinding& binding = run.binding;
  const updates::WorkerPlaces& places = binding.places;
  // The run must come from the worker copy, not from the installed app.
  if (binding.bundle != places.worker) {
    run.report(EntryEvent::Rejected(EntryFailure::kInvalidLocation));
    return false;
  }
  // The installed app must sit exactly at install_parent under the bundle name, with no symbolic
  // link on its path and no legacy installation path present, even as a dangling link.
  if (places.installed != base::JoinPath(run.install_parent, installation::kAppBundleName) ||
      InstallationGate::ContainsSymbolicLink(places.installed) ||
      InstallationGate::DefaultLegacyPathExists(places.legacy)) {
    run.report(EntryEvent::Rejected(EntryFailure::kInstallation));
    return false;
  }
  // A build without a background channel, or without its key, has no
  // profile: a production installation ends here.
  auto profile = run.profile();
  if (!profile) {
    run.report(EntryEvent::Rejected(EntryFailure::kProfile));
    return false;
  }
  const InAppUpdateChannel channel = profile->channel;

  LockResult lock = updates::AcquireLockResult(places.workspace, updates::kScheduleLockName);
  if (lock.kind == LockKind::kBusy) {
    UpdateLog::Default("Another update operation holds the scheduler lock; no update check started");
    return true;
  }
  if (lock.kind != LockKind::kAcquired) {
    UpdateLog::Error(
        "The scheduler lock failed workspace, ownership, permission or system checks; no update "
        "check started");
    return false;
  }
  // lock.fd holds the scheduler lock until the run returns.
  if (resume_only) {
    UpdateLog::Default("Background updater resumed for an already prepared update");
  } else {
    UpdateLog::Default(fmt::format(
        "Background updater started; scheduled to wake every 15 minutes (channel: {})",
        Capitals(channel)));
  }
  auto state = updates::StateDirectory(places, channel);
  // A state folder that cannot be determined ends the run with false and no log line of its own.
  if (!state) return false;
  return Run(ctx, run, channel, std::move(profile->key), std::move(*state)).Go(resume_only);
}

// lstat does not follow links, so a link to a folder fails the S_ISDIR test. The app must belong
// to the real user, the workspace must share its device (st_dev) so moves between them can be
// renames, and access checks the parent for write and search with the real user ids.
bool CanReplaceInstalledApplication(const updates::WorkerPlaces& places) {
  struct stat app{};
  struct stat workspace{};
  if (::lstat(places.installed.c_str(), &app) != 0 || !S_ISDIR(app.st_mode) ||
      app.st_uid != ::getuid()) {
    return false;
  }
  if (::lstat(places.workspace.c_str(), &workspace) != 0 || workspace.st_dev != app.st_dev) {
    return false;
  }
  return ::access(base::ParentDir(places.installed).c_str(), W_OK | X_OK) == 0;
}

// The lambdas capture copies of places, the defaults pointer, the agents and the binding rather
// than run itself, so they stay valid after run is returned by value.
std::optional<ScheduledRun> ScheduledRun::ForCurrentUser(std::string bundle) {
  auto binding = UpdateBinding::ForCurrentUser(std::move(bundle));
  if (!binding) return std::nullopt;
  ScheduledRun run;
  run.binding = std::move(*binding);
  const updates::WorkerPlaces places = run.binding.places;
  const auto defaults = run.binding.defaults;
  std::shared_ptr<platform::LaunchAgents> agents =
      platform::linux_os::SystemdLaunchAgents::ForCurrentUser();
  run.install_parent = installation::InstallParent();
  run.profile = [bundle = run.binding.bundle] { return ProfileOf(bundle); };
  run.is_authorized = [defaults, agents, places] {
    // Without a launch agents handle the run counts as not authorized.
    return agents && IsAuthorized(*defaults, *agents, places);
  };
  run.can_replace = [places] { return CanReplaceInstalledApplication(places); };
  run.blocks_tray_opening = [binding = run.binding] { return BlocksTrayOpening(binding); };
  run.prepare = [](const base::Context& ctx, const service_client::InAppUpdateAsset& asset,
                   std::string_view key, const updates::Progress& progress) {
    return updates::Prepare(ctx, asset, key, progress, updates::DownloadOptions{});
  };
  // A fresh code-signing check from the root public key file, a temporary folder and a disk image
  // set are made for each verification; a failure of either of the first two is returned.
  run.verify_application = [](const base::Context& ctx, const std::string& archive,
                              const service_client::InAppUpdateAsset& asset,
                              std::string_view key, const std::string& copy_to) -> base::Status {
    PARVEL_ASSIGN_OR_RETURN(auto signing, platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
                                              installation::RootPublicKeyFile()));
    PARVEL_ASSIGN_OR_RETURN(const std::string temp_dir, updates::UpdateTempDir());
    auto images = updates::NewDiskImages();
    return updates::VerifyApplication(ctx, *signing, *images, temp_dir, archive, asset, key,
                                      copy_to);
  };
  // Stored with an exit offer as the offering worker.
  run.pid = static_cast<int32_t>(::getpid());
  return run;
}

namespace {

// SIGTERM and SIGINT (how the service manager stops the updater) end the
// run's context: the handler only writes to a pipe that a watcher reads.
std::atomic<int> g_signal_pipe{-1};

// Runs as a signal handler, so it only loads an atomic and calls write, and restores errno so the
// interrupted code sees its own. The pipe is non-blocking: a full pipe drops the byte instead of
// blocking the handler, and a byte already waiting still wakes the watcher.
void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (const int fd = g_signal_pipe.load(); fd >= 0) (void)::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

// When pipe2 fails nothing is installed, the old dispositions stay and the destructor does
// nothing. The global pipe is published before the handlers go in, so an early signal finds it.
// The watcher polls with a 100 ms timeout so a stop request is noticed, drains every waiting byte
// and calls cancel once per wake; several signals may call it more than once.
StopSignalCancellation::StopSignalCancellation(base::CancelFunc cancel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  g_signal_pipe = write_.get();
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &old_term_);
  ::sigaction(SIGINT, &action, &old_int_);
  watcher_ = std::jthread([this, cancel = std::move(cancel)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      struct pollfd p{read_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char byte;
        while (::read(read_.get(), &byte, 1) > 0) {
        }
        cancel();
      }
    }
  });
}

// Order matters: the old handlers come back first, the global stops naming the pipe, and the
// watcher is stopped and joined in the body, before the member descriptors close.
StopSignalCancellation::~StopSignalCancellation() {
  if (!read_) return;
  ::sigaction(SIGTERM, &old_term_, nullptr);
  ::sigaction(SIGINT, &old_int_, nullptr);
  g_signal_pipe = -1;
  watcher_.request_stop();
  watcher_.join();
}

// Without a ScheduledRun there is no report function yet, so the refusal goes to
// ReportScheduledEntry directly. The context is cancelled once Schedule returns, while the signal
// guard still lives.
bool RunMachineSchedule(const std::string& bundle, bool resume_only) {
  auto run = ScheduledRun::ForCurrentUser(bundle);
  if (!run) {
    updates::ReportScheduledEntry(EntryEvent::Rejected(EntryFailure::kWorkspace));
    return false;
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  StopSignalCancellation signals(cancel);
  const bool answer = Schedule(ctx, *run, resume_only);
  cancel();
  return answer;
}

}  // namespace parvel::app::shell
