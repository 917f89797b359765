/*
 * Raises the process's soft open-file limit to its hard limit, or to the kernel's per-process
 * ceiling when the hard limit is unlimited. It remembers the soft limit it started from for
 * ChildOpenFileLimit, and SoftOpenFileLimit reads the current value.
 */
#include "internal/base/open_files.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <limits>

namespace parvel::base {
namespace {

uint64_t Value(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// The most descriptors the kernel lets one process have.
rlim_t KernelCeiling() {
  // The "e" mode opens the file close-on-exec (glibc); a missing or unreadable file gives 0, which
  // stops the raise.
  std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
  if (f == nullptr) return 0;
  unsigned long long n = 0;
  const bool read = std::fscanf(f, "%llu", &n) == 1;
  std::fclose(f);
  return read ? static_cast<rlim_t>(n) : 0;
}

// The soft limit before the first raise; 0 until a raise took effect.
std::atomic<rlim_t> g_given_soft{0};

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  OpenFileLimit result{Value(limit.rlim_cur), Value(limit.rlim_cur), Value(limit.rlim_max)};
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) target = KernelCeiling();
  if (target == 0 || (limit.rlim_cur != RLIM_INFINITY && target <= limit.rlim_cur)) return result;
  rlimit raised = limit;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return result;
  result.soft = Value(target);
  rlim_t none = 0;
  // Only the first successful raise stores the starting soft limit; later calls find a nonzero
  // value and leave it as it is.
  g_given_soft.compare_exchange_strong(none, limit.rlim_cur);
  return result;
}

std::optional<uint64_t> ChildOpenFileLimit() {
  const rlim_t given = g_given_soft.load();
  if (given == 0) return std::nullopt;
  return Value(given);
}

uint64_t SoftOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return Value(limit.rlim_cur);
}

}  // namespace parvel::base
