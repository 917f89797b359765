/*
 * Places the private update temp folder, makes locked work folders in it and sweeps abandoned
 * ones. A folder counts as live while some open descriptor holds an exclusive flock on it.
 * CreateTempFolder takes that lock at creation, HoldAttachedRoot adds one on an image root mounted
 * over the folder, and SweepOne removes a folder only after taking the lock itself.
 */
#include "app/updates/update_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "internal/base/files.h"
#include "internal/base/user_dirs.h"
#include "internal/base/uuid.h"

namespace parvel::app::updates {
namespace {

base::Result<base::UniqueFd> OpenFolder(const std::string& path) {
  // O_NOFOLLOW makes a link at path fail to open instead of being followed, and O_DIRECTORY
  // refuses a plain file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  return fd;
}

// True when this process now holds fd's lock; false when another does.
base::Result<bool> TryLock(int fd, const std::string& path) {
  // With LOCK_NB, a lock held through another open file gives EWOULDBLOCK at once; EINTR is
  // retried.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return base::Fail(base::SysError("flock", path, errno));
  }
  return true;
}

void SweepOne(const base::Context& ctx, const std::string& path,
              const std::vector<platform::AttachedImage>& attached,
              platform::DiskImages& images) {
  bool is_attached = std::any_of(attached.begin(), attached.end(),
                                 [&](const auto& a) { return a.mount == path; });
  // What the path shows: the attached root while an image is on it (a dead
  // FUSE daemon's root cannot even be opened).
  auto shown = OpenFolder(path);
  // A folder locked elsewhere, or one whose lock attempt errs, counts as live. A path that cannot
  // be opened and is not a mount has nothing to sweep.
  if (shown) {
    auto free = TryLock(shown->get(), path);
    if (!free || !*free) return;
  } else if (!is_attached) {
    return;
  }
  if (is_attached) {
    // The attached root's lock is not the folder's: detach, then ask the
    // folder itself.
    if (shown) shown->reset();
    if (!images.Detach(ctx, path, /*force=*/true)) return;
    // After the detach the path shows the underlying folder, whose own lock now decides.
    shown = OpenFolder(path);
    if (!shown) return;
    auto free = TryLock(shown->get(), path);
    if (!free || !*free) return;
  }
  (void)base::RemoveAll(path);
}

}  // namespace

base::Result<std::string> UpdateTempDir() {
  PARVEL_ASSIGN_OR_RETURN(std::string cache, base::UserCacheDir());
  std::string dir = base::JoinPath(base::JoinPath(cache, "parvel"), "tmp");
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(dir), 0700));
  // mkdir's mode is narrowed by the umask, so a folder made here gets an explicit chmod to exactly
  // 0700.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    PARVEL_RETURN_IF_ERROR(base::Chmod(dir, 0700));
  } else if (errno != EEXIST) {
    return base::Fail(base::SysError("mkdir", dir, errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", dir, errno));
  // lstat sees a link as a link, so a link is refused. Example: mode 0750 has group bits, and 0750
  // & 077 is nonzero, so the folder is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(dir + ": not a private folder of this user");
  }
  return dir;
}

base::Status TempFolder::HoldAttachedRoot() {
  PARVEL_ASSIGN_OR_RETURN(base::UniqueFd root, OpenFolder(path_));
  struct stat a {}, b {};
  if (::fstat(root.get(), &a) != 0 || ::fstat(fd_.get(), &b) != 0) {
    return base::Fail(base::SysError("stat", path_, errno));
  }
  // Same device and inode means nothing is mounted over the folder. A second flock on it would
  // then collide with fd_'s own lock.
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return base::Ok();
  PARVEL_ASSIGN_OR_RETURN(bool locked, TryLock(root.get(), path_));
  if (!locked) return base::Fail(path_ + ": attached root is held elsewhere");
  // root_fd_ keeps this lock until ReleaseAttachedRoot or destruction.
  root_fd_ = std::move(root);
  return base::Ok();
}

base::Result<TempFolder> CreateTempFolder(const std::string& dir, std::string_view prefix) {
  PARVEL_ASSIGN_OR_RETURN(std::string uuid, base::RandomUUID());
  // The UUID is 36 characters, so the name is the prefix plus 36.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string path = base::JoinPath(dir, std::string(prefix) + uuid);
  // An existing name fails here with EEXIST, and there is no retry.
  if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(base::SysError("mkdir", path, errno));
  auto fd = OpenFolder(path);
  if (fd) {
    auto locked = TryLock(fd->get(), path);
    // fchmod sets exactly 0700 whatever the umask. Any failure removes the still empty folder.
    if (locked && *locked && ::fchmod(fd->get(), 0700) == 0) {
      return TempFolder(std::move(path), std::move(*fd));
    }
  }
  (void)::rmdir(path.c_str());
  return base::Fail(path + ": cannot hold the new folder");
}

void SweepTempFolders(const base::Context& ctx, const std::string& dir,
                      platform::DiskImages& images) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // kMountFolderPrefix begins with this prefix, so mount folders are matched too.
    if (name.starts_with(kDownloadFolderPrefix)) names.emplace_back(name);
  }
  ::closedir(d);
  // If the list cannot be read it counts as empty, and a folder that cannot be opened is then
  // skipped.
  auto attached = images.List();
  std::vector<platform::AttachedImage> none;
  for (const auto& name : names) {
    SweepOne(ctx, base::JoinPath(dir, name), attached ? *attached : none, images);
  }
}

}  // namespace parvel::app::updates
