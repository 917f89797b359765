// The confined file system of Linux. The root is opened
// O_PATH|O_DIRECTORY|O_NOFOLLOW, so a root that is itself a link opens
// nothing. Every folder and file below it is opened relative to that handle
// with openat2 and RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS|RESOLVE_NO_MAGICLINKS;
// where the kernel lacks openat2 (ENOSYS) or a sandbox refuses it (EPERM)
// the path is walked one element at a time with openat(O_NOFOLLOW), which
// confines it as well, since no element may be a link or "..". Status comes
// from fstatat(AT_SYMLINK_NOFOLLOW) in the opened parent folder; files are
// opened O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC and checked with fstat to
// be regular, so a FIFO in a file's place fails at once.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_BENEATH_FILE_SYSTEM_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_BENEATH_FILE_SYSTEM_H_

#include "internal/platform/confined_files.h"

namespace parvel::platform::linux_os {

class BeneathFileSystem final : public ConfinedFileSystem {
 public:
  enum class Resolution {
    kOpenat2,      // openat2, the element walk where it is unavailable
    kElementWalk,  // the element walk only
  };

  explicit BeneathFileSystem(Resolution resolution = Resolution::kOpenat2)
      : resolution_(resolution) {}

  base::Result<std::unique_ptr<ConfinedRoot>> OpenRoot(const std::string& path) override;

 private:
  Resolution resolution_;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_BENEATH_FILE_SYSTEM_H_
