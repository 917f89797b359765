/*
 * Writes debug traces into a per-user folder and refuses any folder or file that is not the
 * service's own. WriteDebugTrace checks the name, finds the folder through PrivateRuntimeDir,
 * creates it, and has CheckFolder confirm its owner and mode. Only then does it open the file. It
 * checks the opened descriptor with fstat rather than the path, so the checks cover the very file
 * that is written.
 */
#include "internal/base/debug_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/base/user_dirs.h"

namespace parvel::base {
namespace {

const Error ErrTraceName("debug trace name must be a plain file name");
const Error ErrTraceFolder("debug trace folder is not private");
const Error ErrTraceFile("debug trace is not a private regular file");

// lstat, not stat: a link in place of the folder is seen as a link and fails S_ISDIR. Any group or
// other permission bit (mode & 0077) also fails.
Status CheckFolder(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return Fail(ErrTraceFolder);
  }
  return Ok();
}

}  // namespace

Result<std::string> PrivateRuntimeDir() {
  if (auto runtime = UserRuntimeDir()) return JoinPath(*runtime, "parvel");
  // Only an absolute HOME is used; a relative one would resolve against the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return JoinPath(JoinPath(home, ".cache"), "parvel");
  }
  return Fail(Error("neither XDG_RUNTIME_DIR nor HOME is set"));
}

Status WriteDebugTrace(std::string_view name, std::string_view contents) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(ErrTraceName);
  }
  PARVEL_ASSIGN_OR_RETURN(std::string dir, PrivateRuntimeDir());
  PARVEL_RETURN_IF_ERROR(MakeDirs(ParentDir(dir), 0700));
  PARVEL_RETURN_IF_ERROR(EnsurePrivateDir(dir));
  // Runs after EnsurePrivateDir, so a folder that already exists with group or other access is
  // refused, as the test with mode 0755 shows.
  PARVEL_RETURN_IF_ERROR(CheckFolder(dir));

  const std::string path = JoinPath(dir, name);
  // O_NONBLOCK: a planted FIFO must not hang the service; O_NOFOLLOW: a
  // planted link is refused rather than written through.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return Fail(SysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("fstat", path, errno));
  // st_nlink != 1 refuses a second hard link to someone's file, which O_NOFOLLOW cannot catch.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return Fail(ErrTraceFile);
  if (::fchmod(fd.get(), 0600) != 0) return Fail(SysError("fchmod", path, errno));
  // Truncating after the checks, instead of O_TRUNC at open, leaves a refused file's contents
  // untouched.
  if (::ftruncate(fd.get(), 0) != 0) return Fail(SysError("ftruncate", path, errno));
  // write may take fewer bytes than asked, so the loop resumes at the remainder; EINTR retries the
  // same slice.
  while (!contents.empty()) {
    const ssize_t n = ::write(fd.get(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace parvel::base
