/*
 * Guards the service's start and run. AcquireInstanceAt takes a private exclusive flock after
 * checking every folder and the lock file. CaptureInstalledImage records the executable's file
 * identity and refuses any symlink on its path, and the monitor thread captures it again each
 * interval, cancelling after three changed checks in a row. AcquireServiceInstance runs lease,
 * path equality, image and lock in that order, so a failure drops whatever the ServiceInstance
 * already holds.
 */
#include "internal/serviceapp/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/user_dirs.h"

namespace parvel::serviceapp {
namespace {

base::Error Denied(std::string_view path) { return base::Wrap(ErrPermissionDenied, path); }

// lstat, not stat, so a symlink is reported as a link and not as its target.
base::Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", path, errno));
  return st;
}

}  // namespace

base::Result<FileLock> AcquireInstanceAt(const std::string& path) {
  const std::string dir = base::ParentDir(path);
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  // Walks from the lock folder up until "/" (absolute path) or "." (relative path); under lstat a
  // symlinked folder is not S_ISDIR and fails as permission denied.
  for (std::string d = dir; d != "/" && d != "."; d = base::ParentDir(d)) {
    PARVEL_ASSIGN_OR_RETURN(struct stat st, Lstat(d));
    if (!S_ISDIR(st.st_mode)) return base::Fail(Denied(d));
  }
  struct stat dir_st;
  if (::stat(dir.c_str(), &dir_st) != 0) return base::Fail(base::SysError("stat", dir, errno));
  // 022 are the group- and world-write bits: a 0755 folder passes, a 0770 one does not.
  if (dir_st.st_uid != ::geteuid() || (dir_st.st_mode & 022) != 0) return base::Fail(Denied(dir));

  // O_NOFOLLOW refuses a symlink as the lock file; the 0600 mode applies only when the file is
  // created.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  struct stat st;
  // fstat checks the very file that was opened, not whatever the path names later; st_nlink of 1
  // rules out a second hard link.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1) {
    return base::Fail(Denied(path));
  }
  // LOCK_NB makes a lock held through another open file fail at once with EWOULDBLOCK instead of
  // waiting.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::Fail(ErrServiceAlreadyRunning);
    return base::Fail(base::SysError("lock", path, errno));
  }
  return FileLock(std::move(fd));
}

base::Result<InstalledImage> CaptureInstalledImage(const std::string& path) {
  // Walks the cleaned path and each parent; a link anywhere counts as a changed installation.
  for (std::string p = base::CleanPath(path); p != "/" && p != "."; p = base::ParentDir(p)) {
    PARVEL_ASSIGN_OR_RETURN(struct stat st, Lstat(p));
    if (S_ISLNK(st.st_mode)) return base::Fail(ErrInstallationChanged);
  }
  PARVEL_ASSIGN_OR_RETURN(struct stat st, Lstat(path));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrInstallationChanged);
  // Device and inode identify the file, so a replacement by rename gets a new identity; size and
  // modification time cover a rewrite in place.
  return InstalledImage{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool InstalledImage::Unchanged() const {
  // A failed capture, such as a removed file or a new link, also counts as changed.
  auto now = CaptureInstalledImage(path);
  return now && now->device == device && now->inode == inode && now->size == size &&
         now->modified.tv_sec == modified.tv_sec && now->modified.tv_nsec == modified.tv_nsec;
}

void WatchInstalledImage(const std::function<void()>& cancel,
                         const std::function<bool()>& unchanged,
                         const std::function<bool()>& next_tick) {
  // Counts consecutive changed checks; any unchanged check resets it, so "cuc" never cancels but
  // "ccc" does.
  int changed = 0;
  while (next_tick()) {
    if (unchanged()) {
      changed = 0;
      continue;
    }
    if (++changed > 2) {
      cancel();
      return;
    }
  }
}

std::jthread StartInstallLifecycleMonitor(const base::Context& ctx, base::CancelFunc cancel,
                                          const InstalledImage& image,
                                          std::chrono::steady_clock::duration interval) {
  // An image already changed at start cancels at once and returns a default jthread, which is not
  // joinable.
  if (!image.Unchanged()) {
    cancel();
    return {};
  }
  return std::jthread([ctx, cancel = std::move(cancel), image, interval](std::stop_token stop) {
    // Destroying the thread's owner also ends the watch.
    auto [watch_ctx, end_watch] = base::Context::WithCancel(ctx);
    // A stop request, as destroying the jthread makes, ends watch_ctx only, so Sleep returns false
    // and the watch returns without calling cancel.
    std::stop_callback on_stop(stop, end_watch);
    WatchInstalledImage(
        cancel, [&] { return image.Unchanged(); },
        [&, c = watch_ctx] { return static_cast<bool>(c.Sleep(interval)); });
  });
}

base::Result<std::string> UserConfigDir() { return base::UserConfigDir(); }

base::Result<ServiceInstance> AcquireServiceInstance(const InstanceOptions& options) {
  ServiceInstance instance;
  // The lease comes first and is held by instance, so every later early return destroys it.
  if (options.managed) {
    PARVEL_ASSIGN_OR_RETURN(
        instance.lease_, installation::ManagedInstallation::AcquireLease(options.lease_path, 0, "/"));
  }
  // From here on a failure drops the lease with `instance`.
  if (options.executable != options.installed_executable) {
    return base::Fail(ErrInstallationChanged);
  }
  PARVEL_ASSIGN_OR_RETURN(instance.image_, CaptureInstalledImage(options.executable));
  if (options.config_dir.empty()) return base::Fail("user configuration folder is not set");
  const std::string dir = base::JoinPath(options.config_dir, "Parvel");
  PARVEL_ASSIGN_OR_RETURN(instance.lock_, AcquireInstanceAt(base::JoinPath(dir, kInstanceLockName)));
  // The old start-up report is removed; unlink's result is ignored, so a missing report is fine.
  instance.report_dir_ = dir;
  ::unlink(base::JoinPath(dir, kStartupReportName).c_str());
  return instance;
}

base::Status PreparePlatformStartup(const base::Context& ctx,
                                    const std::function<base::Status()>& retire) {
  // An already ended ctx fails before retire is called.
  if (ctx.Done()) return base::Fail(ErrInstallationChanged);
  return retire();
}

}  // namespace parvel::serviceapp
