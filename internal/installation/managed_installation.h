// A managed installation: one that an administrator deployed. Every process
// started from it, the app's and the service's, holds a shared lease on a
// root-owned lock file for its whole life, so an administrator's tool that
// takes the lock exclusively knows that none runs.
#ifndef PARVEL_INTERNAL_INSTALLATION_MANAGED_INSTALLATION_H_
#define PARVEL_INTERNAL_INSTALLATION_MANAGED_INSTALLATION_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::installation {

// An ownership, mode, type or link-count check failed; carries the code
// "EACCES".
inline const base::Error ErrPermissionDenied("permission denied", "EACCES");

// An advisory lock held through an open file; closing drops it.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  void Release() { fd_.reset(); }
  bool Held() const { return static_cast<bool>(fd_); }
  int Descriptor() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
};

// The Info.plist value of "ParvelDistribution" that marks a managed
// installation.
inline constexpr std::string_view kManagedDistribution = "apple-business";

class ManagedInstallation {
 public:
  // Whether the bundle's Info.plist has "ParvelDistribution" as text equal
  // to "apple-business" (letter case counts). An unreadable Info.plist, a
  // missing key or a value of another type is not managed.
  static bool IsManaged(const std::string& bundle_path);

  // A shared, non-blocking lock on the lease file at path, open read-only,
  // close-on-exec, for as long as the returned lock lives. path must lie
  // below boundary; every folder between them (boundary and "/" excluded)
  // must be a real folder of owner's that neither group nor others may
  // write, and the file a regular file of owner's with one link and the
  // same permissions, opened without following a link. Never waits: a lock
  // held exclusively by another process is refused at once (EWOULDBLOCK).
  // Check failures are ErrPermissionDenied; open and lock failures the
  // system's errors.
  static base::Result<FileLock> AcquireLease(const std::string& path, uid_t owner,
                                             const std::string& boundary);
};

}  // namespace parvel::installation

#endif  // PARVEL_INTERNAL_INSTALLATION_MANAGED_INSTALLATION_H_
