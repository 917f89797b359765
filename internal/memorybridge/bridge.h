// The memory bridge: relays the events of the outside memory-hook program
// (Claude Code and Codex hooks) to the organization's cloud memory service.
//
// For each assistant session it fetches reference context for the session's
// workload before a prompt (Handle), keeps each completed prompt and answer
// as a turn in a bounded in-memory queue that Run uploads one at a time,
// ties the session to one workload scope (with inheritance for Codex child
// sessions and a workload choice made in the conversation), and reports its
// status.
//
// Identity: every operation first asks the backend who the device is; when
// that changes (sign-out, a new binding, a new login, another organization
// or user), every session, queued turn and duplicate entry of the previous
// identity is dropped (queued turns count as dropped) and the new identity's
// default scope is loaded. A reply that arrives after the identity changed
// is discarded.
//
// Thread-safety: all public members are thread-safe. One lock guards the
// whole bridge; network calls run with it released (the state is checked
// again afterwards), the backend's store calls with it held.
//
// Privacy: prompts, answers and contexts pass through here; none of them is
// ever logged or put in an error text.
#ifndef PARVEL_INTERNAL_MEMORYBRIDGE_BRIDGE_H_
#define PARVEL_INTERNAL_MEMORYBRIDGE_BRIDGE_H_

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/memorybridge/records.h"

namespace parvel::memorybridge {

// Reads the reply's JSON value into the caller's record.
using ReplyDecoder = std::function<base::Status(const boost::json::value&)>;

// The memory service and the device identity, as the bridge needs them.
class Backend {
 public:
  virtual ~Backend() = default;
  // One signed JSON POST of request (compact JSON text) to path; the reply
  // goes through decode. ctx carries the caller's time limit. A reply
  // outside 200-299 fails with an HTTPError (MakeHTTPError).
  virtual base::Status Call(const base::Context& ctx, std::string_view path,
                            std::string_view request, const ReplyDecoder& decode) = 0;
  // The identity of the current device binding; "" when there is none.
  virtual std::string Identity() = 0;
};

// The default scope stored for the current identity.
class ScopeStore {
 public:
  virtual ~ScopeStore() = default;
  virtual std::string LoadScope(const base::Context& ctx) = 0;
  virtual base::Status SaveScope(const base::Context& ctx, std::string_view scope) = 0;
};

// The scope a session was bound to.
class SessionScopeStore {
 public:
  virtual ~SessionScopeStore() = default;
  virtual base::Result<std::string> LoadSessionScope(const base::Context& ctx,
                                                     std::string_view client,
                                                     std::string_view session_id) = 0;
  virtual base::Status SaveSessionScope(const base::Context& ctx, std::string_view client,
                                        std::string_view session_id, std::string_view scope) = 0;
};

// The child-to-parent link of a Codex child session.
struct ChildLink {
  std::string parent;
  bool found = false;
};
class ChildSessionStore {
 public:
  virtual ~ChildSessionStore() = default;
  virtual base::Result<ChildLink> LoadChildSession(const base::Context& ctx,
                                                   std::string_view identity,
                                                   std::string_view client,
                                                   std::string_view session_id) = 0;
  virtual base::Status SaveChildSession(const base::Context& ctx, std::string_view identity,
                                        std::string_view client, std::string_view session_id,
                                        std::string_view parent) = 0;
};

// Reads a reply into a described record, unknown keys ignored.
template <base::HasMemberTable T>
ReplyDecoder DecodeInto(T& out) {
  return [&out](const boost::json::value& v) {
    return base::ReadJson(v, out, base::UnknownMembers::kIgnore);
  };
}

// Limits.
inline constexpr size_t kMaxSessions = 128;
inline constexpr auto kSessionIdle = std::chrono::seconds(3600);
inline constexpr size_t kMaxQueuedTurns = 128;
inline constexpr size_t kMaxQueuedText = 4 * 1024 * 1024;
inline constexpr auto kSeenLifetime = std::chrono::seconds(3600);
inline constexpr size_t kMaxSeen = 4096;
inline constexpr auto kQueryTimeout = std::chrono::seconds(2);
inline constexpr auto kUploadTimeout = std::chrono::seconds(10);
inline constexpr auto kUploadTick = std::chrono::seconds(1);
inline constexpr int kMaxUploadAttempts = 3;
inline constexpr std::string_view kDefaultScope = "personal";
inline constexpr std::string_view kDefaultQuery =
    "Project reference knowledge and working conventions";

using Clock = std::function<base::Time()>;

class Bridge {
 public:
  // scope: the default scope (empty: "personal"). The backend may also
  // offer ScopeStore, SessionScopeStore and ChildSessionStore; a step that
  // needs one it lacks is skipped. now defaults to the system clock.
  Bridge(std::shared_ptr<Backend> backend, std::string scope, Clock now = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // --- status ---------------------------------------------------------------
  // The local view, no network.
  memorybridge::Status Status(const base::Context& ctx);
  // Refreshes from the memory service, then the local view.
  memorybridge::Status ServiceStatus(const base::Context& ctx);

  // --- sessions and scopes -------------------------------------------------
  // (scope, answer): a scope only with "ready".
  std::pair<std::string, HookResult> SessionScope(const base::Context& ctx, std::string_view client,
                                                  std::string_view session_id);
  std::pair<std::string, HookResult> EventScope(const base::Context& ctx, const Event& event);
  HookResult BindSession(const base::Context& ctx, std::string_view client,
                         std::string_view session_id, std::string_view scope);
  HookResult SetScope(const base::Context& ctx, std::string_view scope);
  void SetAuthoritativeScope(const base::Context& ctx, std::string_view scope);

  // --- the conversation's workload choice -----------------------------------
  // (answer, handled): when handled, the answer is the whole reply;
  // otherwise its context, if any, is the already-bound notice that goes
  // before the retrieved context.
  std::pair<HookResult, bool> ConversationSelection(const base::Context& ctx, const Event& event,
                                                    const std::vector<Space>& spaces);

  // --- hook events and turn upload -----------------------------------------
  HookResult Handle(const base::Context& ctx, Event event);
  // Uploads queued turns every second until ctx ends, then drops (and
  // counts) what is still queued.
  void Run(const base::Context& ctx);
  // One upload step.
  void Flush(const base::Context& ctx);

 private:
  struct Session {
    bool child = false;
    std::string parent_id;
    std::string prompt;
    std::string turn_id;
    std::vector<std::string> assets;
    std::string scope;
    base::Time updated{};
    int64_t counter = 0;
    uint64_t query_epoch = 0;
    bool truncated = false;
    bool selection_notified = false;

    // Drops the half-done turn and makes a query in flight stale.
    void ClearTurn() {
      prompt.clear();
      turn_id.clear();
      assets.clear();
      ++query_epoch;
    }
  };
  using SessionPtr = std::shared_ptr<Session>;
  struct Queued {
    Turn turn;
    int attempts = 0;
    base::Time due{};
  };
  // A scope answer: the scope only with "ready".
  using ScopeAnswer = std::pair<std::string, HookResult>;

  bool checkIdentityLocked(const base::Context& ctx);
  // The identity is still the one remembered before the lock was released.
  bool sameIdentityLocked(const base::Context& ctx, const std::string& remembered);
  void resetLocked();
  // resetLocked with the denial that a 401 or 403 brings.
  void deniedLocked();
  void pruneSessionsLocked();
  SessionPtr findLocked(std::string_view client, std::string_view session_id) const;
  static std::string keyOf(std::string_view client, std::string_view session_id);
  ScopeAnswer sessionScopeLocked(const base::Context& ctx, std::string_view client,
                                 std::string_view session_id);
  ScopeAnswer eventScopeLocked(const base::Context& ctx, const Event& event);
  // What becomes of a session whose event EventScope refused.
  void refusedChildLocked(const Event& event);
  memorybridge::Status statusLocked(const base::Context& ctx);
  HookResult captureLocked(const Event& event, Session& session);
  HookResult queryUnlocking(const base::Context& ctx, std::unique_lock<std::mutex>& lock,
                            const Event& event, const SessionPtr& session);
  bool queuedTurnsFitLocked(size_t more) const;

  std::mutex mu_;
  std::shared_ptr<Backend> backend_;
  ScopeStore* scope_store_ = nullptr;
  SessionScopeStore* session_store_ = nullptr;
  ChildSessionStore* child_store_ = nullptr;
  Clock now_;
  std::string scope_;
  std::string identity_;
  std::map<std::string, SessionPtr> sessions_;
  std::deque<Queued> queue_;
  std::map<std::string, base::Time> seen_;
  memorybridge::Status status_;
  bool flushing_ = false;
  bool denied_ = false;
  bool capture_known_ = false;
};

// --- the selection's text rules (exposed for tests) --------------------------

struct SelectionReply {
  std::string choice;
  bool explicit_request = false;
};
SelectionReply selectionReply(std::string_view prompt);
// The prompt trimmed of white space, then of trailing punctuation, then of
// quotes at both ends.
std::string plainReply(std::string_view prompt);
// Compact JSON array of spaces, halved until it fits kMaxChoiceListBytes.
inline constexpr size_t kMaxChoiceListBytes = 15184;
std::string choiceList(const std::vector<Space>& spaces);
// The name encoded as a JSON string, quotes included, <, > and & escaped.
std::string jsonName(std::string_view name);
// Equal under Unicode case folding (bytes compared when either side is not
// valid UTF-8).
bool foldEqual(std::string_view a, std::string_view b);

// Whether client and session identifier form a valid session.
bool validSession(std::string_view client, std::string_view session_id);
// A scope identifier: shorter than 256 bytes, no NUL, CR or LF.
bool validScopeText(std::string_view scope);

}  // namespace parvel::memorybridge

#endif  // PARVEL_INTERNAL_MEMORYBRIDGE_BRIDGE_H_
