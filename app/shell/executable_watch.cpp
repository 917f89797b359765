/*
 * Reads the device, inode and nanosecond modification time (seconds × 1e9 + nanoseconds) of the
 * file at path through stat, or nothing when stat fails.
 */
#include "app/shell/executable_watch.h"

#include <sys/stat.h>

namespace parvel::app::shell {

std::optional<FileIdentity> ReadFileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino,
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace parvel::app::shell
