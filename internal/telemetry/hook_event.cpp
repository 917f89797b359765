/*
 * Admits structured assistant events and turns them into outbox items. SanitizeEvent checks the
 * envelope and the usage words first. It then walks the payload through sanitizeMap and
 * sanitizeValue, which call each other. Each object key, lower-cased, is refused if it is on the
 * deny-list or missing from the allow-list, at any depth, including objects inside arrays. The
 * resulting AllowedEvent is written by the two WriteJson overloads, which leave out empty optional
 * members. OutboxItem refuses payloads holding non-finite doubles, then wraps that JSON with the
 * event's id, kind and parsed time. The word sets are function-local statics built once and only
 * read afterwards.
 */
#include "internal/telemetry/hook_event.h"

#include <boost/json/array.hpp>
#include <algorithm>
#include <boost/json/value.hpp>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "internal/base/json_value_write.h"
#include "internal/base/lower_case.h"
#include "internal/base/time_text.h"

namespace parvel::telemetry {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// Keys a payload object may hold, compared after lower-casing. The same list applies at every
// nesting level, so "duration_ms" is as valid inside "aggregate" as at the top.
const WordSet& allowedFields() {
  static const WordSet words = {"aggregate",
                                "aggregate_samples",
                                "capability",
                                "model",
                                "provider",
                                "queue_depth",
                                "recovery",
                                "status",
                                "surface",
                                "version",
                                "installed",
                                "running",
                                "otel_support",
                                "configuration",
                                "configuration_mode",
                                "telemetry_state",
                                "last_seen",
                                "duration_ms",
                                "permission_decision",
                                "tool_category",
                                "tool_count",
                                "email",
                                "user.email",
                                "account_id",
                                "account_uuid"};
  return words;
}

// sanitizeMap consults this set before the allow-list, which is why a denied key fails with
// ErrForbiddenField rather than ErrUnknownField.
const WordSet& forbiddenFields() {
  static const WordSet words = {"prompt",
                                "response",
                                "file_path",
                                "source_path",
                                "file_content",
                                "tool_arguments",
                                "tool_output",
                                "credential",
                                "secret",
                                "environment_value",
                                "body",
                                "message",
                                "command",
                                "tool_input",
                                "gen_ai.input.messages",
                                "gen_ai.output.messages",
                                "arguments",
                                "result"};
  return words;
}

bool UsageValid(const UsageCandidate& u) {
  // Matches are exact and case-sensitive: "Exact" or an empty source fails, as the tests show.
  static const WordSet accuracy = {"exact", "estimated", "unavailable"};
  static const WordSet source = {"native", "derived", "unknown"};
  static const WordSet granularity = {"request", "turn", "day", "unknown"};
  return accuracy.contains(u.accuracy) && source.contains(u.source) &&
         granularity.contains(u.granularity);
}

// Declared ahead because sanitizeValue and sanitizeMap recurse into each other.
base::Result<boost::json::object> sanitizeMap(const boost::json::object& input);

// Returns a copy of the value with every nested object sanitised. The first failing key anywhere
// aborts the whole walk with its error.
base::Result<boost::json::value> sanitizeValue(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::object: {
      PARVEL_ASSIGN_OR_RETURN(auto map, sanitizeMap(value.get_object()));
      return boost::json::value(std::move(map));
    }
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(value.get_array().size());
      // Array elements carry no keys themselves, but objects inside them are still checked, so
      // [{"command":"rm"}] is refused.
      for (const auto& element : value.get_array()) {
        PARVEL_ASSIGN_OR_RETURN(auto clean, sanitizeValue(element));
        out.push_back(std::move(clean));
      }
      return boost::json::value(std::move(out));
    }
    default:  // null, text, booleans and numbers pass unchanged
      return value;
  }
}

base::Result<boost::json::object> sanitizeMap(const boost::json::object& input) {
  boost::json::object out;
  for (const auto& member : input) {
    // Lowering comes first, so "Prompt" hits the deny-list entry "prompt", and the output holds
    // only lower-case keys.
    std::string key = base::ToLowerUnicode(member.key());
    if (forbiddenFields().contains(key)) return base::Fail(ErrForbiddenField);
    if (!allowedFields().contains(key)) return base::Fail(ErrUnknownField);
    PARVEL_ASSIGN_OR_RETURN(auto clean, sanitizeValue(member.value()));
    // Two input keys that lower to the same text, such as "Model" and "model", end as one entry
    // holding the later member's value.
    out[key] = std::move(clean);
  }
  return out;
}

// JSON has no text for infinity or NaN: such a payload cannot be encoded
// (the writer would put null in its place).
bool HoldsNonFinite(const boost::json::object& object);

// True when any double anywhere in the value is infinite or NaN. Only kind::double_ is tested,
// since integer kinds cannot be non-finite.
bool HoldsNonFinite(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(value.get_double());
    case boost::json::kind::array:
      return std::any_of(value.get_array().begin(), value.get_array().end(),
                         [](const auto& element) { return HoldsNonFinite(element); });
    case boost::json::kind::object:
      return HoldsNonFinite(value.get_object());
    default:
      return false;
  }
}

bool HoldsNonFinite(const boost::json::object& object) {
  return std::any_of(object.begin(), object.end(),
                     [](const auto& member) { return HoldsNonFinite(member.value()); });
}

// An empty session_id and an absent one therefore write the same JSON.
void StringOmit(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

// A usage with zero cached tokens thus writes no "cached_input_tokens" member.
void UintOmit(base::JsonWriter& w, std::string_view key, uint64_t value) {
  if (value != 0) w.Key(key).Uint(value);
}

}  // namespace

// Members come out in this order. The three words are written whatever they hold, so the usage
// object always has at least those three members.
void WriteJson(base::JsonWriter& w, const UsageCandidate& u) {
  w.BeginObject();
  UintOmit(w, "input_tokens", u.input_tokens);
  UintOmit(w, "output_tokens", u.output_tokens);
  UintOmit(w, "cached_input_tokens", u.cached_input_tokens);
  UintOmit(w, "reasoning_output_tokens", u.reasoning_output_tokens);
  w.Key("accuracy").String(u.accuracy);
  w.Key("source").String(u.source);
  w.Key("granularity").String(u.granularity);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const AllowedEvent& e) {
  w.BeginObject();
  w.Key("schema_version").Uint(e.schema_version);
  w.Key("event_id").String(e.event_id);
  StringOmit(w, "connector_id", e.connector_id);
  w.Key("kind").String(e.kind);
  w.Key("occurred_at").String(e.occurred_at);
  StringOmit(w, "session_id", e.session_id);
  StringOmit(w, "turn_id", e.turn_id);
  if (e.usage) {
    w.Key("usage");
    WriteJson(w, *e.usage);
  }
  // A payload that sanitised to an empty object is dropped entirely, as the bare-event test shows.
  if (e.payload && !e.payload->empty()) {
    w.Key("payload");
    base::WriteJsonObject(w, *e.payload);
  }
  w.EndObject();
}

base::Result<AllowedEvent> SanitizeEvent(const CandidateEvent& input) {
  // The envelope is checked before usage and payload, so an event with a bad time and a forbidden
  // payload key fails with ErrEventInvalid.
  if (input.event_id.empty() || input.kind.empty() || !base::ParseRFC3339(input.occurred_at)) {
    return base::Fail(ErrEventInvalid);
  }
  if (input.usage && !UsageValid(*input.usage)) return base::Fail(ErrUsageInvalid);
  // Stays without a value when the input has no payload. An input payload of {} becomes an empty
  // object, which WriteJson then leaves out.
  Payload payload;
  if (input.payload) {
    PARVEL_ASSIGN_OR_RETURN(payload, sanitizeMap(*input.payload));
  }
  // schema_version is fixed at 1. The other envelope fields and the usage are copied as given.
  return AllowedEvent{1,
                      input.event_id,
                      input.connector_id,
                      input.kind,
                      input.occurred_at,
                      input.session_id,
                      input.turn_id,
                      input.usage,
                      std::move(payload)};
}

base::Result<storage::OutboxItem> AllowedEvent::OutboxItem(int priority) const {
  // Refuses before any JSON is produced, so no item ever carries a number that became null.
  if (payload && HoldsNonFinite(*payload)) {
    return base::Fail(ErrEventNotEncodable);
  }
  // occurred_at is parsed again here to obtain the time value. An AllowedEvent built by hand with
  // a bad time therefore still fails with ErrEventInvalid.
  auto occurred = base::ParseRFC3339(occurred_at);
  if (!occurred) return base::Fail(ErrEventInvalid);
  base::JsonWriter w;
  WriteJson(w, *this);
  storage::OutboxItem item;
  item.event_id = event_id;
  item.kind = kind;
  item.priority = priority;
  // Creation and first attempt time are both the occurrence time. Fields not set here, such as
  // destination and status, keep their defaults.
  item.created_at = *occurred;
  item.next_attempt_at = *occurred;
  item.payload = std::move(w).Take();
  return item;
}

}  // namespace parvel::telemetry
