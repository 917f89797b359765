/*
 * Moves an item into a freedesktop.org trash folder on the item's own file system. MoveToTrash
 * checks the path, and ChooseTrash picks and prepares a trash folder: the home trash when it
 * shares the item's device, else one at the top of the item's file system. A loop then reserves a
 * free name by exclusively creating the ".trashinfo" record. Next it renames the item into "files"
 * under that same name. The record is written and synced before the rename and unlinked again when
 * the rename fails, so a failed move leaves no record.
 */
#include "internal/platform/linux/freedesktop_trash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

// The chosen trash folder and the base that the record's Path= is written against.
struct TrashDir {
  // The trash folder itself, which holds "files" and "info".
  std::string dir;
  // The folder the recorded path is relative to; empty for an absolute one.
  std::string top;
};

// Percent-encodes a path as the trash records want it: a URL path, with
// "/" and the unreserved characters kept.
std::string EncodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Every other byte becomes %XX in upper-case hex, one per byte of a multibyte UTF-8
      // character; a space gives "%20".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Local time with no zone, as "YYYY-MM-DDThh:mm:ss" (19 characters), for the record's
// DeletionDate=.
std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// A trash folder of ours: a real folder (no link) owned by this user with
// no group or other access, with "files" and "info" inside.
base::Status PrepareTrashDir(const std::string& dir) {
  // The checks run after MakeDirs, so they also judge a folder that already existed.
  if (auto made = base::MakeDirs(dir, 0700); !made) return made;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", dir, errno));
  // lstat makes a link fail S_ISDIR; mode 0755 leaves 055 in the low bits and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(fmt::format("trash folder {} is not a private folder of this user", dir));
  }
  for (const char* sub : {"files", "info"}) {
    const std::string path = base::JoinPath(dir, sub);
    if (auto made = base::MakeDirs(path, 0700); !made) return made;
    // Catches a "files" or "info" that already exists as a link or a file.
    if (!base::IsDirNoFollow(path)) return base::Fail(base::SysError("mkdir", path, ENOTDIR));
  }
  return base::Ok();
}

// The mount point holding path: the highest ancestor on its device.
std::string TopDir(const std::string& path, dev_t device) {
  // Starts at the item itself, so an item that is a mount point is its own top. For /mnt/usb/a/b
  // mounted at /mnt/usb, /mnt is on another device and the walk stops at /mnt/usb.
  std::string top = path;
  while (top != "/") {
    const std::string parent = base::ParentDir(top);
    struct stat st {};
    if (::lstat(parent.c_str(), &st) != 0 || st.st_dev != device) break;
    top = parent;
  }
  return top;
}

base::Result<TrashDir> ChooseTrash(const std::string& home_trash, const std::string& path,
                                   dev_t device) {
  // Prepared on every call, so an unusable home trash refuses even an item on another file system.
  if (auto ready = PrepareTrashDir(home_trash); !ready) return base::Fail(ready.error());
  struct stat home {};
  if (::stat(home_trash.c_str(), &home) != 0) {
    return base::Fail(base::SysError("stat", home_trash, errno));
  }
  // An empty top makes MoveToTrash record the absolute path.
  if (home.st_dev == device) return TrashDir{home_trash, ""};

  const std::string top = TopDir(path, device);
  const std::string uid = std::to_string(::geteuid());
  // An administrator's shared ".Trash" counts only as a sticky real folder.
  const std::string shared = base::JoinPath(top, ".Trash");
  struct stat st {};
  // lstat means a link named ".Trash" never counts, and the sticky bit is required.
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const std::string dir = base::JoinPath(shared, uid);
    // A failure here falls through quietly to ".Trash-<uid>".
    if (PrepareTrashDir(dir)) return TrashDir{dir, top};
  }
  const std::string own = base::JoinPath(top, ".Trash-" + uid);
  if (auto ready = PrepareTrashDir(own); !ready) {
    return base::Fail(base::WrapText(
        ready.error(), fmt::format("no usable trash on the file system of {}", path)));
  }
  struct stat own_st {};
  // Keeps the rename that follows on the item's own file system.
  if (::stat(own.c_str(), &own_st) != 0 || own_st.st_dev != device) {
    return base::Fail(fmt::format("no usable trash on the file system of {}", path));
  }
  return TrashDir{own, top};
}

}  // namespace

FreedesktopTrash::FreedesktopTrash(std::string home_trash) : home_trash_(std::move(home_trash)) {}

base::Status FreedesktopTrash::MoveToTrash(const std::string& raw_path) {
  // A relative path is refused before anything touches the disk.
  if (raw_path.empty() || raw_path.front() != '/') {
    return base::Fail(fmt::format("cannot move {} to the Trash: not an absolute path", raw_path));
  }
  const std::string path = base::CleanPath(raw_path);
  // The root has no base name and no parent folder to leave.
  if (path == "/") return base::Fail("cannot move / to the Trash");
  struct stat item {};
  // lstat makes a link move as the link itself, with the device of the folder holding it.
  if (::lstat(path.c_str(), &item) != 0) return base::Fail(base::SysError("lstat", path, errno));

  auto trash = ChooseTrash(home_trash_, path, item.st_dev);
  if (!trash) return base::Fail(trash.error());
  // With top "/mnt/usb", "/mnt/usb/a/b" is recorded as "a/b"; with top "/", only the leading slash
  // is dropped.
  const std::string recorded =
      trash->top.empty() ? path : path.substr(trash->top == "/" ? 1 : trash->top.size() + 1);
  const std::string info_text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                            EncodePath(recorded), LocalTimeText());

  // The path is absolute and not "/", so rfind always finds a slash.
  const std::string base_name = path.substr(path.rfind('/') + 1);
  const std::string files = base::JoinPath(trash->dir, "files");
  const std::string info = base::JoinPath(trash->dir, "info");
  // Tries "b", "b.2", "b.3" and so on up to "b.9999".
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base_name : fmt::format("{}.{}", base_name, n);
    // The record is created first and exclusively: it reserves the name
    // against another program trashing an item of the same name.
    const std::string info_path = base::JoinPath(info, name + ".trashinfo");
    // O_EXCL makes the record reserve the name, and O_NOFOLLOW refuses a link at the record's
    // name.
    base::UniqueFd fd(
        ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return base::Fail(base::SysError("open", info_path, errno));
    }
    auto written = base::WriteAll(fd.get(), info_text, info_path);
    // The record reaches the disk before the item moves.
    if (written && ::fsync(fd.get()) != 0)
      written = base::Fail(base::SysError("fsync", info_path, errno));
    // Closed before any unlink or rename below.
    fd.reset();
    if (!written) {
      ::unlink(info_path.c_str());
      return written;
    }
    const std::string target = base::JoinPath(files, name);
    // RENAME_NOREPLACE never overwrites an entry already in "files".
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      ::unlink(info_path.c_str());
      if (err == EEXIST) continue;  // a stray item without its record
      // Any other failure leaves the item where it was, with its record already removed.
      return base::Fail(base::SysError("rename", path, err));
    }
    (void)base::SyncDir(files);
    (void)base::SyncDir(base::ParentDir(path));
    return base::Ok();
  }
  // All 9999 names are taken.
  return base::Fail(fmt::format("no free name in the trash for {}", path));
}

}  // namespace parvel::platform::linux_os
