// The legacy layout: a journal and its builds directly in the update
// workspace. A committed journal there is finished without the service, and
// the leftovers are cleared out one atomic rename at a time, so an
// interruption leaves some moved and the rest for the next call. Nothing is
// ever deleted: what is not kept goes to "Legacy Archive".
#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "internal/base/files.h"
#include "update-transaction/failures.h"
#include "update-transaction/transaction.h"

namespace parvel::update_transaction {
namespace {

using detail::Io;
using detail::OwnedPrivate;
using detail::Recovery;
using detail::Unsafe;

// Finishes a committed journal left in the legacy workspace and moves the remaining legacy entries
// out of it, one checked rename at a time. RecoverLegacyCommitted requires the installed build to
// be the journal's "to" build and the kept or staged predecessor to be its "from" build, archives
// Retired.app and any superseded Previous.app, renames Candidate.app to Previous.app and removes
// the journal last. ArchiveLegacyArtifacts runs only with no journal present, may first move
// Previous.app into a dev or uat channel folder, and archives every other leftover. Both take the
// workspace lock and check entries before PrepareLegacyArchive and ArchiveOwnedArtifact move
// anything.
constexpr std::string_view kLegacyArchiveName = "Legacy Archive";

// The entries that may be archived, in the order they are handled; the
// ".app" names are folders, the others plain files.
constexpr std::array<std::string_view, 7> kLegacyArtifacts = {
    "Candidate.app",   "Previous.app",   "Retired.app",        "Incoming.app",
    "failed-build.json", "tray-ready.json", "RegistrationAttempt"};

base::Error InvalidJournal(std::string_view what) { return base::Wrap(ErrInvalidJournal, what); }

}  // namespace

// Only names in kLegacyArtifacts are accepted, so no other workspace entry can reach the archive.
// A missing entry passes because there is nothing to move; otherwise the entry must belong to the
// effective user, sit on the workspace's device so the later rename stays on one filesystem, and
// pass ResolvesToItself, which refuses a symlink such as a linked Retired.app.
base::Status BackgroundUpdateTransaction::VerifyArchivableArtifact(std::string_view name) const {
  if (std::find(kLegacyArtifacts.begin(), kLegacyArtifacts.end(), name) ==
      kLegacyArtifacts.end()) {
    return base::Fail(Unsafe(fmt::format("{} is not a legacy leftover", name)));
  }
  const std::string path = InWorkspace(name);
  PARVEL_ASSIGN_OR_RETURN(auto entry, Metadata(path));
  if (!entry) return base::Ok();
  PARVEL_ASSIGN_OR_RETURN(auto folder, Metadata(workspace_));
  if (!folder) return base::Fail(Unsafe(workspace_ + " does not exist"));
  if (entry->st_uid != ::geteuid() || entry->st_dev != folder->st_dev ||
      !ResolvesToItself(path)) {
    return base::Fail(Unsafe(path + " is not this user's own entry on the workspace's device"));
  }
  // ".app" names must be folders; other names must be regular files with exactly one link, so a
  // file also reachable under another name is refused.
  const bool sound = name.ends_with(".app")
                         ? S_ISDIR(entry->st_mode)
                         : S_ISREG(entry->st_mode) && entry->st_nlink == 1;
  if (!sound) return base::Fail(Unsafe(path + " is not the kind of entry its name says"));
  return base::Ok();
}

// Creates the archive with mode 0700 when absent; EEXIST is tolerated for a folder that appears
// between the lookup and the mkdir.
base::Status BackgroundUpdateTransaction::PrepareLegacyArchive() const {
  const std::string archive = InWorkspace(kLegacyArchiveName);
  PARVEL_ASSIGN_OR_RETURN(auto existing, Metadata(archive));
  if (!existing) {
    if (auto made = seams_.steps.make_dir(fmt::format("mkdir:{}", kLegacyArchiveName), archive,
                                          0700);
        !made && !base::IsErrno(made.error(), EEXIST)) {
      return base::Fail(Io(made.error()));
    }
  }
  // Stats again in every case, so a folder that already existed is held to the same rules as a new
  // one.
  PARVEL_ASSIGN_OR_RETURN(auto st, Metadata(archive));
  PARVEL_ASSIGN_OR_RETURN(auto folder, Metadata(workspace_));
  if (!st || !folder || !S_ISDIR(st->st_mode) || !OwnedPrivate(*st) ||
      st->st_dev != folder->st_dev || !ResolvesToItself(archive)) {
    return base::Fail(Unsafe(archive + " is not a private folder on the workspace's device"));
  }
  // Makes the archive's own entry durable before anything is renamed into it.
  return SyncDirectory(workspace_);
}

// A missing entry returns Ok, so a call repeated after an interruption passes over what is already
// archived. The target is "<name>.<UUID>.saved", for example "Retired.app.<UUID>.saved", and the
// fresh UUID keeps repeated archives of one name apart.
base::Status BackgroundUpdateTransaction::ArchiveOwnedArtifact(std::string_view name) const {
  const std::string path = InWorkspace(name);
  PARVEL_ASSIGN_OR_RETURN(auto entry, Metadata(path));
  if (!entry) return base::Ok();
  PARVEL_RETURN_IF_ERROR(VerifyArchivableArtifact(name));
  PARVEL_ASSIGN_OR_RETURN(std::string uuid, NewUUID());
  const std::string archive = InWorkspace(kLegacyArchiveName);
  PARVEL_RETURN_IF_ERROR(RenameExclusive(fmt::format("archive:{}", name), path,
                                         base::JoinPath(archive, fmt::format("{}.{}.saved", name,
                                                                             uuid))));
  // Both folders are synced because the rename changed an entry in each.
  PARVEL_RETURN_IF_ERROR(SyncDirectory(archive));
  return SyncDirectory(workspace_);
}

// Returns false when there is nothing to finish (no workspace, no journal, or a journal in another
// phase) and true once the journal is removed.
base::Result<bool> BackgroundUpdateTransaction::RecoverLegacyCommitted() const {
  // A look before the lock, so that a folder without a journal gets no lock
  // file; anything doubtful goes on to the lock, whose checks report it.
  if (auto st = SafeWorkspaceMetadata(workspace_); st) {
    // SafeWorkspaceMetadata reported no workspace, so there is nothing to recover.
    if (!*st) return false;
    auto journal = Metadata(InWorkspace(kJournalName));
    if (journal && !*journal) return false;
  }
  PARVEL_ASSIGN_OR_RETURN(auto lock, AcquireLock());
  // A committed journal must never be skipped quietly.
  if (!lock) return base::Fail(Recovery("the legacy workspace is locked elsewhere"));
  PARVEL_ASSIGN_OR_RETURN(auto journal, ReadJournal(workspace_));
  // Any other phase is left to the service; the journal stays untouched.
  if (!journal || journal->phase != Phase::kCommitted) return false;

  const std::string previous = InWorkspace(kPreviousName);
  PARVEL_RETURN_IF_ERROR(ExpectIdentity(installed_, journal->to));
  PARVEL_ASSIGN_OR_RETURN(auto staged, Metadata(candidate()));
  // A Candidate.app still present means the commit's rename has not run: it must hold the "from"
  // build and the old Previous.app is archived. Without it, the rename already ran and
  // Previous.app must hold "from".
  if (staged) {
    PARVEL_RETURN_IF_ERROR(ExpectIdentity(candidate(), journal->from));
    PARVEL_RETURN_IF_ERROR(VerifyArchivableArtifact(kPreviousName));
  } else {
    PARVEL_RETURN_IF_ERROR(ExpectIdentity(previous, journal->from));
  }
  // Every check comes before PrepareLegacyArchive, so a refused recovery leaves no archive folder
  // behind.
  PARVEL_RETURN_IF_ERROR(VerifyArchivableArtifact(kRetiredName));
  PARVEL_RETURN_IF_ERROR(PrepareLegacyArchive());
  PARVEL_RETURN_IF_ERROR(ArchiveOwnedArtifact(kRetiredName));
  // If an earlier run stopped after archiving Previous.app, both its check and its archive see a
  // missing entry and pass, and the rename goes ahead.
  if (staged) {
    PARVEL_RETURN_IF_ERROR(ArchiveOwnedArtifact(kPreviousName));
    PARVEL_RETURN_IF_ERROR(RenameExclusive(
        fmt::format("rename:{}>{}", kCandidateName, kPreviousName), candidate(), previous));
  }
  // Checked again after the moves so the journal is removed only when both builds are where the
  // journal says.
  PARVEL_RETURN_IF_ERROR(ExpectIdentity(installed_, journal->to));
  PARVEL_RETURN_IF_ERROR(ExpectIdentity(previous, journal->from));
  PARVEL_RETURN_IF_ERROR(SyncDirectory(workspace_));
  // Removed last: an interruption before this leaves the journal, and the next call takes the
  // branch without Candidate.app.
  PARVEL_RETURN_IF_ERROR(RemoveJournal());
  return true;
}

base::Status BackgroundUpdateTransaction::ArchiveLegacyArtifacts(
    const std::optional<std::string>& destination) const {
  if (HasPendingTransaction()) {
    return base::Fail(InvalidJournal("a journal is still open in the legacy workspace"));
  }
  // The names of the leftovers present now, in list order.
  auto present = [this]() -> base::Result<std::vector<std::string_view>> {
    std::vector<std::string_view> names;
    for (std::string_view name : kLegacyArtifacts) {
      PARVEL_ASSIGN_OR_RETURN(auto st, Metadata(InWorkspace(name)));
      if (st) names.push_back(name);
    }
    return names;
  };
  PARVEL_ASSIGN_OR_RETURN(auto first, present());
  // Nothing to move: returns before the lock, so no lock file is created.
  if (first.empty()) return base::Ok();

  PARVEL_ASSIGN_OR_RETURN(auto lock, AcquireLock());
  if (!lock) return base::Fail(Recovery("the legacy workspace is locked elsewhere"));
  PARVEL_ASSIGN_OR_RETURN(auto journal, ReadJournal(workspace_));
  if (journal) return base::Fail(InvalidJournal("a journal is still open in the legacy workspace"));
  // Listed again under the lock, since entries may have changed after the first look.
  PARVEL_ASSIGN_OR_RETURN(auto names, present());
  if (names.empty()) return base::Ok();
  // All entries are checked before any is moved, so a refusal leaves everything in place.
  for (std::string_view name : names) PARVEL_RETURN_IF_ERROR(VerifyArchivableArtifact(name));

  const std::string previous = InWorkspace(kPreviousName);
  std::optional<std::string> target;
  // Held with the workspace's lock until the end, when destination takes
  // the legacy Previous.app.
  std::optional<base::UniqueFd> destination_lock;
  if (destination) {
    const std::string channel = base::BaseName(*destination);
    // The destination must be exactly the workspace's "dev" or "uat" folder: a "prod" folder, or a
    // "dev" folder outside the workspace, is refused.
    if ((channel != "dev" && channel != "uat") || *destination != InWorkspace(channel)) {
      return base::Fail(Unsafe(*destination + " is not a channel folder of the workspace"));
    }
    PARVEL_ASSIGN_OR_RETURN(auto folder, SafeWorkspaceMetadata(*destination));
    PARVEL_ASSIGN_OR_RETURN(auto root, Metadata(workspace_));
    if (!folder || !root || folder->st_dev != root->st_dev) {
      return base::Fail(Unsafe(*destination + " is not a folder on the workspace's device"));
    }
    const std::string moved = base::JoinPath(*destination, kPreviousName);
    // Previous.app is kept only when it is present, the channel has no journal and no Previous.app
    // of its own; otherwise it is archived with the rest.
    bool keep = std::find(names.begin(), names.end(), kPreviousName) != names.end() &&
                !HasJournal(*destination);
    if (keep) {
      PARVEL_ASSIGN_OR_RETURN(auto taken, Metadata(moved));
      keep = !taken;
    }
    if (keep) {
      // A failure to identify the installed build stops the call, while an unidentifiable legacy
      // build only means archiving it.
      PARVEL_RETURN_IF_ERROR(Identity(installed_));
      // A legacy build that is no acceptable build is archived instead.
      keep = Identity(previous).has_value();
    }
    if (keep) {
      // This second transaction serves only to take the channel's lock, which destination_lock
      // holds until the function returns.
      BackgroundUpdateTransaction channel_tx(installed_, *destination, validate_, stop_, start_,
                                             nullptr, nullptr, seams_);
      PARVEL_ASSIGN_OR_RETURN(auto held, channel_tx.AcquireLock());
      if (!held) return base::Fail(Recovery(*destination + " is locked elsewhere"));
      destination_lock = std::move(*held);
      PARVEL_ASSIGN_OR_RETURN(auto channel_journal, ReadJournal(*destination));
      // Rechecked under the channel's lock; a journal or Previous.app that appeared meanwhile
      // leaves target empty, so the legacy build is archived.
      if (!channel_journal) {
        PARVEL_ASSIGN_OR_RETURN(auto taken, Metadata(moved));
        if (!taken) target = moved;
      }
    }
  }

  if (target) {
    PARVEL_RETURN_IF_ERROR(
        RenameExclusive(fmt::format("move:{}", kPreviousName), previous, *target));
    PARVEL_RETURN_IF_ERROR(SyncDirectory(*destination));
    PARVEL_RETURN_IF_ERROR(SyncDirectory(workspace_));
    // Removed so the loop below does not archive the build just moved.
    std::erase(names, kPreviousName);
  }
  // If Previous.app was the only leftover and it moved, no archive folder is created.
  if (names.empty()) return base::Ok();
  PARVEL_RETURN_IF_ERROR(PrepareLegacyArchive());
  for (std::string_view name : names) PARVEL_RETURN_IF_ERROR(ArchiveOwnedArtifact(name));
  return base::Ok();
}

}  // namespace parvel::update_transaction
