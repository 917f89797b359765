// File and folder helpers for the service's own state.
//
// Private state lives in folders of mode 0700 holding files of mode 0600.
// Whole-file writes are crash-safe: a reader sees the old content or the new
// one, never a mix (temporary file in the same folder, fsync, rename, fsync
// of the folder). Errors are SysError values naming the operation and path.
#ifndef PARVEL_INTERNAL_BASE_FILES_H_
#define PARVEL_INTERNAL_BASE_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::base {

// A file larger than the reader's limit (ReadRegularFile).
inline const Error ErrFileTooLarge("file is too large");

// Lexically cleaned path: repeated separators, "." and ".." folded, no
// trailing separator ("" becomes ".").
std::string CleanPath(std::string_view path);
std::string ParentDir(std::string_view path);
// The last component of the cleaned path ("/" for the root).
std::string BaseName(std::string_view path);
std::string JoinPath(std::string_view a, std::string_view b);

// Creates path and any missing ancestors with the given mode (subject to the
// umask, as mkdir is). Success when it already is a folder.
Status MakeDirs(const std::string& path, mode_t mode);

// Ensures a private folder: created with 0700 (and chmod'ed to 0700 when this
// call created it, whatever the umask), an existing folder keeps its mode.
Status EnsurePrivateDir(const std::string& path);

Status Chmod(const std::string& path, mode_t mode);

// Whether path exists (without following a final link); errors other than
// absence are returned.
Result<bool> Exists(const std::string& path);

// Writes data to path crash-safely with the given mode.
struct AtomicWriteOptions {
  mode_t mode = 0600;
  bool sync_dir = true;  // fsync the folder after the rename
};
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       AtomicWriteOptions options = {});

// Writes all of data to fd, retrying short writes; path names the file in
// the error.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Opens the folder read-only and flushes it (fsync), so that a rename or a
// creation in it is durable.
Status SyncDir(const std::string& dir);

// Reads a whole file without following a final symbolic link. With
// max_bytes > 0 a larger file fails.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes = 0);

// Whether a final symbolic link is followed when a file is opened.
enum class FinalLink { kRefuse, kFollow };

// Reads a regular file of at most max_bytes (a larger one, also one that
// grows past the limit while it is read, fails with ErrFileTooLarge). The open
// never blocks: a FIFO or device in the file's place fails instead of being
// waited on, as does anything but a regular file. With FinalLink::kRefuse a
// final symbolic link fails.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes,
                                    FinalLink link = FinalLink::kRefuse);

// Whether path is, without following a final symbolic link, a folder (or a
// regular file). Any failure to look counts as no.
bool IsDirNoFollow(const std::string& path);
bool IsRegularFileNoFollow(const std::string& path);

// Checks of a file the service reads back: owned by the effective user, one
// link, no permission bits outside allowed_mode, a regular file.
struct FileCheck {
  mode_t allowed_mode = 0600;
};
Status CheckPrivateFile(const std::string& path, FileCheck check = {});

// A unique owner-only folder for tests and scratch work; removed with
// RemoveAll.
Result<std::string> MakeTempDir(std::string_view prefix);
Status RemoveAll(const std::string& path);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_FILES_H_
