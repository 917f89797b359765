// User defaults in memory, with the observers of the real store. Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_DEFAULTS_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_DEFAULTS_H_

#include <map>
#include <mutex>

#include "internal/platform/defaults.h"

namespace parvel::platform::fake {

class MemoryDefaults final : public Defaults {
 public:
  std::optional<Value> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<Value>(it->second);
  }
  base::Status Set(std::string_view key, Value value) override {
    {
      std::lock_guard lock(mu_);
      values_.insert_or_assign(std::string(key), std::move(value));
      ++writes_;
    }
    NotifyObservers();
    return base::Ok();
  }
  base::Status Remove(std::string_view key) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
      ++writes_;
    }
    NotifyObservers();
    return base::Ok();
  }

  // How many times Set and Remove ran.
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Value, std::less<>> values_;
  int writes_ = 0;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_DEFAULTS_H_
