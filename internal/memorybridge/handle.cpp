// One hook event: the context query before a prompt, the turn capture
// after an answer, compaction and the end of a session.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/identity/device_key.h"
#include "internal/memorybridge/bridge.h"

namespace parvel::memorybridge {
namespace {

// Only these five hooks are handled; Handle rejects anything else before taking the lock.
bool knownEvent(std::string_view e) {
  return e == kSessionStart || e == kUserPromptSubmit || e == kStop || e == kPostCompact ||
         e == kSessionEnd;
}

// The turn's event identifier: lower-case hex SHA-256 of its parts joined
// by ":".
std::string turnEventID(std::string_view client, std::string_view session_id,
                        std::string_view turn_id, std::string_view prompt,
                        std::string_view answer) {
  const std::string joined =
      fmt::format("{}:{}:{}:{}:{}", client, session_id, turn_id, prompt, answer);
  return base::SHA256Hex(joined);
}

size_t messageBytes(const Turn& turn) {
  size_t n = 0;
  for (const Message& m : turn.Messages) n += m.Content.size();
  return n;
}

// The raw tick count since the epoch, used as the prefix of turn identifiers the bridge makes up.
int64_t unixNanos(base::Time t) { return t.time_since_epoch().count(); }

}  // namespace

// Caller holds mu_. The turn count is checked first, then the queued text plus more against
// kMaxQueuedText, where an equal total still fits. The tests fill the queue by count at 128 short
// turns.
bool Bridge::queuedTurnsFitLocked(size_t more) const {
  if (queue_.size() >= kMaxQueuedTurns) return false;
  size_t total = more;
  for (const Queued& q : queue_) total += messageBytes(q.turn);
  return total <= kMaxQueuedText;
}

// Checks run in this order: capture refused (drops the held prompt and assets), missing prompt or
// answer, a child answer for another turn, then duplicates. The prompt stays held after queuing,
// so a different answer to the same prompt becomes a second turn.
HookResult Bridge::captureLocked(const Event& event, Session& session) {
  if (capture_known_ && !status_.CaptureAllowed) {
    session.prompt.clear();
    session.assets.clear();
    return HookResult::Of(status::kCaptureDisabled);
  }
  if (session.prompt.empty() || event.Answer.empty()) return HookResult::Of(status::kIncomplete);
  if (session.child && !event.TurnID.empty() && !session.turn_id.empty() &&
      event.TurnID != session.turn_id) {
    session.ClearTurn();
    return HookResult::Of(status::kIncomplete);
  }
  const std::string turn_id = event.TurnID.empty() ? session.turn_id : event.TurnID;
  const std::string event_id =
      turnEventID(event.Client, event.SessionID, turn_id, session.prompt, event.Answer);
  // Duplicates are checked before the fit check, but the identifier is recorded only after the
  // turn fits, so a turn refused as queue_full is not remembered as seen.
  if (seen_.contains(event_id)) return HookResult::Of(status::kDuplicate);

  std::string answer = bounded(event.Answer);
  if (!queuedTurnsFitLocked(session.prompt.size() + answer.size())) {
    ++status_.Dropped;
    status_.LastFailure = std::string(status::kQueueFull);
    return HookResult::Of(status::kQueueFull);
  }
  const base::Time now = now_();
  // Expired identifiers are pruned only here, when a new one is recorded. If the map is still full
  // it is emptied outright, after which earlier turns no longer count as duplicates.
  std::erase_if(
      seen_, [&](const auto& item) { return base::TimeBetween(item.second, now) > kSeenLifetime; });
  if (seen_.size() >= kMaxSeen) seen_.clear();
  seen_[event_id] = now;

  Turn turn;
  turn.EventID = event_id;
  turn.SessionID = event.SessionID;
  turn.TurnID = turn_id;
  turn.ScopeID = session.scope;
  turn.Client = event.Client;
  // Truncated also covers an answer longer than kMaxKeptText; the tests see a 20 KiB answer stored
  // as 16384 bytes with the flag set.
  turn.Truncated = session.truncated || event.Truncated || event.Answer.size() > kMaxKeptText;
  turn.Messages = {{"user", session.prompt}, {"assistant", std::move(answer)}};
  turn.InjectedAssetIDs = session.assets;
  turn.CompletedAt = timestamp(now);
  queue_.push_back({std::move(turn), 0, now});
  status_.Pending = static_cast<int64_t>(queue_.size());
  return HookResult::Of(status::kQueued);
}

// Snapshots scope, turn, identity and a freshly bumped epoch, then drops mu_ for the network call
// so other hooks and uploads can run. After relocking, a changed identity wins. Otherwise the
// reply is stale if the session record was replaced or removed, or if its scope, turn or epoch
// moved.
HookResult Bridge::queryUnlocking(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                                  const Event& event, const SessionPtr& session) {
  Query query;
  query.SessionID = event.SessionID;
  query.ScopeID = session->scope;
  query.Client = event.Client;
  query.Text = boundedQuery(session->prompt.empty() ? kDefaultQuery : session->prompt);
  const uint64_t epoch = ++session->query_epoch;
  const std::string scope = session->scope;
  const std::string turn_id = session->turn_id;
  const std::string identity = identity_;
  lock.unlock();

  ContextReply reply;
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kQueryTimeout);
  const base::Status called =
      backend_->Call(limited, kQueryPath, base::ToJson(query), DecodeInto(reply));
  cancel();

  lock.lock();
  if (!sameIdentityLocked(ctx, identity)) return HookResult::Of(status::kUnauthorized);
  const bool stale = findLocked(event.Client, event.SessionID) != session ||
                     session->scope != scope || session->turn_id != turn_id ||
                     session->query_epoch != epoch;
  if (!called) {
    const int http = HTTPStatusOf(called.error());
    // A refusal denies the identity even when the query went stale, and is still reported as
    // query_failed. Other failures of a stale query report only staleness and leave LastFailure
    // alone.
    if (http == 401 || http == 403) {
      deniedLocked();
    } else if (stale) {
      return HookResult::Of(status::kStaleQuery);
    }
    status_.LastFailure = std::string(status::kQueryFailed);
    return HookResult::Of(status::kQueryFailed);
  }
  if (stale) return HookResult::Of(status::kStaleQuery);
  // A reply in another binding version discards the held prompt, so the answer to it is not
  // captured.
  if (reply.SessionBindingVersion != kSessionBindingVersion) {
    session->prompt.clear();
    session->assets.clear();
    return HookResult::Of(status::kServerUpgradeRequired);
  }
  // assetIds is preferred; only when it is empty are IDs taken from the assets list. For example,
  // an empty assetIds with assets a and b yields a, b.
  std::vector<std::string> assets = std::move(reply.AssetIDs);
  if (assets.empty()) {
    for (const Asset& a : reply.Assets) assets.push_back(a.ID);
  }
  // captureAllowed is optional: a reply without it leaves the known setting alone, and a false one
  // discards the held prompt and assets.
  if (reply.CaptureAllowed) {
    capture_known_ = true;
    status_.CaptureAllowed = *reply.CaptureAllowed;
    if (!*reply.CaptureAllowed) {
      session->prompt.clear();
      session->assets.clear();
    }
  }
  // Any successful, current reply re-enables a denied bridge and clears LastFailure, even when the
  // context then proves unusable.
  denied_ = false;
  status_.Enabled = true;
  status_.LastFailure.clear();
  // The limit is inclusive: exactly kMaxKeptText bytes are injected, one more is refused. Assets
  // are dropped whenever no context is injected, so the captured turn claims none.
  if (reply.Text.size() > kMaxKeptText) {
    session->assets.clear();
    status_.LastFailure = std::string(status::kContextTooLarge);
    return HookResult::Of(status::kContextTooLarge);
  }
  if (reply.Text.empty()) {
    session->assets.clear();
    return HookResult::Of(status::kNoContext);
  }
  if (!capture_known_ || status_.CaptureAllowed) session->assets = std::move(assets);
  status_.LastInjected = timestamp(now_());
  return {std::move(reply.Text), std::string(status::kInjected), {}};
}

// Client, session and hook kind are checked before mu_ is taken.
HookResult Bridge::Handle(const base::Context& ctx, Event event) {
  if (!validSession(event.Client, event.SessionID)) return HookResult::Of(status::kInvalidEvent);
  if (!knownEvent(event.HookEvent)) return HookResult::Of(status::kUnsupportedEvent);

  std::unique_lock lock(mu_);
  if (!checkIdentityLocked(ctx)) return HookResult::Of(status::kUnauthorized);
  const std::string key = keyOf(event.Client, event.SessionID);

  // A session met again after its record was dropped may be a child.
  if (!sessions_.contains(key) && child_store_ != nullptr) {
    // The identity is captured before the store call and compared after it, so a link loaded for
    // an identity that has since changed is not used.
    const std::string identity = identity_;
    auto link = child_store_->LoadChildSession(ctx, identity, event.Client, event.SessionID);
    if (!sameIdentityLocked(ctx, identity)) return HookResult::Of(status::kUnauthorized);
    if (!link) return HookResult::Of(status::kScopeLoadFailed);
    if (link->found) {
      ScopeAnswer loaded = sessionScopeLocked(ctx, event.Client, event.SessionID);
      if (loaded.second.Status != status::kReady &&
          loaded.second.Status != status::kWorkloadRequired) {
        return loaded.second;
      }
    }
  }

  SessionPtr known = findLocked(event.Client, event.SessionID);
  // A session already known as a child keeps inheriting even when its events stop naming the
  // parent. Unlike the probe above, only a ready answer is accepted here.
  if (event.ChildSession || !event.ParentSessionID.empty() || (known && known->child)) {
    ScopeAnswer inherited = eventScopeLocked(ctx, event);
    if (inherited.second.Status != status::kReady) {
      refusedChildLocked(event);
      return inherited.second;
    }
    event.ScopeID = inherited.first;
  }

  // Pruning first means an expired record is replaced rather than reused; the session limit
  // applies only to creating a record.
  pruneSessionsLocked();
  SessionPtr session = findLocked(event.Client, event.SessionID);
  if (!session) {
    if (sessions_.size() >= kMaxSessions) return HookResult::Of(status::kSessionLimit);
    session = std::make_shared<Session>();
    // A new record takes the event's scope, or the bridge's scope_ when the event names none. An
    // already bound scope then refuses a different one.
    session->scope = event.ScopeID.empty() ? scope_ : event.ScopeID;
    sessions_.emplace(key, session);
  }
  session->updated = now_();
  if (!event.ScopeID.empty() && event.ScopeID != session->scope) {
    if (!session->scope.empty()) return HookResult::Of(status::kSessionScopeConflict);
    session->scope = event.ScopeID;
  }

  const std::string& kind = event.HookEvent;
  if (kind == kPostCompact) {
    // Bumping the epoch makes a query in flight come back stale; the held prompt stays.
    ++session->query_epoch;
    session->assets.clear();
    return HookResult::Of(status::kRefreshOnNextPrompt);
  }
  if (kind == kSessionEnd) {
    // Only the in-memory record goes; turns already queued still upload.
    sessions_.erase(key);
    return HookResult::Of(status::kClosed);
  }
  if (kind == kStop) return captureLocked(event, *session);
  if (kind == kUserPromptSubmit) {
    // An empty prompt is refused before any state changes. Made-up turn IDs join ticks and the
    // per-session counter, e.g. the second prompt at kT0 gives kT0's ticks followed by "-2". Held
    // assets are cleared so the previous context's assets do not ride along.
    if (event.Prompt.empty()) return HookResult::Of(status::kEmptyPrompt);
    session->truncated = event.Truncated || event.Prompt.size() > kMaxKeptText;
    session->prompt = bounded(event.Prompt);
    ++session->counter;
    session->turn_id = !event.TurnID.empty()
                           ? event.TurnID
                           : fmt::format("{}-{}", unixNanos(now_()), session->counter);
    session->assets.clear();
  }
  // SessionStart reaches the query too; with no prompt held it asks kDefaultQuery.
  return queryUnlocking(ctx, lock, event, session);
}

}  // namespace parvel::memorybridge
