/*
 * Builds filtered copies of OTLP logs, traces and metrics requests, keeping only what the privacy
 * rules allow. Each operation clears its output, then walks resource, scope and record in order,
 * copying times, ids and numbers directly. Every attribute list goes through filterAttributes,
 * which keeps a key and value only when passes() accepts them. passes() looks up the normalised
 * key in a table built once, which merges allowed, forbidden and correlation key sets with the
 * telemetry value rules. Log records and spans then get safe facts appended, derived from their
 * unfiltered attributes.
 */
#include "internal/otelreceiver/privacy_filter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/key_hash.h"
#include "internal/base/lower_case.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/plain_text.h"
#include "internal/otelreceiver/safe_facts.h"
#include "internal/otelreceiver/safe_tool_outcome.h"
#include "internal/otelreceiver/safe_validation.h"
#include "internal/otelreceiver/service_identity.h"
#include "internal/telemetry/safe_attributes.h"

namespace parvel::otelreceiver {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace trace = opentelemetry::proto::trace::v1;

// What the filter knows of a normalised key.
enum KeyClass : uint8_t {
  // Bit flags, so one key can belong to several sets: "tool_use_id" is allowed and a correlation
  // key, giving classes 1 | 4 = 5.
  kAllowed = 1,      // privacyAllowedAttributeKeys
  kForbidden = 2,    // privacyForbiddenAttributeKeys
  kCorrelation = 4,  // privacyToolCorrelationKeys
};

// A normalised key's classes and its telemetry value rule, found with one
// look-up.
struct KeyInfo {
  // The OR of every KeyClass set that lists the key; zero for a key that only has a telemetry
  // rule.
  uint8_t classes = 0;
  // Set from ForEachSafeOTLPRule; empty when no rule names the key.
  std::optional<telemetry::SafeOTLPRule> rule;
};

// Built once, on the first call, as a function-local static; the map is allocated with new and
// never freed, so it lives until exit. It stores string_views, so every key put in it must outlive
// it.
const std::unordered_map<std::string_view, KeyInfo, base::ShortKeyHash>& KeyClasses() {
  static const auto* classes = [] {
    auto* m = new std::unordered_map<std::string_view, KeyInfo, base::ShortKeyHash>;
    // operator[] creates a missing entry, and the OR keeps classes from earlier calls, so a key
    // listed twice keeps both bits.
    auto mark = [m](uint8_t c, std::initializer_list<std::string_view> keys) {
      for (std::string_view k : keys) (*m)[k].classes |= c;
    };
    // Marking below only touches classes, so the rules set here survive whichever sets a key is
    // later marked in.
    telemetry::ForEachSafeOTLPRule(
        [m](std::string_view k, telemetry::SafeOTLPRule rule) { (*m)[k].rule = rule; });
    // privacyMetadataAttributeKeys.
    mark(kAllowed, {"service.name",
                    "service.version",
                    "app.version",
                    "session.id",
                    "conversation.id",
                    "gen_ai.conversation.id",
                    "turn.id",
                    "github.copilot.turn_id",
                    "model",
                    "gen_ai.request.model",
                    "gen_ai.response.model",
                    "gen_ai.operation.name",
                    "gen_ai.usage.input_tokens",
                    "gen_ai.usage.output_tokens",
                    "gen_ai.usage.cache_read.input_tokens",
                    "gen_ai.usage.cache_creation.input_tokens",
                    "gen_ai.usage.reasoning.output_tokens",
                    "gen_ai.usage.reasoning_tokens",
                    "gen_ai.usage.cache_read_input_tokens",
                    "gen_ai.usage.cache_write_input_tokens",
                    "copilot_chat.session_id",
                    "copilot_chat.copilot_usage_nano_aiu",
                    "token_type",
                    "type",
                    "gen_ai.token.type",
                    "tool",
                    "tool_name",
                    "gen_ai.tool.name",
                    "tool_use_id",
                    "call_id",
                    "gen_ai.tool.call.id",
                    "success",
                    "approved",
                    "decision",
                    "duration_ms",
                    "event.name",
                    "event.kind",
                    "event.timestamp",
                    "request_id",
                    "input_tokens",
                    "output_tokens",
                    "cache_read_tokens",
                    "cache_creation_tokens",
                    "cost_usd",
                    "input_token_count",
                    "output_token_count",
                    "reasoning_token_count",
                    "cached_token_count",
                    "cache_write_token_count"});
    // privacyRoutingAttributeKeys.
    mark(kAllowed, {"originator", "session_source", "app.entrypoint", "parvel.connector.id",
                    "parvel.surface"});
    // The rest of privacyAllowedAttributeKeys.
    mark(kAllowed, {"email", "account_id", "account_uuid", "provider", "surface", "version",
                    "status", "user.email", "tool_category", "permission_decision"});
    // Forbidden is tested in passes before anything else, so a key here is dropped even if it also
    // has a rule.
    mark(kForbidden, {"prompt",
                      "response",
                      "user_prompt",
                      "system_prompt",
                      "file_path",
                      "source_path",
                      "file_content",
                      "tool_arguments",
                      "tool_input",
                      "tool_output",
                      "tool_parameters",
                      "full_command",
                      "command",
                      "result",
                      "output",
                      "credential",
                      "secret",
                      "environment_value",
                      "body",
                      "message",
                      "gen_ai.input.messages",
                      "gen_ai.output.messages",
                      "gen_ai.tool.call.arguments",
                      "gen_ai.tool.call.result",
                      "arguments"});
    // These keys are also in the allowed list; the extra bit makes passes use the stricter id
    // check instead of the plain-text one.
    mark(kCorrelation, {"tool_use_id", "call_id", "gen_ai.tool.call.id"});
    return m;
  }();
  return *classes;
}

// Space, or tab through carriage return (0x09 to 0x0D).
bool ASCIIWhiteSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The key trimmed of white space and lower-cased; a view of key itself when
// that changes nothing (the common case), else of storage.
std::string_view NormalizedKey(std::string_view key, std::string& storage) {
  // An empty key is not plain, so it takes the trimming path below.
  bool plain = !key.empty() && !ASCIIWhiteSpace(key.front()) && !ASCIIWhiteSpace(key.back());
  bool has_upper = false;
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    // Any non-ASCII byte sends the key to Unicode lower-casing; has_upper is left incomplete, but
    // the plain branch that uses it is then skipped.
    if (b >= 0x80) {
      plain = false;
      break;
    }
    has_upper |= b >= 'A' && b <= 'Z';
  }
  // "session.id" returns key itself with no copy; "Session.ID" becomes "session.id" by ASCII
  // lower-casing; " Email" is trimmed, then lower-cased. The result may point into storage, which
  // must outlive it.
  if (plain && !has_upper) return key;
  if (plain) {
    storage = identity::ASCIILower(key);
  } else {
    storage = base::ToLowerUnicode(identity::TrimSpace(key));
  }
  return storage;
}

// Null lets callers tell a missing value from an empty one.
const common::AnyValue* ValueOf(const common::KeyValue& kv) {
  return kv.has_value() ? &kv.value() : nullptr;
}

bool passes(const common::KeyValue& kv) {
  std::string storage;
  const std::string_view received = kv.key();
  const std::string_view k = NormalizedKey(received, storage);
  // Received keys with the fact prefix never reach the output; only AppendFacts writes such keys.
  if (k.starts_with(kSafeFactPrefix)) return false;
  const auto& classes = KeyClasses();
  const auto found = classes.find(k);
  // An unknown key gets classes 0 and no rule, so it is dropped at the allowed-or-rule check
  // below.
  const KeyInfo info = found == classes.end() ? KeyInfo{} : found->second;
  const uint8_t c = info.classes;
  if (c & kForbidden) return false;
  const common::AnyValue* value = ValueOf(kv);
  // Only the exact spelling takes this branch; "Service.Name" normalises to the same key but goes
  // through the general checks instead.
  if (k == "service.name" && received == "service.name") {
    return value != nullptr && safeRecognizedServiceName(*value);
  }
  const std::optional<telemetry::SafeOTLPRule>& rule = info.rule;
  // A key that is neither allowed nor ruled is dropped.
  if (!(c & kAllowed) && !rule) return false;
  // A ruled key must arrive already normalised and its value must meet the rule; passing the rule
  // does not accept the value, the checks below still apply.
  if (rule && (received != k || !telemetry::SafeOTLPRuleHolds(*rule, AttributeValueOf(value)))) {
    return false;
  }
  if (value == nullptr) return false;
  // Correlation ids need the exact key spelling and an id-shaped string.
  if (c & kCorrelation) return received == k && safeToolCorrelationID(*value);
  // Numbers and bools pass; strings must be PlainText within the byte limit; arrays, key lists and
  // bytes fail.
  return safePrivacyValue(*value);
}

// The facts' texts move into the attributes.
void AppendFacts(Attributes* attributes, std::vector<SafeFact> facts) {
  // facts is taken by value, so each key and text is moved, not copied.
  for (SafeFact& fact : facts) {
    common::KeyValue* kv = attributes->Add();
    kv->set_key(std::move(fact.key));
    kv->mutable_value()->set_string_value(std::move(fact.value));
  }
}

// A value that passed: the rules keep plain values only.
void CopyPlainValue(const common::AnyValue& from, common::AnyValue* to) {
  // Any other value kind leaves the copy with no value set.
  switch (from.value_case()) {
    case common::AnyValue::kStringValue:
      to->set_string_value(from.string_value());
      break;
    case common::AnyValue::kIntValue:
      to->set_int_value(from.int_value());
      break;
    case common::AnyValue::kDoubleValue:
      to->set_double_value(from.double_value());
      break;
    case common::AnyValue::kBoolValue:
      to->set_bool_value(from.bool_value());
      break;
    default:
      break;
  }
}

// The filtered attributes of a record or span followed by its facts.
void FilterWithFacts(std::string_view connector_id, const Attributes& in, Attributes* out) {
  // Facts come from the unfiltered input and land after the kept attributes.
  filterAttributes(in, out);
  AppendFacts(out, deriveSafeToolOutcome(connector_id, in));
}

// The resource part, common to the three signals: a resource keeps only its
// filtered attributes.
template <typename Element>
void FilterResource(const Element& from, Element& to) {
  // With no resource in the input the output has none either; of a resource only its filtered
  // attributes are copied.
  if (from.has_resource()) {
    filterAttributes(from.resource().attributes(), to.mutable_resource()->mutable_attributes());
  }
}

// Exemplars and flags of the point are not copied.
void CopyNumberPoint(const metrics::NumberDataPoint& from, metrics::NumberDataPoint* to) {
  to->set_start_time_unix_nano(from.start_time_unix_nano());
  to->set_time_unix_nano(from.time_unix_nano());
  filterAttributes(from.attributes(), to->mutable_attributes());
  switch (from.value_case()) {
    case metrics::NumberDataPoint::kAsDouble:
      to->set_as_double(from.as_double());
      break;
    case metrics::NumberDataPoint::kAsInt:
      to->set_as_int(from.as_int());
      break;
    default:
      break;
  }
}

void CopyHistogramPoint(const metrics::HistogramDataPoint& from, metrics::HistogramDataPoint* to) {
  to->set_start_time_unix_nano(from.start_time_unix_nano());
  to->set_time_unix_nano(from.time_unix_nano());
  filterAttributes(from.attributes(), to->mutable_attributes());
  to->set_count(from.count());
  // Each optional field is copied only when present, so an absent sum stays absent instead of
  // becoming 0.
  if (from.has_sum()) to->set_sum(from.sum());
  if (from.has_min()) to->set_min(from.min());
  if (from.has_max()) to->set_max(from.max());
  *to->mutable_bucket_counts() = from.bucket_counts();
  *to->mutable_explicit_bounds() = from.explicit_bounds();
}

// copy is called once per point, as copy(source, newly added point), after one Reserve of the full
// size.
template <typename Points, typename Copy>
void CopyPoints(const Points& from, Points* to, Copy copy) {
  to->Reserve(from.size());
  for (const auto& point : from) copy(point, to->Add());
}

// A kept metric with its safe fields: a name, and gauge, sum or histogram
// points (exemplars, flags, metadata, descriptions and units stay behind).
bool KeptMetric(const metrics::Metric& m) {
  // Exponential histograms, summaries and metrics with no data are dropped whole.
  const auto data = m.data_case();
  return safeMetricName(m.name()) &&
         (data == metrics::Metric::kGauge || data == metrics::Metric::kSum ||
          data == metrics::Metric::kHistogram);
}

void CopyMetric(const metrics::Metric& from, metrics::Metric* to) {
  to->set_name(from.name());
  switch (from.data_case()) {
    case metrics::Metric::kGauge:
      CopyPoints(from.gauge().data_points(), to->mutable_gauge()->mutable_data_points(),
                 CopyNumberPoint);
      break;
    case metrics::Metric::kSum: {
      metrics::Sum* sum = to->mutable_sum();
      CopyPoints(from.sum().data_points(), sum->mutable_data_points(), CopyNumberPoint);
      sum->set_aggregation_temporality(from.sum().aggregation_temporality());
      sum->set_is_monotonic(from.sum().is_monotonic());
      break;
    }
    case metrics::Metric::kHistogram: {
      metrics::Histogram* histogram = to->mutable_histogram();
      CopyPoints(from.histogram().data_points(), histogram->mutable_data_points(),
                 CopyHistogramPoint);
      histogram->set_aggregation_temporality(from.histogram().aggregation_temporality());
      break;
    }
    // KeptMetric is checked before every call, so only the three kinds arrive here.
    default:
      break;
  }
}

}  // namespace

// Appends to out without clearing it, reserving room for every attribute passing. The key is
// copied as received, not normalised.
void filterAttributes(const Attributes& attributes, Attributes* out) {
  out->Reserve(out->size() + attributes.size());
  for (const common::KeyValue& kv : attributes) {
    if (!passes(kv)) continue;
    common::KeyValue* kept = out->Add();
    kept->set_key(kv.key());
    CopyPlainValue(kv.value(), kept->mutable_value());
  }
}

bool safeToolCorrelationID(const common::AnyValue& value) {
  if (!value.has_string_value()) return false;
  const std::string& s = value.string_value();
  // Same 1-to-limit byte length as plain text values.
  if (s.empty() || s.size() > kMaxPrivacyAttributeStringBytes) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // "call_1:a" passes; "_x" fails on its first character; "a b" fails on the space.
  if (!alnum(s.front())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

bool safePrivacyValue(const common::AnyValue& value) {
  switch (value.value_case()) {
    case common::AnyValue::kDoubleValue:
    case common::AnyValue::kIntValue:
    case common::AnyValue::kBoolValue:
      return true;
    case common::AnyValue::kStringValue:
      return PlainText(value.string_value(), kMaxPrivacyAttributeStringBytes);
    default:
      return false;
  }
}

bool safeMetricName(std::string_view name) {
  // "token.usage/input" passes; "tokens per s" fails on its spaces.
  if (name.empty() || name.size() > kMaxPrivacyAttributeStringBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// Returns the one operation name only when every "gen_ai.operation.name" entry is one of the three
// known strings and all agree: "chat" twice gives "chat", "chat" then "execute_tool" gives "", and
// no such entry gives "".
std::string canonicalSpanOperationName(const Attributes& attributes) {
  std::string_view name;
  for (const common::KeyValue& kv : attributes) {
    if (kv.key() != "gen_ai.operation.name") continue;
    if (!kv.value().has_string_value()) return {};
    const std::string_view v = kv.value().string_value();
    if (v != "chat" && v != "execute_tool" && v != "invoke_agent") return {};
    if (!name.empty() && name != v) return {};
    name = v;
  }
  return std::string(name);
}

// Each operation builds the filtered request in one pass over the request,
// copying only what the safe shape keeps: the request itself is only read.

base::Status OTLPPrivacyFilter::Logs(std::string_view connector_id, const LogsRequest& request,
                                     LogsRequest& out) {
  // Cleared first, so a reused out holds only this request's result.
  out.Clear();
  out.mutable_resource_logs()->Reserve(request.resource_logs_size());
  for (const logs::ResourceLogs& rl : request.resource_logs()) {
    // Every resource element, scope and record gets an output entry even when all its attributes
    // drop, so the shape matches the input.
    logs::ResourceLogs& to = *out.add_resource_logs();
    FilterResource(rl, to);
    for (const logs::ScopeLogs& sl : rl.scope_logs()) {
      logs::ScopeLogs& scope = *to.add_scope_logs();
      // Only logs keep their scope's (filtered) attributes; its name and
      // version stay behind.
      if (sl.has_scope()) {
        // Scope attributes are filtered without facts.
        filterAttributes(sl.scope().attributes(), scope.mutable_scope()->mutable_attributes());
      }
      scope.mutable_log_records()->Reserve(sl.log_records_size());
      for (const logs::LogRecord& from : sl.log_records()) {
        // Bodies, event names, severity texts and ids stay behind.
        logs::LogRecord& record = *scope.add_log_records();
        // Only times, the severity number and flags are copied.
        record.set_time_unix_nano(from.time_unix_nano());
        record.set_observed_time_unix_nano(from.observed_time_unix_nano());
        record.set_severity_number(from.severity_number());
        record.set_flags(from.flags());
        FilterWithFacts(connector_id, from.attributes(), record.mutable_attributes());
      }
    }
  }
  // Always Ok.
  return base::Ok();
}

base::Status OTLPPrivacyFilter::Traces(std::string_view connector_id, const TracesRequest& request,
                                       TracesRequest& out) {
  out.Clear();
  out.mutable_resource_spans()->Reserve(request.resource_spans_size());
  for (const trace::ResourceSpans& rs : request.resource_spans()) {
    trace::ResourceSpans& to = *out.add_resource_spans();
    FilterResource(rs, to);
    for (const trace::ScopeSpans& ss : rs.scope_spans()) {
      trace::ScopeSpans& scope = *to.add_scope_spans();
      // A span's scope keeps nothing, not even attributes.
      if (ss.has_scope()) scope.mutable_scope();
      scope.mutable_spans()->Reserve(ss.spans_size());
      for (const trace::Span& from : ss.spans()) {
        // Trace states, events, links, flags and status messages stay behind.
        trace::Span& span = *scope.add_spans();
        span.set_trace_id(from.trace_id());
        span.set_span_id(from.span_id());
        span.set_parent_span_id(from.parent_span_id());
        // Other connectors' span names may carry what the user typed; a
        // nameless span is stored as "unknown".
        if (connector_id == "github_copilot") {
          span.set_name(canonicalSpanOperationName(from.attributes()));
        }
        span.set_kind(from.kind());
        span.set_start_time_unix_nano(from.start_time_unix_nano());
        span.set_end_time_unix_nano(from.end_time_unix_nano());
        FilterWithFacts(connector_id, from.attributes(), span.mutable_attributes());
        // Only the status code is kept.
        if (from.has_status()) span.mutable_status()->set_code(from.status().code());
      }
    }
  }
  return base::Ok();
}

// The connector id is unused for metrics.
base::Status OTLPPrivacyFilter::Metrics(std::string_view, const MetricsRequest& request,
                                        MetricsRequest& out) {
  out.Clear();
  out.mutable_resource_metrics()->Reserve(request.resource_metrics_size());
  for (const metrics::ResourceMetrics& rm : request.resource_metrics()) {
    metrics::ResourceMetrics& to = *out.add_resource_metrics();
    FilterResource(rm, to);
    for (const metrics::ScopeMetrics& sm : rm.scope_metrics()) {
      metrics::ScopeMetrics& scope = *to.add_scope_metrics();
      if (sm.has_scope()) scope.mutable_scope();
      for (const metrics::Metric& m : sm.metrics()) {
        // A metric failing KeptMetric is dropped whole, so unlike records and spans a scope can
        // end up with fewer entries than its input.
        if (KeptMetric(m)) CopyMetric(m, scope.add_metrics());
      }
    }
  }
  return base::Ok();
}

}  // namespace parvel::otelreceiver
