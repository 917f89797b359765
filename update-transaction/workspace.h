// The update workspace as the app's update transaction sees it: the
// look-ups every transaction step starts from, and the removal of the whole
// workspace once the app itself is gone.
//
// Errors carry one of the failure kinds below (test with base::Is); a
// look-up's own failure is wrapped in ErrIo.
#ifndef PARVEL_UPDATE_TRANSACTION_WORKSPACE_H_
#define PARVEL_UPDATE_TRANSACTION_WORKSPACE_H_

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::update_transaction {

// A folder, bundle or record failed the type, owner, permission-bit,
// link-count, same-device or resolved-path checks.
inline const base::Error ErrUnsafeLocation("unsafeLocation");
// The folder holds state that a recovery step must deal with first.
inline const base::Error ErrRecoveryRequired("recoveryRequired");
// A system call on the transaction's files failed.
inline const base::Error ErrIo("io");
// A build identity differs from the one expected, or is empty or too long.
inline const base::Error ErrUnexpectedBuild("unexpectedBuild");
// A record is empty, too large, undecodable or breaks the journal's rules;
// also a refused tray acknowledgement.
inline const base::Error ErrInvalidJournal("invalidJournal");

// <config_dir>/Parvel/Background Updates: the update workspace, which holds
// the lock files and one state folder per update channel.
std::string WorkspaceIn(std::string_view config_dir);

// The status of path without following a final link; nothing when there is
// no such entry; ErrIo for any other failure.
base::Result<std::optional<struct stat>> Metadata(const std::string& path);

// Whether path names itself: no symbolic link anywhere along it (a missing
// tail is judged by its existing ancestors).
bool ResolvesToItself(const std::string& path);

// A state folder's status: nothing when it does not exist; ErrUnsafeLocation
// unless it resolves to itself and is a folder owned by the effective user
// without group or other permission bits.
base::Result<std::optional<struct stat>> SafeWorkspaceMetadata(const std::string& folder);

// ErrRecoveryRequired when root, its "dev" or its "uat" holds a journal
// "transaction.json" or is unsafe or cannot be inspected; missing folders
// hold none.
base::Status CheckNoJournalInChannels(const std::string& root);

// Moves one item to the user's Trash.
using MoveToTrash = std::function<base::Status(const std::string& path)>;

// Moves the whole update workspace root to the Trash after an uninstall,
// once nothing in it is in flight; deletes nothing itself. holding is the
// caller's open descriptor of root/"Schedule.lock", whose exclusive lock it
// holds. Returns normally when root does not exist. ErrUnsafeLocation for a
// superuser, an unsafe root or a descriptor that is not that very lock;
// ErrRecoveryRequired while the installed app, "Worker.app" or a journal in
// root, "dev" or "uat" remains; the mover's error as it is.
base::Status TrashWorkspaceAfterUninstall(const std::string& root, const std::string& installed,
                                          int holding, const MoveToTrash& move_to_trash);

}  // namespace parvel::update_transaction

#endif  // PARVEL_UPDATE_TRANSACTION_WORKSPACE_H_
