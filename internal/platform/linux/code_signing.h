// CodeSigning over signatures made by parvel-codesign (see code_signature.h).
//
// The root public key that every accepted signature must chain to is given
// by the caller (a setting), so production, the build and tests each pin
// their own root.
//
// A running peer is identified through the kernel, not through anything it
// says: the socket's peer credentials (same user required), a pidfd taken
// when the connection was made, and /proc/<pid>/exe, read while the pidfd
// shows the process still alive (so a reused pid cannot stand in for it).
// The code the executable belongs to is then checked on disk. Results are
// cached by the identity of the executable and its signature file (device,
// inode, size, modification and change times), so a stream of messages
// from one peer hashes its code once. Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_CODE_SIGNING_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_CODE_SIGNING_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/platform/code_signing.h"

namespace parvel::platform::linux_os {

class LinuxCodeSigning final : public CodeSigning {
 public:
  explicit LinuxCodeSigning(std::string root_public_key);
  // Reads the root public key from a key file (hex text).
  static base::Result<std::unique_ptr<LinuxCodeSigning>> FromRootKeyFile(const std::string& path);

  base::Result<SigningInfo> CheckStaticCode(const std::string& path) override;
  base::Result<SigningInfo> CheckPeer(const IpcPeer& peer) override;

  // Identity of a file as the cache sees it.
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    auto operator<=>(const FileIdentity&) const = default;
  };

 private:
  struct CacheKey {
    FileIdentity executable;
    FileIdentity signature;
    std::string code_path;
    auto operator<=>(const CacheKey&) const = default;
  };
  static constexpr size_t kMaxCacheEntries = 64;

  const std::string root_public_key_;
  std::mutex mu_;
  std::map<CacheKey, SigningInfo> cache_;  // guarded by mu_
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_CODE_SIGNING_H_
