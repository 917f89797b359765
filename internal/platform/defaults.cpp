/*
 * Builds the typed getters on the abstract Get and keeps the observer list. Each getter returns
 * nullopt both for a missing key and for a value of another variant type.
 */
#include "internal/platform/defaults.h"

#include <vector>

namespace parvel::platform {

std::optional<int64_t> Defaults::Integer(std::string_view key) { return GetAs<int64_t>(key); }
std::optional<bool> Defaults::Boolean(std::string_view key) { return GetAs<bool>(key); }
std::optional<std::string> Defaults::String(std::string_view key) {
  return GetAs<std::string>(key);
}
std::optional<base::Time> Defaults::Date(std::string_view key) { return GetAs<base::Time>(key); }

// Ids start at 1 and only grow, so a removed id is not handed out again.
Defaults::ObserverId Defaults::AddObserver(std::function<void()> observer) {
  std::lock_guard lock(observers_mu_);
  const ObserverId id = next_id_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void Defaults::RemoveObserver(ObserverId id) {
  std::lock_guard lock(observers_mu_);
  observers_.erase(id);
}

// The observers are copied under the lock and called after it is released, so an observer may add
// or remove observers without deadlock; one removed meanwhile may still get this call.
void Defaults::NotifyObservers() {
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(observers_mu_);
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer();
}

}  // namespace parvel::platform
