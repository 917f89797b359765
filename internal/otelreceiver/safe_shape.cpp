/*
 * Holds OTLP export requests (logs, traces, metrics) to an allowed shape given by kSafeOTLPFields,
 * and turns them into compact JSON. It can scrub fields and unknown fields the shape refuses,
 * check that none remain plus the list-size limits, strip the attributes kept for local use only,
 * and check every "cost_usd" double. It can then write the JSON of the allowed fields
 * (MarshalSafeOTLP) or count its length without building it (SafeOTLPJSONLength). Shapes are
 * worked out once per message type into a static map. Any message type goes through a reflective
 * walk driven by the table, while the generated KeyValue, AnyValue and the three request classes
 * take typed walks that spell the same table out and must change together with it. JSON output
 * first requires validateFilteredOTLP and then the cost check to pass.
 */
#include "internal/otelreceiver/safe_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/key_hash.h"
#include "internal/base/shortest_double.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/safe_validation.h"
#include "internal/telemetry/safe_attributes.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace parvel::otelreceiver {
namespace {

namespace pb = google::protobuf;

// The allowed fields of each message type, by protobuf field name; "!"
// marks a required field, which the JSON keeps even at its default value.
constexpr std::pair<std::string_view, std::string_view> kSafeOTLPFields[] = {
    {"ExportLogsServiceRequest", "resource_logs!"},
    {"ResourceLogs", "resource! scope_logs!"},
    {"ScopeLogs", "scope log_records!"},
    {"ExportTraceServiceRequest", "resource_spans!"},
    {"ResourceSpans", "resource! scope_spans!"},
    {"ScopeSpans", "scope spans!"},
    {"ExportMetricsServiceRequest", "resource_metrics!"},
    {"ResourceMetrics", "resource! scope_metrics!"},
    {"ScopeMetrics", "scope metrics!"},
    {"Resource", "attributes!"},
    {"InstrumentationScope", "name version attributes"},
    {"KeyValue", "key! value!"},
    {"AnyValue", "string_value int_value double_value bool_value"},
    {"LogRecord",
     "time_unix_nano observed_time_unix_nano trace_id span_id flags severity_number "
     "severity_text body attributes"},
    {"Span",
     "trace_id! span_id! parent_span_id trace_state name! kind start_time_unix_nano! "
     "end_time_unix_nano! attributes status"},
    {"Status", "code message"},
    {"Metric", "name! description unit sum gauge histogram"},
    {"Gauge", "data_points!"},
    {"Sum", "data_points! aggregation_temporality! is_monotonic!"},
    {"Histogram", "data_points! aggregation_temporality!"},
    {"NumberDataPoint", "time_unix_nano! start_time_unix_nano attributes as_double as_int"},
    {"HistogramDataPoint",
     "time_unix_nano! start_time_unix_nano attributes count! sum! min! max! bucket_counts! "
     "explicit_bounds!"},
};

// The attributes the privacy filter keeps for local use only: allowed by
// the filter, but not telemetry-safe.
const std::unordered_set<std::string_view, base::ShortKeyHash>& LocalOnlyKeys() {
  // Allocated once and never freed; a lookup is an exact, case-sensitive match on the whole
  // attribute key, so "parvel.safe.version" is not caught by "version".
  static const auto* keys = new std::unordered_set<std::string_view, base::ShortKeyHash>{
      "turn.id",
      "github.copilot.turn_id",
      "gen_ai.usage.cache_read_input_tokens",
      "gen_ai.usage.cache_write_input_tokens",
      "copilot_chat.session_id",
      "token_type",
      "type",
      "gen_ai.token.type",
      "tool",
      "approved",
      "decision",
      "event.timestamp",
      "originator",
      "session_source",
      "app.entrypoint",
      "parvel.connector.id",
      "parvel.surface",
      "email",
      "account_id",
      "account_uuid",
      "provider",
      "surface",
      "version",
      "status",
      "user.email",
      "tool_category",
      "permission_decision",
  };
  return *keys;
}

// One allowed field of a message type, with whether the table marked it "!".
struct ShapeField {
  const pb::FieldDescriptor* field;
  bool required;
};

bool IsMessage(const pb::FieldDescriptor* f) {
  return f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
}

// One message type's part of the shape, and what the walks below need of
// its descriptor, worked out once per type.
struct MessageShape {
  // False when the type's short name has no table row. validSafeShape refuses such a type
  // outright, while the scrub clears it entirely, since every field then lands in others.
  bool listed = false;
  // The allowed fields, sorted by JSON name: the order the JSON writes.
  std::vector<ShapeField> fields;
  // The type's fields that the shape does not allow.
  std::vector<const pb::FieldDescriptor*> others;
  // Every message-typed field of the type, allowed or not.
  std::vector<const pb::FieldDescriptor*> messages;
  // The string field "key" of a key-value type, else null.
  const pb::FieldDescriptor* key = nullptr;
  // Whether a repeated field named "attributes" can be found in a message
  // of this type, at any depth.
  bool attributes_below = true;

  // A linear search is enough: no row lists more than ten fields.
  const ShapeField* Find(const pb::FieldDescriptor* f) const {
    for (const ShapeField& sf : fields) {
      if (sf.field == f) return &sf;
    }
    return nullptr;
  }
};

// A repeated field counts when it has entries. A singular one counts by HasField, which for a
// proto3 scalar without presence means a non-default value.
bool Populated(const pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f) {
  return f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
}

// Rows are matched by the short name d->name(), so a type of the same short name from another
// package or pool gets the same row. Words are split on single spaces and a trailing "!" marks
// them required. A name the descriptor lacks is skipped. Sorting by JSON name gives the reflective
// projection its member order: "key! value!" for KeyValue yields key then value, both required.
MessageShape BuildShape(const pb::Descriptor* d) {
  MessageShape shape;
  auto row = std::find_if(std::begin(kSafeOTLPFields), std::end(kSafeOTLPFields),
                          [&](const auto& r) { return r.first == d->name(); });
  if (row == std::end(kSafeOTLPFields)) return shape;
  shape.listed = true;
  std::string_view text = row->second;
  while (!text.empty()) {
    size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    bool required = word.ends_with('!');
    if (required) word.remove_suffix(1);
    if (const pb::FieldDescriptor* f = d->FindFieldByName(std::string(word))) {
      shape.fields.push_back({f, required});
    }
  }
  std::sort(shape.fields.begin(), shape.fields.end(), [](const ShapeField& a, const ShapeField& b) {
    return a.field->json_name() < b.field->json_name();
  });
  return shape;
}

// The shape of d with the lists of its descriptor filled in.
MessageShape BuildPlan(const pb::Descriptor* d) {
  // others collects every field not allowed, for the scrub and the shape check. messages collects
  // every message-typed field, allowed or not, because the strip and cost walks must also reach
  // lists the shape refuses, such as span events and links.
  MessageShape shape = BuildShape(d);
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (shape.Find(f) == nullptr) shape.others.push_back(f);
    if (IsMessage(f)) shape.messages.push_back(f);
  }
  // Kept only as a singular string field; LocalOnlyAttribute reads a reflective entry's key
  // through it, and a type without one never has entries stripped.
  const pb::FieldDescriptor* key = d->FindFieldByName("key");
  if (key != nullptr && key->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING &&
      !key->is_repeated()) {
    shape.key = key;
  }
  return shape;
}

// The shapes of every message type that the three export requests can
// hold, built once.
const std::unordered_map<const pb::Descriptor*, MessageShape>& KnownShapes() {
  // Runs once on first use. A depth-first walk builds a plan for every type reachable from the
  // three request descriptors, and the contains check ends cycles such as AnyValue holding arrays
  // and lists of itself.
  static const auto* shapes = [] {
    auto* m = new std::unordered_map<const pb::Descriptor*, MessageShape>;
    std::vector<const pb::Descriptor*> todo = {
        opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest::descriptor(),
        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest::descriptor(),
        opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest::descriptor()};
    while (!todo.empty()) {
      const pb::Descriptor* d = todo.back();
      todo.pop_back();
      if (m->contains(d)) continue;
      m->emplace(d, BuildPlan(d));
      for (int i = 0; i < d->field_count(); ++i) {
        if (const pb::Descriptor* sub = d->field(i)->message_type()) todo.push_back(sub);
      }
    }
    // Which types can hold attributes: start from none and add types until
    // nothing changes (the value types refer to each other).
    for (auto& [d, shape] : *m) shape.attributes_below = false;
    // A fixed point over the plans. A type is marked when one of its message fields is a repeated
    // "attributes" or its type is already marked, and passes repeat until one marks nothing. at()
    // cannot throw, since every field type reached was put into the map by the walk above.
    for (bool changed = true; changed;) {
      changed = false;
      for (auto& [d, shape] : *m) {
        if (shape.attributes_below) continue;
        for (const pb::FieldDescriptor* f : shape.messages) {
          if ((f->is_repeated() && f->name() == "attributes") ||
              m->at(f->message_type()).attributes_below) {
            shape.attributes_below = changed = true;
            break;
          }
        }
      }
    }
    return m;
  }();
  return *shapes;
}

// The shape of d; a type from another descriptor pool is judged by its
// short name like any other, its shape built into scratch.
const MessageShape& ShapeFor(const pb::Descriptor* d, MessageShape& scratch) {
  // Keyed by descriptor pointer, so only descriptors of the generated pool hit the cache.
  const auto& known = KnownShapes();
  if (auto it = known.find(d); it != known.end()) return it->second;
  // A type outside the cache is rebuilt on every call. Its attributes_below keeps the struct's
  // default of true, so the strip walk descends into all of its message fields. The reference
  // stays valid only as long as the caller's scratch does.
  scratch = BuildPlan(d);
  return scratch;
}

// --- KeyValue and AnyValue ----------------------------------------------------
//
// Most messages of every request are attributes: the walks below handle the
// generated KeyValue and AnyValue through their own accessors rather than
// reflection, by what the same table allows of them.

using opentelemetry::proto::common::v1::AnyValue;
using opentelemetry::proto::common::v1::KeyValue;

// m as the generated class T, or null for a message of another kind (such
// as a dynamic message of the same type).
template <typename T>
const T* Generated(const pb::Message& m) {
  // The dynamic type alone: asking for the reflection costs far more, and
  // the walks ask this of every message they visit.
  static_assert(std::is_final_v<T>);
  // Because T is final, an exact typeid test cannot miss a derived class. A dynamic message of the
  // same descriptor returns null and takes the reflective path.
  return typeid(m) == typeid(T) ? static_cast<const T*>(&m) : nullptr;
}
template <typename T>
T* Generated(pb::Message* m) {
  // The const_cast is sound: the pointer came in as non-const.
  return const_cast<T*>(Generated<T>(static_cast<const pb::Message&>(*m)));
}

// The table's rows for KeyValue and AnyValue, read once for the typed walks. AnyValue's value case
// equals the field number of its set member (1 to 7), which is how any_allowed is indexed and why
// it has 8 slots.
struct LeafShapes {
  const MessageShape* key_value;
  const MessageShape* any_value;
  bool key_allowed = false;
  bool value_allowed = false;
  // By AnyValue's value case, which is the field number of the member set.
  std::array<bool, 8> any_allowed{};
};

const LeafShapes& Leaves() {
  // Built after KnownShapes, which holds both types since every request reaches them. With the
  // table as it stands, key and value are allowed, and so are the string, int, double and bool
  // members of AnyValue, but not arrays, lists or bytes.
  static const LeafShapes leaves = [] {
    LeafShapes l;
    const auto& known = KnownShapes();
    l.key_value = &known.at(KeyValue::descriptor());
    l.any_value = &known.at(AnyValue::descriptor());
    for (const ShapeField& sf : l.key_value->fields) {
      if (sf.field->number() == KeyValue::kKeyFieldNumber) l.key_allowed = true;
      if (sf.field->number() == KeyValue::kValueFieldNumber) l.value_allowed = true;
    }
    for (const ShapeField& sf : l.any_value->fields) {
      // A field number past the array is ignored, so a longer oneof cannot index out of bounds.
      if (sf.field->number() < static_cast<int>(l.any_allowed.size())) {
        l.any_allowed[sf.field->number()] = true;
      }
    }
    return l;
  }();
  return leaves;
}

bool HasUnknownFields(const pb::Message& m) {
  return !m.GetReflection()->GetUnknownFields(m).empty();
}

// Asking for the mutable set would create one on every message.
void DiscardUnknownFields(pb::Message* m) {
  if (HasUnknownFields(*m)) m->GetReflection()->MutableUnknownFields(m)->Clear();
}

// The same for a generated class T, whose reflection is asked for once:
// asking a message for it costs more than the look that follows.
template <typename T>
const pb::Reflection* ReflectionOf() {
  // One reflection per T, taken at first use and shared by every later call.
  static const pb::Reflection* const reflection = T::GetReflection();
  return reflection;
}
template <typename T>
bool Unknown(const T& m) {
  return !ReflectionOf<T>()->GetUnknownFields(m).empty();
}
template <typename T>
void Discard(T& m) {
  if (Unknown(m)) ReflectionOf<T>()->MutableUnknownFields(&m)->Clear();
}

// The message member of an AnyValue (an array or a key-value list), or null.
const pb::Message* NestedValue(const AnyValue& v) {
  if (v.has_array_value()) return &v.array_value();
  if (v.has_kvlist_value()) return &v.kvlist_value();
  return nullptr;
}

// A disallowed member clears the whole oneof, so the value becomes unset rather than refused. An
// allowed array or list is scrubbed through scrubUnsupportedOTLP, which takes the reflective path
// for those types.
void scrubAnyValue(AnyValue* v) {
  Discard(*v);
  const int kind = v->value_case();
  if (kind == AnyValue::VALUE_NOT_SET) return;
  if (!Leaves().any_allowed[kind]) {
    v->clear_value();
  } else if (v->has_array_value()) {
    scrubUnsupportedOTLP(v->mutable_array_value());
  } else if (v->has_kvlist_value()) {
    scrubUnsupportedOTLP(v->mutable_kvlist_value());
  }
}

// Unknown fields go first. A value is scrubbed only when present, so no empty AnyValue is created.
void scrubKeyValue(KeyValue* kv) {
  Discard(*kv);
  if (!Leaves().key_allowed) kv->clear_key();
  if (!Leaves().value_allowed) {
    kv->clear_value();
  } else if (kv->has_value()) {
    scrubAnyValue(kv->mutable_value());
  }
}

// Refuses exactly what scrubAnyValue would clear. An unset value passes, and the case index stays
// within any_allowed since value cases run 0 to 7.
bool validAnyValue(const AnyValue& v) {
  if (Unknown(v)) return false;
  const int kind = v.value_case();
  if (kind == AnyValue::VALUE_NOT_SET) return true;
  if (!Leaves().any_allowed[kind]) return false;
  const pb::Message* nested = NestedValue(v);
  return nested == nullptr || validSafeShape(nested);
}

bool validKeyValue(const KeyValue& kv) {
  if (Unknown(kv)) return false;
  // An empty key is the default and passes even where the shape refuses the key field.
  if (!kv.key().empty() && !Leaves().key_allowed) return false;
  if (!kv.has_value()) return true;
  return Leaves().value_allowed && validAnyValue(kv.value());
}

// Only the exact key "cost_usd" with a double member is checked. The shortest decimal text of a
// finite value must pass telemetry::SafeOTLPCostDoubleToken. A non-finite one passes here, and the
// projection's double writers refuse it later. Nested arrays and lists are searched too, allowed
// or not.
bool costKeyValue(const KeyValue& kv) {
  if (kv.key() == "cost_usd" && kv.value().has_double_value()) {
    double d = kv.value().double_value();
    if (std::isfinite(d) && !telemetry::SafeOTLPCostDoubleToken(base::ShortestDouble(d))) {
      return false;
    }
  }
  const pb::Message* nested = kv.has_value() ? NestedValue(kv.value()) : nullptr;
  return nested == nullptr || validCostDoubleTokens(*nested);
}

// --- The export requests, typed -----------------------------------------------
//
// Every intake takes one request through the scrub, the strip and the shape
// check, where reflection costs several times the work itself. For the
// generated classes of the three export requests the walks below spell the
// table out; the fuzz target over the safe shape holds them equal to the
// table-driven walks, which remain for every other message.

namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::common::v1::InstrumentationScope;
using opentelemetry::proto::resource::v1::Resource;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using KeyValues = pb::RepeatedPtrField<KeyValue>;

// The same limits as safeRepeatedLimit, which the reflective walk uses; the two must stay equal.
constexpr int kMaxAttributes = 128;
constexpr int kMaxExplicitBounds = 9999;
constexpr int kMaxEntries = 10000;

// The three levels of an export request: its resource entries, their scope
// entries, and the records, spans or metrics of those, with their JSON names.
template <typename Request>
struct Levels;

// Each request's three nesting levels and their JSON names, so the typed scrub, check, strip, cost
// and projection walks share one template per request. The names are the member names written by
// ProjectRequest.
template <>
struct Levels<LogsRequest> {
  static constexpr std::string_view kEntries = "resourceLogs", kScopes = "scopeLogs",
                                    kItems = "logRecords";
  static auto& Entries(LogsRequest& r) { return *r.mutable_resource_logs(); }
  static const auto& Entries(const LogsRequest& r) { return r.resource_logs(); }
  static auto& Scopes(logs::ResourceLogs& e) { return *e.mutable_scope_logs(); }
  static const auto& Scopes(const logs::ResourceLogs& e) { return e.scope_logs(); }
  static auto& Items(logs::ScopeLogs& e) { return *e.mutable_log_records(); }
  static const auto& Items(const logs::ScopeLogs& e) { return e.log_records(); }
};

template <>
struct Levels<TracesRequest> {
  static constexpr std::string_view kEntries = "resourceSpans", kScopes = "scopeSpans",
                                    kItems = "spans";
  static auto& Entries(TracesRequest& r) { return *r.mutable_resource_spans(); }
  static const auto& Entries(const TracesRequest& r) { return r.resource_spans(); }
  static auto& Scopes(trace::ResourceSpans& e) { return *e.mutable_scope_spans(); }
  static const auto& Scopes(const trace::ResourceSpans& e) { return e.scope_spans(); }
  static auto& Items(trace::ScopeSpans& e) { return *e.mutable_spans(); }
  static const auto& Items(const trace::ScopeSpans& e) { return e.spans(); }
};

template <>
struct Levels<MetricsRequest> {
  static constexpr std::string_view kEntries = "resourceMetrics", kScopes = "scopeMetrics",
                                    kItems = "metrics";
  static auto& Entries(MetricsRequest& r) { return *r.mutable_resource_metrics(); }
  static const auto& Entries(const MetricsRequest& r) { return r.resource_metrics(); }
  static auto& Scopes(metrics::ResourceMetrics& e) { return *e.mutable_scope_metrics(); }
  static const auto& Scopes(const metrics::ResourceMetrics& e) { return e.scope_metrics(); }
  static auto& Items(metrics::ScopeMetrics& e) { return *e.mutable_metrics(); }
  static const auto& Items(const metrics::ScopeMetrics& e) { return e.metrics(); }
};

// Scrub.

void ScrubKeyValues(KeyValues& list) {
  // Each entry is scrubbed in place; none is removed.
  for (KeyValue& kv : list) scrubKeyValue(&kv);
}

// Clears by hand the Resource fields the table leaves out; a field added to the table or to
// Resource needs a matching change here and in ValidResource.
void ScrubResource(Resource& r) {
  Discard(r);
  r.clear_dropped_attributes_count();
  r.clear_entity_refs();
  ScrubKeyValues(*r.mutable_attributes());
}

void ScrubScope(InstrumentationScope& s) {
  Discard(s);
  s.clear_dropped_attributes_count();
  ScrubKeyValues(*s.mutable_attributes());
}

// A resource entry (resource logs, spans or metrics) or a scope entry.
template <typename Entry>
void ScrubEntry(Entry& e) {
  // The requires-expression splits resource entries, which hold a resource, from scope entries,
  // which hold a scope. schema_url is outside the table at both levels.
  Discard(e);
  e.clear_schema_url();
  if constexpr (requires { e.resource(); }) {
    if (e.has_resource()) ScrubResource(*e.mutable_resource());
  } else {
    if (e.has_scope()) ScrubScope(*e.mutable_scope());
  }
}

// event_name is outside the table; the body is scrubbed like any attribute value.
void ScrubItem(logs::LogRecord& r) {
  Discard(r);
  r.clear_dropped_attributes_count();
  r.clear_event_name();
  if (r.has_body()) scrubAnyValue(r.mutable_body());
  ScrubKeyValues(*r.mutable_attributes());
}

// Flags, events, links and their dropped counts are outside the table. Status keeps its code and
// message and loses only unknown fields.
void ScrubItem(trace::Span& s) {
  Discard(s);
  s.clear_flags();
  s.clear_dropped_attributes_count();
  s.clear_events();
  s.clear_dropped_events_count();
  s.clear_links();
  s.clear_dropped_links_count();
  if (s.has_status()) Discard(*s.mutable_status());
  ScrubKeyValues(*s.mutable_attributes());
}

template <typename Point>
void ScrubPoint(Point& p) {
  // Exemplars and flags are outside the table for both point types.
  Discard(p);
  p.clear_exemplars();
  p.clear_flags();
  ScrubKeyValues(*p.mutable_attributes());
}

template <typename Data>
void ScrubData(Data& d) {
  // Gauge, Sum and Histogram keep their own fields (aggregation temporality, monotonicity); only
  // their points change.
  Discard(d);
  for (auto& p : *d.mutable_data_points()) ScrubPoint(p);
}

void ScrubItem(metrics::Metric& m) {
  Discard(m);
  m.clear_metadata();
  // Data kinds outside the table, exponential histograms and summaries, land in default and clear
  // the whole oneof.
  switch (m.data_case()) {
    case metrics::Metric::kGauge:
      ScrubData(*m.mutable_gauge());
      break;
    case metrics::Metric::kSum:
      ScrubData(*m.mutable_sum());
      break;
    case metrics::Metric::kHistogram:
      ScrubData(*m.mutable_histogram());
      break;
    case metrics::Metric::DATA_NOT_SET:
      break;
    default:
      m.clear_data();
      break;
  }
}

template <typename Request>
void ScrubRequest(Request& r) {
  using L = Levels<Request>;
  // The request's own unknown fields first, then each resource entry, its scope entries and their
  // items in turn.
  Discard(r);
  for (auto& entry : L::Entries(r)) {
    ScrubEntry(entry);
    for (auto& scope : L::Scopes(entry)) {
      ScrubEntry(scope);
      for (auto& item : L::Items(scope)) ScrubItem(item);
    }
  }
}

// Shape check.

bool ValidKeyValues(const KeyValues& list) {
  // At most 128 entries, each valid as a key-value.
  return list.size() <= kMaxAttributes && std::all_of(list.begin(), list.end(), validKeyValue);
}

template <typename List, typename Check>
bool ValidEntries(const List& list, Check check) {
  // The limit for every other list level: resource entries, scope entries, items and data points.
  return list.size() <= kMaxEntries && std::all_of(list.begin(), list.end(), check);
}

bool ValidResource(const Resource& r) {
  // Refuses exactly what ScrubResource clears, so a scrubbed resource always passes this part.
  return !Unknown(r) && r.dropped_attributes_count() == 0 && r.entity_refs().empty() &&
         ValidKeyValues(r.attributes());
}

bool ValidScope(const InstrumentationScope& s) {
  return !Unknown(s) && s.dropped_attributes_count() == 0 && ValidKeyValues(s.attributes());
}

template <typename Entry>
bool ValidEntry(const Entry& e) {
  // An absent resource or scope passes; a set schema URL or unknown field fails.
  if (Unknown(e) || !e.schema_url().empty()) return false;
  if constexpr (requires { e.resource(); }) {
    return !e.has_resource() || ValidResource(e.resource());
  } else {
    return !e.has_scope() || ValidScope(e.scope());
  }
}

// The counterpart of ScrubItem for log records: a set dropped count or event name fails.
bool ValidItem(const logs::LogRecord& r) {
  return !Unknown(r) && r.dropped_attributes_count() == 0 && r.event_name().empty() &&
         (!r.has_body() || validAnyValue(r.body())) && ValidKeyValues(r.attributes());
}

// Any trace flags, events, links or dropped counts fail; a status passes unless it carries unknown
// fields.
bool ValidItem(const trace::Span& s) {
  return !Unknown(s) && s.flags() == 0 && s.dropped_attributes_count() == 0 && s.events().empty() &&
         s.dropped_events_count() == 0 && s.links().empty() && s.dropped_links_count() == 0 &&
         (!s.has_status() || !Unknown(s.status())) && ValidKeyValues(s.attributes());
}

template <typename Point>
bool ValidPoint(const Point& p) {
  // Histogram points also hold bucket_counts to 10000 and explicit_bounds to 9999; number points
  // have neither list.
  if (Unknown(p) || !p.exemplars().empty() || p.flags() != 0) return false;
  if constexpr (std::is_same_v<Point, metrics::HistogramDataPoint>) {
    if (p.bucket_counts_size() > kMaxEntries || p.explicit_bounds_size() > kMaxExplicitBounds) {
      return false;
    }
  }
  return ValidKeyValues(p.attributes());
}

template <typename Data>
bool ValidData(const Data& d) {
  // Data points obey the 10000-entry limit as well as their own checks.
  return !Unknown(d) && ValidEntries(d.data_points(), [](const auto& p) { return ValidPoint(p); });
}

bool ValidItem(const metrics::Metric& m) {
  // Metadata is a key-value list the shape refuses. Exponential histograms and summaries fail
  // through default, while unset data passes.
  if (Unknown(m) || !m.metadata().empty()) return false;
  switch (m.data_case()) {
    case metrics::Metric::kGauge:
      return ValidData(m.gauge());
    case metrics::Metric::kSum:
      return ValidData(m.sum());
    case metrics::Metric::kHistogram:
      return ValidData(m.histogram());
    case metrics::Metric::DATA_NOT_SET:
      return true;
    default:
      return false;
  }
}

template <typename Request>
bool ValidRequest(const Request& r) {
  using L = Levels<Request>;
  // Nested lambdas walk entries, scopes and items, each level bounded by kMaxEntries; the first
  // failure stops the walk.
  return !Unknown(r) && ValidEntries(L::Entries(r), [](const auto& entry) {
    return ValidEntry(entry) && ValidEntries(L::Scopes(entry), [](const auto& scope) {
             return ValidEntry(scope) &&
                    ValidEntries(L::Items(scope), [](const auto& item) { return ValidItem(item); });
           });
  });
}

// Strip.

void StripKeyValues(KeyValues& list) {
  // A stable compaction: kept entries swap forward in order and removed ones collect at the tail,
  // deleted in one call. For keys [a, tool, b], b swaps into slot 1, giving [a, b, tool], and one
  // entry is deleted from slot 2.
  int kept = 0;
  const int n = list.size();
  for (int i = 0; i < n; ++i) {
    if (LocalOnlyKeys().contains(list.Get(i).key())) continue;
    if (i != kept) list.SwapElements(i, kept);
    ++kept;
  }
  if (kept < n) list.DeleteSubrange(kept, n - kept);
}

template <typename Entry>
void StripEntry(Entry& e) {
  // Only the resource's or scope's own attribute list is stripped at this level.
  if constexpr (requires { e.resource(); }) {
    if (e.has_resource()) StripKeyValues(*e.mutable_resource()->mutable_attributes());
  } else {
    if (e.has_scope()) StripKeyValues(*e.mutable_scope()->mutable_attributes());
  }
}

template <typename Data>
void StripData(Data& d) {
  // Every point type that has an attributes list is stripped alike.
  for (auto& p : *d.mutable_data_points()) StripKeyValues(*p.mutable_attributes());
}

void StripItem(logs::LogRecord& r) { StripKeyValues(*r.mutable_attributes()); }

// Events' and links' attributes are stripped too, although the shape refuses those lists.
void StripItem(trace::Span& s) {
  StripKeyValues(*s.mutable_attributes());
  for (auto& event : *s.mutable_events()) StripKeyValues(*event.mutable_attributes());
  for (auto& link : *s.mutable_links()) StripKeyValues(*link.mutable_attributes());
}

// Unlike the scrub, exponential histograms and summaries are stripped too; their points have
// attribute lists as well.
void StripItem(metrics::Metric& m) {
  switch (m.data_case()) {
    case metrics::Metric::kGauge:
      StripData(*m.mutable_gauge());
      break;
    case metrics::Metric::kSum:
      StripData(*m.mutable_sum());
      break;
    case metrics::Metric::kHistogram:
      StripData(*m.mutable_histogram());
      break;
    case metrics::Metric::kExponentialHistogram:
      StripData(*m.mutable_exponential_histogram());
      break;
    case metrics::Metric::kSummary:
      StripData(*m.mutable_summary());
      break;
    default:
      break;
  }
}

template <typename Request>
void StripRequest(Request& r) {
  using L = Levels<Request>;
  // Touches attribute lists only: unknown and refused fields are left as they are.
  for (auto& entry : L::Entries(r)) {
    StripEntry(entry);
    for (auto& scope : L::Scopes(entry)) {
      StripEntry(scope);
      for (auto& item : L::Items(scope)) StripItem(item);
    }
  }
}

// Cost check: every key-value list at every depth, allowed or not.

bool CostKeyValues(const KeyValues& list) {
  // No size limit here; the shape check applies those.
  return std::all_of(list.begin(), list.end(), costKeyValue);
}

template <typename List, typename Check>
bool AllOf(const List& list, Check check) {
  return std::all_of(list.begin(), list.end(), check);
}

template <typename Entry>
bool CostEntry(const Entry& e) {
  if constexpr (requires { e.resource(); }) {
    return !e.has_resource() || CostKeyValues(e.resource().attributes());
  } else {
    return !e.has_scope() || CostKeyValues(e.scope().attributes());
  }
}

bool CostItem(const logs::LogRecord& r) {
  // A body is an AnyValue, not a key-value, so only key-values nested inside it are checked.
  return CostKeyValues(r.attributes()) && (!r.has_body() || validCostDoubleTokens(r.body()));
}

// Events and links are searched although the shape refuses them.
bool CostItem(const trace::Span& s) {
  return CostKeyValues(s.attributes()) &&
         AllOf(s.events(), [](const auto& e) { return CostKeyValues(e.attributes()); }) &&
         AllOf(s.links(), [](const auto& l) { return CostKeyValues(l.attributes()); });
}

template <typename Data>
bool CostData(const Data& d) {
  // Where the point type has exemplars, their filtered attributes are searched before the point's
  // own.
  return AllOf(d.data_points(), [](const auto& p) {
    if constexpr (requires { p.exemplars(); }) {
      if (!AllOf(p.exemplars(), [](const metrics::Exemplar& e) {
            return CostKeyValues(e.filtered_attributes());
          })) {
        return false;
      }
    }
    return CostKeyValues(p.attributes());
  });
}

bool CostItem(const metrics::Metric& m) {
  // Metadata is a key-value list and is searched first. Every data kind, allowed or not, is
  // walked; unset data passes.
  if (!CostKeyValues(m.metadata())) return false;
  switch (m.data_case()) {
    case metrics::Metric::kGauge:
      return CostData(m.gauge());
    case metrics::Metric::kSum:
      return CostData(m.sum());
    case metrics::Metric::kHistogram:
      return CostData(m.histogram());
    case metrics::Metric::kExponentialHistogram:
      return CostData(m.exponential_histogram());
    case metrics::Metric::kSummary:
      return CostData(m.summary());
    default:
      return true;
  }
}

template <typename Request>
bool CostRequest(const Request& r) {
  using L = Levels<Request>;
  // Walks the same three levels as the other typed walks; the first failing list stops it.
  return AllOf(L::Entries(r), [](const auto& entry) {
    return CostEntry(entry) && AllOf(L::Scopes(entry), [](const auto& scope) {
             return CostEntry(scope) &&
                    AllOf(L::Items(scope), [](const auto& item) { return CostItem(item); });
           });
  });
}

// What a compact base::JsonWriter would write, counted rather than built:
// the safe JSON is needed only for its length when an item is stored.
class JsonLength {
 public:
  // Counts bytes only. A stack of per-level "empty" flags decides when a comma is due, and
  // after_key_ stops the value after a key from taking one. For {"a":1,"b":true}, the count runs 1
  // + 4 (key, colon) + 1 + 1 (comma) + 4 + 4 + 1 = 16.
  JsonLength& BeginObject() { return Open(); }
  JsonLength& EndObject() { return Close(); }
  JsonLength& BeginArray() { return Open(); }
  JsonLength& EndArray() { return Close(); }
  JsonLength& Key(std::string_view key) { return CountedKey(Quoted(key)); }
  // A member name written here as a literal: an OTLP field name, which the
  // writer copies as it is.
  template <size_t N>
  JsonLength& Key(const char (&)[N]) {
    // N counts the terminating NUL, hence N - 1, plus two quotes: Key("key") counts 5, and 6 with
    // the colon. Only literals needing no escaping may use this overload.
    return CountedKey(N - 1 + 2);
  }
  JsonLength& String(std::string_view s) { return Add(Quoted(s)); }
  // Counts s when the writer copies every byte of it as it is, which also
  // makes it valid UTF-8; false, counting nothing, otherwise.
  bool StringAsIs(std::string_view s) {
    // One scan serves both the escaping and the UTF-8 question; on false the caller falls back to
    // the escaping path.
    if (!AsIs(s)) return false;
    Add(s.size() + 2);
    return true;
  }
  // format_int's size is the digit count with any minus sign, matching what the writer prints.
  JsonLength& Int(int64_t v) { return Add(fmt::format_int(v).size()); }
  JsonLength& Uint(uint64_t v) { return Add(fmt::format_int(v).size()); }
  // Only finite doubles reach it.
  JsonLength& Double(double v) { return Add(base::ShortestDouble(v).size()); }
  JsonLength& Bool(bool v) { return Add(v ? 4 : 5); }

  size_t bytes() const { return bytes_; }

 private:
  // A key takes the comma of its level; the value that follows then skips the comma test once.
  JsonLength& CountedKey(size_t quoted) {
    BeforeValue();
    bytes_ += quoted + 1;  // and the colon
    after_key_ = true;
    return *this;
  }
  // At top level no level is open and no comma is counted. After a level's first value its flag
  // drops to 0, and every later value adds one comma.
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
    } else if (!empty_.empty()) {
      if (!empty_.back()) ++bytes_;  // the comma
      empty_.back() = 0;
    }
  }
  JsonLength& Add(size_t n) {
    BeforeValue();
    bytes_ += n;
    return *this;
  }
  // The bracket is itself a value of the enclosing level, so Add counts its comma before the new
  // level opens.
  JsonLength& Open() {
    Add(1);
    empty_.push_back(1);
    return *this;
  }
  // Closing adds the bracket alone, never a comma.
  JsonLength& Close() {
    empty_.pop_back();
    ++bytes_;
    return *this;
  }

  // Member names and most values are printable ASCII that the writer
  // copies as it is: counted here, the escaping walk kept for the rest.
  static bool AsIs(std::string_view s) { return base::JsonPlainLength(s) == s.size(); }
  // The plain case adds its two quotes here; any text with bytes to escape is measured by
  // base::JsonStringLength.
  static size_t Quoted(std::string_view s) {
    return AsIs(s) ? s.size() + 2 : base::JsonStringLength(s);
  }

  // The running total that bytes() returns.
  size_t bytes_ = 0;
  // Per open level: nothing written in it yet. Bytes rather than bits: the
  // walk asks at every value.
  std::vector<uint8_t> empty_;
  // Set between a key and its value.
  bool after_key_ = false;
};

template <typename W>
base::Status projectMessage(const pb::Message& m, W& w);

// For the counter, a plain-ASCII text is counted in one scan with no separate UTF-8 test. Any
// other text must be valid UTF-8, or the whole projection fails with ErrRawOTLPInvalid.
template <typename W>
base::Status WriteText(std::string_view text, W& w) {
  if constexpr (std::is_same_v<W, JsonLength>) {
    if (w.StringAsIs(text)) return base::Ok();  // one scan for the common text
  }
  if (!identity::ValidUTF8(text)) return base::Fail(ErrRawOTLPInvalid);
  w.String(text);
  return base::Ok();
}

// Trace and span ids: hexadecimal, as OTLP JSON writes them.
template <typename W>
void WriteHex(std::string_view v, W& w) {
  // Lower-case hex, two characters per byte (0x3c becomes "3c"). Ids up to 32 bytes fit the stack
  // buffer, so a 16-byte trace id gives 32 characters without allocating, and longer values use
  // the string.
  static constexpr char kHex[] = "0123456789abcdef";
  char small[64];
  std::string large;
  char* hex = small;
  if (v.size() * 2 > sizeof small) {
    large.resize(v.size() * 2);
    hex = large.data();
  }
  for (size_t i = 0; i < v.size(); ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    hex[2 * i] = kHex[b >> 4];
    hex[2 * i + 1] = kHex[b & 15];
  }
  w.String(std::string_view(hex, v.size() * 2));
}

// 64-bit integers are texts in OTLP JSON: JavaScript numbers lose them.
template <typename W, typename Int>
void WriteDecimalText(Int v, W& w) {
  // The number is written as a JSON string: 42 becomes "42" with its quotes.
  fmt::format_int text(v);
  w.String(std::string_view(text.data(), text.size()));
}

template <typename W>
base::Status WriteDouble(double v, W& w) {
  // NaN and infinities have no JSON number form and fail the projection.
  if (!std::isfinite(v)) return base::Fail(ErrRawOTLPInvalid);
  w.Double(v);
  return base::Ok();
}

// Walks the allowed AnyValue fields in JSON name order and writes only the set member. An unset
// value, or a set member the table refuses, gives {}. Int values are written as decimal text and
// bytes as hex.
template <typename W>
base::Status projectAnyValue(const AnyValue& v, W& w) {
  w.BeginObject();
  for (const ShapeField& sf : Leaves().any_value->fields) {
    // A oneof: only the member set is written, even at its default value.
    if (sf.field->number() != v.value_case()) continue;
    w.Key(sf.field->json_name());
    switch (v.value_case()) {
      case AnyValue::kStringValue:
        PARVEL_RETURN_IF_ERROR(WriteText(v.string_value(), w));
        break;
      case AnyValue::kIntValue: {
        fmt::format_int text(v.int_value());
        w.String(std::string_view(text.data(), text.size()));
        break;
      }
      case AnyValue::kDoubleValue:
        if (!std::isfinite(v.double_value())) return base::Fail(ErrRawOTLPInvalid);
        w.Double(v.double_value());
        break;
      case AnyValue::kBoolValue:
        w.Bool(v.bool_value());
        break;
      case AnyValue::kBytesValue:
        w.String(base::HexEncode(v.bytes_value()));
        break;
      default:
        // Only an array or list value reaches here, so NestedValue is not null; it is projected
        // reflectively.
        PARVEL_RETURN_IF_ERROR(projectMessage(*NestedValue(v), w));
        break;
    }
  }
  w.EndObject();
  return base::Ok();
}

// Follows the table row for KeyValue. The key is left out only when it is both optional in the
// table and empty, so with "key!" it is always written; the value only when present.
template <typename W>
base::Status projectKeyValue(const KeyValue& kv, W& w) {
  w.BeginObject();
  for (const ShapeField& sf : Leaves().key_value->fields) {
    if (sf.field->number() == KeyValue::kKeyFieldNumber) {
      if (!sf.required && kv.key().empty()) continue;
      w.Key(sf.field->json_name());
      PARVEL_RETURN_IF_ERROR(WriteText(kv.key(), w));
    } else if (sf.field->number() == KeyValue::kValueFieldNumber && kv.has_value()) {
      w.Key(sf.field->json_name());
      PARVEL_RETURN_IF_ERROR(projectAnyValue(kv.value(), w));
    }
  }
  w.EndObject();
  return base::Ok();
}

// --- The safe JSON of the export requests, typed ------------------------------
//
// The projection above, spelled out for a request that passed the
// re-validation, where only the shape's fields can be set: members in the
// bytewise order of their JSON names, the required ones even at their
// default value. The sink needs only the length; the test of
// SafeOTLPJSONLength holds it to MarshalSafeOTLP.

// A key-value with a plain value, which is all that passes the
// re-validation; any other goes the table's way.
template <typename W>
base::Status ProjectPlainKeyValue(const KeyValue& kv, W& w) {
  // The typed projection's key-value writer, for a plain or unset value. Its output must match
  // projectKeyValue with the table as it stands: {"key":"k","value":{"stringValue":"v"}}. Arrays,
  // lists and bytes take the table's way.
  const AnyValue& v = kv.value();
  switch (v.value_case()) {
    case AnyValue::kStringValue:
    case AnyValue::kBoolValue:
    case AnyValue::kIntValue:
    case AnyValue::kDoubleValue:
    case AnyValue::VALUE_NOT_SET:
      break;
    default:
      return projectKeyValue(kv, w);
  }
  w.BeginObject().Key("key");
  PARVEL_RETURN_IF_ERROR(WriteText(kv.key(), w));
  if (kv.has_value()) {
    w.Key("value").BeginObject();
    switch (v.value_case()) {
      case AnyValue::kStringValue:
        w.Key("stringValue");
        PARVEL_RETURN_IF_ERROR(WriteText(v.string_value(), w));
        break;
      case AnyValue::kBoolValue:
        w.Key("boolValue").Bool(v.bool_value());
        break;
      case AnyValue::kIntValue:
        w.Key("intValue");
        // intValue as text, the way the table walk writes it.
        WriteDecimalText(v.int_value(), w);
        break;
      case AnyValue::kDoubleValue:
        w.Key("doubleValue");
        PARVEL_RETURN_IF_ERROR(WriteDouble(v.double_value(), w));
        break;
      default:
        break;
    }
    w.EndObject();
  }
  w.EndObject();
  return base::Ok();
}

template <typename W>
base::Status ProjectKeyValues(const KeyValues& list, W& w) {
  // Stops at the first entry that fails, leaving the writer partly filled; the caller discards it
  // on failure.
  w.BeginArray();
  for (const KeyValue& kv : list) PARVEL_RETURN_IF_ERROR(ProjectPlainKeyValue(kv, w));
  w.EndArray();
  return base::Ok();
}

// An optional list: written when it has entries.
template <typename W>
base::Status ProjectAttributes(const KeyValues& list, W& w) {
  // An empty list is left out: the table marks these attribute lists optional.
  if (list.empty()) return base::Ok();
  w.Key("attributes");
  return ProjectKeyValues(list, w);
}

template <typename W>
base::Status ProjectText(std::string_view key, std::string_view text, W& w) {
  // An empty text is proto3's default and is left out, matching the table walk.
  if (text.empty()) return base::Ok();
  w.Key(key);
  return WriteText(text, w);
}

template <typename W>
base::Status ProjectResource(const Resource& r, W& w) {
  // Resource attributes are required, so even an empty list is written as [].
  w.BeginObject().Key("attributes");
  PARVEL_RETURN_IF_ERROR(ProjectKeyValues(r.attributes(), w));
  w.EndObject();
  return base::Ok();
}

template <typename W>
base::Status ProjectScope(const InstrumentationScope& s, W& w) {
  // attributes, name, version: the bytewise order of their JSON names.
  w.BeginObject();
  PARVEL_RETURN_IF_ERROR(ProjectAttributes(s.attributes(), w));
  PARVEL_RETURN_IF_ERROR(ProjectText("name", s.name(), w));
  PARVEL_RETURN_IF_ERROR(ProjectText("version", s.version(), w));
  w.EndObject();
  return base::Ok();
}

template <typename W, typename List, typename Project>
base::Status ProjectList(std::string_view key, const List& list, Project project, W& w) {
  // The key and array are always written, even empty, as the table requires for these lists.
  w.Key(key).BeginArray();
  for (const auto& each : list) PARVEL_RETURN_IF_ERROR(project(each, w));
  w.EndArray();
  return base::Ok();
}

template <typename W>
base::Status ProjectItem(const logs::LogRecord& r, W& w) {
  // Members in JSON name order: attributes, body, flags, observedTimeUnixNano, severityNumber,
  // severityText, spanId, timeUnixNano, traceId. Each appears only when set or non-default, as
  // none is required.
  w.BeginObject();
  PARVEL_RETURN_IF_ERROR(ProjectAttributes(r.attributes(), w));
  if (r.has_body()) {
    w.Key("body");
    PARVEL_RETURN_IF_ERROR(projectAnyValue(r.body(), w));
  }
  if (r.flags() != 0) w.Key("flags").Uint(r.flags());
  if (r.observed_time_unix_nano() != 0) {
    w.Key("observedTimeUnixNano");
    WriteDecimalText(r.observed_time_unix_nano(), w);
  }
  if (r.severity_number() != 0) w.Key("severityNumber").Int(r.severity_number());
  PARVEL_RETURN_IF_ERROR(ProjectText("severityText", r.severity_text(), w));
  if (!r.span_id().empty()) {
    w.Key("spanId");
    WriteHex(r.span_id(), w);
  }
  if (r.time_unix_nano() != 0) {
    w.Key("timeUnixNano");
    WriteDecimalText(r.time_unix_nano(), w);
  }
  if (!r.trace_id().empty()) {
    w.Key("traceId");
    WriteHex(r.trace_id(), w);
  }
  w.EndObject();
  return base::Ok();
}

template <typename W>
base::Status ProjectItem(const trace::Span& s, W& w) {
  // endTimeUnixNano, name, spanId, startTimeUnixNano and traceId are required and written even at
  // their defaults: an empty trace id gives "traceId":"".
  w.BeginObject();
  PARVEL_RETURN_IF_ERROR(ProjectAttributes(s.attributes(), w));
  w.Key("endTimeUnixNano");
  WriteDecimalText(s.end_time_unix_nano(), w);
  if (s.kind() != 0) w.Key("kind").Int(s.kind());
  w.Key("name");
  PARVEL_RETURN_IF_ERROR(WriteText(s.name(), w));
  if (!s.parent_span_id().empty()) {
    w.Key("parentSpanId");
    WriteHex(s.parent_span_id(), w);
  }
  w.Key("spanId");
  WriteHex(s.span_id(), w);
  w.Key("startTimeUnixNano");
  WriteDecimalText(s.start_time_unix_nano(), w);
  if (s.has_status()) {
    w.Key("status").BeginObject();
    // A present status is written as an object whose code and message each appear only when
    // non-default.
    if (s.status().code() != 0) w.Key("code").Int(s.status().code());
    PARVEL_RETURN_IF_ERROR(ProjectText("message", s.status().message(), w));
    w.EndObject();
  }
  w.Key("traceId");
  WriteHex(s.trace_id(), w);
  PARVEL_RETURN_IF_ERROR(ProjectText("traceState", s.trace_state(), w));
  w.EndObject();
  return base::Ok();
}

template <typename W>
base::Status ProjectNumberPoint(const metrics::NumberDataPoint& p, W& w) {
  // asDouble and asInt form a oneof, and has_ reports the set member even at zero. The time is
  // required and always written.
  w.BeginObject();
  if (p.has_as_double()) {
    w.Key("asDouble");
    PARVEL_RETURN_IF_ERROR(WriteDouble(p.as_double(), w));
  }
  if (p.has_as_int()) {
    w.Key("asInt");
    WriteDecimalText(p.as_int(), w);
  }
  PARVEL_RETURN_IF_ERROR(ProjectAttributes(p.attributes(), w));
  if (p.start_time_unix_nano() != 0) {
    w.Key("startTimeUnixNano");
    WriteDecimalText(p.start_time_unix_nano(), w);
  }
  w.Key("timeUnixNano");
  WriteDecimalText(p.time_unix_nano(), w);
  w.EndObject();
  return base::Ok();
}

template <typename W>
base::Status ProjectHistogramPoint(const metrics::HistogramDataPoint& p, W& w) {
  // bucketCounts, count, explicitBounds and timeUnixNano are always written; max, min and sum only
  // when present.
  w.BeginObject();
  PARVEL_RETURN_IF_ERROR(ProjectAttributes(p.attributes(), w));
  w.Key("bucketCounts").BeginArray();
  for (uint64_t count : p.bucket_counts()) WriteDecimalText(count, w);
  w.EndArray();
  w.Key("count");
  WriteDecimalText(p.count(), w);
  w.Key("explicitBounds").BeginArray();
  for (double bound : p.explicit_bounds()) PARVEL_RETURN_IF_ERROR(WriteDouble(bound, w));
  w.EndArray();
  if (p.has_max()) {
    w.Key("max");
    PARVEL_RETURN_IF_ERROR(WriteDouble(p.max(), w));
  }
  if (p.has_min()) {
    w.Key("min");
    PARVEL_RETURN_IF_ERROR(WriteDouble(p.min(), w));
  }
  if (p.start_time_unix_nano() != 0) {
    w.Key("startTimeUnixNano");
    WriteDecimalText(p.start_time_unix_nano(), w);
  }
  if (p.has_sum()) {
    w.Key("sum");
    PARVEL_RETURN_IF_ERROR(WriteDouble(p.sum(), w));
  }
  w.Key("timeUnixNano");
  WriteDecimalText(p.time_unix_nano(), w);
  w.EndObject();
  return base::Ok();
}

template <typename W>
base::Status ProjectItem(const metrics::Metric& m, W& w) {
  // Members in JSON name order: description, gauge, histogram, name, sum, unit. Inside Sum,
  // aggregationTemporality, dataPoints and isMonotonic are all required and always written.
  w.BeginObject();
  PARVEL_RETURN_IF_ERROR(ProjectText("description", m.description(), w));
  if (m.has_gauge()) {
    w.Key("gauge").BeginObject();
    PARVEL_RETURN_IF_ERROR(
        ProjectList("dataPoints", m.gauge().data_points(), ProjectNumberPoint<W>, w));
    w.EndObject();
  }
  if (m.has_histogram()) {
    w.Key("histogram").BeginObject();
    w.Key("aggregationTemporality").Int(m.histogram().aggregation_temporality());
    PARVEL_RETURN_IF_ERROR(
        ProjectList("dataPoints", m.histogram().data_points(), ProjectHistogramPoint<W>, w));
    w.EndObject();
  }
  w.Key("name");
  PARVEL_RETURN_IF_ERROR(WriteText(m.name(), w));
  if (m.has_sum()) {
    w.Key("sum").BeginObject();
    w.Key("aggregationTemporality").Int(m.sum().aggregation_temporality());
    PARVEL_RETURN_IF_ERROR(
        ProjectList("dataPoints", m.sum().data_points(), ProjectNumberPoint<W>, w));
    w.Key("isMonotonic").Bool(m.sum().is_monotonic());
    w.EndObject();
  }
  PARVEL_RETURN_IF_ERROR(ProjectText("unit", m.unit(), w));
  w.EndObject();
  return base::Ok();
}

// A resource entry and its scope entries: resource, then the list.
template <typename W, typename Entry, typename Scopes, typename ProjectScopeEntry>
base::Status ProjectResourceEntry(const Entry& e, std::string_view scopes_key, const Scopes& scopes,
                                  ProjectScopeEntry project, W& w) {
  // "resource" sorts before any "scope..." key, so the resource always comes first.
  w.BeginObject();
  if (e.has_resource()) {
    w.Key("resource");
    PARVEL_RETURN_IF_ERROR(ProjectResource(e.resource(), w));
  }
  PARVEL_RETURN_IF_ERROR(ProjectList(scopes_key, scopes, project, w));
  w.EndObject();
  return base::Ok();
}

// A scope entry: its scope and its list, in the order of their JSON names.
template <typename W, typename Entry, typename Items, typename ProjectItem>
base::Status ProjectScopeEntry(const Entry& e, std::string_view items_key, const Items& items,
                               ProjectItem project, W& w) {
  // Scope entries must keep JSON name order. "logRecords" and "metrics" sort before "scope", so
  // their items come first, while "scope" sorts before "spans", so a span's scope comes first.
  const bool scope_first = std::string_view("scope") < items_key;
  auto scope = [&]() -> base::Status {
    if (!e.has_scope()) return base::Ok();
    w.Key("scope");
    return ProjectScope(e.scope(), w);
  };
  w.BeginObject();
  if (scope_first) PARVEL_RETURN_IF_ERROR(scope());
  PARVEL_RETURN_IF_ERROR(ProjectList(items_key, items, project, w));
  if (!scope_first) PARVEL_RETURN_IF_ERROR(scope());
  w.EndObject();
  return base::Ok();
}

// A request: its resource entries, their scope entries, and the records,
// spans or metrics of those.
template <typename Request, typename W>
base::Status ProjectRequest(const Request& r, W& w) {
  using L = Levels<Request>;
  // Each lambda feeds the next level its JSON key and list from Levels.
  const auto item = [](const auto& each, W& w) { return ProjectItem(each, w); };
  const auto scope = [&](const auto& each, W& w) {
    return ProjectScopeEntry(each, L::kItems, L::Items(each), item, w);
  };
  const auto entry = [&](const auto& each, W& w) {
    return ProjectResourceEntry(each, L::kScopes, L::Scopes(each), scope, w);
  };
  w.BeginObject();
  PARVEL_RETURN_IF_ERROR(ProjectList(L::kEntries, L::Entries(r), entry, w));
  w.EndObject();
  return base::Ok();
}

// A generated KeyValue is read through its accessor, and any other type through the key field
// found by BuildPlan. A type without such a field never matches.
bool LocalOnlyAttribute(const pb::Message& entry, const pb::FieldDescriptor* key) {
  if (const KeyValue* kv = Generated<KeyValue>(entry)) return LocalOnlyKeys().contains(kv->key());
  if (key == nullptr) return false;
  std::string scratch;
  return LocalOnlyKeys().contains(entry.GetReflection()->GetStringReference(entry, key, &scratch));
}

// By full name, to catch KeyValue messages that are not of the generated class.
bool IsKeyValue(const pb::Descriptor* d) {
  return d->full_name() == "opentelemetry.proto.common.v1.KeyValue";
}

// The index is ignored for a singular field (callers pass -1). 32-bit integers and enums are
// written as numbers, 64-bit ones as decimal text, bytes as hex, and strings only when valid
// UTF-8.
template <typename W>
base::Status WriteScalar(const pb::Message& m, const pb::FieldDescriptor* f, int index, W& w) {
  const pb::Reflection* r = m.GetReflection();
  bool repeated = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      w.Int(repeated ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(repeated ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    // 64-bit integers are texts in OTLP JSON: JavaScript numbers lose them.
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      fmt::format_int text(repeated ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      w.String(std::string_view(text.data(), text.size()));
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      fmt::format_int text(repeated ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      w.String(std::string_view(text.data(), text.size()));
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v = repeated ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
      if (!std::isfinite(v)) return base::Fail(ErrRawOTLPInvalid);
      w.Double(v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(repeated ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      w.Int(repeated ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& v = repeated ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                      : r->GetStringReference(m, f, &scratch);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        WriteHex(v, w);
      } else {
        if (!identity::ValidUTF8(v)) return base::Fail(ErrRawOTLPInvalid);
        w.String(v);
      }
      break;
    }
    default:
      // OTLP has no float fields; nothing else reaches here.
      return base::Fail(ErrRawOTLPInvalid);
  }
  return base::Ok();
}

}  // namespace

// Returns whether the field is allowed and required. A field outside the shape, or of an unlisted
// type, gets the default rule.
SafeFieldRule safeField(const pb::Descriptor* m, const pb::FieldDescriptor* f) {
  MessageShape scratch;
  const ShapeField* sf = ShapeFor(m, scratch).Find(f);
  if (sf == nullptr) return {};
  return {true, sf->required};
}

// Chosen by field name alone, with the same numbers as the typed walks' constants; bucket_counts
// and every other list get 10000.
int safeRepeatedLimit(const pb::FieldDescriptor* f) {
  if (f->name() == "attributes") return 128;
  if (f->name() == "explicit_bounds") return 9999;
  return 10000;
}

// Null is a no-op. The typed classes go their own way. Otherwise unknown fields are dropped and
// every populated disallowed field is cleared first, so the recursion below visits only allowed
// message fields.
void scrubUnsupportedOTLP(pb::Message* m) {
  if (m == nullptr) return;
  if (KeyValue* kv = Generated<KeyValue>(m)) return scrubKeyValue(kv);
  if (AnyValue* v = Generated<AnyValue>(m)) return scrubAnyValue(v);
  if (auto* r = Generated<LogsRequest>(m)) return ScrubRequest(*r);
  if (auto* r = Generated<TracesRequest>(m)) return ScrubRequest(*r);
  if (auto* r = Generated<MetricsRequest>(m)) return ScrubRequest(*r);
  const pb::Reflection* r = m->GetReflection();
  DiscardUnknownFields(m);
  MessageShape scratch;
  const MessageShape& shape = ShapeFor(m->GetDescriptor(), scratch);
  for (const pb::FieldDescriptor* f : shape.others) {
    if (Populated(*m, r, f)) r->ClearField(m, f);
  }
  for (const ShapeField& sf : shape.fields) {
    const pb::FieldDescriptor* f = sf.field;
    if (!IsMessage(f)) continue;
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(*m, f); i < n; ++i) {
        scrubUnsupportedOTLP(r->MutableRepeatedMessage(m, f, i));
      }
    } else if (r->HasField(*m, f)) {
      scrubUnsupportedOTLP(r->MutableMessage(m, f));
    }
  }
}

// Null and unlisted types fail. Repeated scalar lists, such as bucket counts and bounds, are held
// to safeRepeatedLimit as well. Messages are checked recursively, and the first failure stops the
// walk.
bool validSafeShape(const pb::Message* m) {
  if (m == nullptr) return false;
  if (const KeyValue* kv = Generated<KeyValue>(*m)) return validKeyValue(*kv);
  if (const AnyValue* v = Generated<AnyValue>(*m)) return validAnyValue(*v);
  if (const auto* r = Generated<LogsRequest>(*m)) return ValidRequest(*r);
  if (const auto* r = Generated<TracesRequest>(*m)) return ValidRequest(*r);
  if (const auto* r = Generated<MetricsRequest>(*m)) return ValidRequest(*r);
  const pb::Reflection* r = m->GetReflection();
  if (!r->GetUnknownFields(*m).empty()) return false;
  MessageShape scratch;
  const MessageShape& shape = ShapeFor(m->GetDescriptor(), scratch);
  if (!shape.listed) return false;
  for (const pb::FieldDescriptor* f : shape.others) {
    if (Populated(*m, r, f)) return false;
  }
  for (const ShapeField& sf : shape.fields) {
    const pb::FieldDescriptor* f = sf.field;
    if (f->is_repeated()) {
      int n = r->FieldSize(*m, f);
      if (n > safeRepeatedLimit(f)) return false;
      if (!IsMessage(f)) continue;
      for (int i = 0; i < n; ++i) {
        if (!validSafeShape(&r->GetRepeatedMessage(*m, f, i))) return false;
      }
    } else if (IsMessage(f) && r->HasField(*m, f) && !validSafeShape(&r->GetMessage(*m, f))) {
      return false;
    }
  }
  return true;
}

// m must not be null: the typed dispatch dereferences it before anything else.
void stripLocalAttributes(pb::Message* m) {
  if (auto* r = Generated<LogsRequest>(m)) return StripRequest(*r);
  if (auto* r = Generated<TracesRequest>(m)) return StripRequest(*r);
  if (auto* r = Generated<MetricsRequest>(m)) return StripRequest(*r);
  const pb::Reflection* r = m->GetReflection();
  MessageShape scratch;
  const MessageShape& shape = ShapeFor(m->GetDescriptor(), scratch);
  for (const pb::FieldDescriptor* f : shape.messages) {
    MessageShape sub_scratch;
    const MessageShape& sub = ShapeFor(f->message_type(), sub_scratch);
    // Only a repeated field named "attributes" is filtered by key; other message fields are only
    // descended into.
    const bool attributes = f->is_repeated() && f->name() == "attributes";
    // Nothing to strip below (the attributes' own values, for one).
    if (!sub.attributes_below && !attributes) continue;
    if (!f->is_repeated()) {
      if (r->HasField(*m, f)) stripLocalAttributes(r->MutableMessage(m, f));
      continue;
    }
    int n = r->FieldSize(*m, f);
    if (n == 0) continue;
    if (attributes) {
      // Kept entries move forward in order; the rest collect at the end.
      int kept = 0;
      for (int i = 0; i < n; ++i) {
        if (LocalOnlyAttribute(r->GetRepeatedMessage(*m, f, i), sub.key)) continue;
        if (i != kept) r->SwapElements(m, f, i, kept);
        ++kept;
      }
      // Removes from the tail until n equals the kept count, which the recursion below then uses.
      for (; n > kept; --n) r->RemoveLast(m, f);
    }
    // Only kept entries are visited, and only when their type can hold attributes below.
    if (!sub.attributes_below) continue;
    for (int i = 0; i < n; ++i) stripLocalAttributes(r->MutableRepeatedMessage(m, f, i));
  }
}

// Walks every message field, allowed or not. On the reflective path, a message of KeyValue's full
// name is checked only through the generated class, and one that cannot be cast to it fails.
bool validCostDoubleTokens(const pb::Message& m) {
  if (const KeyValue* kv = Generated<KeyValue>(m)) return costKeyValue(*kv);
  if (const AnyValue* v = Generated<AnyValue>(m)) {
    const pb::Message* nested = NestedValue(*v);
    return nested == nullptr || validCostDoubleTokens(*nested);
  }
  if (const auto* r = Generated<LogsRequest>(m)) return CostRequest(*r);
  if (const auto* r = Generated<TracesRequest>(m)) return CostRequest(*r);
  if (const auto* r = Generated<MetricsRequest>(m)) return CostRequest(*r);
  const pb::Reflection* r = m.GetReflection();
  MessageShape scratch;
  const MessageShape& shape = ShapeFor(m.GetDescriptor(), scratch);
  if (IsKeyValue(m.GetDescriptor())) {
    // Every message the re-validation accepts is of the generated classes.
    const auto* kv = pb::DynamicCastToGenerated<opentelemetry::proto::common::v1::KeyValue>(&m);
    if (kv == nullptr) return false;
    if (kv->key() == "cost_usd" && kv->value().has_double_value()) {
      double d = kv->value().double_value();
      if (std::isfinite(d) && !telemetry::SafeOTLPCostDoubleToken(base::ShortestDouble(d))) {
        return false;
      }
    }
  }
  for (const pb::FieldDescriptor* f : shape.messages) {
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        if (!validCostDoubleTokens(r->GetRepeatedMessage(m, f, i))) return false;
      }
    } else if (r->HasField(m, f) && !validCostDoubleTokens(r->GetMessage(m, f))) {
      return false;
    }
  }
  return true;
}

// Projects without validating; the caller must have validated the message first.
base::Status projectSafeJSON(const pb::Message& m, base::JsonWriter& w) {
  return projectMessage(m, w);
}

namespace {

template <typename W>
base::Status projectMessage(const pb::Message& m, W& w) {
  // The reflective projection in table order. A required repeated field is written even empty. A
  // singular field is skipped unless set, except that a required scalar outside any oneof is
  // written at its default: an unset is_monotonic still gives "isMonotonic":false.
  if (const KeyValue* kv = Generated<KeyValue>(m)) return projectKeyValue(*kv, w);
  if (const AnyValue* v = Generated<AnyValue>(m)) return projectAnyValue(*v, w);
  const pb::Reflection* r = m.GetReflection();
  MessageShape scratch;
  const MessageShape& shape = ShapeFor(m.GetDescriptor(), scratch);
  w.BeginObject();
  for (const ShapeField& sf : shape.fields) {
    const pb::FieldDescriptor* f = sf.field;
    if (f->is_repeated()) {
      int n = r->FieldSize(m, f);
      if (n == 0 && !sf.required) continue;
      w.Key(f->json_name()).BeginArray();
      for (int i = 0; i < n; ++i) {
        if (IsMessage(f)) {
          PARVEL_RETURN_IF_ERROR(projectMessage(r->GetRepeatedMessage(m, f, i), w));
        } else {
          PARVEL_RETURN_IF_ERROR(WriteScalar(m, f, i, w));
        }
      }
      w.EndArray();
      continue;
    }
    // A set field counts even at its default value (a oneof member, an
    // optional); an unset message or oneof member has no value to keep.
    if (!r->HasField(m, f) && (!sf.required || IsMessage(f) || f->containing_oneof() != nullptr)) {
      continue;
    }
    w.Key(f->json_name());
    if (IsMessage(f)) {
      PARVEL_RETURN_IF_ERROR(projectMessage(r->GetMessage(m, f), w));
    } else {
      PARVEL_RETURN_IF_ERROR(WriteScalar(m, f, -1, w));
    }
  }
  w.EndObject();
  return base::Ok();
}

// The filtered-OTLP check runs first and its error is returned as is; a failing cost token then
// reports ErrRawOTLPPrivacy.
base::Status validateForJSON(std::string_view signal, const pb::Message& message) {
  PARVEL_RETURN_IF_ERROR(validateFilteredOTLP(signal, message));
  if (!validCostDoubleTokens(message)) return base::Fail(ErrRawOTLPPrivacy);
  return base::Ok();
}

}  // namespace

// Builds the JSON that SafeOTLPJSONLength only counts; a validation or projection error returns no
// text.
base::Result<std::string> MarshalSafeOTLP(std::string_view signal, const pb::Message& message) {
  PARVEL_RETURN_IF_ERROR(validateForJSON(signal, message));
  base::JsonWriter w;
  PARVEL_RETURN_IF_ERROR(projectMessage(message, w));
  return std::move(w).Take();
}

// Takes the typed projection for the three generated requests and the table walk otherwise. Both
// must count exactly the bytes MarshalSafeOTLP writes for the same message.
base::Result<size_t> SafeOTLPJSONLength(std::string_view signal, const pb::Message& message) {
  PARVEL_RETURN_IF_ERROR(validateForJSON(signal, message));
  JsonLength w;
  // The re-validation passes the generated export requests only.
  if (const auto* r = Generated<LogsRequest>(message)) {
    PARVEL_RETURN_IF_ERROR(ProjectRequest(*r, w));
  } else if (const auto* r = Generated<TracesRequest>(message)) {
    PARVEL_RETURN_IF_ERROR(ProjectRequest(*r, w));
  } else if (const auto* r = Generated<MetricsRequest>(message)) {
    PARVEL_RETURN_IF_ERROR(ProjectRequest(*r, w));
  } else {
    PARVEL_RETURN_IF_ERROR(projectMessage(message, w));
  }
  return w.bytes();
}

}  // namespace parvel::otelreceiver
