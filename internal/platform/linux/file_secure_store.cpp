/*
 * Stores each secret as a file named by the hex of its account inside <root>/<service>, checking
 * owners and permissions before trusting anything found. Put is the write path: PrepareDirs
 * creates and checks both folders, then the value is written atomically with mode 0600. Get and
 * Delete only check the folders through DirsPresent, treating a missing folder as not found or as
 * nothing to do, and Get also checks the opened file with fstat. ChangeStamp joins SharedStamp
 * (lstat of both folders) and AccountStamp (lstat of the value file) into opaque bytes for callers
 * to compare. Folder and I/O errors are wrapped by SecureOperationFailed; not-found and corrupt
 * values keep their own errors.
 */
#include "internal/platform/linux/file_secure_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/base/user_dirs.h"

namespace parvel::platform::linux_os {
namespace {

// Short name for SecureOperationFailed, applied to every folder and I/O error so callers see one
// kind of failure.
base::Error Failed(const base::Error& cause) { return SecureOperationFailed(cause); }

// A folder of the store: a real folder (not a link), the user's, private.
// With absent given, a missing folder is no error: *absent tells it instead.
base::Status CheckDir(const std::string& path, uid_t euid, bool* absent = nullptr) {
  // lstat rather than stat, so a link in a folder's place is seen as a link and fails S_ISDIR.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent, and only when the caller passes absent; other errors fail.
    if (absent != nullptr && errno == ENOENT) {
      *absent = true;
      return base::Ok();
    }
    return base::Fail(base::SysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{}: not a folder", path));
  if (st.st_uid != euid) {
    return base::Fail(fmt::format("{}: not owned by the current user", path));
  }
  // Any group or other bit fails, e.g. 0750 or 0711.
  if ((st.st_mode & 077) != 0) {
    return base::Fail(fmt::format("{}: unsafe permissions {:04o}", path, st.st_mode & 07777));
  }
  return base::Ok();
}

// Rejects names that could take dir_ out of root_ or add path parts: empty, ".", "..", any '/' or
// an embedded NUL.
bool ValidService(const std::string& service) {
  return !service.empty() && service != "." && service != ".." &&
         service.find('/') == std::string::npos && service.find('\0') == std::string::npos;
}

// Removes what interrupted writes of the value file `name` left behind: the
// temporary files WriteFileAtomic makes beside it (".<name>.tmp-XXXXXX"),
// each a full or partial copy of a secret. True when one was removed.
base::Result<bool> RemoveLeftovers(const std::string& dir, std::string_view name) {
  // closedir is the deleter, so the stream closes on every return.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return base::Fail(base::SysError("open", dir, errno));
  // For account "ab" the name is "6162" and the prefix ".6162.tmp-". The dot after the name keeps
  // leftovers of "abc" (".616263.tmp-") from matching.
  const std::string prefix = fmt::format(".{}.tmp-", name);
  bool removed = false;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) return base::Fail(base::SysError("read", dir, errno));
      return removed;
    }
    std::string_view entry_name = entry->d_name;
    if (!entry_name.starts_with(prefix)) continue;
    // A file already gone by the time of unlinkat still counts as removed.
    if (::unlinkat(::dirfd(d.get()), entry->d_name, 0) != 0 && errno != ENOENT) {
      return base::Fail(base::SysError("remove", base::JoinPath(dir, entry_name), errno));
    }
    removed = true;
  }
}

}  // namespace

// root_ is cleaned so later joins and AccountStamp's direct string building start from a
// normalized path.
FileSecureStore::FileSecureStore(std::string root, std::string service)
    : root_(base::CleanPath(root)), service_(std::move(service)) {
  // An invalid service leaves dir_ empty. Every method checks for that first and reports an error,
  // so construction itself cannot fail.
  dir_ = ValidService(service_) ? base::JoinPath(root_, service_) : std::string();
}

base::Result<std::string> FileSecureStore::DefaultRoot() {
  PARVEL_ASSIGN_OR_RETURN(std::string data, base::UserDataDir());
  return base::JoinPath(data, "parvel/secure-store");
}

// Root first, since dir_ lies inside it. CheckDir runs even on folders that already existed, so a
// widened or foreign folder is refused.
base::Status FileSecureStore::PrepareDirs() const {
  if (dir_.empty()) return base::Fail(Failed(base::Error("invalid secure store service name")));
  for (const std::string& d : {root_, dir_}) {
    if (auto st = base::EnsurePrivateDir(d); !st) return base::Fail(Failed(st.error()));
    if (auto st = CheckDir(d, ::geteuid()); !st) return base::Fail(Failed(st.error()));
  }
  return base::Ok();
}

// Unlike PrepareDirs, this creates nothing, so reading or deleting from a never-written store
// leaves no folders.
base::Result<bool> FileSecureStore::DirsPresent() const {
  if (dir_.empty()) return base::Fail(Failed(base::Error("invalid secure store service name")));
  // One look at each folder: every bearer check reads the store.
  const uid_t euid = ::geteuid();
  for (const std::string& d : {root_, dir_}) {
    bool absent = false;
    if (auto st = CheckDir(d, euid, &absent); !st) return base::Fail(Failed(st.error()));
    // A missing root reports false without looking at dir_.
    if (absent) return false;
  }
  return true;
}

base::Status FileSecureStore::InitializeForeground(const base::Context&) { return PrepareDirs(); }

base::Result<base::SecretBytes> FileSecureStore::Get(const base::Context&,
                                                     std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  PARVEL_ASSIGN_OR_RETURN(bool present, DirsPresent());
  if (!present) return base::Fail(ErrSecureValueNotFound);
  // Hex encoding turns any account, even one with '/', into a single file name.
  std::string path = base::JoinPath(dir_, base::HexEncode(account));
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps a FIFO in the file's place from
  // blocking the open. The real checks follow on the descriptor.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return base::Fail(ErrSecureValueNotFound);
    // ELOOP here means a symbolic link stands where the value file should be.
    if (errno == ELOOP) return base::Fail(ErrSecureCorrupt);
    return base::Fail(Failed(base::SysError("open", path, errno)));
  }
  struct stat st;
  // fstat checks the very file that will be read, whatever the path points at by now.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(Failed(base::SysError("stat", path, errno)));
  // Requires a regular file owned by the user with exactly one link, no group or other bits, and a
  // size from 1 to kMaxSecureValueBytes. An empty file is corrupt because Put refuses empty
  // values.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0 || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxSecureValueBytes) {
    return base::Fail(ErrSecureCorrupt);
  }
  // The buffer size from fstat tells the loop when the read is complete.
  base::SecretBytes value(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < value.size()) {
    ssize_t n = ::read(fd.get(), value.data() + got, value.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Failed(base::SysError("read", path, errno)));
    }
    // An early end of file leaves got short, which the check below catches.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Values are replaced by rename, never rewritten in place, so a size that
  // changed under the read means someone else is writing there.
  if (got != value.size()) return base::Fail(ErrSecureCorrupt);
  return value;
}

namespace {

// The fields that change with the file, as raw bytes: the stamp is only
// ever compared, and every bearer check takes several.
void AppendStat(std::string* out, const struct stat& st) {
  // Appends each field's in-memory bytes, so a stamp is meaningful only when compared with another
  // from the same program.
  const auto put = [out](const auto& field) {
    out->append(reinterpret_cast<const char*>(&field), sizeof field);
  };
  put(st.st_dev);
  put(st.st_ino);
  put(st.st_size);
  put(st.st_uid);
  put(st.st_nlink);
  put(st.st_ctim.tv_sec);
  put(st.st_ctim.tv_nsec);
  put(st.st_mtim.tv_sec);
  put(st.st_mtim.tv_nsec);
  // The mode is included, so a chmod of the file or a folder moves the stamp.
  put(st.st_mode);
}

// Stands in for a missing folder or value file.
constexpr std::string_view kAbsentStamp = "absent";
// Used only to reserve string capacity, so it affects allocation, not the stamp's content.
constexpr size_t kStatStampBytes = sizeof(dev_t) + sizeof(ino_t) + sizeof(off_t) + sizeof(uid_t) +
                                   sizeof(nlink_t) + 4 * sizeof(int64_t) + sizeof(mode_t);

}  // namespace

base::Result<std::string> FileSecureStore::ChangeStamp(const base::Context& ctx,
                                                       std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  PARVEL_ASSIGN_OR_RETURN(std::string stamp, SharedStamp(ctx));
  // With a folder missing, the whole stamp is just "absent", with no account part.
  if (stamp == kAbsentStamp) return stamp;
  PARVEL_ASSIGN_OR_RETURN(std::string own, AccountStamp(ctx, account));
  // The shared part covers two stats and the own part one, or "absent" when the value file is
  // missing.
  return stamp + own;
}

base::Result<std::string> FileSecureStore::SharedStamp(const base::Context&) {
  if (dir_.empty()) return base::Fail(Failed(base::Error("invalid secure store service name")));
  std::string stamp;
  stamp.reserve(2 * kStatStampBytes);
  struct stat st;
  // Root first, then dir_, so each folder's bytes sit at a fixed place in the stamp.
  for (const std::string* d : {&root_, &dir_}) {
    if (::lstat(d->c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(Failed(base::SysError("lstat", *d, errno)));
      // Either missing folder collapses the result to "absent", discarding what root gave.
      return std::string(kAbsentStamp);
    }
    AppendStat(&stamp, st);
  }
  return stamp;
}

base::Result<std::string> FileSecureStore::AccountStamp(const base::Context&,
                                                        std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  if (dir_.empty()) return base::Fail(Failed(base::Error("invalid secure store service name")));
  // dir_ is clean and the hex name has no separators: joined as it stands.
  std::string path;
  // Hex doubles the account's length, plus one byte for the separator.
  path.reserve(dir_.size() + 1 + 2 * account.size());
  path.append(dir_).push_back('/');
  path += base::HexEncode(account);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(Failed(base::SysError("lstat", path, errno)));
    return std::string(kAbsentStamp);
  }
  std::string stamp;
  stamp.reserve(kStatStampBytes);
  AppendStat(&stamp, st);
  return stamp;
}

base::Status FileSecureStore::Put(const base::Context&, std::string_view account,
                                  std::string_view value) {
  // Refuses an empty account or value and oversized values before any folder is created.
  PARVEL_RETURN_IF_ERROR(CheckSecurePut(account, value));
  // Apart from InitializeForeground, this is the only path that creates the folders.
  PARVEL_RETURN_IF_ERROR(PrepareDirs());
  std::string path = base::JoinPath(dir_, base::HexEncode(account));
  // sync_dir is requested so the rename that installs the value is also synced in its folder.
  if (auto st = base::WriteFileAtomic(path, value, {.mode = 0600, .sync_dir = true}); !st) {
    return base::Fail(Failed(st.error()));
  }
  return base::Ok();
}

base::Status FileSecureStore::Delete(const base::Context&, std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  PARVEL_ASSIGN_OR_RETURN(bool present, DirsPresent());
  // No folders means no value, so there is nothing to delete.
  if (!present) return base::Ok();
  const std::string name = base::HexEncode(account);
  std::string path = base::JoinPath(dir_, name);
  bool removed = ::unlink(path.c_str()) == 0;
  if (!removed && errno != ENOENT) return base::Fail(Failed(base::SysError("remove", path, errno)));
  // Runs even when the value was already gone, so copies left by an interrupted first Put are
  // cleared too.
  auto leftovers = RemoveLeftovers(dir_, name);
  if (!leftovers) return base::Fail(Failed(leftovers.error()));
  // Nothing was removed, so there is no folder change to sync.
  if (!removed && !*leftovers) return base::Ok();
  // fsync of the folder makes the removals durable.
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) {
    return base::Fail(Failed(base::SysError("sync", dir_, errno)));
  }
  return base::Ok();
}

// Fails only when DefaultRoot finds no usable base folder.
base::Result<std::shared_ptr<FileSecureStore>> NewSecureStore(std::string service) {
  PARVEL_ASSIGN_OR_RETURN(std::string root, FileSecureStore::DefaultRoot());
  return std::make_shared<FileSecureStore>(std::move(root), std::move(service));
}

}  // namespace parvel::platform::linux_os
