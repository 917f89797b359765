// A launch environment in memory, with the key and value checks of the real
// one and a command failure that a test switches on. Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_LAUNCH_ENVIRONMENT_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_LAUNCH_ENVIRONMENT_H_

#include <map>
#include <mutex>

#include "internal/platform/launch_environment.h"

namespace parvel::platform::fake {

class MemoryLaunchEnvironment final : public LaunchEnvironment {
 public:
  base::Result<std::optional<std::string>> Lookup(const base::Context& ctx,
                                                  std::string_view key) override {
    PARVEL_RETURN_IF_ERROR(Preflight(ctx, key));
    std::lock_guard lock(mu_);
    auto it = vars_.find(key);
    if (it == vars_.end() || it->second.empty()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status Set(const base::Context& ctx, std::string_view key,
                   std::string_view value) override {
    PARVEL_RETURN_IF_ERROR(Preflight(ctx, key));
    if (!ValidLaunchEnvironmentValue(value)) return base::Fail(ErrInvalidLaunchEnvironmentValue);
    std::lock_guard lock(mu_);
    if (WriteFailsLocked()) return base::Fail(ErrLaunchEnvironmentCommand);
    vars_.insert_or_assign(std::string(key), std::string(value));
    return base::Ok();
  }
  base::Status Unset(const base::Context& ctx, std::string_view key) override {
    PARVEL_RETURN_IF_ERROR(Preflight(ctx, key));
    std::lock_guard lock(mu_);
    if (WriteFailsLocked()) return base::Fail(ErrLaunchEnvironmentCommand);
    if (auto it = vars_.find(key); it != vars_.end()) vars_.erase(it);
    return base::Ok();
  }

  // While set, every command fails as an unreachable manager would.
  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  // The nth Set or Unset from now on (counted from 1) fails, as a refused
  // command does; with later, every write after it fails too. 0: none.
  void FailWrite(int n, bool later = false) {
    std::lock_guard lock(mu_);
    writes_ = 0;
    fail_write_ = n;
    fail_later_ = later;
  }

 private:
  bool WriteFailsLocked() {
    ++writes_;
    return fail_write_ > 0 && (writes_ == fail_write_ || (fail_later_ && writes_ > fail_write_));
  }

  base::Status Preflight(const base::Context& ctx, std::string_view key) {
    if (!ValidLaunchEnvironmentKey(key)) return base::Fail(ErrInvalidLaunchEnvironmentKey);
    std::lock_guard lock(mu_);
    if (ctx.Done() || failing_) return base::Fail(ErrLaunchEnvironmentCommand);
    return base::Ok();
  }

  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
  bool failing_ = false;
  int writes_ = 0;
  int fail_write_ = 0;
  bool fail_later_ = false;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_LAUNCH_ENVIRONMENT_H_
