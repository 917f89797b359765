// The user settings the app shows: whether notifications are enabled and the
// reporting interval. The service caches them in memory and keeps them as
// one JSON record under kStateKey in the state store.
//
// Thread-safe: Get and the apply phase of Update run under one lock, so a
// reader never sees a half-applied update and the stored record and the
// cache stay in step.
#ifndef PARVEL_INTERNAL_SETTINGS_SETTINGS_H_
#define PARVEL_INTERNAL_SETTINGS_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/storage/state_store.h"

namespace parvel::settings {

inline const base::Error ErrInvalid("invalid settings");
// Wrapped as "forbidden setting: <key>".
inline const base::Error ErrForbidden("forbidden setting");

inline constexpr std::string_view kStateKey = "parvel.agent.settings.v1";
inline constexpr int64_t kMinReportingIntervalSec = 60;
inline constexpr int64_t kMaxReportingIntervalSec = 86400;

struct Values {
  bool notifications_enabled = true;
  int64_t reporting_interval_sec = 300;
  bool operator==(const Values&) const = default;

  // Both keys always, in this order.
  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("notifications_enabled", &Values::notifications_enabled),
        base::Member("reporting_interval_sec", &Values::reporting_interval_sec));
  }
};

using base::ToJson;
using base::WriteJson;

// The part of the state store the service needs. Get fails with the store's
// not-found error for an absent key.
using Store = storage::KeyValueStore;

// The service's state store as the settings store.
std::shared_ptr<Store> StoreOn(storage::StateStore state);

class Service {
 public:
  // store may be null: the values then live in memory only. initial is what
  // the cache starts with (the composition passes the defaults).
  explicit Service(std::shared_ptr<Store> store, Values initial = Values{});

  // The stored values when a usable record is stored, else the cached ones.
  // A record that cannot be read, does not decode or holds an interval out
  // of range is ignored silently and stays until the next Update.
  Values Get(const base::Context& ctx);

  // Applies a JSON object holding any of the two keys. Fails with ErrInvalid
  // for anything but one object of known keys with valid values, with an
  // error wrapping ErrForbidden for a key that could carry private content,
  // or with the store's error; nothing changes on failure.
  base::Result<Values> Update(const base::Context& ctx, std::string_view raw);

 private:
  std::mutex mu_;
  std::shared_ptr<Store> store_;
  Values values_;
};

// True when key, lower-cased, contains a word that marks private content.
bool forbidden(std::string_view key);

}  // namespace parvel::settings

#endif  // PARVEL_INTERNAL_SETTINGS_SETTINGS_H_
