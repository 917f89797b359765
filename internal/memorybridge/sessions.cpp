// Sessions and scopes: which workload each hook event runs under, the
// one-time binding of a session, the inheritance of Codex child sessions
// and the default scope.
#include <algorithm>

#include "internal/memorybridge/bridge.h"

namespace parvel::memorybridge {
namespace {

// Every scope bound to a single session must begin with this prefix; the default scope chosen by
// SetScope is not held to it.
constexpr std::string_view kProjectPrefix = "project:";

// A scope a session may hold is non-empty, accepted by validScopeText and starts with the project
// prefix. Both BindSession and the stored scopes loaded in sessionScopeLocked are held to it.
bool validSessionScope(std::string_view scope) {
  return !scope.empty() && validScopeText(scope) && scope.starts_with(kProjectPrefix);
}

// Both statuses mean the session itself was accepted: kReady carries a scope, and
// kWorkloadRequired means it has none yet. EventScope treats only other statuses as refusals.
bool usableAnswer(const HookResult& r) {
  return r.Status == status::kReady || r.Status == status::kWorkloadRequired;
}

// A refusal carries an empty scope, so no caller can read a scope out of a failed answer.
std::pair<std::string, HookResult> Refused(std::string_view word) {
  return {{}, HookResult::Of(word)};
}

}  // namespace

// Must be called with mu_ held. A known session answers from memory. An unknown one is built from
// the session store and the child store, and it is inserted only after both loads succeed and the
// identity is unchanged. A failed load therefore leaves nothing behind, and the next event retries
// it.
Bridge::ScopeAnswer Bridge::sessionScopeLocked(const base::Context& ctx, std::string_view client,
                                               std::string_view session_id) {
  if (!validSession(client, session_id)) return Refused(status::kInvalidEvent);
  if (!checkIdentityLocked(ctx)) return Refused(status::kUnauthorized);
  // Pruning runs before the lookup, so expired sessions are gone before the kMaxSessions check
  // below.
  pruneSessionsLocked();
  const std::string identity = identity_;
  const std::string key = keyOf(client, session_id);
  SessionPtr session = findLocked(client, session_id);
  if (!session) {
    // The limit only stops new sessions; ones already in sessions_ keep answering.
    if (sessions_.size() >= kMaxSessions) return Refused(status::kSessionLimit);
    session = std::make_shared<Session>();
    session->updated = now_();
    if (session_store_ != nullptr) {
      auto stored = session_store_->LoadSessionScope(ctx, client, session_id);
      if (!stored) return Refused(status::kScopeLoadFailed);
      // An empty stored scope means the session was never bound; a non-empty one must pass the
      // same check BindSession applies.
      if (!stored->empty() && !validSessionScope(*stored)) return Refused(status::kInvalidScope);
      session->scope = std::move(*stored);
    }
    if (child_store_ != nullptr) {
      auto link = child_store_->LoadChildSession(ctx, identity, client, session_id);
      if (!link) return Refused(status::kScopeLoadFailed);
      // A stored parent must be a valid session id of the same client and not the session itself.
      if (!link->parent.empty() &&
          (!validSession(client, link->parent) || link->parent == session_id)) {
        return Refused(status::kInvalidParent);
      }
      session->child = link->found;
      session->parent_id = std::move(link->parent);
    }
    // The stores were called with the identity snapshot taken above; if identity_ no longer
    // matches it, the session is not inserted.
    if (!sameIdentityLocked(ctx, identity)) return Refused(status::kUnauthorized);
    sessions_.emplace(key, session);
  }
  session->updated = now_();
  if (!session->scope.empty()) return {session->scope, HookResult::Of(status::kReady)};
  return {{}, HookResult::Of(status::kWorkloadRequired)};
}

// Must be called with mu_ held. A session that neither the event nor its stored link marks as a
// child answers with its own scope. A Codex child takes its parent's scope instead. The parent is
// fixed on first sight, must not itself be a child, and must be bound. For example, a child of a
// parent bound to "project:a" gets "project:a", while a child already holding "project:b" gets
// kSessionScopeConflict.
Bridge::ScopeAnswer Bridge::eventScopeLocked(const base::Context& ctx, const Event& event) {
  const std::string& client = event.Client;
  const std::string& session_id = event.SessionID;
  if (!validSession(client, session_id)) return Refused(status::kInvalidEvent);
  if (!checkIdentityLocked(ctx)) return Refused(status::kUnauthorized);
  const std::string identity = identity_;

  // The session itself is created or loaded first, so findLocked below finds it whenever this
  // answer is usable.
  ScopeAnswer own = sessionScopeLocked(ctx, client, session_id);
  if (!usableAnswer(own.second)) return Refused(own.second.Status);
  SessionPtr session = findLocked(client, session_id);
  const bool names_parent = event.ChildSession || !event.ParentSessionID.empty();
  if (!names_parent && !session->child) return own;
  if (client != kClientCodex) return Refused(status::kInvalidEvent);

  // The child mark is set and saved before the parent is checked, with whatever parent id the
  // event carries, even an empty one. A refusal further down leaves the mark in place.
  session->child = true;
  const std::string& parent = event.ParentSessionID;
  if (child_store_ != nullptr &&
      !child_store_->SaveChildSession(ctx, identity, client, session_id, parent)) {
    return Refused(status::kScopeSaveFailed);
  }
  if (!sameIdentityLocked(ctx, identity)) return Refused(status::kUnauthorized);
  // A session known to be a child still needs each event to name its parent; without one the event
  // is answered kParentWorkloadRequired.
  if (!event.ChildSession || parent.empty()) return Refused(status::kParentWorkloadRequired);
  if (!validSession(kClientCodex, parent) || parent == session_id) {
    return Refused(status::kInvalidParent);
  }
  // Once known, the parent is fixed, and a later event naming another parent is refused.
  if (!session->parent_id.empty() && session->parent_id != parent) {
    return Refused(status::kSessionParentConflict);
  }
  session->parent_id = parent;
  // Only one level of inheritance is allowed: a parent that is itself a child is refused.
  if (SessionPtr parent_session = findLocked(kClientCodex, parent);
      parent_session && parent_session->child) {
    return Refused(status::kInvalidParent);
  }

  // This may create the parent's own session entry, which counts against kMaxSessions like any
  // other.
  ScopeAnswer inherited = sessionScopeLocked(ctx, kClientCodex, parent);
  if (!sameIdentityLocked(ctx, identity)) return Refused(status::kUnauthorized);
  if (inherited.second.Status == status::kWorkloadRequired) {
    return Refused(status::kParentWorkloadRequired);
  }
  if (inherited.second.Status != status::kReady) return Refused(inherited.second.Status);
  if (!session->scope.empty() && session->scope != inherited.first) {
    return Refused(status::kSessionScopeConflict);
  }
  // The inherited scope is kept in memory only; no store is written for it here.
  session->scope = inherited.first;
  return inherited;
}

// Runs under mu_ after a refused event and touches child sessions only. SessionEnd drops the
// entry; any other hook clears the session's current turn.
void Bridge::refusedChildLocked(const Event& event) {
  SessionPtr session = findLocked(event.Client, event.SessionID);
  if (!session || !session->child) return;
  if (event.HookEvent == kSessionEnd) {
    sessions_.erase(keyOf(event.Client, event.SessionID));
  } else {
    session->ClearTurn();
  }
}

std::pair<std::string, HookResult> Bridge::SessionScope(const base::Context& ctx,
                                                        std::string_view client,
                                                        std::string_view session_id) {
  std::lock_guard lock(mu_);
  return sessionScopeLocked(ctx, client, session_id);
}

std::pair<std::string, HookResult> Bridge::EventScope(const base::Context& ctx,
                                                      const Event& event) {
  std::lock_guard lock(mu_);
  ScopeAnswer answer = eventScopeLocked(ctx, event);
  // The cleanup runs under the same lock as the refusal, so no other caller sees the child session
  // in between.
  if (!usableAnswer(answer.second)) refusedChildLocked(event);
  return answer;
}

// Binds an existing, non-child session to a scope the service currently offers. Binding the same
// scope again saves it again and answers kSelected, while a different scope gives
// kSessionScopeConflict.
HookResult Bridge::BindSession(const base::Context& ctx, std::string_view client,
                               std::string_view session_id, std::string_view scope) {
  if (!validSession(client, session_id) || !validSessionScope(scope)) {
    return HookResult::Of(status::kInvalidScope);
  }
  // The identity is captured under the lock, which is released while ServiceStatus runs; after the
  // lock is taken again, the identity is compared with the capture.
  std::string identity;
  {
    std::lock_guard lock(mu_);
    if (!checkIdentityLocked(ctx)) return HookResult::Of(status::kUnauthorized);
    identity = identity_;
  }
  const memorybridge::Status current = ServiceStatus(ctx);
  // Any recorded failure blocks binding, whereas SetScope refuses only on kStatusFailed.
  if (!current.Enabled || !current.LastFailure.empty()) return HookResult::Of(status::kScopeDenied);
  if (current.SessionBindingVersion != kSessionBindingVersion) {
    return HookResult::Of(status::kServerUpgradeRequired);
  }
  const auto& spaces = current.Spaces;
  if (!spaces || std::ranges::none_of(*spaces, [&](const Space& s) { return s.ID == scope; })) {
    return HookResult::Of(status::kScopeDenied);
  }

  std::lock_guard lock(mu_);
  if (!sameIdentityLocked(ctx, identity)) return HookResult::Of(status::kUnauthorized);
  SessionPtr session = findLocked(client, session_id);
  // Only SessionScope or EventScope create sessions, so binding an unseen session fails.
  if (!session) return HookResult::Of(status::kSessionNotFound);
  if (session->child) return HookResult::Of(status::kSessionInherited);
  if (!session->scope.empty() && session->scope != scope) {
    return HookResult::Of(status::kSessionScopeConflict);
  }
  // The store is written before memory, so a failed save leaves the session unbound.
  if (session_store_ != nullptr &&
      !session_store_->SaveSessionScope(ctx, client, session_id, scope)) {
    return HookResult::Of(status::kScopeSaveFailed);
  }
  session->scope = std::string(scope);
  return HookResult::Of(status::kSelected);
}

// An empty scope selects kDefaultScope. The scope must be offered by the service, and the bridge
// state is reset around the new scope, except for the list of offered spaces.
HookResult Bridge::SetScope(const base::Context& ctx, std::string_view scope) {
  const std::string wanted = scope.empty() ? std::string(kDefaultScope) : std::string(scope);
  if (!validScopeText(wanted)) return HookResult::Of(status::kInvalidScope);
  const memorybridge::Status current = ServiceStatus(ctx);
  if (!current.Enabled) return HookResult::Of(status::kUnauthorized);
  const bool offered = current.Spaces && std::ranges::any_of(*current.Spaces, [&](const Space& s) {
                         return s.ID == wanted;
                       });
  if (!offered || current.LastFailure == status::kStatusFailed) {
    return HookResult::Of(status::kScopeDenied);
  }

  std::lock_guard lock(mu_);
  if (!checkIdentityLocked(ctx)) return HookResult::Of(status::kUnauthorized);
  if (scope_store_ != nullptr && !scope_store_->SaveScope(ctx, wanted)) {
    return HookResult::Of(status::kScopeSaveFailed);
  }
  // The offered spaces are copied out and put back around resetLocked, so they outlive the reset.
  std::optional<std::vector<Space>> spaces = status_.Spaces;
  resetLocked();
  status_.Spaces = std::move(spaces);
  capture_known_ = false;
  scope_ = wanted;
  status_.ScopeID = wanted;
  return HookResult::Of(status::kSelected);
}

// Applies a scope given from outside without checking it against the service or saving it. Passing
// the current scope changes nothing, so no reset happens.
void Bridge::SetAuthoritativeScope(const base::Context& ctx, std::string_view scope) {
  std::lock_guard lock(mu_);
  if (!checkIdentityLocked(ctx) || scope == scope_) return;
  resetLocked();
  capture_known_ = false;
  scope_ = std::string(scope);
  status_.ScopeID = scope_;
}

}  // namespace parvel::memorybridge
