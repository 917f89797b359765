#include "internal/otelreceiver/privacy_filter.h"

#include <cstdint>
#include <string>
#include <unordered_map>

#include "internal/base/lower_case.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/plain_text.h"
#include "internal/otelreceiver/safe_facts.h"
#include "internal/otelreceiver/safe_shape.h"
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
  kAllowed = 1,      // privacyAllowedAttributeKeys
  kForbidden = 2,    // privacyForbiddenAttributeKeys
  kCorrelation = 4,  // privacyToolCorrelationKeys
};

const std::unordered_map<std::string_view, uint8_t>& KeyClasses() {
  static const auto* classes = [] {
    auto* m = new std::unordered_map<std::string_view, uint8_t>;
    auto mark = [m](uint8_t c, std::initializer_list<std::string_view> keys) {
      for (std::string_view k : keys) (*m)[k] |= c;
    };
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
    mark(kCorrelation, {"tool_use_id", "call_id", "gen_ai.tool.call.id"});
    return m;
  }();
  return *classes;
}

bool ASCIIWhiteSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The key trimmed of white space and lower-cased; a view of key itself when
// that changes nothing (the common case), else of storage.
std::string_view NormalizedKey(std::string_view key, std::string& storage) {
  bool plain = !key.empty() && !ASCIIWhiteSpace(key.front()) && !ASCIIWhiteSpace(key.back());
  bool has_upper = false;
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      plain = false;
      break;
    }
    has_upper |= b >= 'A' && b <= 'Z';
  }
  if (plain && !has_upper) return key;
  if (plain) {
    storage = identity::ASCIILower(key);
  } else {
    storage = base::ToLowerUnicode(identity::TrimSpace(key));
  }
  return storage;
}

const common::AnyValue* ValueOf(const common::KeyValue& kv) {
  return kv.has_value() ? &kv.value() : nullptr;
}

bool passes(const common::KeyValue& kv) {
  std::string storage;
  const std::string_view received = kv.key();
  const std::string_view k = NormalizedKey(received, storage);
  if (k.starts_with(kSafeFactPrefix)) return false;
  const auto& classes = KeyClasses();
  const auto found = classes.find(k);
  const uint8_t c = found == classes.end() ? 0 : found->second;
  if (c & kForbidden) return false;
  const common::AnyValue* value = ValueOf(kv);
  if (k == "service.name" && received == "service.name") {
    return value != nullptr && safeRecognizedServiceName(*value);
  }
  const bool telemetry_safe = telemetry::SafeOTLPAttributeKey(k);
  if (!(c & kAllowed) && !telemetry_safe) return false;
  if (telemetry_safe &&
      (received != k || !telemetry::SafeOTLPAttribute(k, AttributeValueOf(value)))) {
    return false;
  }
  if (value == nullptr) return false;
  if (c & kCorrelation) return received == k && safeToolCorrelationID(*value);
  return safePrivacyValue(*value);
}

// Removes the entries for which keep is false; the rest keep their order.
template <typename T, typename Keep>
void KeepIf(google::protobuf::RepeatedPtrField<T>* list, Keep keep) {
  int kept = 0;
  const int n = list->size();
  for (int i = 0; i < n; ++i) {
    if (!keep(list->Get(i))) continue;
    if (i != kept) list->SwapElements(i, kept);
    ++kept;
  }
  if (kept < n) list->DeleteSubrange(kept, n - kept);
}

void AppendFacts(Attributes* attributes, const std::vector<SafeFact>& facts) {
  for (const SafeFact& fact : facts) {
    common::KeyValue* kv = attributes->Add();
    kv->set_key(fact.key);
    kv->mutable_value()->set_string_value(fact.value);
  }
}

void scrubScope(common::InstrumentationScope* scope) {
  if (scope == nullptr) return;
  scope->clear_name();
  scope->clear_version();
  filterAttributes(scope->mutable_attributes());
}

void scrubExemplar(metrics::Exemplar* exemplar) {
  if (exemplar == nullptr) return;
  filterAttributes(exemplar->mutable_filtered_attributes());
  exemplar->clear_trace_id();
  exemplar->clear_span_id();
}

template <typename Point>
void scrubPoint(Point* point) {
  if (point == nullptr) return;
  filterAttributes(point->mutable_attributes());
  for (metrics::Exemplar& e : *point->mutable_exemplars()) scrubExemplar(&e);
}

void scrubNumberDataPoint(metrics::NumberDataPoint* p) { scrubPoint(p); }
void scrubHistogramDataPoint(metrics::HistogramDataPoint* p) { scrubPoint(p); }
void scrubExponentialHistogramDataPoint(metrics::ExponentialHistogramDataPoint* p) {
  scrubPoint(p);
}

void scrubMetric(metrics::Metric* metric) {
  if (metric == nullptr) return;
  metric->clear_description();
  metric->clear_unit();
  filterAttributes(metric->mutable_metadata());
  switch (metric->data_case()) {
    case metrics::Metric::kGauge:
      for (auto& p : *metric->mutable_gauge()->mutable_data_points()) scrubNumberDataPoint(&p);
      break;
    case metrics::Metric::kSum:
      for (auto& p : *metric->mutable_sum()->mutable_data_points()) scrubNumberDataPoint(&p);
      break;
    case metrics::Metric::kHistogram:
      for (auto& p : *metric->mutable_histogram()->mutable_data_points()) {
        scrubHistogramDataPoint(&p);
      }
      break;
    case metrics::Metric::kExponentialHistogram:
      for (auto& p : *metric->mutable_exponential_histogram()->mutable_data_points()) {
        scrubExponentialHistogramDataPoint(&p);
      }
      break;
    case metrics::Metric::kSummary:
      for (auto& p : *metric->mutable_summary()->mutable_data_points()) {
        filterAttributes(p.mutable_attributes());
      }
      break;
    default:
      break;
  }
}

// The resource part, common to the three signals.
template <typename Element>
void scrubResource(Element& element) {
  if (element.has_resource()) filterAttributes(element.mutable_resource()->mutable_attributes());
  element.clear_schema_url();
}

// A scope entry of spans or metrics, which keep no scope attributes.
template <typename ScopeEntry>
void scrubScopeEntry(ScopeEntry& entry) {
  if (entry.has_scope()) {
    scrubScope(entry.mutable_scope());
    entry.mutable_scope()->clear_attributes();
  }
  entry.clear_schema_url();
}

}  // namespace

void filterAttributes(Attributes* attributes) { KeepIf(attributes, passes); }

bool safeToolCorrelationID(const common::AnyValue& value) {
  if (!value.has_string_value()) return false;
  const std::string& s = value.string_value();
  if (s.empty() || s.size() > kMaxPrivacyAttributeStringBytes) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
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
  if (name.empty() || name.size() > kMaxPrivacyAttributeStringBytes) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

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

base::Status OTLPPrivacyFilter::Logs(std::string_view connector_id, const LogsRequest& request,
                                     LogsRequest& out) {
  out.CopyFrom(request);
  for (logs::ResourceLogs& rl : *out.mutable_resource_logs()) {
    scrubResource(rl);
    for (logs::ScopeLogs& sl : *rl.mutable_scope_logs()) {
      // Only logs keep their scope's (filtered) attributes.
      if (sl.has_scope()) scrubScope(sl.mutable_scope());
      sl.clear_schema_url();
      for (logs::LogRecord& record : *sl.mutable_log_records()) {
        auto facts = deriveSafeToolOutcome(connector_id, record.attributes());
        record.clear_body();
        filterAttributes(record.mutable_attributes());
        AppendFacts(record.mutable_attributes(), facts);
        record.clear_event_name();
        record.clear_severity_text();
        record.clear_trace_id();
        record.clear_span_id();
      }
    }
  }
  scrubUnsupportedOTLP(&out);
  return base::Ok();
}

base::Status OTLPPrivacyFilter::Traces(std::string_view connector_id, const TracesRequest& request,
                                       TracesRequest& out) {
  out.CopyFrom(request);
  for (trace::ResourceSpans& rs : *out.mutable_resource_spans()) {
    scrubResource(rs);
    for (trace::ScopeSpans& ss : *rs.mutable_scope_spans()) {
      scrubScopeEntry(ss);
      for (trace::Span& span : *ss.mutable_spans()) {
        // Other connectors' span names may carry what the user typed; a
        // nameless span is stored as "unknown".
        span.set_name(connector_id == "github_copilot"
                          ? canonicalSpanOperationName(span.attributes())
                          : std::string());
        auto facts = deriveSafeToolOutcome(connector_id, span.attributes());
        filterAttributes(span.mutable_attributes());
        AppendFacts(span.mutable_attributes(), facts);
        span.clear_trace_state();
        span.clear_events();
        span.clear_links();
        if (span.has_status()) span.mutable_status()->clear_message();
      }
    }
  }
  scrubUnsupportedOTLP(&out);
  return base::Ok();
}

base::Status OTLPPrivacyFilter::Metrics(std::string_view, const MetricsRequest& request,
                                        MetricsRequest& out) {
  out.CopyFrom(request);
  for (metrics::ResourceMetrics& rm : *out.mutable_resource_metrics()) {
    scrubResource(rm);
    for (metrics::ScopeMetrics& sm : *rm.mutable_scope_metrics()) {
      scrubScopeEntry(sm);
      KeepIf(sm.mutable_metrics(), [](const metrics::Metric& m) {
        const auto data = m.data_case();
        return safeMetricName(m.name()) &&
               (data == metrics::Metric::kGauge || data == metrics::Metric::kSum ||
                data == metrics::Metric::kHistogram);
      });
      for (metrics::Metric& m : *sm.mutable_metrics()) scrubMetric(&m);
    }
  }
  scrubUnsupportedOTLP(&out);
  return base::Ok();
}

}  // namespace parvel::otelreceiver
