/*
 * Copies a folder tree through descriptor-relative calls so that every step acts on the entry
 * already opened rather than on a path that could change. CopyBundle opens the source and makes
 * the destination, and CopyEntries then walks the tree depth first: it makes each folder
 * owner-only, copies regular files through CopyFile and recreates links from their text. Each
 * copied folder's real mode goes into a list and is applied only after all contents are in place,
 * deepest first. Any failure, including the end of the context, removes the whole destination.
 */
#include "internal/base/bundle_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

namespace parvel::base {
namespace {

// One MiB per read, with the context checked before each read; a 3 MiB file gets four checks:
// three full reads and the read that returns end of file.
constexpr size_t kChunkBytes = 1 << 20;
// O_NOFOLLOW makes a name that has become a link fail to open. O_NONBLOCK keeps an open from
// hanging if a regular file was swapped for a FIFO after it was examined; the fstat check then
// rejects it.
constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The permission bits a copy keeps.
mode_t Bits(mode_t mode) { return mode & 07777; }

// The folder is read through a duplicate so that closedir does not close the caller's descriptor.
// On failure the error goes into status and the list is empty, so callers must check status,
// because an empty folder also gives an empty list.
std::vector<std::string> Names(int dirfd, const std::string& what, Status& status) {
  std::vector<std::string> names;
  UniqueFd list_fd(::dup(dirfd));
  DIR* dir = list_fd ? ::fdopendir(list_fd.get()) : nullptr;
  if (dir == nullptr) {
    status = Fail(SysError("opendir", what, errno));
    return names;
  }
  // From here the DIR owns the duplicate, and closedir closes it.
  list_fd.release();
  ::rewinddir(dir);
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // Byte order, so uppercase names come before lowercase ones, and the copy order does not depend
  // on the filesystem.
  std::sort(names.begin(), names.end());
  return names;
}

// Reopens name without following links and compares its inode and device with the earlier lstat. A
// mismatch means the entry was replaced between the two looks, and the copy fails.
Status CopyFile(const Context& ctx, int from_dir, int to_dir, const std::string& name,
                const struct stat& seen, const std::string& what) {
  UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | kNoFollow));
  if (!in) return Fail(SysError("open", what, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return Fail(SysError("fstat", what, errno));
  if (!S_ISREG(st.st_mode) || st.st_ino != seen.st_ino || st.st_dev != seen.st_dev) {
    return Fail(Error("source changed while it was copied: " + what));
  }
  // O_EXCL refuses a name that already exists. The file stays 0600 while it is written and gets
  // the source's bits only at the end.
  UniqueFd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoFollow, 0600));
  if (!out) return Fail(SysError("create", what, errno));
  // A fresh 1 MiB buffer for each file.
  std::vector<char> buf(kChunkBytes);
  for (;;) {
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than failing the copy.
      if (errno == EINTR) continue;
      return Fail(SysError("read", what, errno));
    }
    PARVEL_RETURN_IF_ERROR(WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), what));
  }
  // Bits keeps setuid, setgid and sticky along with the permissions, and they are set on the open
  // descriptor once the content is written.
  if (::fchmod(out.get(), Bits(st.st_mode)) != 0) return Fail(SysError("chmod", what, errno));
  return Ok();
}

// A copied folder and the bits it gets once the whole copy is done: until
// then every folder stays the owner's alone, so a read-only source still
// copies and a failed copy can be removed.
struct FolderMode {
  // Destination path of a copied folder.
  std::string path;
  // The source folder's bits, applied after the whole copy.
  mode_t mode;
};

// Copies the entries of the folder from_dir into the new folder to_dir (at
// to_path).
Status CopyEntries(const Context& ctx, int from_dir, int to_dir, const std::string& what,
                   const std::string& to_path, std::vector<FolderMode>& folders) {
  // Names reports its failure through this status, not through its return value.
  Status listed = Ok();
  const std::vector<std::string> names = Names(from_dir, what, listed);
  PARVEL_RETURN_IF_ERROR(listed);
  for (const std::string& name : names) {
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    const std::string child = what + "/" + name;
    struct stat st{};
    // AT_SYMLINK_NOFOLLOW makes a link report itself, so links are recreated rather than followed.
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(SysError("lstat", child, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd from(::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow));
      if (!from) return Fail(SysError("open", child, errno));
      // 0700 lets the copy write into the folder even when the source folder is read-only; the
      // real mode comes later from folders.
      if (::mkdirat(to_dir, name.c_str(), 0700) != 0) return Fail(SysError("mkdir", child, errno));
      UniqueFd to(::openat(to_dir, name.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow));
      if (!to) return Fail(SysError("open", child, errno));
      const std::string to_child = to_path + "/" + name;
      // Each nesting level keeps its source and destination folders open while its children are
      // copied.
      PARVEL_RETURN_IF_ERROR(CopyEntries(ctx, from.get(), to.get(), child, to_child, folders));
      // Pushed after the recursion, so every child folder is listed before its parent.
      folders.push_back({to_child, Bits(st.st_mode)});
    } else if (S_ISREG(st.st_mode)) {
      PARVEL_RETURN_IF_ERROR(CopyFile(ctx, from_dir, to_dir, name, st, child));
    } else if (S_ISLNK(st.st_mode)) {
      // A result that fills the whole PATH_MAX buffer may be cut short, so it is refused rather
      // than stored truncated.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(from_dir, name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(SysError("readlink", child, errno));
      if (static_cast<size_t>(n) >= target.size()) return Fail(Error("link too long: " + child));
      target.resize(static_cast<size_t>(n));
      if (::symlinkat(target.c_str(), to_dir, name.c_str()) != 0) {
        return Fail(SysError("symlink", child, errno));
      }
    } else {
      // A FIFO, socket or device anywhere fails the whole copy.
      return Fail(Error("special file in a bundle: " + child));
    }
  }
  return Ok();
}

}  // namespace

// The context is checked before anything is made, so an expired context leaves no destination.
Status CopyBundle(const Context& ctx, const std::string& source, const std::string& destination) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  // A source that is itself a link fails here with O_NOFOLLOW, before the destination exists.
  UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow));
  if (!from) return Fail(SysError("open", source, errno));
  struct stat st{};
  if (::fstat(from.get(), &st) != 0) return Fail(SysError("fstat", source, errno));
  // Made by this call alone: an existing destination is refused here.
  if (::mkdir(destination.c_str(), 0700) != 0) return Fail(SysError("mkdir", destination, errno));
  // Everything after the mkdir runs in this lambda, so every failure reaches the removal below.
  auto copied = [&]() -> Status {
    UniqueFd to(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow));
    if (!to) return Fail(SysError("open", destination, errno));
    std::vector<FolderMode> folders;
    PARVEL_RETURN_IF_ERROR(CopyEntries(ctx, from.get(), to.get(), source, destination, folders));
    // Deepest first (children were listed before their parents).
    folders.push_back({destination, Bits(st.st_mode)});
    // Deepest first, so a parent only loses owner write or search after everything under it has
    // been opened by path. For the test bundle the order is Contents/Empty, Contents/MacOS,
    // Contents, then the root.
    for (const FolderMode& folder : folders) {
      UniqueFd fd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow));
      if (!fd || ::fchmod(fd.get(), folder.mode) != 0) {
        return Fail(SysError("chmod", folder.path, errno));
      }
    }
    return Ok();
  }();
  // Only reached after this call made the destination, so nothing that existed before is removed.
  if (!copied) (void)RemoveAll(destination);
  return copied;
}

}  // namespace parvel::base
