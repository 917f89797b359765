// The organization's token-quota status for this device.
//
// A Manager refreshes the status from a quota Source on a timer (or an
// outside tick) and commits each new status only while the device identity
// the fetch was made under is still current. A failure never clears a good
// status: it marks it stale, and only a status that was never good reads
// "unavailable". Entering "warning" raises one notification.
//
// Thread-safe: Status may be called from any thread while Run refreshes;
// every status change happens inside the commit, under the manager's lock.
#ifndef PARVEL_INTERNAL_QUOTA_QUOTA_H_
#define PARVEL_INTERNAL_QUOTA_QUOTA_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"

namespace parvel::quota {

inline const base::Error ErrInvalidSnapshot("quota snapshot is invalid");

inline constexpr std::string_view kWarningTitle = "Parvel quota warning";
inline constexpr std::chrono::seconds kDefaultInterval{10};

// What a quota source reports.
struct Snapshot {
  bool configured = false;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t limit = 0;
  base::Time updated_at{};
};

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<Snapshot> Fetch(const base::Context& ctx) = 0;
};

// One fetch made under a snapshot of the device identity. Destroying it
// ends its context.
class AuthorizedFetch {
 public:
  virtual ~AuthorizedFetch() = default;
  // The context the fetch runs in; it ends when the identity changes.
  virtual const base::Context& context() const = 0;
  // Runs write only while the identity is still the one the fetch started
  // with and ctx has not ended, returning write's result; otherwise the
  // authorization's refusal or ctx's error, and write does not run. write
  // must not call back into the authorization.
  virtual base::Status Commit(const base::Context& ctx, const std::function<base::Status()>& write) = 0;
};

// The device authorization, as identity-bound work uses it.
class Authorization {
 public:
  virtual ~Authorization() = default;
  // A fetch bound to the current device identity, or the authorization's
  // error when no device request is available now.
  virtual base::Result<std::unique_ptr<AuthorizedFetch>> BeginFetch(const base::Context& parent) = 0;
};

using NotifyFunc =
    std::function<base::Status(const base::Context& ctx, std::string_view title, std::string_view body)>;

// Waits for the next outside tick: true on a tick, false once ctx has ended.
using TickFunc = std::function<bool(const base::Context& ctx)>;

struct Config {
  std::shared_ptr<Authorization> authorization{};  // optional
  std::shared_ptr<Source> source{};              // optional
  std::chrono::nanoseconds interval = kDefaultInterval;  // 0 or less: kDefaultInterval
  TickFunc tick{};                                       // optional; replaces the timer
  std::function<base::Time()> now{};                     // optional clock
  NotifyFunc notify{};                                   // optional
};

class Manager {
 public:
  explicit Manager(Config config);

  // Refreshes at once, then on every tick, until ctx ends; returns ctx's
  // error. Refresh failures are not reported here: they show in Status.
  base::Status Run(const base::Context& ctx);

  // One refresh. Fails with ErrInvalidSnapshot without a source or for an
  // unusable snapshot, with the source's error, or with the authorization's
  // refusal when the identity is gone or changed.
  base::Status Refresh(const base::Context& ctx);

  contracts::QuotaStatus Status() const;

 private:
  base::Error markStale(base::Error err);
  void notify(const base::Context& ctx, std::string_view title, std::string_view body);

  Config config_;
  mutable std::shared_mutex mu_;
  contracts::QuotaStatus status_;
  bool valid_ = false;
};

// The status for a usable snapshot (configured, limit above 0, a time, no
// overflow of the token sum).
contracts::QuotaStatus statusFromSnapshot(const Snapshot& snapshot);

// The notification body for a status.
std::string quotaMessage(const contracts::QuotaStatus& status);

}  // namespace parvel::quota

#endif  // PARVEL_INTERNAL_QUOTA_QUOTA_H_
