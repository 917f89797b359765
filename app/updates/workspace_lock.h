// The per-user update workspace, "Parvel/Background Updates" in the user's
// configuration folder, and its lock files ("Tray.lock", "Schedule.lock"),
// with which the tray, the scheduled updater, the manual install and the
// uninstall stay apart. Locks are exclusive flock(2) locks, never waited
// for: a lock held elsewhere answers busy at once.
#ifndef PARVEL_APP_UPDATES_WORKSPACE_LOCK_H_
#define PARVEL_APP_UPDATES_WORKSPACE_LOCK_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::app::updates {

inline constexpr std::string_view kScheduleLockName = "Schedule.lock";
inline constexpr std::string_view kTrayLockName = "Tray.lock";

struct LockResult {
  enum class Kind { kAcquired, kBusy, kUnsafe };
  Kind kind = Kind::kUnsafe;
  // Open only when acquired; closing it releases the lock.
  base::UniqueFd fd;
  // Why it is unsafe, for the log.
  std::string reason;
};

// Makes sure workspace exists as a private folder of this user: created
// 0700 with its ancestors (the creation's own error as it is); ErrPreflight
// for root, a link in its parent path, or a folder of the wrong type, owner
// or bits, or one that does not resolve to itself.
base::Status EnsureWorkspace(const std::string& workspace);

// EnsureWorkspace, then opens or creates workspace/name (0600, no link followed, non-blocking, close-on-exec),
// checks it is a private regular file of one link and locks it.
LockResult AcquireLockResult(const std::string& workspace, std::string_view name);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_WORKSPACE_LOCK_H_
