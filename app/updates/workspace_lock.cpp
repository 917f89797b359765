#include "app/updates/workspace_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

LockResult Unsafe(std::string reason) {
  return LockResult{LockResult::Kind::kUnsafe, base::UniqueFd(), std::move(reason)};
}

bool Private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

LockResult AcquireLockResult(const std::string& workspace, std::string_view name) {
  if (::geteuid() == 0) return Unsafe("the update workspace is not used as root");
  if (!update_transaction::ResolvesToItself(base::ParentDir(workspace))) {
    return Unsafe(fmt::format("the path of {} holds a symbolic link", workspace));
  }
  if (auto made = base::MakeDirs(workspace, 0700); !made) return Unsafe(made.error().Text());
  struct stat dir {};
  if (::lstat(workspace.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !Private(dir)) {
    return Unsafe(fmt::format("{} is not a private folder of this user", workspace));
  }
  const std::string path = base::JoinPath(workspace, name);
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Unsafe(base::SysError("open", path, errno).Text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !Private(st) || st.st_nlink != 1) {
    return Unsafe(fmt::format("{} is not a private lock file of this user", path));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return LockResult{LockResult::Kind::kBusy, base::UniqueFd(), ""};
    return Unsafe(base::SysError("flock", path, errno).Text());
  }
  return LockResult{LockResult::Kind::kAcquired, std::move(fd), ""};
}

bool BlocksTrayOpening(const std::string& workspace) {
  return !update_transaction::CheckNoJournalInChannels(workspace);
}

}  // namespace parvel::app::updates
