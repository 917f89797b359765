/*
 * Runs the last privacy gate over an already filtered OTLP export request for logs, traces or
 * metrics. validateFilteredOTLP picks the request type from the signal name, runs the generic
 * safe-shape check, then walks resource entries, scopes and records or points. Each level checks
 * its attribute list through validateAttributes, which sorts attributes into the product key, safe
 * facts, a recognised service name or general safe attributes. The first failing check returns
 * false, and the whole message is refused with PrivacyError. All functions are stateless apart
 * from one lazily built unit regex.
 */
#include "internal/otelreceiver/safe_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/otelreceiver/safe_facts.h"
#include "internal/otelreceiver/safe_shape.h"
#include "internal/otelreceiver/service_identity.h"

namespace parvel::otelreceiver {
namespace {

namespace pb = google::protobuf;
namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Timestamps must be strictly below 2^63, so 2^63 - 1 passes and 2^63 fails.
constexpr uint64_t kTimeLimit = uint64_t{1} << 63;  // times below 2^63
constexpr double kMaxExact = 9007199254740991.0;    // 2^53 - 1
constexpr int64_t kMaxExactInt = 9007199254740991;

// NaN and the infinities fail isfinite. Negative values and anything above 2^53 - 1 are refused
// too, so 2^53 itself fails.
bool ExactDouble(double d) { return std::isfinite(d) && d >= 0 && d <= kMaxExact; }

// An identifier may be absent (empty) or exactly size bytes. For example, an 8-byte trace id fails
// where 16 is required.
bool OptionalID(const std::string& id, size_t size) { return id.empty() || id.size() == size; }

// Built once on first use as a function-local static. It allows empty units and at most 32
// characters from the listed set, so 33 'u' characters fail.
const RE2& SafeUnitPattern() {
  static const RE2 re("^[A-Za-z0-9{}%./_-]{0,32}$", [] {
    RE2::Options o;
    o.set_log_errors(false);
    return o;
  }());
  return re;
}

// What the three signal checks share about one resource entry and its
// scopes.
template <typename ResourceEntry, typename ScopeEntries>
bool ValidResourceEntry(const ResourceEntry& entry, const ScopeEntries& scopes,
                        std::string_view signal) {
  // Every entry must carry a resource, and its attributes are checked in resource mode, which
  // requires the product key.
  if (!entry.has_resource() || !validateAttributes(entry.resource().attributes(), true)) {
    return false;
  }
  // A scope entry with no scope message passes, because validScope receives null. An entry with no
  // scope entries passes too, since all_of is true on an empty range.
  return std::all_of(scopes.begin(), scopes.end(), [&](const auto& scope) {
    return validScope(scope.has_scope() ? &scope.scope() : nullptr, signal);
  });
}

// The severity text must match one of these exactly, including case, so "warn" fails and "FATAL"
// passes. The empty string is the unset value.
bool ValidLogRecord(const logs::LogRecord& r) {
  static constexpr std::string_view kSeverityTexts[] = {"",     "TRACE", "DEBUG", "INFO",
                                                        "WARN", "ERROR", "FATAL"};
  // Severity numbers run from 0 to 24 and flags must fit in one byte (255 passes, 256 fails). A
  // body is allowed only when it holds an empty string. A body that is set but has no value case,
  // or holds an int, fails.
  return r.time_unix_nano() < kTimeLimit && r.observed_time_unix_nano() < kTimeLimit &&
         r.severity_number() >= 0 && r.severity_number() <= 24 && r.flags() < 256 &&
         OptionalID(r.trace_id(), 16) && OptionalID(r.span_id(), 8) &&
         validateAttributes(r.attributes(), false) &&
         std::find(std::begin(kSeverityTexts), std::end(kSeverityTexts), r.severity_text()) !=
             std::end(kSeverityTexts) &&
         (!r.has_body() || (r.body().has_string_value() && r.body().string_value().empty()));
}

// Trace and span ids are required at fixed sizes, while the parent id may be empty. The end time
// may equal the start time but not precede it. A status may be present, but only with code 0 to 2
// and an empty message.
bool ValidSpan(const trace::Span& s) {
  return s.trace_id().size() == 16 && s.span_id().size() == 8 &&
         OptionalID(s.parent_span_id(), 8) && s.trace_state().empty() &&
         telemetry::SafeToken(s.name()) && s.kind() >= 0 && s.kind() <= 5 &&
         s.start_time_unix_nano() < kTimeLimit && s.end_time_unix_nano() < kTimeLimit &&
         s.end_time_unix_nano() >= s.start_time_unix_nano() &&
         (!s.has_status() ||
          (s.status().code() >= 0 && s.status().code() <= 2 && s.status().message().empty())) &&
         validateAttributes(s.attributes(), false);
}

bool ValidHistogramPoint(const metrics::HistogramDataPoint& p) {
  if (p.time_unix_nano() >= kTimeLimit || p.start_time_unix_nano() >= kTimeLimit ||
      !validateAttributes(p.attributes(), false)) {
    return false;
  }
  // Sum, min and max must all be present and exact non-negative doubles, with max not below min.
  if (!p.has_sum() || !p.has_min() || !p.has_max() || !ExactDouble(p.sum()) ||
      !ExactDouble(p.min()) || !ExactDouble(p.max()) || p.max() < p.min()) {
    return false;
  }
  // With n bounds there must be n + 1 buckets. Two bounds with two counts fail.
  if (p.bucket_counts_size() != p.explicit_bounds_size() + 1) return false;
  uint64_t total = 0;
  for (uint64_t count : p.bucket_counts()) {
    // This checks for overflow before adding. For example, after a bucket of UINT64_MAX, total is
    // UINT64_MAX, so any later count above zero exceeds UINT64_MAX - total and fails instead of
    // wrapping.
    if (count > UINT64_MAX - total) return false;
    total += count;
  }
  if (total != p.count()) return false;
  for (int i = 0; i < p.explicit_bounds_size(); ++i) {
    double bound = p.explicit_bounds(i);
    // Bounds must be exact and strictly increasing. A repeated bound fails, as does a smaller one.
    if (!ExactDouble(bound) || (i > 0 && bound <= p.explicit_bounds(i - 1))) return false;
  }
  return true;
}

// UNSPECIFIED and any value outside the two named ones are refused.
bool ValidTemporality(metrics::AggregationTemporality t) {
  return t == metrics::AGGREGATION_TEMPORALITY_DELTA ||
         t == metrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
}

template <typename Points, typename Check>
bool AllPoints(const Points& points, Check check) {
  return std::all_of(points.begin(), points.end(), check);
}

// Whether a key appears twice. The lists of a record are short: each pair
// is compared, most of them by length alone; long lists are sorted.
bool HasRepeatedKey(const Attributes& attributes) {
  // Up to 24 attributes are compared pairwise, which is quadratic but allocation-free. For 25 or
  // more, the keys are copied as views, sorted, and adjacent equal keys reveal a repeat.
  constexpr int kPairwiseUpTo = 24;
  const int n = attributes.size();
  if (n > kPairwiseUpTo) {
    std::vector<std::string_view> keys;
    keys.reserve(static_cast<size_t>(n));
    for (const common::KeyValue& kv : attributes) keys.push_back(kv.key());
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  }
  for (int i = 1; i < n; ++i) {
    const std::string& key = attributes.Get(i).key();
    for (int j = 0; j < i; ++j) {
      if (key == attributes.Get(j).key()) return true;
    }
  }
  return false;
}

}  // namespace

base::Error PrivacyError() {
  // The text is fixed, so no failing key or value is echoed back.
  return base::WrapText(ErrRawOTLPPrivacy, "privacy validation failed: forbidden_attribute");
}

telemetry::AttributeValue AttributeValueOf(const common::AnyValue* value) {
  using V = telemetry::AttributeValue;
  // A null value and an unset value case both map to Absent. Any other case, such as arrays,
  // key-value lists or bytes, maps to Other.
  if (value == nullptr) return V::Absent();
  switch (value->value_case()) {
    case common::AnyValue::kStringValue:
      return V::String(value->string_value());
    case common::AnyValue::kBoolValue:
      return V::Bool(value->bool_value());
    case common::AnyValue::kIntValue:
      return V::Int(value->int_value());
    case common::AnyValue::kDoubleValue:
      return V::Double(value->double_value());
    case common::AnyValue::VALUE_NOT_SET:
      return V::Absent();
    default:
      return V::Other();
  }
}

bool validateAttributes(const Attributes& attributes, bool resource) {
  // Pointers to fact attributes are collected for a final record check. The first 128 go into a
  // stack buffer, and the vector is used only past that.
  std::array<const common::KeyValue*, 128> fact_buffer;
  std::vector<const common::KeyValue*> fact_overflow;
  size_t fact_count = 0;
  bool product = false;
  for (const common::KeyValue& kv : attributes) {
    std::string_view key = kv.key();
    const common::AnyValue* value = kv.has_value() ? &kv.value() : nullptr;
    if (key == kSafeProductKey) {
      // The product key is allowed only in resource mode, only as a safe wire value, and only with
      // one of three exact strings.
      if (!resource || !safeToolWireValue(value)) return false;
      const std::string& v = value->string_value();
      if (v != "codex" && v != "claude_code" && v != "copilot") return false;
      product = true;
    } else if (key.starts_with(kSafeFactPrefix)) {
      if (!safeToolWireKey(key) || !safeToolWireValue(value)) return false;
      // On the 129th fact, fact_count equals 128, so the 128 buffered pointers are copied into the
      // vector first. The new pointer is then appended, leaving 129 in the vector.
      if (fact_count == fact_buffer.size()) {
        fact_overflow.assign(fact_buffer.begin(), fact_buffer.end());
      }
      if (fact_count >= fact_buffer.size()) {
        fact_overflow.push_back(&kv);
      } else {
        fact_buffer[fact_count] = &kv;
      }
      ++fact_count;
    } else if (key == "service.name" && value != nullptr && safeRecognizedServiceName(*value)) {
      // A recognised assistant, whatever its spelling.
    } else if (!telemetry::SafeOTLPAttribute(key, AttributeValueOf(value))) {
      return false;
    }
  }
  // The repeat check runs only after every attribute has passed individually.
  if (HasRepeatedKey(attributes)) return false;
  // Resource mode requires the product key. Record, point and scope lists must not carry it.
  if (resource && !product) return false;
  // More than 128 facts means the vector holds all of them. At exactly 128, the buffer is still
  // complete and the span covers it.
  if (fact_count > fact_buffer.size()) return validateSafeToolWire(fact_overflow);
  return validateSafeToolWire(std::span(fact_buffer.data(), fact_count));
}

bool validScope(const common::InstrumentationScope* scope, std::string_view signal) {
  // Metrics scopes may not carry a version at all. Logs scopes may carry attributes, which are
  // checked like record attributes, while other signals require none.
  if (scope == nullptr) return true;
  if (!scope->name().empty() && !telemetry::SafeToken(scope->name())) return false;
  if (!scope->version().empty() &&
      (signal == "metrics" || !telemetry::SafeToken(scope->version()))) {
    return false;
  }
  if (signal == "logs") return validateAttributes(scope->attributes(), false);
  return scope->attributes().empty();
}

bool validateFilteredLogs(const ExportLogsServiceRequest& request) {
  // A request without resource entries is refused rather than passing vacuously.
  if (request.resource_logs().empty()) return false;
  for (const logs::ResourceLogs& rl : request.resource_logs()) {
    if (!ValidResourceEntry(rl, rl.scope_logs(), "logs")) return false;
    for (const logs::ScopeLogs& sl : rl.scope_logs()) {
      if (!std::all_of(sl.log_records().begin(), sl.log_records().end(), ValidLogRecord)) {
        return false;
      }
    }
  }
  return true;
}

bool validateFilteredTraces(const ExportTraceServiceRequest& request) {
  if (request.resource_spans().empty()) return false;
  for (const trace::ResourceSpans& rs : request.resource_spans()) {
    if (!ValidResourceEntry(rs, rs.scope_spans(), "traces")) return false;
    for (const trace::ScopeSpans& ss : rs.scope_spans()) {
      if (!std::all_of(ss.spans().begin(), ss.spans().end(), ValidSpan)) return false;
    }
  }
  return true;
}

bool validateFilteredMetrics(const ExportMetricsServiceRequest& request) {
  if (request.resource_metrics().empty()) return false;
  for (const metrics::ResourceMetrics& rm : request.resource_metrics()) {
    if (!ValidResourceEntry(rm, rm.scope_metrics(), "metrics")) return false;
    for (const metrics::ScopeMetrics& sm : rm.scope_metrics()) {
      for (const metrics::Metric& m : sm.metrics()) {
        // Metric descriptions must be empty and units must fully match the safe pattern.
        if (!telemetry::SafeToken(m.name()) || !m.description().empty() ||
            !RE2::FullMatch(m.unit(), SafeUnitPattern()) || !validateMetricPoints(m)) {
          return false;
        }
      }
    }
  }
  return true;
}

bool validateMetricPoints(const metrics::Metric& metric) {
  // Sums and histograms need delta or cumulative temporality, while gauges have none. Summaries,
  // other types and an unset data case are refused. Empty point lists pass.
  switch (metric.data_case()) {
    case metrics::Metric::kSum:
      return ValidTemporality(metric.sum().aggregation_temporality()) &&
             AllPoints(metric.sum().data_points(), validateNumberPoint);
    case metrics::Metric::kGauge:
      return AllPoints(metric.gauge().data_points(), validateNumberPoint);
    case metrics::Metric::kHistogram:
      return ValidTemporality(metric.histogram().aggregation_temporality()) &&
             AllPoints(metric.histogram().data_points(), ValidHistogramPoint);
    default:
      return false;
  }
}

bool validateNumberPoint(const metrics::NumberDataPoint& point) {
  if (point.time_unix_nano() >= kTimeLimit || point.start_time_unix_nano() >= kTimeLimit ||
      !validateAttributes(point.attributes(), false)) {
    return false;
  }
  switch (point.value_case()) {
    case metrics::NumberDataPoint::kAsInt:
      // Integers must lie in 0 to 2^53 - 1, matching the double limit. 2^53 and -1 both fail, and
      // a point with no value fails.
      return point.as_int() >= 0 && point.as_int() <= kMaxExactInt;
    case metrics::NumberDataPoint::kAsDouble:
      return ExactDouble(point.as_double());
    default:
      return false;
  }
}

base::Status validateFilteredOTLP(std::string_view signal, const pb::Message& message) {
  // The shape check runs before the type dispatch. Its result is combined afterwards, so a shape
  // failure reports PrivacyError, not ErrRawOTLPInvalid.
  bool shape = validSafeShape(&message);
  bool passed = false;
  if (signal == "logs") {
    const auto* request = pb::DynamicCastToGenerated<ExportLogsServiceRequest>(&message);
    // A message of another type under a known signal is reported as invalid, not as a privacy
    // failure.
    if (request == nullptr) return base::Fail(ErrRawOTLPInvalid);
    passed = shape && validateFilteredLogs(*request);
  } else if (signal == "traces") {
    const auto* request = pb::DynamicCastToGenerated<ExportTraceServiceRequest>(&message);
    if (request == nullptr) return base::Fail(ErrRawOTLPInvalid);
    passed = shape && validateFilteredTraces(*request);
  } else if (signal == "metrics") {
    const auto* request = pb::DynamicCastToGenerated<ExportMetricsServiceRequest>(&message);
    if (request == nullptr) return base::Fail(ErrRawOTLPInvalid);
    passed = shape && validateFilteredMetrics(*request);
  } else {
    return base::Fail(ErrRawOTLPSignal);
  }
  if (!passed) return base::Fail(PrivacyError());
  return base::Ok();
}

}  // namespace parvel::otelreceiver
