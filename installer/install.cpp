/*
 * Puts the app from a mounted release image into place and finishes committed legacy updates for
 * the Installer. InstallParvel checks that the image is still the one named and that its payload
 * is genuine, then takes Schedule.lock without waiting when target is the default app place.
 * Before a replacement it asks for confirmation and recovers the update state, and it refuses
 * while any journal remains on a fresh install. It then copies the payload into a staging folder
 * beside target under a time limit, checks again, and moves the copy in with one renameat2.
 * RepairRunningInstallerUpdate uses the same checks and lock but only finishes the journal.
 */
#include "installer/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "app/updates/installer_payload.h"
#include "app/updates/update_temp_dir.h"
#include "installer/litter.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/user_dirs.h"
#include "internal/installation/settings.h"
#include "update-transaction/transaction.h"
#include "update-transaction/workspace.h"

namespace parvel::installer {
namespace {

using update_transaction::BackgroundUpdateStatePaths;
using update_transaction::BackgroundUpdateTransaction;
using update_transaction::ResolvesToItself;

// The channels whose update state folders under root are checked for blocking journals.
constexpr std::array<std::string_view, 2> kChannels = {"dev", "uat"};

// Payload path: the mount's Payload folder plus target's base name, so a target ending in
// Parvel.app reads <mount>/Payload/Parvel.app.
std::string PayloadOf(const InstallDisk& disk, const std::string& target) {
  return base::JoinPath(base::JoinPath(disk.mount, "Payload"), base::BaseName(target));
}

std::vector<std::string> StateFolders(const std::string& root) {
  std::vector<std::string> folders;
  for (auto channel : kChannels) {
    // A channel for which Workspace yields no folder is skipped and never checked.
    if (auto folder = BackgroundUpdateStatePaths::Workspace(root, channel)) {
      folders.push_back(*folder);
    }
  }
  return folders;
}

bool AnyBlocking(const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (BackgroundUpdateTransaction::HasBlockingJournal(f)) return true;
  }
  return false;
}

// The target's folder; a missing one (a fresh ~/Applications) is made,
// that folder alone.
base::Status EnsureTargetParent(const std::string& parent) {
  // Only the last path component is created; if its own parent is missing, mkdir fails with ENOENT
  // and the SysError is returned.
  if (::mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST) return base::Ok();
  return base::Fail(base::SysError("mkdir", parent, errno));
}

// The staging folder beside the target, held until it is removed with all
// it holds.
class Staging {
 public:
  explicit Staging(app::updates::TempFolder folder) : folder_(std::move(folder)) {}
  // Runs on every exit from InstallParvel. After an exchange the replaced app sits in the staging
  // folder, so removing the tree deletes the old app as well; a failed removal is ignored.
  ~Staging() { (void)RemoveTree(folder_.path()); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& path() const { return folder_.path(); }

 private:
  app::updates::TempFolder folder_;
};

base::Status Rename(const std::string& from, const std::string& to, unsigned flags) {
  // flags choose the mode: RENAME_NOREPLACE fails if target exists, and RENAME_EXCHANGE swaps the
  // two paths atomically.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    return base::Fail(base::WrapKind(ErrToolFailed, base::SysError("rename", to, errno)));
  }
  return base::Ok();
}

}  // namespace

base::Result<InstallPlaces> DefaultPlaces() {
  const std::string parent = installation::InstallParent();
  // An empty install parent is reported as HOME not being set.
  if (parent.empty()) return base::Fail("HOME is not set");
  PARVEL_ASSIGN_OR_RETURN(std::string config, base::UserConfigDir());
  return InstallPlaces{base::JoinPath(parent, installation::kAppBundleName),
                       update_transaction::WorkspaceIn(config)};
}

bool Installer::DiskStillMounted(const InstallDisk& disk) const {
  // Compares the disk found at the mount now with the one named, so a different attachment at the
  // same mount fails.
  return InstallDisk::At(images_, disk.mount) == disk;
}

bool Installer::Genuine(const std::string& bundle) const {
  // Both tests must pass: the path resolves to itself and the bundle verifies as Parvel.
  return ResolvesToItself(bundle) && app::updates::VerifyParvel(signing_, bundle);
}

base::Result<std::optional<base::UniqueFd>> LockInstallerUpdateState(const std::string& root) {
  const auto busy = [] { return base::Fail(ErrUpdateInProgress); };
  struct stat st {};
  // A missing root means no lock and no error; any other lstat failure counts as busy.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<base::UniqueFd>();
    return busy();
  }
  const uid_t user = ::getuid();
  // Owner, type and mode are all checked: mode 0700 passes, while 0750 fails because of the group
  // bits.
  if (st.st_uid != user || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 ||
      !ResolvesToItself(root)) {
    return busy();
  }
  const std::string lock = base::JoinPath(root, "Schedule.lock");
  base::UniqueFd fd(
      ::open(lock.c_str(), O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return busy();
  struct stat fst {};
  // A link count other than 1 refuses a hard-linked lock file, and LOCK_NB fails at once when
  // another process holds the lock. The lock lasts as long as the returned descriptor.
  if (::fstat(fd.get(), &fst) != 0 || fst.st_uid != user || fst.st_nlink != 1 ||
      !S_ISREG(fst.st_mode) || (fst.st_mode & 077) != 0 ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return busy();
  }
  return std::optional<base::UniqueFd>(std::move(fd));
}

base::Result<bool> ConfirmInstallerReplacement(const std::function<bool()>& confirm,
                                               const std::function<base::Status()>& recover) {
  // Recovery runs only after a yes, so a decline leaves the update state untouched.
  if (!confirm()) return false;
  PARVEL_RETURN_IF_ERROR(recover());
  return true;
}

base::Status Installer::RecoverInstallerUpdateState(const std::string& installed,
                                                    const std::string& root) const {
  const auto refuse = [] { return base::Fail(ErrUpdateRecoveryRequired); };
  const std::vector<std::string> folders = StateFolders(root);
  // Blocking journals in any channel folder are refused before anything else is touched.
  if (AnyBlocking(folders)) return refuse();
  if (BackgroundUpdateTransaction::HasJournal(root)) {
    auto installed_update = app::updates::VerifiedInstallerUpdateOf(signing_, installed);
    if (!installed_update) return refuse();
    // Each bundle the transaction meets must verify with the installed app's channel and key, and
    // yields its build.
    auto validate = [&](const std::string& bundle) -> base::Result<std::string> {
      PARVEL_ASSIGN_OR_RETURN(auto update, app::updates::VerifiedInstallerUpdateOf(signing_, bundle));
      if (update.channel != installed_update->channel || update.key != installed_update->key) {
        return base::Fail(ErrUpdateRecoveryRequired);
      }
      return update.build;
    };
    // The installer never stops or starts the service: a step that needs it
    // is left to the app.
    BackgroundUpdateTransaction transaction(
        installed, root, validate,
        [](const std::optional<std::string>&, bool) { return false; },
        [](bool) { return false; });
    // Whatever RecoverLegacyCommitted leaves behind is checked again below.
    if (!transaction.RecoverLegacyCommitted()) return refuse();
  }
  // A journal still present after recovery means it could not finish here.
  if (BackgroundUpdateTransaction::HasJournal(root)) return refuse();
  if (BackgroundUpdateTransaction::HasBlockingJournal(root) || AnyBlocking(folders)) {
    return refuse();
  }
  return base::Ok();
}

base::Result<bool> Installer::InstallParvel(const InstallDisk& disk, const std::string& target,
                                            const Confirm& confirm_replacement) const {
  const std::string payload = PayloadOf(disk, target);
  if (!DiskStillMounted(disk)) return base::Fail(ErrSource);
  if (!Genuine(payload)) return base::Fail(ErrSource);

  std::optional<std::string> root;
  // Update state is consulted only when installing to the default place; any other target skips
  // both the lock and the journal checks.
  if (target == places_.app) root = places_.root;
  std::optional<base::UniqueFd> lock;
  if (root) {
    PARVEL_ASSIGN_OR_RETURN(lock, LockInstallerUpdateState(*root));
  }
  // False when the workspace is missing, and then no recovery or journal check is done.
  const bool locked = lock.has_value();

  struct stat st {};
  // lstat makes a link at target count as existing, judged by the link and not by what it points
  // to.
  const bool existing = ::lstat(target.c_str(), &st) == 0;
  if (existing) {
    if (!Genuine(target)) return base::Fail(ErrConflict);
    PARVEL_ASSIGN_OR_RETURN(
        bool confirmed, ConfirmInstallerReplacement(confirm_replacement, [&]() -> base::Status {
          if (root && locked) return RecoverInstallerUpdateState(target, *root);
          return base::Ok();
        }));
    if (!confirmed) return false;
  } else if (root && locked) {
    if (BackgroundUpdateTransaction::HasJournal(*root) ||
        BackgroundUpdateTransaction::HasBlockingJournal(*root) || AnyBlocking(StateFolders(*root))) {
      return base::Fail(ErrUpdateRecoveryRequired);
    }
  }

  const std::string parent = base::ParentDir(target);
  PARVEL_RETURN_IF_ERROR(EnsureTargetParent(parent));
  // What killed runs left here, before this run adds its own.
  SweepStaleFolders(parent, kStagingFolderPrefix);
  PARVEL_ASSIGN_OR_RETURN(app::updates::TempFolder folder,
                          app::updates::CreateTempFolder(parent, kStagingFolderPrefix));
  Staging staging(std::move(folder));
  const std::string staged = base::JoinPath(staging.path(), base::BaseName(payload));

  {
    // The copy is cancelled once copy_limit_ has passed, and cancel() releases the timeout as soon
    // as the copy returns.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), copy_limit_);
    auto copied = base::CopyBundle(ctx, payload, staged);
    cancel();
    if (!copied) return base::Fail(base::WrapKind(ErrToolFailed, copied.error()));
  }
  // The copy and the image are checked again, since either could have changed while the copy ran.
  if (!Genuine(staged)) return base::Fail(ErrSource);
  if (!DiskStillMounted(disk)) return base::Fail(ErrSource);

  if (existing) {
    // target is checked once more right before the exchange, so whatever is swapped out is still a
    // genuine app.
    if (!Genuine(target)) return base::Fail(ErrConflict);
    PARVEL_RETURN_IF_ERROR(Rename(staged, target, RENAME_EXCHANGE));
  } else {
    // Fails if something appeared at target after the lstat, instead of overwriting it.
    PARVEL_RETURN_IF_ERROR(Rename(staged, target, RENAME_NOREPLACE));
  }
  return true;
}

base::Result<InstallerRepairResult> Installer::RepairRunningInstallerUpdate(
    const InstallDisk& disk, const std::string& target, const Confirm& confirm_repair) const {
  // Only the default place has update state to repair; anything else is unavailable rather than an
  // error.
  if (target != places_.app) return InstallerRepairResult::kUnavailable;
  const std::string& root = places_.root;
  // The committed journal is looked for before taking the lock and again after, since it may be
  // finished meanwhile.
  if (!BackgroundUpdateTransaction::HasCommittedJournal(root)) {
    return InstallerRepairResult::kUnavailable;
  }
  if (!DiskStillMounted(disk)) return base::Fail(ErrSource);
  if (!Genuine(PayloadOf(disk, target))) return base::Fail(ErrSource);
  if (!Genuine(target)) return base::Fail(ErrConflict);
  PARVEL_ASSIGN_OR_RETURN(auto lock, LockInstallerUpdateState(root));
  // A missing workspace gives no lock and is reported as requiring recovery.
  if (!lock) return base::Fail(ErrUpdateRecoveryRequired);
  if (!BackgroundUpdateTransaction::HasCommittedJournal(root)) {
    return InstallerRepairResult::kUnavailable;
  }
  if (!confirm_repair()) return InstallerRepairResult::kCanceled;
  // Runs while lock still holds Schedule.lock; the lock is released when the function returns.
  PARVEL_RETURN_IF_ERROR(RecoverInstallerUpdateState(target, root));
  return InstallerRepairResult::kRepaired;
}

}  // namespace parvel::installer
