/*
 * Implements the Linux CodeSigning checks against one pinned root key. A static check goes
 * straight to VerifyCode. A peer check first ties the peer's pid to a file on disk: it opens the
 * running image through /proc, confirms through the pidfd that the process is still alive, and
 * requires the path to still name that image. It then locates the bundle or lone executable and
 * its signature file. Verified results are cached under a mutex, keyed by the identities of both
 * files and the code path.
 */
#include "internal/platform/linux/code_signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "internal/base/unique_fd.h"
#include "internal/platform/linux/code_signature.h"

namespace parvel::platform::linux_os {
namespace {

using FileIdentity = LinuxCodeSigning::FileIdentity;

FileIdentity IdentityOf(const struct stat& st) {
  // Times become nanoseconds, widened to int64_t before the multiplication: 2 s and 5 ns give
  // 2'000'000'005. A write moves mtime and a chmod or rename moves ctime, so either changes the
  // identity.
  return {st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

base::Result<FileIdentity> StatIdentity(const std::string& path) {
  struct stat st{};
  // lstat, so a symbolic link at path is identified as the link itself, never as what it points
  // to.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", path, errno));
  return IdentityOf(st);
}

// Keeps the ErrPeerUnidentified kind, so callers can still test it with base::Is, while the text
// gains the reason.
base::Error Unidentified(std::string_view why) {
  return base::WrapText(ErrPeerUnidentified,
                        std::string(ErrPeerUnidentified.Text()) + ": " + std::string(why));
}

}  // namespace

LinuxCodeSigning::LinuxCodeSigning(std::string root_public_key)
    : root_public_key_(std::move(root_public_key)) {}

base::Result<std::unique_ptr<LinuxCodeSigning>> LinuxCodeSigning::FromRootKeyFile(
    const std::string& path) {
  // Checking signatures needs libsodium ready; a program may get here first.
  if (sodium_init() < 0) return base::Fail(base::Error("libsodium cannot start"));
  PARVEL_ASSIGN_OR_RETURN(std::string key, ReadPublicKeyFile(path));
  return std::make_unique<LinuxCodeSigning>(std::move(key));
}

base::Result<SigningInfo> LinuxCodeSigning::CheckStaticCode(const std::string& path) {
  return VerifyCode(path, root_public_key_);
}

base::Result<SigningInfo> LinuxCodeSigning::CheckPeer(const IpcPeer& peer) {
  // Only peers running as this process's effective user are accepted.
  if (peer.uid != ::geteuid()) return base::Fail(Unidentified("peer runs as another user"));
  if (peer.pidfd < 0 || peer.pid <= 0) return base::Fail(Unidentified("no process handle"));

  const std::string proc_exe = "/proc/" + std::to_string(peer.pid) + "/exe";
  // The descriptor refers to the image the process runs, even if its path was since renamed over
  // or deleted; its fstat below gives the reference identity.
  base::UniqueFd exe(::open(proc_exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!exe) return base::Fail(Unidentified("executable unreadable"));
  std::string path(PATH_MAX, '\0');
  // readlink writes no terminating NUL, and a result that fills the whole buffer may have been cut
  // short, so it is refused.
  const ssize_t n = ::readlink(proc_exe.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
    return base::Fail(Unidentified("executable path unreadable"));
  }
  path.resize(static_cast<size_t>(n));
  // Only now, with the executable in hand, is the pid known to still be the
  // process the pidfd was taken for; had it exited, the pid could name
  // another process.
  if (::syscall(SYS_pidfd_send_signal, peer.pidfd, 0, nullptr, 0) != 0) {
    return base::Fail(Unidentified("process has exited"));
  }
  struct stat st{};
  // Identity comes from the open image, not from the path, so the comparison below catches a path
  // that now names another file.
  if (::fstat(exe.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail(Unidentified("executable is not a file"));
  }
  const FileIdentity running = IdentityOf(st);
  // The file at the path must still be the running image (a replaced or
  // deleted executable has no signature that speaks for it).
  auto on_disk = StatIdentity(path);
  // A failed lstat, a new inode from a rename over the path, or a changed size or time all count
  // as replaced.
  if (!on_disk || *on_disk != running) return base::Fail(Unidentified("executable was replaced"));

  const CodeLocation code = LocateCode(path);
  // The signature file is stat'ed before verifying: a missing one means unsigned code, and its
  // identity becomes part of the cache key.
  auto sig_identity = StatIdentity(SignatureFileFor(code.path, code.is_bundle));
  if (!sig_identity) {
    if (base::IsNotExist(sig_identity.error())) return base::Fail(ErrCodeNotSigned);
    return base::Fail(Unidentified(sig_identity.error().Text()));
  }
  // Both identities are in the key, so re-signing the code or replacing the executable misses the
  // cache instead of returning the old result.
  CacheKey key{running, *sig_identity, code.path};
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  // Verification runs without the lock, so two threads can verify the same key at once; emplace
  // then keeps whichever entry was stored first.
  PARVEL_ASSIGN_OR_RETURN(SigningInfo info, VerifyCode(code.path, root_public_key_));
  // Cache only what was verified against unchanged files.
  auto after_exe = StatIdentity(path);
  auto after_sig = StatIdentity(SignatureFileFor(code.path, code.is_bundle));
  if (after_exe && after_sig && *after_exe == running && *after_sig == *sig_identity) {
    std::lock_guard lock(mu_);
    // The cache is emptied whole on reaching kMaxCacheEntries, which bounds memory without
    // tracking recency.
    if (cache_.size() >= kMaxCacheEntries) cache_.clear();
    cache_.emplace(std::move(key), info);
  } else {
    // A successful verification is still refused here, since it may have hashed files that no
    // longer match what is running.
    return base::Fail(Unidentified("code changed while it was checked"));
  }
  return info;
}

}  // namespace parvel::platform::linux_os
