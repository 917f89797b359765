/*
 * Filters diagnostic fields down to an approved set of keys and wraps them in a bundle that can be
 * exported as JSON. RedactObject and RedactArray call each other over nested maps and lists,
 * lower-casing every key and dropping any key that is not approved or is denied. Export checks
 * consent, receipt and expiry in that order before it redacts, and WriteJson and ToJson serialise
 * the resulting Bundle. The two key sets are built once, on first use, and only read afterwards.
 */
#include "internal/diagnostics/diagnostics.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <string_view>
#include <unordered_set>

#include "internal/base/json_value_write.h"
#include "internal/base/lower_case.h"

namespace parvel::diagnostics {
namespace {

using KeySet = std::unordered_set<std::string_view>;

// Keys refused at any depth, compared after lower-casing.
const KeySet& forbiddenKeys() {
  static const KeySet keys = {
      "prompt",      "response",       "path",          "file_path",  "source_path", "file_content",
      "tool_arguments", "tool_output", "credential",    "secret",     "token",       "api_key",
      "cookie",      "username",       "environment_value", "environment", "home",   "cwd"};
  return keys;
}

// Only keys in this set survive; a key is tested after lower-casing, so "State" matches "state".
const KeySet& approvedLeaves() {
  static const KeySet keys = {
      "schema_version", "state",          "status",           "version",
      "provider",       "surface",        "capability",       "telemetry",
      "control",        "recovery",       "updated_at",       "started_at",
      "installation_id", "connector_id",  "session_id",       "turn_id",
      "aggregate_samples", "policy_id",   "policy_version",   "expires_at",
      "safety_mode",    "decision",       "reason_code",      "recovery_code",
      "queue_depth",    "retry_at",       "last_success_at",  "last_error",
      "pending",        "in_flight",      "quarantined",      "bytes",
      "last_command_id", "last_status",   "last_reason_code", "last_recovery_code",
      "error",          "sync",           "policy",           "outbox",
      "command",        "attribution",    "fallback",         "member_id",
      "organization_id", "team_id",       "project_id",       "resource_id",
      "event_id",       "decision_id",    "notification_status", "connectors",
      "device_authorization", "last_confirmed_at", "authorization_valid_until"};
  return keys;
}

// Declared ahead so RedactArray can redact the maps a list holds.
boost::json::object RedactObject(const boost::json::object& input);

// A list keeps its scalars, keeps its maps as their redacted, non-empty
// forms, and drops everything else (nested lists among them).
boost::json::array RedactArray(const boost::json::array& input) {
  boost::json::array out;
  for (const auto& element : input) {
    if (element.is_object()) {
      auto redacted = RedactObject(element.get_object());
      if (!redacted.empty()) out.emplace_back(std::move(redacted));
    } else if (!element.is_array()) {
      // Scalars in a list, null included, are kept whatever their value: the key filter applies to
      // map keys only.
      out.push_back(element);
    }
  }
  return out;
}

boost::json::object RedactObject(const boost::json::object& input) {
  boost::json::object out;
  for (const auto& member : input) {
    // The lowered key is also the output key, so "State" and "state" land on one entry and the
    // later kept member overwrites the earlier.
    std::string key = base::ToLowerUnicode(member.key());
    if (forbiddenKeys().contains(key) || !approvedLeaves().contains(key)) continue;
    const boost::json::value& value = member.value();
    if (value.is_object()) {
      auto redacted = RedactObject(value.get_object());
      // A map whose members were all dropped leaves its key out too, e.g. {"sync":{"token":"t"}}
      // becomes {}.
      if (!redacted.empty()) out[key] = std::move(redacted);
    } else if (value.is_array()) {
      auto redacted = RedactArray(value.get_array());
      if (!redacted.empty()) out[key] = std::move(redacted);
    } else {
      // Scalar values are copied as they are, null included.
      out[key] = value;
    }
  }
  return out;
}

}  // namespace

Fields redactMap(const Fields& input) {
  // An absent input stays absent rather than becoming an empty map.
  if (!input) return std::nullopt;
  return RedactObject(*input);
}

// The same filter under the public name.
Fields Redact(const Fields& fields) { return redactMap(fields); }

base::Result<Bundle> Export(const ExportRequest& request) {
  // Checks run in this order, so a request lacking consent, receipt and expiry reports only
  // ErrUserDenied.
  if (!request.confirmed) return base::Fail(ErrUserDenied);
  if (request.receipt_id.empty()) return base::Fail(ErrAuditReceiptRequired);
  // A zero now means the current clock.
  base::Time now = base::IsZero(request.now) ? base::Now() : request.now;
  // An expiry equal to now counts as expired, and a zero expiry is refused whatever now is.
  if (base::IsZero(request.expires_at) || request.expires_at <= now) return base::Fail(ErrBundleExpired);
  // The schema version is fixed at 1; the expiry is written in UTC whole seconds, e.g.
  // 14:30:00.25+02:00 becomes 12:30:00Z.
  return Bundle{1, base::FormatSecondsTime(request.expires_at), request.receipt_id, Redact(request.fields)};
}

void WriteJson(base::JsonWriter& w, const Bundle& b) {
  w.BeginObject();
  w.Key("schema_version").Uint(b.schema_version);
  w.Key("expires_at").String(b.expires_at);
  w.Key("receipt_id").String(b.receipt_id);
  // Absent fields are written as JSON null, not left out.
  w.Key("fields");
  if (b.fields) {
    base::WriteJsonObject(w, *b.fields);
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string ToJson(const Bundle& b) {
  base::JsonWriter w;
  WriteJson(w, b);
  // Take on the moved writer hands over the text it built.
  return std::move(w).Take();
}

}  // namespace parvel::diagnostics
