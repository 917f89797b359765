/*
 * Reads the bundle's Info.plist to decide whether an installation is managed. Takes a shared lease
 * on the lock file only after checking each folder between the file and the boundary, and then the
 * file itself.
 */
#include "internal/installation/managed_installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/platform/linux/plist.h"

namespace parvel::installation {
namespace {

base::Error Denied(std::string_view path) { return base::Wrap(ErrPermissionDenied, path); }

}  // namespace

bool ManagedInstallation::IsManaged(const std::string& bundle_path) {
  auto info = platform::linux_os::ReadPlist(base::JoinPath(bundle_path, "Contents/Info.plist"));
  if (!info) return false;
  const std::string* distribution = info->FindString("ParvelDistribution");
  return distribution != nullptr && *distribution == kManagedDistribution;
}

base::Result<FileLock> ManagedInstallation::AcquireLease(const std::string& path, uid_t owner,
                                                         const std::string& boundary) {
  // Trailing slashes are trimmed, then exactly one is added, so boundary "/r/ok/" gives prefix
  // "/r/ok/". A path under "/r/okx" then fails the prefix test.
  std::string prefix = boundary;
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
  if (prefix != "/") prefix += '/';
  if (!path.starts_with(prefix)) return base::Fail(Denied(path));
  const std::string stop = prefix == "/" ? "/" : prefix.substr(0, prefix.size() - 1);

  // For /r/ok/Library/Parvel/install.lock with boundary /r/ok, this checks /r/ok/Library/Parvel
  // and /r/ok/Library, then stops.
  for (std::string dir = base::ParentDir(path); dir != "/" && dir != stop;
       dir = base::ParentDir(dir)) {
    struct stat st;
    // lstat does not follow links, so a folder that is a link fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", dir, errno));
    // 022 is the group and other write bits.
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 022) != 0) {
      return base::Fail(Denied(dir));
    }
  }
  // O_NOFOLLOW makes a linked file fail to open. O_NONBLOCK keeps a FIFO from blocking the open,
  // so the type check can refuse it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  struct stat st;
  // fstat on the open descriptor checks the same file that is then locked.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 022) != 0 || st.st_nlink != 1) {
    return base::Fail(Denied(path));
  }
  // LOCK_NB fails at once with EWOULDBLOCK while another holds the lock exclusively.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    return base::Fail(base::SysError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace parvel::installation
