/*
 * Gives Linux confined file access: one root folder handle is opened, and every later listing,
 * status look-up and open resolves its path relative to it without following links or leaving it.
 * BeneathRoot funnels ReadDir, Lstat and OpenFile through Open. Open tries openat2 with the
 * confining resolve flags and falls back to WalkOpen, which opens one element at a time, when the
 * syscall is missing or refused. BeneathFile owns one opened regular file for status and
 * positional reads. InfoOf turns each status into FileInfo with nanosecond modification time,
 * device and inode.
 */
#include "internal/platform/linux/beneath_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

// Beneath keeps resolution under the handle; no-symlinks rejects any link element, and
// no-magiclinks rejects /proc-style links.
constexpr uint64_t kResolveConfined = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// Devices, FIFOs and sockets all map to kOther.
FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.kind = KindOf(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are summed, e.g. {1700000000, 123456789} gives 1700000000123456789 ns.
  info.modified = base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // Device and inode are kept so that two infos can be matched as the same file.
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

// The kind of a folder entry; some file systems leave it to a status
// look-up.
FileKind EntryKind(DIR* dir, const struct dirent& e) {
  switch (e.d_type) {
    case DT_REG: return FileKind::kRegular;
    case DT_DIR: return FileKind::kDirectory;
    case DT_LNK: return FileKind::kSymlink;
    // The fallback status is taken relative to the stream's own fd without following, so a link
    // stays kSymlink; a failed look-up gives kOther rather than failing the listing.
    case DT_UNKNOWN: {
      struct stat st;
      if (::fstatat(::dirfd(dir), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileKind::kOther;
      return KindOf(st.st_mode);
    }
    default: return FileKind::kOther;
  }
}

base::Error InvalidPath(std::string_view path) {
  return base::Error("confined path is invalid: " + std::string(path));
}

class BeneathFile final : public ConfinedFile {
 public:
  BeneathFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return base::Fail(base::SysError("fstat", path_, errno));
    return InfoOf(st);
  }

  // One pread at offset, leaving the file position alone; it retries on EINTR and may return fewer
  // bytes than buf holds, or 0 at end of file.
  base::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) override {
    while (true) {
      ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::SysError("pread", path_, errno));
    }
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

class BeneathRoot final : public ConfinedRoot {
 public:
  BeneathRoot(base::UniqueFd root, BeneathFileSystem::Resolution resolution)
      : root_(std::move(root)), resolution_(resolution) {}

  // The folder is opened O_NOFOLLOW, so a link as the last element fails. The listing silently
  // stops at max_entries, and "." and ".." are neither returned nor counted.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view path, size_t max_entries) override {
    PARVEL_ASSIGN_OR_RETURN(base::UniqueFd fd,
                            Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return base::Fail(base::SysError("fdopendir", path, errno));
    // closedir now closes this descriptor, so the UniqueFd must not close it a second time.
    fd.release();  // the stream owns it now
    std::vector<DirEntry> entries;
    while (entries.size() < max_entries) {
      // readdir returns nullptr both at the end and on error; only errno, cleared here, tells them
      // apart.
      errno = 0;
      const struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return base::Fail(base::SysError("readdir", path, err));
        return entries;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      DirEntry entry;
      entry.name = e->d_name;
      entry.kind = EntryKind(dir, *e);
      entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return entries;
  }

  // Opens the parent confined and takes the last name's status without following, so a link
  // reports itself. "a/link.jsonl" splits into "a" and "link.jsonl", and "a" into "." and "a"; "."
  // itself has no parent inside the root, so the root handle's own status is used.
  base::Result<FileInfo> Lstat(std::string_view path) override {
    if (!ValidConfinedPath(path)) return base::Fail(InvalidPath(path));
    struct stat st;
    if (path == ".") {
      if (::fstatat(root_.get(), "", &st, AT_EMPTY_PATH) != 0) {
        return base::Fail(base::SysError("fstatat", path, errno));
      }
      return InfoOf(st);
    }
    const size_t slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? "." : path.substr(0, slash);
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    PARVEL_ASSIGN_OR_RETURN(base::UniqueFd dir,
                            Open(parent, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::Fail(base::SysError("fstatat", path, errno));
    }
    return InfoOf(st);
  }

  base::Result<std::unique_ptr<ConfinedFile>> OpenFile(std::string_view path) override {
    PARVEL_ASSIGN_OR_RETURN(base::UniqueFd fd,
                            Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    auto file = std::make_unique<BeneathFile>(std::move(fd), std::string(path));
    PARVEL_ASSIGN_OR_RETURN(FileInfo info, file->Stat());
    if (info.kind != FileKind::kRegular) {
      return base::Fail(base::Error(std::string(path) + ": not a regular file"));
    }
    return std::unique_ptr<ConfinedFile>(std::move(file));
  }

 private:
  // Opens path below the root with flags, no link followed anywhere.
  base::Result<base::UniqueFd> Open(std::string_view path, int flags) {
    // Validation runs first, so "..", absolute, empty and doubled-slash paths never reach the
    // kernel.
    if (!ValidConfinedPath(path)) return base::Fail(InvalidPath(path));
    const std::string text(path);
    if (resolution_ == BeneathFileSystem::Resolution::kOpenat2) {
      struct open_how how {};
      how.flags = static_cast<uint64_t>(flags);
      how.resolve = kResolveConfined;
      while (true) {
        // sizeof how tells the kernel which version of the structure is passed.
        long fd = ::syscall(SYS_openat2, root_.get(), text.c_str(), &how, sizeof how);
        if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
        if (errno == EINTR) continue;
        // Any other error, including a refused link or escape, is final; only a missing or
        // forbidden syscall falls back.
        if (errno != ENOSYS && errno != EPERM) {
          return base::Fail(base::SysError("openat2", path, errno));
        }
        break;  // no openat2 here: walk instead
      }
    }
    return WalkOpen(path, flags);
  }

  // One element at a time: every folder on the way O_PATH|O_NOFOLLOW, the
  // last element O_NOFOLLOW. ".." never gets here (ValidConfinedPath).
  base::Result<base::UniqueFd> WalkOpen(std::string_view path, int flags) {
    // "." opens the root itself with the caller's flags.
    if (path == ".") return OpenAt(root_.get(), ".", flags, path);
    base::UniqueFd current;
    size_t start = 0;
    while (true) {
      // For "a/b/f", "a" is opened from the root and "b" from "a", each O_PATH|O_DIRECTORY; then
      // "f" is opened from "b" with the caller's flags. Reassigning current closes the previous
      // folder.
      const size_t slash = path.find('/', start);
      // With no further slash, the substring runs from start to the end.
      const std::string element(path.substr(start, slash - start));
      const int at = current ? current.get() : root_.get();
      if (slash == std::string_view::npos) return OpenAt(at, element, flags | O_NOFOLLOW, path);
      PARVEL_ASSIGN_OR_RETURN(
          current, OpenAt(at, element, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, path));
      start = slash + 1;
    }
  }

  // Retries on EINTR; errors name the whole path, not just the element.
  static base::Result<base::UniqueFd> OpenAt(int at, const std::string& element, int flags,
                                             std::string_view path) {
    while (true) {
      int fd = ::openat(at, element.c_str(), flags);
      if (fd >= 0) return base::UniqueFd(fd);
      if (errno != EINTR) return base::Fail(base::SysError("openat", path, errno));
    }
  }

  base::UniqueFd root_;
  BeneathFileSystem::Resolution resolution_;
};

}  // namespace

base::Result<std::unique_ptr<ConfinedRoot>> BeneathFileSystem::OpenRoot(const std::string& path) {
  int fd;
  do {
    // O_DIRECTORY refuses a file as root and O_NOFOLLOW refuses a link, with retries on EINTR.
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  // Every root from this file system uses the same resolution strategy.
  return std::unique_ptr<ConfinedRoot>(
      std::make_unique<BeneathRoot>(base::UniqueFd(fd), resolution_));
}

}  // namespace parvel::platform::linux_os
