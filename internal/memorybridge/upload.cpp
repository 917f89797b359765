// The turn upload: one queued turn at a time, oldest first; a head waiting
// for its retry holds back every later turn.
#include "internal/memorybridge/bridge.h"

namespace parvel::memorybridge {

// Flushes at most one turn per kUploadTick until the context ends, then resets the bridge state
// under the lock.
void Bridge::Run(const base::Context& ctx) {
  while (!ctx.WaitFor(kUploadTick)) Flush(ctx);
  std::lock_guard lock(mu_);
  resetLocked();
  capture_known_ = false;
}

// Sends the head turn only when it is due and no other flush is running. mu_ is released during
// the call, and flushing_ keeps a second Flush out meanwhile.
void Bridge::Flush(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!checkIdentityLocked(ctx) || queue_.empty() || flushing_ || now_() < queue_.front().due) {
    return;
  }
  flushing_ = true;
  const std::string body = base::ToJson(queue_.front().turn);
  const std::string event_id = queue_.front().turn.EventID;
  const std::string identity = identity_;
  lock.unlock();

  auto [limited, cancel] = base::Context::WithTimeout(ctx, kUploadTimeout);
  // The reply is any object; its content is not used.
  const base::Status sent =
      backend_->Call(limited, kTurnsPath, body, [](const boost::json::value& v) -> base::Status {
        if (!v.is_object() && !v.is_null()) return base::Fail("memory turn reply is not an object");
        return base::Ok();
      });
  cancel();

  lock.lock();
  flushing_ = false;
  // If the identity changed or the head is no longer this turn, the outcome matches nothing in the
  // queue and is dropped.
  if (!sameIdentityLocked(ctx, identity) || queue_.empty() ||
      queue_.front().turn.EventID != event_id) {
    return;
  }
  if (sent) {
    queue_.pop_front();
    status_.LastReceived = timestamp(now_());
    status_.LastFailure.clear();
  } else {
    Queued& head = queue_.front();
    ++head.attempts;
    const int http = HTTPStatusOf(sent.error());
    // 4xx codes other than 408 and 429 are not retried. 401 and 403 also disable the bridge and
    // leave the turn queued.
    const bool terminal = http >= 400 && http <= 499 && http != 408 && http != 429;
    if (terminal && (http == 401 || http == 403)) {
      deniedLocked();
      status_.Enabled = false;
      status_.LastFailure = std::string(status::kUnauthorized);
      return;
    }
    if (terminal || head.attempts >= kMaxUploadAttempts) {
      queue_.pop_front();
      ++status_.Dropped;
      status_.LastFailure = std::string(status::kUploadFailed);
    } else {
      // Linear backoff that keeps the head in place: 2 s after the first attempt, 6 s after the
      // third, with every later turn waiting behind it.
      head.due = now_() + std::chrono::seconds(2) * head.attempts;
      status_.LastFailure = std::string(status::kUploadRetry);
    }
  }
  status_.Pending = static_cast<int64_t>(queue_.size());
}

}  // namespace parvel::memorybridge
