// What the installation watch compares of the app's executable: the file
// it names (device and inode) and its modification time. A replaced,
// moved, removed or rewritten executable reads differently or not at all.
#ifndef PARVEL_APP_SHELL_EXECUTABLE_WATCH_H_
#define PARVEL_APP_SHELL_EXECUTABLE_WATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace parvel::app::shell {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path, following links as opening it would;
// nothing when it cannot be read.
std::optional<FileIdentity> ReadFileIdentity(const std::string& path);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_EXECUTABLE_WATCH_H_
