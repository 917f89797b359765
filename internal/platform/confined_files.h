// Read-only access to one folder tree that no path can leave: every folder
// and file is reached through a handle on the tree's root, and no symbolic
// link is followed on the way, so a link (or a folder swapped for one)
// inside the tree cannot lead a reader anywhere else. Nothing here writes,
// renames or locks.
//
// Paths given to a ConfinedRoot are relative to the root, "/"-separated,
// "." being the root itself; an absolute path, a ".." element or an empty
// element fails. Opening never blocks: a FIFO or device where a file was
// expected fails instead of being waited on.
//
// Implementations are thread-safe; a ConfinedRoot and a ConfinedFile are
// used by one thread at a time.
#ifndef PARVEL_INTERNAL_PLATFORM_CONFINED_FILES_H_
#define PARVEL_INTERNAL_PLATFORM_CONFINED_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time_text.h"

namespace parvel::platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

// A file's status, links not followed.
struct FileInfo {
  FileKind kind = FileKind::kOther;
  int64_t size = 0;
  base::Time modified{};  // to the nanosecond
  uint64_t device = 0;
  uint64_t inode = 0;

  // The same file: same device and inode.
  bool SameFile(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;
};

// An open regular file.
class ConfinedFile {
 public:
  virtual ~ConfinedFile() = default;
  // The open file's own status.
  virtual base::Result<FileInfo> Stat() = 0;
  // Reads up to buf.size() bytes at offset without moving any shared
  // position; 0 at the end of the file.
  virtual base::Result<size_t> ReadAt(int64_t offset, std::span<char> buf) = 0;
};

// A handle on the root folder of a tree.
class ConfinedRoot {
 public:
  virtual ~ConfinedRoot() = default;
  // At most max_entries entries of the folder at path, in the order the
  // folder gives them, without "." and "..".
  virtual base::Result<std::vector<DirEntry>> ReadDir(std::string_view path,
                                                      size_t max_entries) = 0;
  // The status of path itself; a final link is described, not followed.
  virtual base::Result<FileInfo> Lstat(std::string_view path) = 0;
  // Opens the regular file at path for reading; anything else fails.
  virtual base::Result<std::unique_ptr<ConfinedFile>> OpenFile(std::string_view path) = 0;
};

class ConfinedFileSystem {
 public:
  virtual ~ConfinedFileSystem() = default;
  // Opens the folder at the absolute path as a root. A path whose last
  // element is a symbolic link, or that is not a folder, fails.
  virtual base::Result<std::unique_ptr<ConfinedRoot>> OpenRoot(const std::string& path) = 0;
};

// Whether path is a relative path a ConfinedRoot accepts.
bool ValidConfinedPath(std::string_view path);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_CONFINED_FILES_H_
