// Installing a staged candidate: the switch, its reconciliation by what is
// installed, the commit and the roll-back. Every irreversible step (stopping
// the service, swapping the folders, committing, restoring) is preceded by
// the journal write that tells the next run what to do, so a run killed
// anywhere is finished by the next one.
#include <fmt/format.h>
#include <stdio.h>

#include "internal/base/files.h"
#include "update-transaction/failures.h"
#include "update-transaction/transaction.h"

namespace parvel::update_transaction {
namespace {

using detail::Io;
using detail::Recovery;
using detail::Unexpected;
using platform::LogLevel;

constexpr std::string_view kPreparingService =
    "Installing update\u2026 Preparing the Background Service for application replacement";
constexpr std::string_view kCheckingReadiness =
    "Application replaced; checking startup readiness before completing installation\u2026";
constexpr std::string_view kNotReady =
    "The updated application did not become ready; restoring the previous version\u2026";
constexpr std::string_view kServiceNotReady =
    "The updated application's background service did not start and report that it runs";
constexpr std::string_view kTrayNotReady =
    "The updated application's tray did not open and acknowledge its relaunch";
constexpr std::string_view kRestoring =
    "Restoring the previous application and checking that it is ready\u2026";

// What start and stop are told: the choice recorded on entering switching,
// an absent one counting as enabled.
bool EnabledOf(const Journal& journal) { return journal.service_enabled.value_or(true); }

}  // namespace

base::Result<Result> BackgroundUpdateTransaction::InstallStaged(
    const std::function<bool()>& allowed) const {
  PARVEL_ASSIGN_OR_RETURN(auto lock, AcquireLock());
  if (!lock) return Result::kBusy;
  PARVEL_ASSIGN_OR_RETURN(auto read, ReadJournal(workspace_));
  if (!read) return Result::kIdle;
  Journal journal = std::move(*read);
  if (journal.phase != Phase::kStaged) return Reconcile(std::move(journal));

  PARVEL_ASSIGN_OR_RETURN(std::string installed, Identity(installed_));
  if (installed != journal.from) {
    // A tray that quit for this stage waits for its relaunch on "from";
    // that cannot be honoured any more, so the journal stays for a person.
    if (journal.ReopenTray()) {
      return base::Fail(Unexpected("the installed app changed under an accepted exit offer"));
    }
    PARVEL_RETURN_IF_ERROR(RemoveJournal());
    PARVEL_RETURN_IF_ERROR(RemoveScratch(candidate()));
    return Result::kDeferred;
  }

  std::optional<bool> enabled;
  if (journal.target_version && allowed()) {
    // A candidate that is not the staged build only means no switch now.
    auto staged = Identity(candidate());
    if (staged && *staged == journal.to) enabled = service_enabled_();
  }
  if (!enabled) {
    if (!journal.ReopenTray()) return Result::kStaged;
    journal.phase = Phase::kDeferred;
    PARVEL_RETURN_IF_ERROR(WriteJournal(journal));
    return FinishWithoutSwitch(journal);
  }

  PARVEL_RETURN_IF_ERROR(VerifyPair(journal.from, journal.to));
  if (!journal.ReopenTray()) {
    journal.tray_offer.reset();
    journal.offer_expires.reset();
    journal.offering_worker.reset();
  }
  journal.service_enabled = *enabled;
  journal.phase = Phase::kSwitching;
  PARVEL_RETURN_IF_ERROR(WriteJournal(journal));
  seams_.log(LogLevel::kDefault, kPreparingService);

  if (stop_(journal.target_version, *enabled)) {
    PARVEL_RETURN_IF_ERROR(VerifyPair(journal.from, journal.to));
    // Whether the folders were exchanged is told next from what is
    // installed, so a failed swap needs no answer of its own.
    (void)Swap();
  }
  return Reconcile(std::move(journal));
}

base::Result<Result> BackgroundUpdateTransaction::Reconcile(Journal journal) const {
  PARVEL_ASSIGN_OR_RETURN(std::string installed, Identity(installed_));
  const bool enabled = EnabledOf(journal);
  switch (journal.phase) {
    case Phase::kStaged:
      return Result::kStaged;
    case Phase::kSwitching:
      if (installed == journal.from) {
        // Never exchanged: bring the service back and drop the candidate.
        if (!start_(enabled)) {
          return base::Fail(Recovery("the service did not start again after an abandoned switch"));
        }
        PARVEL_RETURN_IF_ERROR(ExpectIdentity(installed_, journal.from));
        PARVEL_RETURN_IF_ERROR(VerifyCandidateIfPresent(journal.to));
        journal.phase = Phase::kDeferred;
        PARVEL_RETURN_IF_ERROR(WriteJournal(journal));
        return FinishWithoutSwitch(journal);
      }
      PARVEL_RETURN_IF_ERROR(VerifyPair(journal.to, journal.from));
      seams_.log(LogLevel::kDefault, kCheckingReadiness);
      if (const bool started = start_(enabled); !started || !LaunchTray(journal, journal.to)) {
        seams_.log(LogLevel::kError, kNotReady);
        // The log says why, for whoever reads of the roll-back there.
        seams_.log(LogLevel::kError, started ? kTrayNotReady : kServiceNotReady);
        journal.phase = Phase::kRollingBack;
        PARVEL_RETURN_IF_ERROR(WriteJournal(journal));
        return Restore(std::move(journal));
      }
      PARVEL_RETURN_IF_ERROR(VerifyPair(journal.to, journal.from));
      journal.phase = Phase::kCommitted;
      PARVEL_RETURN_IF_ERROR(WriteJournal(journal));
      PARVEL_RETURN_IF_ERROR(FinishCommit(journal));
      return Result::kCommitted;
    case Phase::kRollingBack:
      return Restore(std::move(journal));
    case Phase::kCommitted:
      PARVEL_RETURN_IF_ERROR(FinishCommit(journal));
      return Result::kCommitted;
    case Phase::kDeferred:
    case Phase::kRolledBack:
      return FinishWithoutSwitch(journal);
  }
  return Result::kStaged;
}

base::Result<Result> BackgroundUpdateTransaction::Restore(Journal journal) const {
  seams_.log(LogLevel::kDefault, kRestoring);
  PARVEL_ASSIGN_OR_RETURN(std::string installed, Identity(installed_));
  const bool enabled = EnabledOf(journal);
  if (installed == journal.to) {
    PARVEL_RETURN_IF_ERROR(VerifyPair(journal.to, journal.from));
    if (!stop_(std::nullopt, enabled)) {
      return base::Fail(Recovery("the service did not stop for the swap back"));
    }
    PARVEL_RETURN_IF_ERROR(VerifyPair(journal.to, journal.from));
    PARVEL_RETURN_IF_ERROR(Swap());
    PARVEL_RETURN_IF_ERROR(ExpectIdentity(installed_, journal.from));
  } else if (installed != journal.from) {
    return base::Fail(Unexpected("neither recorded build is installed"));
  }
  if (!start_(enabled)) {
    return base::Fail(Recovery("the service did not start again on the previous build"));
  }
  PARVEL_RETURN_IF_ERROR(ExpectIdentity(installed_, journal.from));
  PARVEL_RETURN_IF_ERROR(VerifyCandidateIfPresent(journal.to));
  journal.phase = Phase::kRolledBack;
  PARVEL_RETURN_IF_ERROR(WriteJournal(journal));
  return FinishWithoutSwitch(journal);
}

base::Status BackgroundUpdateTransaction::FinishCommit(const Journal& journal) const {
  const std::string previous = InWorkspace(kPreviousName);
  const std::string retired = InWorkspace(kRetiredName);
  PARVEL_RETURN_IF_ERROR(ExpectIdentity(installed_, journal.to));
  PARVEL_ASSIGN_OR_RETURN(auto staged, Metadata(candidate()));
  if (staged) {
    PARVEL_RETURN_IF_ERROR(ExpectIdentity(candidate(), journal.from));
    PARVEL_ASSIGN_OR_RETURN(auto kept, Metadata(previous));
    if (kept) {
      PARVEL_RETURN_IF_ERROR(Identity(previous));
      PARVEL_RETURN_IF_ERROR(RemoveScratch(retired));
      PARVEL_RETURN_IF_ERROR(RenameExclusive(
          fmt::format("rename:{}>{}", kPreviousName, kRetiredName), previous, retired));
    }
    PARVEL_RETURN_IF_ERROR(RenameExclusive(
        fmt::format("rename:{}>{}", kCandidateName, kPreviousName), candidate(), previous));
  }
  PARVEL_RETURN_IF_ERROR(ExpectIdentity(previous, journal.from));
  PARVEL_RETURN_IF_ERROR(SyncDirectory(workspace_));
  PARVEL_RETURN_IF_ERROR(RemoveJournal());
  // An orphan left here goes with the next commit.
  (void)RemoveScratch(retired);
  return base::Ok();
}

base::Result<Result> BackgroundUpdateTransaction::FinishWithoutSwitch(
    const Journal& journal) const {
  PARVEL_RETURN_IF_ERROR(ExpectIdentity(installed_, journal.from));
  const bool rolled_back = journal.phase == Phase::kRolledBack;
  if (rolled_back) {
    PARVEL_RETURN_IF_ERROR(Write(EncodeFailedBuild(journal.to), kFailedBuildName,
                                 fmt::format("record:{}", kFailedBuildName)));
  }
  if (!LaunchTray(journal, journal.from)) {
    return base::Fail(Recovery("the tray did not come back on the installed build"));
  }
  PARVEL_RETURN_IF_ERROR(RemoveScratch(candidate()));
  PARVEL_RETURN_IF_ERROR(RemoveJournal());
  return rolled_back ? Result::kRolledBack : Result::kDeferred;
}

base::Status BackgroundUpdateTransaction::Swap() const {
  // One exchange: at every instant the installed place holds a whole app.
  // A file system that cannot exchange fails here; never a copy or two
  // renames.
  if (auto st = seams_.steps.rename("exchange", candidate(), installed_, RENAME_EXCHANGE); !st) {
    return base::Fail(Io(st.error()));
  }
  PARVEL_RETURN_IF_ERROR(SyncDirectory(base::ParentDir(installed_)));
  return SyncDirectory(workspace_);
}

bool BackgroundUpdateTransaction::LaunchTray(const Journal& journal,
                                             const std::string& build) const {
  if (!journal.ReopenTray() || !journal.tray_offer) return true;
  return relaunch_(build, *journal.tray_offer);
}

}  // namespace parvel::update_transaction
