// Launch agents in memory: a registration status per property-list name,
// whatever the bundle, with failures a test switches on and a log of the
// calls. Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_LAUNCH_AGENTS_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_LAUNCH_AGENTS_H_

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/platform/launch_agents.h"

namespace parvel::platform::fake {

class MemoryLaunchAgents final : public LaunchAgents {
 public:
  LaunchAgentStatus Status(const std::string&, std::string_view plist_name) override {
    std::lock_guard lock(mu_);
    auto it = status_.find(plist_name);
    return it == status_.end() ? LaunchAgentStatus::kNotRegistered : it->second;
  }
  base::Status Register(const base::Context&, const std::string&,
                        std::string_view plist_name) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("register {}", plist_name));
    if (auto failure = std::exchange(register_failure_, std::nullopt)) return base::Fail(*failure);
    status_.insert_or_assign(std::string(plist_name), LaunchAgentStatus::kEnabled);
    return base::Ok();
  }
  base::Status Unregister(const base::Context&, const std::string&,
                          std::string_view plist_name) override {
    std::lock_guard lock(mu_);
    calls_.push_back(fmt::format("unregister {}", plist_name));
    if (auto failure = std::exchange(unregister_failure_, std::nullopt)) {
      return base::Fail(*failure);
    }
    status_.insert_or_assign(std::string(plist_name), LaunchAgentStatus::kNotRegistered);
    return base::Ok();
  }

  void SetStatus(std::string_view plist_name, LaunchAgentStatus status) {
    std::lock_guard lock(mu_);
    status_.insert_or_assign(std::string(plist_name), status);
  }
  // The next Register or Unregister fails with err and changes nothing.
  void FailNextRegister(base::Error err) {
    std::lock_guard lock(mu_);
    register_failure_ = std::move(err);
  }
  void FailNextUnregister(base::Error err) {
    std::lock_guard lock(mu_);
    unregister_failure_ = std::move(err);
  }
  // "register <plist name>" and "unregister <plist name>", in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, LaunchAgentStatus, std::less<>> status_;
  std::optional<base::Error> register_failure_, unregister_failure_;
  std::vector<std::string> calls_;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_LAUNCH_AGENTS_H_
