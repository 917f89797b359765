/*
 * Implements BackgroundUpdateTransaction's record reading and writing, its lock, its identity
 * checks, and staging and discarding in a state folder (the workspace) beside the installed app's
 * folder. Stage and DiscardStaged take the lock through AcquireLock, which checks both folders,
 * holds an exclusive flock on the lock file and sweeps leftovers; they then read the journal,
 * whose presence means a transaction is open. Records are written by WriteIn through a locked
 * temporary file renamed into place. Each file-system change goes through seams_.steps under a
 * step name. Stage writes the journal only after the candidate is verified, and RemoveJournal
 * deletes the tray environment before the journal.
 */
#include "update-transaction/transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/user_dirs.h"
#include "update-transaction/failures.h"

namespace parvel::update_transaction {
namespace {

using detail::Io;
using detail::OwnedPrivate;
using detail::Unexpected;
using detail::Unsafe;

// ResultRawValue indexes this array by the Result's value, so the entries must follow Result's
// enumerator order and count.
constexpr std::array<std::string_view, 7> kResultRaw = {
    "idle", "busy", "staged", "committed", "rolledBack", "suppressed", "deferred"};

// A crashed writer's temporary is left alone this long, in case its writer
// is merely slow.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Whether name is a record write's temporary: the prefix and an upper-case
// UUID.
bool IsTemporaryName(std::string_view name) {
  // CanonicalUUID accepts either letter case, so the name must also equal the upper-case form:
  // ".record-" followed by a lower-case UUID is not a temporary and is never swept.
  if (!name.starts_with(kTemporaryPrefix)) return false;
  const std::string_view uuid = name.substr(kTemporaryPrefix.size());
  const auto canonical = CanonicalUUID(uuid);
  return canonical && *canonical == uuid;
}

}  // namespace

std::string_view ResultRawValue(Result result) { return kResultRaw[static_cast<size_t>(result)]; }

// Returns the text of the first listed kind that err matches, in this order, or an empty view for
// an error of no listed kind.
std::string_view FailureRawValue(const base::Error& err) {
  for (const base::Error* kind : {&ErrUnsafeLocation, &ErrUnexpectedBuild, &ErrInvalidJournal,
                                  &ErrIo, &ErrRecoveryRequired}) {
    if (base::Is(err, *kind)) return kind->Text();
  }
  return {};
}

std::optional<std::string> BackgroundUpdateStatePaths::Workspace(std::string_view root,
                                                                 std::string_view channel) {
  // Only the channels "dev" and "uat" have a workspace, which is root joined with the channel; any
  // other channel gives nothing.
  if (channel != "dev" && channel != "uat") return std::nullopt;
  return base::JoinPath(root, channel);
}

// A missing service_enabled callback reports true and a missing relaunch callback reports success,
// so both members can always be called.
BackgroundUpdateTransaction::BackgroundUpdateTransaction(std::string installed,
                                                         std::string workspace, Validate validate,
                                                         Stop stop, Start start,
                                                         ServiceEnabled service_enabled,
                                                         Relaunch relaunch, Seams seams)
    : installed_(std::move(installed)),
      workspace_(std::move(workspace)),
      validate_(std::move(validate)),
      stop_(std::move(stop)),
      start_(std::move(start)),
      service_enabled_(service_enabled ? std::move(service_enabled)
                                       : ServiceEnabled([] { return std::optional<bool>(true); })),
      relaunch_(relaunch ? std::move(relaunch)
                         : Relaunch([](const std::string&, const std::string&) { return true; })),
      seams_(std::move(seams)) {}

std::string BackgroundUpdateTransaction::candidate() const {
  return base::JoinPath(workspace_, kCandidateName);
}

// --- Reading.

base::Result<std::optional<Journal>> BackgroundUpdateTransaction::ReadJournal(
    const std::string& folder) {
  // A workspace that does not exist has no journal; an error from the folder check is returned as
  // it is.
  PARVEL_ASSIGN_OR_RETURN(auto st, SafeWorkspaceMetadata(folder));
  if (!st) return std::nullopt;
  PARVEL_ASSIGN_OR_RETURN(auto bytes, ReadRecordBytes(base::JoinPath(folder, kJournalName)));
  if (!bytes) return std::nullopt;
  // A damaged journal is returned as the decoder's error rather than treated as absent, so callers
  // never take it for an idle workspace.
  PARVEL_ASSIGN_OR_RETURN(Journal journal, DecodeJournal(*bytes));
  return journal;
}

base::Result<std::optional<std::string>> BackgroundUpdateTransaction::ReadFailedBuild() const {
  PARVEL_ASSIGN_OR_RETURN(auto bytes,
                          ReadRecordBytes(base::JoinPath(workspace_, kFailedBuildName)));
  if (!bytes) return std::nullopt;
  PARVEL_ASSIGN_OR_RETURN(std::string build, DecodeFailedBuild(*bytes));
  return build;
}

base::Result<std::optional<TrayReady>> BackgroundUpdateTransaction::ReadTrayReady() const {
  PARVEL_ASSIGN_OR_RETURN(auto bytes, ReadRecordBytes(base::JoinPath(workspace_, kTrayReadyName)));
  if (!bytes) return std::nullopt;
  PARVEL_ASSIGN_OR_RETURN(TrayReady ready, DecodeTrayReady(*bytes));
  return ready;
}

// --- Queries.

bool BackgroundUpdateTransaction::HasJournal(const std::string& folder) {
  // Any doubt counts as a journal: an error from the folder check or from the journal's metadata
  // gives true. Only an absent folder or file gives false, and the journal is never decoded here.
  auto st = SafeWorkspaceMetadata(folder);
  if (!st) return true;
  if (!*st) return false;
  auto journal = Metadata(base::JoinPath(folder, kJournalName));
  return !journal || journal->has_value();
}

bool BackgroundUpdateTransaction::HasBlockingJournal(const std::string& folder) {
  // An unreadable journal blocks. A staged journal blocks only when its offer was accepted,
  // because the tray is owed a reopen. Every other phase blocks.
  auto journal = ReadJournal(folder);
  if (!journal) return true;
  if (!*journal) return false;
  if ((*journal)->phase != Phase::kStaged) return true;
  return (*journal)->ReopenTray();
}

bool BackgroundUpdateTransaction::HasCommittedJournal(const std::string& folder) {
  auto journal = ReadJournal(folder);
  // An error and a missing journal both answer false.
  return journal && *journal && (*journal)->phase == Phase::kCommitted;
}

bool BackgroundUpdateTransaction::MatchesInstalledBuild(const std::string& build) const {
  auto read = ReadJournal(workspace_);
  if (!read || !*read) return false;
  const Journal& j = **read;
  // Before a switch, or after it was undone, only "from" is installed. While switching or rolling
  // back the app may be either build. Once committed only "to" is installed. For example, a
  // switching journal from 1.0.5|old to 1.0.6|new matches either identity.
  switch (j.phase) {
    case Phase::kStaged:
    case Phase::kDeferred:
    case Phase::kRolledBack:
      return build == j.from;
    case Phase::kSwitching:
    case Phase::kRollingBack:
      return build == j.from || build == j.to;
    case Phase::kCommitted:
      return build == j.to;
  }
  // Reached only for a phase value outside the enumerators.
  return false;
}

// --- Writing.

base::Status BackgroundUpdateTransaction::SyncDirectory(const std::string& folder) const {
  if (auto st = base::SyncDir(folder); !st) return base::Fail(Io(st.error()));
  return base::Ok();
}

base::Status BackgroundUpdateTransaction::Write(std::string_view bytes, std::string_view name,
                                                std::string_view commit_step) const {
  return WriteIn(workspace_, InWorkspace(name), bytes, name, commit_step);
}

base::Status BackgroundUpdateTransaction::WriteIn(const std::string& folder_path,
                                                  const std::string& destination,
                                                  std::string_view bytes, std::string_view name,
                                                  std::string_view commit_step) const {
  // The folder must exist and pass the workspace checks before anything is created in it.
  PARVEL_ASSIGN_OR_RETURN(auto folder, SafeWorkspaceMetadata(folder_path));
  if (!folder) return base::Fail(Unsafe(folder_path + " does not exist"));
  PARVEL_ASSIGN_OR_RETURN(std::string uuid, NewUUID());
  // A fresh UUID for each write keeps concurrent writers apart and gives the stale-temporary sweep
  // its name pattern.
  const std::string temporary = base::JoinPath(folder_path, std::string(kTemporaryPrefix) + uuid);

  // O_EXCL together with O_NOFOLLOW refuses any entry already at the name, link or not. Mode 0600
  // meets the descriptor check's demand that there be no group or other bits.
  base::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(Io(base::SysError("open", temporary, errno)));
  // Closes the file and removes the temporary name on every way out; after
  // the rename the name is gone already.
  auto cleanup = [&temporary](base::UniqueFd* open) {
    open->reset();
    ::unlink(temporary.c_str());
  };
  // The guard owns no memory; it only runs the clean-up when WriteIn returns, on whichever path.
  std::unique_ptr<base::UniqueFd, decltype(cleanup)> guard(&fd, cleanup);

  // Held until the file is closed, so that the clean-up of stale
  // temporaries can tell a live writer from a crashed one.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return base::Fail(Io(base::SysError("flock", temporary, errno)));
  }
  // The checks apply to the descriptor that is about to be written, not to the name.
  PARVEL_RETURN_IF_ERROR(VerifyRecordDescriptor(fd.get(), temporary));
  // The write is the step "temp:<name>", for example "temp:transaction.json".
  PARVEL_RETURN_IF_ERROR(
      seams_.steps.write_and_flush(fmt::format("temp:{}", name), fd.get(), bytes, temporary));
  // A rename with flags 0 replaces an existing record in one step, so a reader sees either the old
  // bytes or the new ones. The step name is the caller's commit_step, such as "journal:staged".
  if (auto st = seams_.steps.rename(commit_step, temporary, destination, 0); !st) {
    return base::Fail(Io(st.error()));
  }
  // The folder is synced so the rename itself survives a crash. A failure here is reported after
  // the record has already been replaced.
  PARVEL_RETURN_IF_ERROR(SyncDirectory(folder_path));
  // The second flush stands for the full flush to the medium that fsync
  // alone does not promise everywhere.
  if (::fsync(fd.get()) != 0) return base::Fail(Io(base::SysError("fsync", destination, errno)));
  return base::Ok();
}

base::Status BackgroundUpdateTransaction::WriteJournal(const Journal& journal) const {
  // The commit step names the phase, so a journal moved to switching is renamed under
  // "journal:switching".
  return Write(EncodeJournal(journal), kJournalName,
               fmt::format("journal:{}", PhaseRawValue(journal.phase)));
}

// --- Lock and identities.

void BackgroundUpdateTransaction::RemoveLeftovers() const {
  // The sweep's own failures are ignored, so leftovers never stop a transaction. The session
  // folder is only looked at here, never created.
  RemoveStaleTemporaries(workspace_);
  if (auto session = UsableSessionFolder(/*create=*/false)) RemoveStaleTemporaries(*session);
  // Where an earlier build kept the tray's environment: on the disk, in a
  // folder that backups copy.
  const std::string old = InWorkspace(kTrayEnvironmentName);
  // Only a regular file is removed, through the step "sweep:tray-environment"; anything else at
  // that name stays.
  if (auto st = Metadata(old); st && *st && S_ISREG((*st)->st_mode)) {
    (void)seams_.steps.unlink(fmt::format("sweep:{}", kTrayEnvironmentName), old);
  }
}

void BackgroundUpdateTransaction::RemoveStaleTemporaries(const std::string& folder) const {
  // The folder is opened without following a final link; if it cannot be opened or listed, the
  // sweep is skipped.
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  auto close_dir = [](DIR* d) { ::closedir(d); };
  std::unique_ptr<DIR, decltype(close_dir)> listing(::fdopendir(dir.get()), close_dir);
  if (!listing) return;
  // fdopendir took the descriptor. Releasing it keeps the UniqueFd from closing it a second time,
  // while dir_fd stays valid for openat until the listing is closed.
  const int dir_fd = dir.release();  // now owned by the listing
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporaryAge;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (!IsTemporaryName(name)) continue;
    // O_NONBLOCK keeps a FIFO at a temporary's name from blocking the open, and O_NOFOLLOW skips
    // links.
    base::UniqueFd fd(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    struct stat st {};
    // Only a regular file of this user with one link can be a record temporary; anything else is
    // left.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file changed less than 60 s ago is kept. One last changed 90 s ago goes on to the lock
    // test.
    if (modified >= cutoff) continue;
    // A writer holds its temporary's lock until it closes it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the very file examined goes.
    struct stat named {};
    // The name is looked up again and must still give the same device and inode, so a file put at
    // the name after the open is not the one removed.
    if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
      continue;
    }
    (void)seams_.steps.unlink(fmt::format("unlink:{}", name), base::JoinPath(folder, name));
  }
}

base::Result<std::optional<base::UniqueFd>> BackgroundUpdateTransaction::AcquireLock() const {
  // The effective user is checked before any file is touched.
  if (::geteuid() == 0) return base::Fail(Unsafe("the update locks refuse the superuser"));
  const std::string parent = base::ParentDir(installed_);
  PARVEL_ASSIGN_OR_RETURN(auto folder, Metadata(workspace_));
  PARVEL_ASSIGN_OR_RETURN(auto apps, Metadata(parent));
  if (!folder) return base::Fail(Unsafe(workspace_ + " does not exist"));
  if (!apps) return base::Fail(Unsafe(parent + " does not exist"));
  // The workspace must be a directory that is OwnedPrivate; the app's parent only needs to be a
  // directory.
  if (!S_ISDIR(folder->st_mode) || !OwnedPrivate(*folder)) {
    return base::Fail(Unsafe(workspace_ + " is not a private folder of this user"));
  }
  if (!S_ISDIR(apps->st_mode)) return base::Fail(Unsafe(parent + " is not a folder"));
  // Neither path may reach its folder through a link.
  if (!ResolvesToItself(workspace_) || !ResolvesToItself(parent)) {
    return base::Fail(Unsafe("the state folder or the app's folder is reached through a link"));
  }
  // rename(2) cannot cross devices, and Identity likewise requires bundles to be on the state
  // folder's device.
  if (folder->st_dev != apps->st_dev) {
    return base::Fail(Unsafe("the state folder and the app's folder are on different devices"));
  }
  // AT_EACCESS tests with the effective user, the user the later file operations run as.
  if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return base::Fail(Unsafe(parent + " is not writable and searchable"));
  }
  const std::string path = base::JoinPath(workspace_, kLockName);
  // O_NONBLOCK avoids hanging on a FIFO at the lock's name; the descriptor check then refuses it.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(Io(base::SysError("open", path, errno)));
  PARVEL_RETURN_IF_ERROR(VerifyRecordDescriptor(fd.get(), path));
  // The flock does not wait. If another process holds the lock, EWOULDBLOCK gives an empty result,
  // which Stage turns into kBusy and DiscardStaged into Ok.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return base::Fail(Io(base::SysError("flock", path, errno)));
  }
  // Leftovers are swept here, once the lock is held.
  RemoveLeftovers();
  // The lock lasts for as long as the caller keeps the returned descriptor open; closing it
  // releases the flock.
  return std::optional<base::UniqueFd>(std::move(fd));
}

base::Result<std::string> BackgroundUpdateTransaction::Identity(const std::string& bundle) const {
  PARVEL_ASSIGN_OR_RETURN(auto app, Metadata(bundle));
  PARVEL_ASSIGN_OR_RETURN(auto folder, Metadata(workspace_));
  if (!app) return base::Fail(Unsafe(bundle + " does not exist"));
  if (!folder) return base::Fail(Unsafe(workspace_ + " does not exist"));
  // The bundle must be a folder owned by the effective user and on the same device as the state
  // folder.
  if (!S_ISDIR(app->st_mode) || app->st_uid != ::geteuid() || app->st_dev != folder->st_dev) {
    return base::Fail(
        Unsafe(bundle + " is not a folder of this user on the state folder's device"));
  }
  if (!ResolvesToItself(bundle)) return base::Fail(Unsafe(bundle + " is reached through a link"));
  // validate_ reads the identity, and its error is returned as it is.
  PARVEL_ASSIGN_OR_RETURN(std::string identity, validate_(bundle));
  // An empty identity, or one over kMaxIdentityBytes, is ErrUnexpectedBuild; a 257-byte one is
  // reported as "of 257 bytes".
  if (!ValidIdentity(identity)) {
    return base::Fail(
        Unexpected(fmt::format("{} has an identity of {} bytes", bundle, identity.size())));
  }
  return identity;
}

base::Status BackgroundUpdateTransaction::VerifyPair(const std::string& installed_identity,
                                                     const std::string& candidate_identity) const {
  // The installed app is checked first, so when both builds are wrong the error names the
  // installed app.
  PARVEL_ASSIGN_OR_RETURN(std::string installed, Identity(installed_));
  if (installed != installed_identity) {
    return base::Fail(Unexpected("the installed app is not the expected build"));
  }
  PARVEL_ASSIGN_OR_RETURN(std::string staged, Identity(candidate()));
  if (staged != candidate_identity) {
    return base::Fail(Unexpected("the candidate is not the expected build"));
  }
  return base::Ok();
}

// --- Staging.

base::Status BackgroundUpdateTransaction::RemoveScratch(const std::string& folder) const {
  PARVEL_ASSIGN_OR_RETURN(auto st, Metadata(folder));
  if (!st) return base::Ok();
  // A link, or a file of another owner, at the name is refused rather than removed.
  if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) {
    return base::Fail(Unsafe(folder + " is not a folder of this user"));
  }
  PARVEL_RETURN_IF_ERROR(
      seams_.steps.remove_all(fmt::format("remove:{}", base::BaseName(folder)), folder));
  // The folder is synced so the removal lasts before the steps that follow.
  return SyncDirectory(workspace_);
}

base::Status BackgroundUpdateTransaction::VerifyCandidateIfPresent(
    const std::string& expected) const {
  // No candidate is fine, but one that is present must carry the expected identity.
  PARVEL_ASSIGN_OR_RETURN(auto st, Metadata(candidate()));
  if (!st) return base::Ok();
  PARVEL_ASSIGN_OR_RETURN(std::string staged, Identity(candidate()));
  if (staged != expected) return base::Fail(Unexpected("the candidate is not the expected build"));
  return base::Ok();
}

base::Result<Result> BackgroundUpdateTransaction::Stage(
    const std::string& expected, const std::string& target_version,
    const std::function<base::Status()>& prepare) const {
  PARVEL_ASSIGN_OR_RETURN(auto lock, AcquireLock());
  // Another process holds the lock, so nothing is done.
  if (!lock) return Result::kBusy;
  PARVEL_ASSIGN_OR_RETURN(auto open, ReadJournal(workspace_));
  // An open journal, in any phase, blocks a new stage.
  if (open) return Result::kBusy;
  PARVEL_ASSIGN_OR_RETURN(auto failed, ReadFailedBuild());
  // This is checked before the installed identity, so a build that was rolled back stays
  // suppressed even after the installed app changed.
  if (failed && *failed == expected) return Result::kSuppressed;
  PARVEL_ASSIGN_OR_RETURN(std::string from, Identity(installed_));
  // An expected build equal to the installed one, or not a valid identity, is refused before
  // anything is removed.
  if (from == expected || !ValidIdentity(expected)) {
    return base::Fail(Unexpected("the expected build is installed already or no identity"));
  }
  // A leftover candidate is removed first, so prepare always starts with no candidate in place.
  PARVEL_RETURN_IF_ERROR(RemoveScratch(candidate()));
  base::Status prepared = prepare();
  // The pair is verified only if prepare succeeded. Either failure removes the candidate, ignores
  // that removal's own error, and returns the first error.
  if (prepared) prepared = VerifyPair(from, expected);
  if (!prepared) {
    (void)RemoveScratch(candidate());
    return base::Fail(prepared.error());
  }
  Journal journal;
  journal.phase = Phase::kStaged;
  journal.from = from;
  journal.to = expected;
  journal.target_version = target_version;
  // The journal comes last: until its rename no transaction exists, and a verified candidate is
  // only scratch that the next stage removes.
  PARVEL_RETURN_IF_ERROR(WriteJournal(journal));
  return Result::kStaged;
}

base::Status BackgroundUpdateTransaction::DiscardStaged(bool if_invalid) const {
  // A look before the lock, so that a folder without a journal is left
  // exactly as it is; anything doubtful goes on to the lock, whose checks
  // report it.
  if (auto st = SafeWorkspaceMetadata(workspace_); st) {
    // The early return happens only when the folder or the journal is plainly absent; a metadata
    // error falls through to AcquireLock.
    if (!*st) return base::Ok();
    auto journal = Metadata(base::JoinPath(workspace_, kJournalName));
    if (journal && !*journal) return base::Ok();
  }
  PARVEL_ASSIGN_OR_RETURN(auto lock, AcquireLock());
  // Another process holds the lock, so nothing is discarded.
  if (!lock) return base::Ok();
  PARVEL_ASSIGN_OR_RETURN(auto journal, ReadJournal(workspace_));
  // Only a staged journal without an accepted offer can be discarded.
  if (!journal || journal->phase != Phase::kStaged || journal->ReopenTray()) return base::Ok();
  if (if_invalid) {
    auto installed = Identity(installed_);
    auto staged = Identity(candidate());
    // With if_invalid, a stage whose two identities still match the journal stays; failing to read
    // either identity counts as invalid.
    if (installed && staged && *installed == journal->from && *staged == journal->to) {
      return base::Ok();
    }
  }
  // Journal first, candidate after: a failure in between leaves a candidate without a journal,
  // which the next stage removes.
  PARVEL_RETURN_IF_ERROR(RemoveJournal());
  return RemoveScratch(candidate());
}

base::Status BackgroundUpdateTransaction::RemoveJournal() const {
  // First: once the journal is gone nothing would ever remove it. Every
  // relaunch it serves has happened by now.
  if (auto environment = TrayEnvironmentPath()) {
    // The environment record is removed only if it is present. An error reading its metadata stops
    // the removal while the journal is still in place.
    PARVEL_ASSIGN_OR_RETURN(auto kept, Metadata(*environment));
    if (kept) {
      if (auto st = seams_.steps.unlink(fmt::format("unlink:{}", kTrayEnvironmentName),
                                        *environment);
          !st) {
        return base::Fail(Io(st.error()));
      }
    }
  }
  // The step is "unlink:transaction.json"; a failure leaves the journal and is reported as ErrIo.
  if (auto st =
          seams_.steps.unlink(fmt::format("unlink:{}", kJournalName), InWorkspace(kJournalName));
      !st) {
    return base::Fail(Io(st.error()));
  }
  return SyncDirectory(workspace_);
}

std::string BackgroundUpdateTransaction::InWorkspace(std::string_view name) const {
  return base::JoinPath(workspace_, name);
}

std::optional<std::string> SessionFolder() {
  // Nothing when the user has no runtime folder; otherwise its subfolder "parvel".
  auto runtime = base::UserRuntimeDir();
  if (!runtime) return std::nullopt;
  return base::JoinPath(*runtime, "parvel");
}

std::optional<std::string> BackgroundUpdateTransaction::UsableSessionFolder(bool create) const {
  // Without a configured session folder there is none to use.
  if (!seams_.session_folder) return std::nullopt;
  const std::string& folder = *seams_.session_folder;
  // Only the folder of ours is made: the runtime folder is the session's.
  if (create) {
    // mkdir's mode is reduced by the umask, so chmod sets 0700 again on a folder just made. An
    // existing folder is left as it is and judged by the check below.
    if (::mkdir(folder.c_str(), 0700) == 0) {
      if (::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
    } else if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  // A folder that is absent or fails the workspace checks is not usable.
  auto st = SafeWorkspaceMetadata(folder);
  if (!st || !*st) return std::nullopt;
  return folder;
}

std::optional<std::string> BackgroundUpdateTransaction::TrayEnvironmentPath(bool create) const {
  auto folder = UsableSessionFolder(create);
  if (!folder) return std::nullopt;
  // The name carries the first 16 hex digits of the SHA-256 of the cleaned workspace path, so the
  // dev and uat workspaces keep separate files in the one session folder.
  const std::string digest = base::SHA256Hex(base::CleanPath(workspace_));
  return base::JoinPath(*folder,
                        fmt::format("{}.{}", kTrayEnvironmentName, digest.substr(0, 16)));
}

base::Status BackgroundUpdateTransaction::ExpectIdentity(const std::string& bundle,
                                                         const std::string& expected) const {
  PARVEL_ASSIGN_OR_RETURN(std::string identity, Identity(bundle));
  if (identity != expected) {
    return base::Fail(Unexpected(fmt::format("{} is not the expected build", bundle)));
  }
  return base::Ok();
}

base::Status BackgroundUpdateTransaction::RenameExclusive(std::string_view step,
                                                          const std::string& from,
                                                          const std::string& to) const {
  // RENAME_NOREPLACE makes the rename fail when "to" already exists instead of replacing it; the
  // failure is returned as ErrIo.
  if (auto st = seams_.steps.rename(step, from, to, RENAME_NOREPLACE); !st) {
    return base::Fail(Io(st.error()));
  }
  return base::Ok();
}

}  // namespace parvel::update_transaction
