#include "internal/base/open_files.h"

#include <sys/resource.h>

#include <cstdio>
#include <limits>

namespace parvel::base {
namespace {

uint64_t Value(rlim_t v) {
  return v == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
}

// The most descriptors the kernel lets one process have.
rlim_t KernelCeiling() {
  std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
  if (f == nullptr) return 0;
  unsigned long long n = 0;
  const bool read = std::fscanf(f, "%llu", &n) == 1;
  std::fclose(f);
  return read ? static_cast<rlim_t>(n) : 0;
}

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
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) result.soft = Value(target);
  return result;
}

uint64_t SoftOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return Value(limit.rlim_cur);
}

}  // namespace parvel::base
