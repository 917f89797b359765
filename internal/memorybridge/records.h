// The records of the memory bridge: what the memory-hook program sends and
// receives over IPC, and the bodies of the signed calls to the memory
// service. Keys are camelCase on both sides and written in the order listed
// in each member table; the memory service's replies and the hook events
// are read with unknown keys ignored.
//
// Records hold prompt, answer and context text: never log them, and never
// put them in an error text.
#ifndef PARVEL_INTERNAL_MEMORYBRIDGE_RECORDS_H_
#define PARVEL_INTERNAL_MEMORYBRIDGE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/time_text.h"

namespace parvel::memorybridge {

// The memory service's paths.
inline constexpr std::string_view kQueryPath = "/integrations/context/query";
inline constexpr std::string_view kTurnsPath = "/integrations/turns";
inline constexpr std::string_view kStatusPath = "/integrations/status";

// The session-binding version this bridge speaks.
inline constexpr int64_t kSessionBindingVersion = 1;

inline constexpr std::string_view kClientCodex = "codex";
inline constexpr std::string_view kClientClaudeCode = "claude_code";

// Hook events.
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kPostCompact = "PostCompact";
inline constexpr std::string_view kSessionEnd = "SessionEnd";

// The status words of a hook answer, also kept as "lastFailure".
namespace status {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kWorkloadRequired = "workload_required";
inline constexpr std::string_view kInvalidEvent = "invalid_event";
inline constexpr std::string_view kUnsupportedEvent = "unsupported_event";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kScopeLoadFailed = "scope_load_failed";
inline constexpr std::string_view kScopeSaveFailed = "scope_save_failed";
inline constexpr std::string_view kInvalidScope = "invalid_scope";
inline constexpr std::string_view kInvalidParent = "invalid_parent";
inline constexpr std::string_view kSessionParentConflict = "session_parent_conflict";
inline constexpr std::string_view kParentWorkloadRequired = "parent_workload_required";
inline constexpr std::string_view kSessionLimit = "session_limit";
inline constexpr std::string_view kSessionScopeConflict = "session_scope_conflict";
inline constexpr std::string_view kSessionNotFound = "session_not_found";
inline constexpr std::string_view kSessionInherited = "session_inherited";
inline constexpr std::string_view kSelected = "selected";
inline constexpr std::string_view kScopeDenied = "scope_denied";
inline constexpr std::string_view kServerUpgradeRequired = "server_upgrade_required";
inline constexpr std::string_view kInjected = "injected";
inline constexpr std::string_view kNoContext = "no_context";
inline constexpr std::string_view kContextTooLarge = "context_too_large";
inline constexpr std::string_view kStaleQuery = "stale_query";
inline constexpr std::string_view kQueryFailed = "query_failed";
inline constexpr std::string_view kEmptyPrompt = "empty_prompt";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kDuplicate = "duplicate";
inline constexpr std::string_view kQueueFull = "queue_full";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kCaptureDisabled = "capture_disabled";
inline constexpr std::string_view kRefreshOnNextPrompt = "refresh_on_next_prompt";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kStatusFailed = "status_failed";
inline constexpr std::string_view kUploadRetry = "upload_retry";
inline constexpr std::string_view kUploadFailed = "upload_failed";
inline constexpr std::string_view kDisabled = "disabled";
}  // namespace status

// The payload of "memory.hook".
struct Event {
  std::string ParentSessionID;
  bool ChildSession = false;
  std::string Client;
  std::string HookEvent;
  std::string SessionID;
  std::string TurnID;
  std::string ScopeID;
  std::string Prompt;
  std::string Answer;
  bool Truncated = false;
  bool StopHookActive = false;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using E = memorybridge::Event;
    return base::MemberTable(
        Member("parentSessionId", &E::ParentSessionID, kOmitEmpty),
        Member("childSession", &E::ChildSession, kOmitEmpty), Member("client", &E::Client),
        Member("event", &E::HookEvent), Member("sessionId", &E::SessionID),
        Member("turnId", &E::TurnID, kOmitEmpty), Member("scopeId", &E::ScopeID, kOmitEmpty),
        Member("prompt", &E::Prompt, kOmitEmpty), Member("answer", &E::Answer, kOmitEmpty),
        Member("truncated", &E::Truncated, kOmitEmpty),
        Member("stopHookActive", &E::StopHookActive, kOmitEmpty));
  }
};

// The answer of "memory.hook".
struct HookResult {
  std::string Context;
  std::string Status;
  std::string SessionTitle;

  static HookResult Of(std::string_view status) { return {{}, std::string(status), {}}; }

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    return base::MemberTable(Member("context", &HookResult::Context, kOmitEmpty),
                             Member("status", &HookResult::Status),
                             Member("sessionTitle", &HookResult::SessionTitle, kOmitEmpty));
  }
};

struct SessionStatus {
  std::string Client;
  std::string SessionID;
  std::string ScopeID;
  bool operator==(const SessionStatus&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("client", &SessionStatus::Client),
                             Member("sessionId", &SessionStatus::SessionID),
                             Member("scopeId", &SessionStatus::ScopeID));
  }
};

// What became of one uploaded turn.
struct Receipt {
  std::string EventID;
  std::string Status;
  std::string ExtractionStatus;
  std::vector<std::string> SourceMessageIDs;
  std::vector<std::string> ExtractedMemoryIDs;
  int64_t SourceMessageCount = 0;
  int64_t ExtractedMemoryCount = 0;
  std::string Error;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    return base::MemberTable(Member("eventId", &Receipt::EventID),
                             Member("status", &Receipt::Status),
                             Member("extractionStatus", &Receipt::ExtractionStatus, kOmitEmpty),
                             Member("sourceMessageIds", &Receipt::SourceMessageIDs, kOmitEmpty),
                             Member("extractedMemoryIds", &Receipt::ExtractedMemoryIDs, kOmitEmpty),
                             Member("sourceMessageCount", &Receipt::SourceMessageCount),
                             Member("extractedMemoryCount", &Receipt::ExtractedMemoryCount),
                             Member("error", &Receipt::Error, kOmitEmpty));
  }
};

// A workload or other memory space the user may use. Workload spaces have
// identifiers that begin "project:".
struct Space {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Kind;
  bool operator==(const Space&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("id", &Space::ID), Member("name", &Space::Name),
                             Member("type", &Space::Type),
                             Member("kind", &Space::Kind, base::kOmitEmpty));
  }
};

// The answer of "memory.status". Lists that hold nothing yet are written as
// null; a built bridge always reports its sessions ([] when none).
struct Status {
  std::optional<std::vector<SessionStatus>> Sessions;
  int64_t SessionBindingVersion = 0;
  bool Configured = false;
  std::optional<std::vector<Receipt>> Items;
  bool CaptureAllowed = false;
  std::string ScopeID;
  std::optional<std::vector<Space>> Spaces;
  bool Enabled = false;
  int64_t Pending = 0;
  std::string LastInjected;
  std::string LastReceived;
  std::string LastFailure;
  int64_t Dropped = 0;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using S = memorybridge::Status;
    return base::MemberTable(
        Member("sessions", &S::Sessions),
        Member("sessionBindingVersion", &S::SessionBindingVersion),
        Member("configured", &S::Configured), Member("items", &S::Items),
        Member("captureAllowed", &S::CaptureAllowed), Member("scopeId", &S::ScopeID),
        Member("spaces", &S::Spaces), Member("enabled", &S::Enabled),
        Member("pending", &S::Pending), Member("lastInjected", &S::LastInjected, kOmitEmpty),
        Member("lastReceived", &S::LastReceived, kOmitEmpty),
        Member("lastFailure", &S::LastFailure, kOmitEmpty), Member("dropped", &S::Dropped));
  }
};

// --- the memory service's side ----------------------------------------------

struct Query {
  int64_t SessionBindingVersion = kSessionBindingVersion;
  std::string SessionID;
  std::string ScopeID;
  std::string Client;
  std::string Text;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("sessionBindingVersion", &Query::SessionBindingVersion),
                             Member("sessionId", &Query::SessionID),
                             Member("scopeId", &Query::ScopeID, base::kOmitEmpty),
                             Member("client", &Query::Client), Member("query", &Query::Text));
  }
};

struct Asset {
  std::string ID;
  static constexpr auto JsonMembers() { return base::MemberTable(base::Member("id", &Asset::ID)); }
};

// The reply of a context query.
struct ContextReply {
  int64_t SessionBindingVersion = 0;
  // Absent: the capture setting stays as it is.
  std::optional<bool> CaptureAllowed;
  std::string Text;
  std::vector<std::string> AssetIDs;
  std::vector<Asset> Assets;
  std::string Status;

  static constexpr auto JsonMembers() {
    using base::Member;
    using C = ContextReply;
    return base::MemberTable(Member("sessionBindingVersion", &C::SessionBindingVersion),
                             Member("captureAllowed", &C::CaptureAllowed),
                             Member("context", &C::Text), Member("assetIds", &C::AssetIDs),
                             Member("assets", &C::Assets), Member("status", &C::Status));
  }
};

struct Message {
  std::string Role;
  std::string Content;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("role", &Message::Role),
                             base::Member("content", &Message::Content));
  }
};

// One captured turn, as uploaded.
struct Turn {
  int64_t SessionBindingVersion = kSessionBindingVersion;
  std::string EventID;
  std::string SessionID;
  std::string TurnID;
  std::string ScopeID;
  std::string Client;
  std::vector<Message> Messages;
  std::vector<std::string> InjectedAssetIDs;  // [] when none
  std::string CompletedAt;
  bool Truncated = false;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("sessionBindingVersion", &Turn::SessionBindingVersion),
        Member("eventId", &Turn::EventID), Member("sessionId", &Turn::SessionID),
        Member("turnId", &Turn::TurnID), Member("scopeId", &Turn::ScopeID, base::kOmitEmpty),
        Member("client", &Turn::Client), Member("messages", &Turn::Messages),
        Member("injectedAssetIds", &Turn::InjectedAssetIDs),
        Member("completedAt", &Turn::CompletedAt), Member("truncated", &Turn::Truncated));
  }
};

// The reply of "/integrations/status".
struct ServiceStatusReply {
  int64_t SessionBindingVersion = 0;
  std::vector<Receipt> Items;
  bool CaptureAllowed = false;
  std::vector<Space> Spaces;
  std::string Status;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = ServiceStatusReply;
    return base::MemberTable(Member("sessionBindingVersion", &R::SessionBindingVersion),
                             Member("items", &R::Items),
                             Member("captureAllowed", &R::CaptureAllowed),
                             Member("spaces", &R::Spaces), Member("status", &R::Status));
  }
};

// The memory service answered outside 200-299. Find it with AsHTTPError.
struct HTTPError : base::ErrorDetail {
  explicit HTTPError(int status) : Status(status) {}
  int Status = 0;
};
inline const base::Error ErrMemoryService("memory service request failed");
base::Error MakeHTTPError(int status);
// The HTTP status of an HTTPError along err's chain, or 0.
int HTTPStatusOf(const base::Error& err);

// --- small routines -----------------------------------------------------------

inline constexpr size_t kMaxKeptText = 16384;
inline constexpr size_t kMaxQueryText = 2048;

// text cut to its longest valid UTF-8 prefix of at most limit bytes, when
// it is longer than limit; unchanged otherwise.
std::string boundedTo(std::string_view text, size_t limit);
inline std::string bounded(std::string_view text) { return boundedTo(text, kMaxKeptText); }
inline std::string boundedQuery(std::string_view text) { return boundedTo(text, kMaxQueryText); }

// t in UTC as RFC 3339 with up to nine fractional digits, trailing zeros
// dropped.
std::string timestamp(base::Time t);

}  // namespace parvel::memorybridge

#endif  // PARVEL_INTERNAL_MEMORYBRIDGE_RECORDS_H_
