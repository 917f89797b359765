// The managed file transaction: every change the service makes to an
// assistant's file (Codex's "config.toml" and "hooks.json", Claude Code's
// "settings.json") and to the side files beside it is a compare-and-swap
// against the state its caller last saw (path, existence, SHA-256 of the
// bytes). The file is read again just before acting and the operation
// refuses with ErrConfigChanged when anything differs, so an edit the user
// or the assistant made in the meantime is never overwritten.
//
// New content is written crash-safely: a temporary file in the target's own
// folder (".parvel-config-*" for a managed write, ".parvel-restore-*" for a
// restore or removal), mode 0600, flushed, the target compared once more,
// renamed over it, the folder flushed. A reader finds the old bytes or the
// new ones, never a mix. The first managed write of a file leaves beside it
// either P".parvel.backup" (the bytes before) or P".parvel.backup.absent"
// (P did not exist); a backup marker is created exclusively and never
// replaced. A temporary file that a killed process left in a folder is
// removed by the next write in that folder.
//
// The operations hold no lock and keep no state; the configurator runs them
// one at a time under its applyMu. Against other writers the compare just
// before the rename is the only protection: a write between that compare and
// the rename is lost.
#ifndef PARVEL_INTERNAL_CONNECTORS_TRANSACTION_H_
#define PARVEL_INTERNAL_CONNECTORS_TRANSACTION_H_

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/digest.h"
#include "internal/base/error.h"

namespace parvel::connectors {

// Assistants' configuration files are small; a file larger than this is
// not one and is refused when read.
inline constexpr size_t kMaxTargetBytes = 16 << 20;

// SHA-256 of a file's bytes.
using Digest = base::SHA256Digest;

Digest sha256(std::string_view bytes);
// The SHA-256 of the empty byte string: the digest of a missing file.
const Digest& emptyDigest();

// What a caller knows about one file.
struct targetState {
  std::string path;  // as the caller passes it, neither made absolute nor cleaned
  bool exists = false;
  Digest digest{};
};

// Same path bytes, same existence, same digest.
bool sameTarget(const targetState& a, const targetState& b);

// The four primitives the transaction is built from, replaceable so that
// tests can make one fail or stop the process at it. A value copied into
// each call, never shared mutable state.
struct fileTransaction {
  std::function<base::Status(const std::string& path, bool requirePrivate)> checkOwned;
  // Renames from onto to, within one folder.
  std::function<base::Status(const std::string& from, const std::string& to)> replace;
  // Flushes the open file's data to stable storage; path names it in errors.
  std::function<base::Status(int fd, const std::string& path)> syncFile;
  std::function<base::Status(const std::string& dir)> syncDir;
};

// checkOwnedFile, atomicReplace, fsync, syncDirectory.
fileTransaction newFileTransaction();

// The outcome of an operation that changes a file. changed is true from the
// moment the rename or removal happened: an error with changed true means
// only the flush of the folder failed (the change is in place, its
// durability unconfirmed); an error with changed false means nothing was
// changed.
struct fileChange {
  bool changed = false;
  base::Status status;
};

// A file as read now: its state and its bytes.
struct inspectedTarget {
  targetState state;
  std::string bytes;
};

// Reads the whole file, following a symbolic link. An empty path or a
// missing file is no error: {path, not existing, emptyDigest()} and no
// bytes. Anything that is not a regular file, or larger than 16 MiB, fails.
base::Result<inspectedTarget> inspectTarget(const std::string& path);

// Whether anything (file, folder, link, dangling link) is at path, without
// following a final link.
base::Result<bool> pathExists(const std::string& path);

// A regular file, not a link, owned by the effective user, and with
// requirePrivate no group or other permission bit. A failing lstat is
// returned unchanged; otherwise ErrConfigPermission wrapped as "...: target
// is not a regular file", "...: target is not owned by the active user",
// "...: target is not owner-only".
base::Status checkOwnedFile(const std::string& path, bool requirePrivate);
base::Status atomicReplace(const std::string& from, const std::string& to);
base::Status syncDirectory(const std::string& dir);

// Writes data as the new content of expected.path while the file is still
// in state expected, making its backup marker first (ensureBackup). A
// missing file is created, and so is its folder (owner-only) when that is
// missing too. The result has mode 0600. ErrConfigConflict for an empty path,
// ErrConfigChanged when the file differs before writing or just before the
// rename.
fileChange writeExpected(const fileTransaction& tx, const targetState& expected,
                         std::string_view data);

// Makes sure a backup marker exists beside path: data is its current content
// and existed whether it exists. An existing marker must be a private file
// of the user and stays as it is; both markers present: ErrConfigConflict.
base::Status ensureBackup(const fileTransaction& tx, const std::string& path, std::string_view data,
                          bool existed);

// Creates path holding data, mode 0600, only when nothing is there (the
// link's EEXIST otherwise, unchanged). The file appears whole or not at
// all: it is written and flushed under a temporary name first.
base::Status writeExclusive(const fileTransaction& tx, const std::string& path,
                            std::string_view data);

// What restore did, and the marker it restored from as it read it (so that
// a caller can remove exactly that marker afterwards).
struct restoredChange : fileChange {
  targetState marker;
};

// Puts back what the backup markers of path record: the backup's bytes, or
// the removal of a file that did not exist. path must be a private file of
// the user. The markers stay. ErrConfigConflict for an empty path or when no
// marker exists.
restoredChange restore(const fileTransaction& tx, const std::string& path);

// Like writeExpected without a backup, with the target's privacy check
// chosen by the caller; an expected state of a missing file creates it.
fileChange replaceExpected(const fileTransaction& tx, const targetState& expected,
                           std::string_view data, bool requirePrivate);
// replaceExpected with the owner-only requirement, for restore and rollback.
fileChange replaceWithoutBackup(const fileTransaction& tx, const targetState& expected,
                                std::string_view data);

// Removes expected.path while it is still in state expected (a private file
// of the user). A missing file that expected says is missing: nothing to do.
fileChange deleteExpected(const fileTransaction& tx, const targetState& expected);

// The side files beside a managed file.
std::string backupPath(std::string_view path);             // P".parvel.backup"
std::string absentMarkerPath(std::string_view path);       // P".parvel.backup.absent"
std::string developmentBackupPath(std::string_view path);  // P".parvel.development.backup"

}  // namespace parvel::connectors

#endif  // PARVEL_INTERNAL_CONNECTORS_TRANSACTION_H_
