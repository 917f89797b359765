// The process's open-file limit (RLIMIT_NOFILE).
#ifndef PARVEL_INTERNAL_BASE_OPEN_FILES_H_
#define PARVEL_INTERNAL_BASE_OPEN_FILES_H_

#include <cstdint>
#include <optional>

namespace parvel::base {

struct OpenFileLimit {
  // The soft limit before the raise, and the soft and hard limits after
  // it; an unlimited one reads as UINT64_MAX.
  uint64_t original = 0;
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft open-file limit to the hard limit, as the Go runtime does
// at start: the soft limit a service manager hands out (1,024) is there for
// programs that still use select(), not for a server of many connections.
// An unlimited hard limit raises it to the kernel's ceiling
// (/proc/sys/fs/nr_open). The limit is never lowered; when the raise fails
// the limit stays as it was, and the result says so. The programs this
// process starts through base/process get the soft limit it was given back
// (ChildOpenFileLimit): the raise is this process's own.
OpenFileLimit RaiseOpenFileLimit();

// The soft limit a child should start with: the one this process was given
// before RaiseOpenFileLimit raised it; nothing when it was never raised.
std::optional<uint64_t> ChildOpenFileLimit();

// The soft limit in force; UINT64_MAX when unlimited.
uint64_t SoftOpenFileLimit();

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_OPEN_FILES_H_
