// The bridge's state, its identity rule and its status view.
#include "internal/memorybridge/bridge.h"

#include <algorithm>

namespace parvel::memorybridge {

// The length 3 is needed so the NUL byte is part of the searched set; a view built from the C
// string would stop at the NUL and search for nothing. A 255-byte scope passes, and a 256-byte one
// fails.
bool validScopeText(std::string_view scope) {
  return scope.size() < 256 &&
         scope.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Only the two known clients are accepted, and the session id must be non-empty and follow the
// same text rule as a scope.
bool validSession(std::string_view client, std::string_view session_id) {
  return (client == kClientCodex || client == kClientClaudeCode) && !session_id.empty() &&
         validScopeText(session_id);
}

// Each dynamic_cast yields null when the backend lacks that store, and the steps that need it are
// then skipped. Sessions starts as an empty list, so a status with no sessions shows [] rather
// than null.
Bridge::Bridge(std::shared_ptr<Backend> backend, std::string scope, Clock now)
    : backend_(std::move(backend)), now_(std::move(now)), scope_(std::move(scope)) {
  scope_store_ = dynamic_cast<ScopeStore*>(backend_.get());
  session_store_ = dynamic_cast<SessionScopeStore*>(backend_.get());
  child_store_ = dynamic_cast<ChildSessionStore*>(backend_.get());
  if (!now_) now_ = [] { return base::Now(); };
  if (scope_.empty()) scope_ = std::string(kDefaultScope);
  status_.Sessions.emplace();
  status_.Configured = true;
  status_.Enabled = true;
}

// statusLocked splits the key at its first colon, so the client part must contain no colon; the
// session id may contain one.
std::string Bridge::keyOf(std::string_view client, std::string_view session_id) {
  std::string key(client);
  key += ':';
  key += session_id;
  return key;
}

Bridge::SessionPtr Bridge::findLocked(std::string_view client, std::string_view session_id) const {
  auto it = sessions_.find(keyOf(client, session_id));
  return it == sessions_.end() ? nullptr : it->second;
}

// Dropped only grows, counting every queued turn lost across resets. Spaces and Items go back to
// null, so the status stops showing what the service last reported.
void Bridge::resetLocked() {
  status_.Dropped += static_cast<int64_t>(queue_.size());
  sessions_.clear();
  queue_.clear();
  seen_.clear();
  status_.Pending = 0;
  status_.Spaces.reset();
  status_.Items.reset();
  status_.CaptureAllowed = false;
}

// capture_known_ is cleared after the reset. denied_ stays set until a successful status call or
// an identity change.
void Bridge::deniedLocked() {
  resetLocked();
  denied_ = true;
  capture_known_ = false;
}

// The configured scope is cleared only when the bridge leaves a non-empty identity, so a first
// sign-in keeps it unless the store holds a valid scope. A stored scope that breaks validScopeText
// is ignored. Returns whether any identity exists; Enabled also needs no denial.
bool Bridge::checkIdentityLocked(const base::Context& ctx) {
  std::string identity = backend_ ? backend_->Identity() : std::string();
  if (identity != identity_) {
    if (!identity_.empty()) scope_.clear();
    resetLocked();
    capture_known_ = false;
    denied_ = false;
    identity_ = std::move(identity);
    if (!identity_.empty() && scope_store_ != nullptr) {
      std::string stored = scope_store_->LoadScope(ctx);
      if (!stored.empty() && validScopeText(stored)) scope_ = std::move(stored);
    }
  }
  if (scope_.empty()) scope_ = std::string(kDefaultScope);
  status_.Enabled = !identity_.empty() && !denied_;
  return !identity_.empty();
}

// This check runs again after the lock was released, and it may reset state itself. A change to
// any other identity, including none, makes the caller discard its reply.
bool Bridge::sameIdentityLocked(const base::Context& ctx, const std::string& remembered) {
  return checkIdentityLocked(ctx) && identity_ == remembered;
}

// The comparison is strictly greater: a session idle for exactly 3600 seconds stays, and one idle
// for 3601 seconds is erased.
void Bridge::pruneSessionsLocked() {
  const base::Time now = now_();
  std::erase_if(sessions_, [&](const auto& item) {
    return base::TimeBetween(item.second->updated, now) > kSessionIdle;
  });
}

memorybridge::Status Bridge::statusLocked(const base::Context& ctx) {
  checkIdentityLocked(ctx);
  status_.Pending = static_cast<int64_t>(queue_.size());
  status_.ScopeID = scope_;
  // The map is ordered by session key, which is the order shown.
  std::vector<SessionStatus> sessions;
  for (const auto& [key, session] : sessions_) {
    // Child sessions are kept internally but never listed.
    if (session->child) continue;
    const size_t colon = key.find(':');
    sessions.push_back({key.substr(0, colon), key.substr(colon + 1), session->scope});
  }
  status_.Sessions = std::move(sessions);
  return status_;
}

memorybridge::Status Bridge::Status(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return statusLocked(ctx);
}

memorybridge::Status Bridge::ServiceStatus(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // The identity is copied so that, after the unlocked network call, sameIdentityLocked can tell
  // whether it changed.
  const bool identified = checkIdentityLocked(ctx);
  const std::string identity = identity_;
  lock.unlock();

  // identified implies backend_ is non-null, because a missing backend yields an empty identity.
  // Without an identity there is no network call.
  if (identified) {
    ServiceStatusReply reply;
    const base::Status called = backend_->Call(ctx, kStatusPath, "{}", DecodeInto(reply));
    lock.lock();
    if (sameIdentityLocked(ctx, identity)) {
      if (!called) {
        const int http = HTTPStatusOf(called.error());
        // Only 401 and 403 deny and reset. Other failures keep the last known spaces and items and
        // just record the failure.
        if (http == 401 || http == 403) deniedLocked();
        status_.LastFailure = std::string(status::kStatusFailed);
      } else {
        denied_ = false;
        capture_known_ = true;
        status_.SessionBindingVersion = reply.SessionBindingVersion;
        status_.CaptureAllowed = reply.CaptureAllowed;
        constexpr size_t kMaxReceipts = 5, kMaxIDs = 20;
        if (reply.Items.size() > kMaxReceipts) reply.Items.resize(kMaxReceipts);
        for (Receipt& receipt : reply.Items) {
          // Counts are taken before the lists are cut, so 25 source IDs report a count of 25 and
          // keep 20 IDs.
          receipt.SourceMessageCount = static_cast<int64_t>(receipt.SourceMessageIDs.size());
          receipt.ExtractedMemoryCount = static_cast<int64_t>(receipt.ExtractedMemoryIDs.size());
          if (receipt.SourceMessageIDs.size() > kMaxIDs) receipt.SourceMessageIDs.resize(kMaxIDs);
          if (receipt.ExtractedMemoryIDs.size() > kMaxIDs) {
            receipt.ExtractedMemoryIDs.resize(kMaxIDs);
          }
        }
        for (Space& space : reply.Spaces) {
          // A space without a Type takes its Kind.
          if (space.Type.empty()) space.Type = space.Kind;
        }
        status_.Items = std::move(reply.Items);
        status_.Spaces = std::move(reply.Spaces);
        status_.LastFailure.clear();
      }
    }
  } else {
    lock.lock();
  }
  return statusLocked(ctx);
}

}  // namespace parvel::memorybridge
