// The structured assistant event (the older, non-OTLP intake form) and the
// sanitiser that admits it: the envelope must be well formed, the usage
// estimate must use the known words, and every payload key, lower-cased and
// at every depth, must be on a fixed allow-list and off a fixed deny-list.
//
// Pure functions over read-only tables; safe for any number of callers.
#ifndef PARVEL_INTERNAL_TELEMETRY_HOOK_EVENT_H_
#define PARVEL_INTERNAL_TELEMETRY_HOOK_EVENT_H_

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/storage/outbox.h"

namespace parvel::telemetry {

// A malformed envelope: no id, no kind, or a time that is not RFC 3339.
inline const base::Error ErrEventInvalid("telemetry event invalid");
// The three privacy refusals.
inline const base::Error ErrUsageInvalid("telemetry usage invalid");
inline const base::Error ErrForbiddenField("telemetry field forbidden");
inline const base::Error ErrUnknownField("telemetry field unknown");
// The event has no JSON form: its payload holds an infinite or NaN number.
inline const base::Error ErrEventNotEncodable("json: unsupported value: non-finite number");

struct UsageCandidate {
  uint64_t input_tokens = 0;             // "input_tokens", omitted when 0
  uint64_t output_tokens = 0;            // "output_tokens", omitted when 0
  uint64_t cached_input_tokens = 0;      // "cached_input_tokens", omitted when 0
  uint64_t reasoning_output_tokens = 0;  // "reasoning_output_tokens", omitted when 0
  std::string accuracy;                  // "exact", "estimated", "unavailable"
  std::string source;                    // "native", "derived", "unknown"
  std::string granularity;               // "request", "turn", "day", "unknown"
  bool operator==(const UsageCandidate&) const = default;
};

void WriteJson(base::JsonWriter& w, const UsageCandidate& u);

using Payload = std::optional<boost::json::object>;

struct CandidateEvent {
  std::string event_id;
  std::string connector_id;
  std::string kind;
  std::string occurred_at;  // RFC 3339
  std::string session_id;
  std::string turn_id;
  std::optional<UsageCandidate> usage;
  Payload payload;
};

struct AllowedEvent {
  uint32_t schema_version = 0;          // "schema_version": 1
  std::string event_id;                 // "event_id"
  std::string connector_id;             // "connector_id", omitted when empty
  std::string kind;                     // "kind"
  std::string occurred_at;              // "occurred_at"
  std::string session_id;               // "session_id", omitted when empty
  std::string turn_id;                  // "turn_id", omitted when empty
  std::optional<UsageCandidate> usage;  // "usage", omitted when absent
  Payload payload;                      // "payload", omitted when empty; keys ascending

  // The event as an outbox item: its JSON as the payload, its id and kind,
  // the given priority, and its occurrence time as creation and first
  // attempt time; no destination, no sequence. ErrEventNotEncodable when
  // the payload holds a number JSON cannot write.
  base::Result<storage::OutboxItem> OutboxItem(int priority) const;
};

void WriteJson(base::JsonWriter& w, const AllowedEvent& e);

// Fails with ErrEventInvalid for a malformed envelope (checked first), then
// ErrUsageInvalid, ErrForbiddenField or ErrUnknownField. On success the
// payload holds only allow-listed, lower-case keys.
base::Result<AllowedEvent> SanitizeEvent(const CandidateEvent& input);

}  // namespace parvel::telemetry

#endif  // PARVEL_INTERNAL_TELEMETRY_HOOK_EVENT_H_
