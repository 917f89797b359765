/*
 * Implements the quota Manager and its status rules. A snapshot passing Usable becomes a status
 * whose state comes from the token sum against the limit and an 80 % threshold. Refresh fetches
 * under an AuthorizedFetch when an authorization is set and routes every status change, including
 * markStale's, through its Commit, so a changed identity writes nothing. Run repeats Refresh on a
 * timer or outside tick, and notify fires only on entering warning.
 */
#include "internal/quota/quota.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

namespace parvel::quota {
namespace {

constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kNormal = "normal";
constexpr std::string_view kWarning = "warning";
constexpr std::string_view kBlocked = "blocked";

contracts::QuotaStatus UnavailableStatus() {
  contracts::QuotaStatus s;
  s.state = std::string(kUnavailable);
  return s;
}

// Rejects an unconfigured source, a zero limit (percent divides by it), a zero time, and an input
// plus output sum that would overflow uint64_t.
bool Usable(const Snapshot& s) {
  return s.configured && s.limit != 0 && !base::IsZero(s.updated_at) &&
         s.input_tokens <= std::numeric_limits<uint64_t>::max() - s.output_tokens;
}

// 80 % of the limit rounded up to a whole token, without overflow.
uint64_t WarningThreshold(uint64_t limit) {
  // Splitting by 100 keeps limit * 80 from overflowing. For 999: 9 * 80 = 720 plus (99 * 80 + 99)
  // / 100 = 80 gives 800, so 799 of 999 is normal and 800 is warning.
  return (limit / 100) * 80 + ((limit % 100) * 80 + 99) / 100;
}

}  // namespace

contracts::QuotaStatus statusFromSnapshot(const Snapshot& snapshot) {
  contracts::QuotaStatus s;
  // Cannot overflow for a snapshot that passed Usable.
  uint64_t usage = snapshot.input_tokens + snapshot.output_tokens;
  // For limit 1 the threshold is 1, so usage 0 is normal and 1 is blocked by this first branch.
  if (usage >= snapshot.limit) {
    s.state = std::string(kBlocked);
  } else if (usage >= WarningThreshold(snapshot.limit)) {
    s.state = std::string(kWarning);
  } else {
    s.state = std::string(kNormal);
  }
  s.configured = true;
  s.input_tokens = snapshot.input_tokens;
  s.output_tokens = snapshot.output_tokens;
  s.usage_tokens = usage;
  s.limit = snapshot.limit;
  // For example 850 of 1000 gives 85.
  s.percent = static_cast<double>(usage) * 100.0 / static_cast<double>(snapshot.limit);
  s.updated_at = base::FormatSecondsTime(snapshot.updated_at);
  s.stale = false;
  return s;
}

std::string quotaMessage(const contracts::QuotaStatus& status) {
  if (status.state == kUnavailable) return "Quota usage is unavailable.";
  std::string text =
      fmt::format("Quota {}: {} of {} tokens used.", status.state, status.usage_tokens, status.limit);
  if (status.stale) text += " Usage data is stale.";
  return text;
}

Manager::Manager(Config config) : config_(std::move(config)), status_(UnavailableStatus()) {
  // A zero or negative interval would spin the timer loop, so it falls back to the default.
  if (config_.interval <= std::chrono::nanoseconds::zero()) config_.interval = kDefaultInterval;
}

base::Status Manager::Run(const base::Context& ctx) {
  (void)Refresh(ctx);
  if (config_.tick) {
    while (config_.tick(ctx)) (void)Refresh(ctx);
  } else {
    using Clock = base::Context::Clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(config_.interval);
    auto next = Clock::now() + interval;
    while (!ctx.WaitUntil(next)) {
      (void)Refresh(ctx);
      // Like a ticker, drop the ticks a slow refresh missed.
      next += interval;
      // If the refresh ran past one or more ticks, the next wait starts from now instead of firing
      // at once for each missed tick.
      if (auto now = Clock::now(); next <= now) next = now + interval;
    }
  }
  ctx.Wait();
  return ctx.Err();
}

base::Status Manager::Refresh(const base::Context& ctx) {
  // Even without a source the status goes through markStale, keeping a good status but marking it
  // stale.
  if (!config_.source) return base::Fail(markStale(ErrInvalidSnapshot));

  std::unique_ptr<AuthorizedFetch> fetch;
  if (config_.authorization) {
    auto begun = config_.authorization->BeginFetch(ctx);
    if (!begun) return base::Fail(std::move(begun).error());
    fetch = std::move(*begun);
  }
  // With an authorization the fetch and its commit run in the fetch's context, which ends when the
  // identity changes; otherwise in the caller's.
  const base::Context& fetch_ctx = fetch ? fetch->context() : ctx;
  auto commit = [&](const std::function<base::Status()>& write) -> base::Status {
    if (fetch) return fetch->Commit(fetch_ctx, write);
    // Without an authorization an ended context still blocks the write, so nothing is committed
    // after cancellation.
    PARVEL_RETURN_IF_ERROR(fetch_ctx.Err());
    return write();
  };

  auto snapshot = config_.source->Fetch(fetch_ctx);
  if (!snapshot) {
    // Failures also go through commit, so under a changed identity not even the stale mark is
    // written.
    return commit([&]() -> base::Status { return base::Fail(markStale(snapshot.error())); });
  }
  if (!Usable(*snapshot)) {
    return commit([&]() -> base::Status { return base::Fail(markStale(ErrInvalidSnapshot)); });
  }

  contracts::QuotaStatus next = statusFromSnapshot(*snapshot);
  bool was_warning = false;
  PARVEL_RETURN_IF_ERROR(commit([&]() -> base::Status {
    std::unique_lock lock(mu_);
    // Read under the same lock as the write, so only a change from a non-warning status counts; a
    // stale warning keeps its state and still counts as warning.
    was_warning = valid_ && status_.state == kWarning;
    status_ = next;
    valid_ = true;
    return base::Ok();
  }));
  // Notified after the commit and outside the lock, in the fetch context.
  if (next.state == kWarning && !was_warning) notify(fetch_ctx, kWarningTitle, quotaMessage(next));
  return base::Ok();
}

contracts::QuotaStatus Manager::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

// A status that was ever good keeps its figures and is marked stale; one never good is reset to
// unavailable. valid_ is never cleared, and err is returned for the caller to fail with.
base::Error Manager::markStale(base::Error err) {
  std::unique_lock lock(mu_);
  if (valid_) {
    status_.stale = true;
  } else {
    status_ = UnavailableStatus();
  }
  return err;
}

void Manager::notify(const base::Context& ctx, std::string_view title, std::string_view body) {
  // The notifier's own result is ignored.
  if (config_.notify) (void)config_.notify(ctx, title, body);
}

}  // namespace parvel::quota
