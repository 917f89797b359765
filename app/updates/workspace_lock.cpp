/*
 * Creates and checks this user's private workspace folder, then opens a named lock file in it and
 * tries an exclusive flock without waiting. The answer is acquired with the open descriptor, busy,
 * or unsafe with a reason for the log. EnsureWorkspace must pass before any lock file is opened.
 * The lock lasts only as long as the returned descriptor stays open.
 */
#include "app/updates/workspace_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/updates/build_identity.h"
#include "internal/base/files.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

LockResult Unsafe(std::string reason) {
  return LockResult{LockResult::Kind::kUnsafe, base::UniqueFd(), std::move(reason)};
}

// Owner is the real uid and no group or other bits are set. For example, 0700 passes, while 0750
// fails because 0750 & 077 is 050.
bool Private(const struct stat& st) { return st.st_uid == ::getuid() && (st.st_mode & 077) == 0; }

}  // namespace

base::Status EnsureWorkspace(const std::string& workspace) {
  // The superuser is refused before anything is created, so no folder is left behind.
  if (::getuid() == 0) return base::Fail(ErrPreflight);
  // The parent is checked before MakeDirs, so nothing is created beneath a linked parent.
  if (!update_transaction::ResolvesToItself(base::ParentDir(workspace))) {
    return base::Fail(ErrPreflight);
  }
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(workspace, 0700));
  struct stat dir {};
  // This is checked again after creation, because MakeDirs may find an existing folder with other
  // bits, another owner or a link.
  if (::lstat(workspace.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !Private(dir) ||
      !update_transaction::ResolvesToItself(workspace)) {
    return base::Fail(ErrPreflight);
  }
  return {};
}

LockResult AcquireLockResult(const std::string& workspace, std::string_view name) {
  if (auto ready = EnsureWorkspace(workspace); !ready) {
    return Unsafe(fmt::format("the update workspace {} failed its checks: {}", workspace,
                              ready.error().Text()));
  }
  const std::string path = base::JoinPath(workspace, name);
  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps the open from hanging on a
  // FIFO.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Unsafe(base::SysError("open", path, errno).Text());
  struct stat st {};
  // A link count above one means the lock file also sits elsewhere under another name.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Private(st) || st.st_nlink != 1) {
    return Unsafe(fmt::format("{} is not a private lock file of this user", path));
  }
  // LOCK_NB makes a lock held by another descriptor answer busy at once.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockResult{LockResult::Kind::kBusy, base::UniqueFd(), ""};
    return Unsafe(base::SysError("flock", path, errno).Text());
  }
  return LockResult{LockResult::Kind::kAcquired, std::move(fd), ""};
}

}  // namespace parvel::app::updates
