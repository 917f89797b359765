// Machine facts that a test sets.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_FIXED_SYSTEM_INFO_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_FIXED_SYSTEM_INFO_H_

#include <mutex>

#include "internal/platform/system_info.h"

namespace parvel::platform::fake {

// Returns the stored results, values or errors alike, on every call until Set replaces them; the
// context plays no part.
class FixedSystemInfo final : public SystemInfo {
 public:
  FixedSystemInfo(base::Result<std::string> uuid, base::Result<MacSystemInfo> info)
      : uuid_(std::move(uuid)), info_(std::move(info)) {}

  base::Result<std::string> ReadHardwareUUID(const base::Context&) override {
    std::lock_guard lock(mu_);
    return uuid_;
  }
  base::Result<MacSystemInfo> ReadSystemInfo(const base::Context&) override {
    std::lock_guard lock(mu_);
    return info_;
  }
  // Both results are replaced under one lock, so each later read returns the new one.
  void Set(base::Result<std::string> uuid, base::Result<MacSystemInfo> info) {
    std::lock_guard lock(mu_);
    uuid_ = std::move(uuid);
    info_ = std::move(info);
  }

 private:
  // mu_ guards both results, since a test may call Set while the code under test reads.
  std::mutex mu_;
  base::Result<std::string> uuid_;
  base::Result<MacSystemInfo> info_;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_FIXED_SYSTEM_INFO_H_
