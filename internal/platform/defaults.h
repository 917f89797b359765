// The app's user defaults: typed values by key that every process of the
// app shares (the tray, its updater, the test tools). A value is an
// integer, a Boolean, a text or a date; a value of any other type that
// someone stored is kept and reads as OtherType.
//
// Reads and writes go to the store at once; there is no cache to flush.
// Observers hear every change this object makes, and every change of
// another process that the owner reports through NoticeExternalChange, on
// the thread that made or noticed it. Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_DEFAULTS_H_
#define PARVEL_INTERNAL_PLATFORM_DEFAULTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/base/time_text.h"

namespace parvel::platform {

class Defaults {
 public:
  // A value of a type the app does not write, as its JSON text.
  struct OtherType {
    std::string json;
    bool operator==(const OtherType&) const = default;
  };
  using Value = std::variant<int64_t, bool, std::string, base::Time, OtherType>;
  using ObserverId = uint64_t;

  virtual ~Defaults() = default;

  // The value under key; nullopt when there is none.
  virtual std::optional<Value> Get(std::string_view key) = 0;
  virtual base::Status Set(std::string_view key, Value value) = 0;
  // Removing a key that is absent succeeds.
  virtual base::Status Remove(std::string_view key) = 0;

  // The value under key when it has that type; nullopt otherwise.
  std::optional<int64_t> Integer(std::string_view key);
  std::optional<bool> Boolean(std::string_view key);
  std::optional<std::string> String(std::string_view key);
  std::optional<base::Time> Date(std::string_view key);

  // Calls observer after each change until RemoveObserver.
  ObserverId AddObserver(std::function<void()> observer);
  void RemoveObserver(ObserverId id);
  // Another process may have changed the store: observers are called.
  void NoticeExternalChange() { NotifyObservers(); }

 protected:
  void NotifyObservers();

 private:
  template <typename T>
  std::optional<T> GetAs(std::string_view key) {
    auto value = Get(key);
    if (!value) return std::nullopt;
    const T* typed = std::get_if<T>(&*value);
    return typed == nullptr ? std::nullopt : std::optional<T>(*typed);
  }

  std::mutex observers_mu_;
  std::map<ObserverId, std::function<void()>> observers_;
  ObserverId next_id_ = 1;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_DEFAULTS_H_
