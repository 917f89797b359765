/*
 * Changes assistant configuration files by whole-file replacement: new bytes go to a 0600
 * temporary in the target's folder, which is flushed, and the target is then checked to be
 * unchanged since it was read (same path, existence and SHA-256), checked for ownership, renamed
 * over, and its folder flushed. The first write of a target first leaves a backup of its bytes, or
 * an empty absent marker when it did not exist; restore later puts the backup back or deletes the
 * file. Every filesystem step that can fail goes through the function members of fileTransaction,
 * which newFileTransaction fills with the real calls.
 */
#include "internal/connectors/transaction.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/connectors/errors.h"

namespace parvel::connectors {
namespace {

// Config writes and markers use the first prefix, restores the second; the sweep removes leftovers
// of both.
constexpr std::string_view kConfigTemporary = ".parvel-config-";
constexpr std::string_view kRestoreTemporary = ".parvel-restore-";
// mkstemp's unique part: six letters and digits.
constexpr size_t kUniqueLength = 6;

// ASCII only, whatever the locale.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// name is one of our temporary names.
bool isTemporaryName(std::string_view name) {
  // A name must be a prefix followed by exactly six letters or digits; e.g.
  // ".parvel-config-a1B2c3" matches, ".parvel-config-a1B2c" and ".parvel-config-a1B2c-" do not.
  for (std::string_view prefix : {kConfigTemporary, kRestoreTemporary}) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kUniqueLength) continue;
    std::string_view unique = name.substr(prefix.size());
    bool all = true;
    for (char c : unique) all = all && isAlnum(c);
    if (all) return true;
  }
  return false;
}

// Removes the temporary files that a process killed in the middle of a write
// left in dir: regular files of the user under our temporary names. Every
// write runs under the configurator's applyMu, so none of them is in use.
// Best effort: what cannot be looked at or removed stays.
void sweepTemporaries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const uid_t self = ::geteuid();
  while (struct dirent* entry = ::readdir(d)) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat st;
    // Not following links, a symlink under a temporary name is judged as itself and skipped by the
    // regular-file test.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    (void)::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

// A temporary file in a folder, removed on every way out unless kept.
class temporaryFile {
 public:
  temporaryFile() = default;
  temporaryFile(const temporaryFile&) = delete;
  temporaryFile& operator=(const temporaryFile&) = delete;
  // The descriptor is closed before the unlink; path_ is empty before Create and after Release,
  // leaving nothing to remove.
  ~temporaryFile() {
    fd_.reset();
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  // Creates a new file "<prefix>XXXXXX" in dir holding data, mode 0600
  // whatever the umask, flushed with tx.syncFile and closed.
  base::Status Create(const fileTransaction& tx, const std::string& dir, std::string_view prefix,
                      std::string_view data) {
    // Each new temporary first clears what crashed writes left in the same folder.
    sweepTemporaries(dir);
    std::string name = base::JoinPath(dir, fmt::format("{}XXXXXX", prefix));
    // mkostemp fills in the XXXXXX of name, which then holds the real path.
    fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd_) return base::Fail(base::SysError("create temporary", name, errno));
    path_ = std::move(name);
    if (::fchmod(fd_.get(), 0600) != 0) return base::Fail(base::SysError("chmod", path_, errno));
    PARVEL_RETURN_IF_ERROR(base::Chmod(path_, 0600));
    PARVEL_RETURN_IF_ERROR(base::WriteAll(fd_.get(), data, path_));
    // Goes through tx.syncFile so the flush can be replaced, and the data is on disk before any
    // rename or link makes it visible.
    PARVEL_RETURN_IF_ERROR(tx.syncFile(fd_.get(), path_));
    // Released first so the destructor does not close it a second time, and a failed close is
    // reported.
    if (::close(fd_.release()) != 0) return base::Fail(base::SysError("close", path_, errno));
    return base::Ok();
  }

  const std::string& path() const { return path_; }
  // The file was renamed away: nothing to remove any more.
  void Release() { path_.clear(); }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(base::SysError("remove", path, errno));
  return base::Ok();
}

// Makes the folder of a file about to be created when it is missing: an
// assistant installed but never run has no folder of its own yet. Only that
// one folder is made, owner-only, and its entry flushed in the folder above;
// a missing folder further up stays an error.
base::Status ensureTargetFolder(const fileTransaction& tx, const std::string& path) {
  const std::string dir = base::ParentDir(path);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    // An existing folder is taken as it is.
    if (errno == EEXIST) return base::Ok();
    return base::Fail(base::SysError("mkdir", dir, errno));
  }
  PARVEL_RETURN_IF_ERROR(base::Chmod(dir, 0700));  // whatever the umask
  // Flushes the folder above so the new folder's own entry is on disk.
  return tx.syncDir(base::ParentDir(dir));
}

// The target read now must still be in state expected.
base::Status compareExpected(const targetState& expected) {
  // Rereads the target now, to catch any change since the caller read it.
  PARVEL_ASSIGN_OR_RETURN(inspectedTarget latest, inspectTarget(expected.path));
  if (!sameTarget(latest.state, expected)) return base::Fail(ErrConfigChanged);
  return base::Ok();
}

// Moves tmp over expected.path while it is still as expected, then flushes
// the folder.
fileChange swapIn(const fileTransaction& tx, temporaryFile& tmp, const targetState& expected,
                  bool requirePrivate) {
  // Order: compare, check ownership of an existing target, rename, then flush; a failure before
  // the rename leaves the target untouched.
  if (auto same = compareExpected(expected); !same) return {false, same};
  if (expected.exists) {
    if (auto owned = tx.checkOwned(expected.path, requirePrivate); !owned) return {false, owned};
  }
  if (auto moved = tx.replace(tmp.path(), expected.path); !moved) return {false, moved};
  // The temporary's name now belongs to the target, so the destructor must not unlink it.
  tmp.Release();
  // The change counts as made even when the folder flush fails; only the status carries that
  // failure.
  return {true, tx.syncDir(base::ParentDir(expected.path))};
}

}  // namespace

Digest sha256(std::string_view bytes) { return base::SHA256(bytes); }

// The digest of an absent or unread target, so a missing file and an empty one differ only in
// exists.
const Digest& emptyDigest() {
  static const Digest kEmpty = sha256("");
  return kEmpty;
}

// Equal when path, existence and digest agree; modes and times are not compared.
bool sameTarget(const targetState& a, const targetState& b) {
  return a.path == b.path && a.exists == b.exists && a.digest == b.digest;
}

fileTransaction newFileTransaction() {
  fileTransaction tx;
  tx.checkOwned = checkOwnedFile;
  tx.replace = atomicReplace;
  tx.syncFile = [](int fd, const std::string& path) -> base::Status {
    if (::fsync(fd) != 0) return base::Fail(base::SysError("sync", path, errno));
    return base::Ok();
  };
  tx.syncDir = syncDirectory;
  return tx;
}

// An empty path or a missing file gives an absent state with the empty digest; other read errors
// fail, and the final link is followed.
base::Result<inspectedTarget> inspectTarget(const std::string& path) {
  inspectedTarget out;
  out.state.path = path;
  out.state.digest = emptyDigest();
  if (path.empty()) return out;
  auto bytes = base::ReadRegularFile(path, kMaxTargetBytes, base::FinalLink::kFollow);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return out;
    return base::Fail(bytes.error());
  }
  out.state.exists = true;
  out.state.digest = sha256(*bytes);
  out.bytes = *std::move(bytes);
  return out;
}

base::Result<bool> pathExists(const std::string& path) { return base::Exists(path); }

base::Status checkOwnedFile(const std::string& path, bool requirePrivate) {
  struct stat st;
  // lstat looks at a symlink itself, so a linked target fails the regular-file test.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(namedError(ErrConfigPermission, "target is not a regular file"));
  }
  if (st.st_uid != ::geteuid()) {
    return base::Fail(namedError(ErrConfigPermission, "target is not owned by the active user"));
  }
  // Any group or other bit fails; e.g. 0640 and 0644 fail, 0600 passes.
  if (requirePrivate && (st.st_mode & 0077) != 0) {
    return base::Fail(namedError(ErrConfigPermission, "target is not owner-only"));
  }
  return base::Ok();
}

base::Status atomicReplace(const std::string& from, const std::string& to) {
  // Atomic because the temporary sits in the target's own folder.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::SysError("rename", to, errno));
  }
  return base::Ok();
}

base::Status syncDirectory(const std::string& dir) { return base::SyncDir(dir); }

fileChange writeExpected(const fileTransaction& tx, const targetState& expected,
                         std::string_view data) {
  if (expected.path.empty()) {
    return {false, base::Fail(namedError(ErrConfigConflict, "target path is empty"))};
  }
  auto current = inspectTarget(expected.path);
  if (!current) return {false, base::Fail(current.error())};
  if (!sameTarget(current->state, expected)) return {false, base::Fail(ErrConfigChanged)};
  // Only an existing target has an owner to check, and it need not be owner-only, so a user's 0644
  // file can be written.
  if (current->state.exists) {
    if (auto owned = tx.checkOwned(expected.path, false); !owned) return {false, owned};
  }
  if (!current->state.exists) {
    if (auto folder = ensureTargetFolder(tx, expected.path); !folder) return {false, folder};
  }
  // The backup holds the bytes read just now; an existing marker is kept as it is, so later writes
  // never overwrite the first backup.
  if (auto backup = ensureBackup(tx, expected.path, current->bytes, current->state.exists);
      !backup) {
    return {false, backup};
  }
  temporaryFile tmp;
  if (auto made = tmp.Create(tx, base::ParentDir(expected.path), kConfigTemporary, data); !made) {
    return {false, made};
  }
  // Not requiring owner-only here; the file written is the 0600 temporary anyway.
  return swapIn(tx, tmp, expected, false);
}

base::Status ensureBackup(const fileTransaction& tx, const std::string& path, std::string_view data,
                          bool existed) {
  const std::string backup = backupPath(path);
  const std::string absent = absentMarkerPath(path);
  PARVEL_ASSIGN_OR_RETURN(const bool has_backup, pathExists(backup));
  PARVEL_ASSIGN_OR_RETURN(const bool has_absent, pathExists(absent));
  // A target cannot both have existed and been absent, so two markers are refused.
  if (has_backup && has_absent) {
    return base::Fail(namedError(ErrConfigConflict, "both backup markers exist"));
  }
  if (has_backup) return tx.checkOwned(backup, true);
  if (has_absent) return tx.checkOwned(absent, true);
  if (existed) return writeExclusive(tx, backup, data);
  // An empty file whose presence alone records that the target did not exist.
  return writeExclusive(tx, absent, "");
}

base::Status writeExclusive(const fileTransaction& tx, const std::string& path,
                            std::string_view data) {
  // Written and flushed under a temporary name, then linked into place: the
  // link fails when anything is at path, as an exclusive creation would,
  // and a crash never leaves a partial marker that would then be kept
  // forever.
  const std::string dir = base::ParentDir(path);
  temporaryFile tmp;
  PARVEL_RETURN_IF_ERROR(tmp.Create(tx, dir, kConfigTemporary, data));
  // The link leaves the marker and the temporary as two names of one file; the destructor then
  // unlinks the temporary name.
  if (::link(tmp.path().c_str(), path.c_str()) != 0) {
    return base::Fail(base::SysError("create", path, errno));
  }
  return tx.syncDir(dir);
}

// Needs an owner-only target and puts the backup's bytes back, or deletes the target when only the
// absent marker exists; out.marker reports the marker used, which this function does not delete.
restoredChange restore(const fileTransaction& tx, const std::string& path) {
  restoredChange out;
  auto done = [&out](fileChange change) {
    out.changed = change.changed;
    out.status = std::move(change.status);
    return std::move(out);
  };
  auto fail = [&done](base::Error err) { return done({false, base::Fail(std::move(err))}); };
  if (path.empty()) return fail(namedError(ErrConfigConflict, "target path is empty"));
  if (auto owned = tx.checkOwned(path, true); !owned) return fail(owned.error());
  const std::string backup = backupPath(path);
  auto has_backup = pathExists(backup);
  if (!has_backup) return fail(has_backup.error());
  if (*has_backup) {
    if (auto owned = tx.checkOwned(backup, true); !owned) return fail(owned.error());
    // Refusing a final link, so the backup's bytes are its own and not those of some linked file.
    auto saved = base::ReadRegularFile(backup, kMaxTargetBytes, base::FinalLink::kRefuse);
    if (!saved) return fail(saved.error());
    out.marker = {backup, true, sha256(*saved)};
    auto current = inspectTarget(path);
    if (!current) return fail(current.error());
    // The replace is checked against the state read just now, and writes no new backup.
    return done(replaceWithoutBackup(tx, current->state, *saved));
  }
  const std::string absent = absentMarkerPath(path);
  auto has_absent = pathExists(absent);
  if (!has_absent) return fail(has_absent.error());
  // Neither marker means nothing to restore from.
  if (!*has_absent) return fail(namedError(ErrConfigConflict, "backup not found"));
  if (auto owned = tx.checkOwned(absent, true); !owned) return fail(owned.error());
  auto marker = inspectTarget(absent);
  if (!marker) return fail(marker.error());
  out.marker = marker->state;
  // The target is the file an apply created, so it goes; the absent marker stays for the caller.
  if (auto removed = removeFile(path); !removed) return fail(removed.error());
  return done({true, tx.syncDir(base::ParentDir(path))});
}

// Writes under the restore prefix, with no backup, replacing the target only while it is still as
// expected.
fileChange replaceExpected(const fileTransaction& tx, const targetState& expected,
                           std::string_view data, bool requirePrivate) {
  temporaryFile tmp;
  if (auto made = tmp.Create(tx, base::ParentDir(expected.path), kRestoreTemporary, data); !made) {
    return {false, made};
  }
  return swapIn(tx, tmp, expected, requirePrivate);
}

fileChange replaceWithoutBackup(const fileTransaction& tx, const targetState& expected,
                                std::string_view data) {
  return replaceExpected(tx, expected, data, true);
}

fileChange deleteExpected(const fileTransaction& tx, const targetState& expected) {
  if (auto same = compareExpected(expected); !same) return {false, same};
  // A target that was absent and still is: nothing changes, and that counts as success.
  if (!expected.exists) return {false, base::Ok()};
  if (auto owned = tx.checkOwned(expected.path, true); !owned) return {false, owned};
  if (auto removed = removeFile(expected.path); !removed) return {false, removed};
  return {true, tx.syncDir(base::ParentDir(expected.path))};
}

// E.g. config.toml gives config.toml.parvel.backup and config.toml.parvel.backup.absent.
std::string backupPath(std::string_view path) { return fmt::format("{}.parvel.backup", path); }
std::string absentMarkerPath(std::string_view path) {
  return fmt::format("{}.parvel.backup.absent", path);
}
std::string developmentBackupPath(std::string_view path) {
  return fmt::format("{}.parvel.development.backup", path);
}

}  // namespace parvel::connectors
