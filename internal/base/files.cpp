/*
 * Path and file helpers over POSIX calls. The path functions are lexical only: ParentDir, BaseName
 * and JoinPath all work on CleanPath's output and never touch the file system. A whole-file write
 * goes through a temporary file in the target's folder that is filled, flushed, closed and renamed
 * over the target, after which the folder may be flushed too. Reads open the file once and check
 * the open descriptor, so the object checked is the one read. Failures become SysError values,
 * with errno saved before any cleanup call can change it.
 */
#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "internal/base/unique_fd.h"

namespace parvel::base {

// Splits at '/' and keeps a stack of components: ".." pops the last real component, is dropped at
// the root of a rooted path ("/../a" gives "/a"), and is kept in a relative path when nothing is
// left to fold ("../a/.." gives "..").
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." already on the stack cannot be folded, so a second one is stacked on it: "../../x"
      // stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A path whose components all fold away, such as "a/..", gives ".".
  return out.empty() ? "." : out;
}

// Cuts the cleaned path at its last slash: "/a/b/c.db" gives "/a/b", "/x" gives "/", and a path
// without a slash gives ".".
std::string ParentDir(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  // The root keeps its only slash, at index 0, and is returned whole.
  if (slash == std::string::npos || clean == "/") return clean;
  return clean.substr(slash + 1);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this check an empty a would give "/" + b, a rooted path.
  if (a.empty()) return CleanPath(b);
  return CleanPath(fmt::format("{}/{}", a, b));
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  std::string parent = ParentDir(path);
  // The parent of "." and of "/" is itself, which ends the recursion there; otherwise ancestors
  // are made first, outermost first.
  if (parent != path) PARVEL_RETURN_IF_ERROR(MakeDirs(parent, mode));
  // EEXIST counts as success, so a folder that appears between the stat and the mkdir is accepted.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SysError("mkdir", path, errno));
  }
  return Ok();
}

Status EnsurePrivateDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", path, ENOTDIR));
    return Ok();
  }
  // Only absence leads to creation; any other stat failure, such as EACCES, is returned.
  if (errno != ENOENT) return Fail(SysError("stat", path, errno));
  PARVEL_RETURN_IF_ERROR(MakeDirs(path, 0700));
  // mkdir applied the umask, so the final folder is set to 0700 exactly; ancestors made by
  // MakeDirs keep 0700 less the umask.
  return Chmod(path, 0700);
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return Ok();
}

Result<bool> Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling symbolic link counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SysError("lstat", path, errno));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A write cut short by a signal is retried, and a partial write loops with the rest of data.
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status SyncDir(const std::string& dir) {
  // UniqueFd closes the descriptor on every return path.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", dir, errno));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       AtomicWriteOptions options) {
  // The temporary name is ".<name>.tmp-XXXXXX" in the target's own folder, so the rename stays on
  // one file system: "/s/f.json" gives "/s/.f.json.tmp-XXXXXX". With no slash in path, rfind gives
  // npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string dir = ParentDir(path);
  std::string tmpl = JoinPath(dir, fmt::format(".{}.tmp-XXXXXX",
                                               path.substr(path.rfind('/') + 1)));
  // mkostemp replaces the X's of tmpl in place, so tmpl then holds the created file's name.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return Fail(SysError("create temporary", tmpl, errno));
  std::string tmp = tmpl;
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  // fchmod sets options.mode exactly, whatever the umask.
  if (::fchmod(fd.get(), options.mode) != 0) {
    // errno is saved before the cleanup's unlink, which can overwrite it.
    int e = errno;
    cleanup();
    return Fail(SysError("chmod", tmp, e));
  }
  if (auto st = WriteAll(fd.get(), data, tmp); !st) {
    cleanup();
    return st;
  }
  // The content is flushed before the rename, so the target's name never points at data that is
  // not yet on disk.
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("sync", tmp, e));
  }
  // release() gives up ownership so UniqueFd will not close the descriptor a second time, and this
  // close's own failure is reported.
  if (::close(fd.release()) != 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("close", tmp, e));
  }
  // A failed rename leaves the temporary file, which is removed; after a successful one its name
  // no longer exists.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return Fail(SysError("rename", path, e));
  }
  // When the folder sync fails, the new content is already in place under path.
  if (options.sync_dir) return SyncDir(dir);
  return Ok();
}

// O_NOFOLLOW makes the open fail only when the final component is a symbolic link. The size check
// runs after each chunk, so up to one 64 KiB chunk past max_bytes is read before the plain-text
// failure; this error is not ErrFileTooLarge.
Result<std::string> ReadFileNoFollow(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (max_bytes > 0 && out.size() > max_bytes) {
      return Fail(fmt::format("read {}: file is larger than {} bytes", path, max_bytes));
    }
  }
  return out;
}

// O_NONBLOCK keeps the open of a FIFO with no writer from waiting; fstat then checks the opened
// object itself, which refuses FIFOs, devices and folders.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, FinalLink link) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | (link == FinalLink::kRefuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return Fail(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  // A file already larger than the limit fails here, before any read.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Fail(WrapText(ErrFileTooLarge,
                         fmt::format("read {}: file is larger than {} bytes", path, max_bytes)));
  }
  // The file may grow while it is read: reading stops one byte past the
  // limit, so a file that grew is still refused.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // Each read asks for at most max_bytes + 1 - out.size() bytes, so out never grows past max_bytes
  // + 1. With st_size 4, a limit of 4 and a file that grew to 6 bytes, the read asks for 5, gets
  // 5, and the loop ends with 5 > 4 and fails.
  while (out.size() <= max_bytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return Fail(WrapText(ErrFileTooLarge,
                       fmt::format("read {}: file is larger than {} bytes", path, max_bytes)));
}

bool IsDirNoFollow(const std::string& path) {
  struct stat st;
  // Any lstat failure, absence included, counts as false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFileNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status CheckPrivateFile(const std::string& path, FileCheck check) {
  struct stat st;
  // lstat checks a symbolic link itself, so a link fails the regular-file test.
  if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{}: not a regular file", path));
  if (st.st_uid != ::geteuid()) return Fail(fmt::format("{}: not owned by the current user", path));
  // A second hard link to the file makes the count 2 and is refused.
  if (st.st_nlink != 1) return Fail(fmt::format("{}: unexpected link count", path));
  // Any set bit outside allowed_mode fails: mode 0644 against 0600 leaves 0044, reported as
  // "unsafe permissions 0644".
  if ((st.st_mode & 07777 & ~check.allowed_mode) != 0) {
    return Fail(fmt::format("{}: unsafe permissions {:04o}", path, st.st_mode & 07777));
  }
  return Ok();
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string tmpl = JoinPath(base, fmt::format("{}-XXXXXX", prefix));
  // mkdtemp creates the folder with mode 0700 and writes its unique name into tmpl.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SysError("mkdtemp", tmpl, errno));
  return tmpl;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // With an error_code argument remove_all reports failure through ec instead of throwing, and a
  // path that does not exist is no error.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
  return Ok();
}

}  // namespace parvel::base
