#include "internal/otelreceiver/safe_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/encoding.h"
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
const std::unordered_set<std::string_view>& LocalOnlyKeys() {
  static const auto* keys = new std::unordered_set<std::string_view>{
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

struct ShapeField {
  const pb::FieldDescriptor* field;
  bool required;
};

// One message type's part of the shape; fields sorted by JSON name, the
// order in which the JSON writes them.
struct MessageShape {
  bool listed = false;
  std::vector<ShapeField> fields;

  const ShapeField* Find(const pb::FieldDescriptor* f) const {
    for (const ShapeField& sf : fields) {
      if (sf.field == f) return &sf;
    }
    return nullptr;
  }
};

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

// The shapes of every message type that the three export requests can
// hold, built once.
const std::unordered_map<const pb::Descriptor*, MessageShape>& KnownShapes() {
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
      m->emplace(d, BuildShape(d));
      for (int i = 0; i < d->field_count(); ++i) {
        if (const pb::Descriptor* sub = d->field(i)->message_type()) todo.push_back(sub);
      }
    }
    return m;
  }();
  return *shapes;
}

// The shape of d; a type from another descriptor pool is judged by its
// short name like any other, its shape built into scratch.
const MessageShape& ShapeFor(const pb::Descriptor* d, MessageShape& scratch) {
  const auto& known = KnownShapes();
  if (auto it = known.find(d); it != known.end()) return it->second;
  scratch = BuildShape(d);
  return scratch;
}

bool IsMessage(const pb::FieldDescriptor* f) {
  return f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
}

std::vector<const pb::FieldDescriptor*> PopulatedFields(const pb::Message& m) {
  std::vector<const pb::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  return fields;
}

bool LocalOnlyAttribute(const pb::Message& entry) {
  const pb::FieldDescriptor* key = entry.GetDescriptor()->FindFieldByName("key");
  if (key == nullptr || key->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING ||
      key->is_repeated()) {
    return false;
  }
  std::string scratch;
  return LocalOnlyKeys().contains(entry.GetReflection()->GetStringReference(entry, key, &scratch));
}

bool IsKeyValue(const pb::Descriptor* d) {
  return d->full_name() == "opentelemetry.proto.common.v1.KeyValue";
}

base::Status WriteScalar(const pb::Message& m, const pb::FieldDescriptor* f, int index,
                         base::JsonWriter& w) {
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
    case pb::FieldDescriptor::CPPTYPE_INT64:
      w.String(fmt::format("{}", repeated ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f)));
      break;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      w.String(
          fmt::format("{}", repeated ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f)));
      break;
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
        // Trace and span ids: hexadecimal, as OTLP JSON writes them.
        w.String(base::HexEncode(v));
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

SafeFieldRule safeField(const pb::Descriptor* m, const pb::FieldDescriptor* f) {
  MessageShape scratch;
  const ShapeField* sf = ShapeFor(m, scratch).Find(f);
  if (sf == nullptr) return {};
  return {true, sf->required};
}

int safeRepeatedLimit(const pb::FieldDescriptor* f) {
  if (f->name() == "attributes") return 128;
  if (f->name() == "explicit_bounds") return 9999;
  return 10000;
}

void scrubUnsupportedOTLP(pb::Message* m) {
  if (m == nullptr) return;
  const pb::Reflection* r = m->GetReflection();
  r->MutableUnknownFields(m)->Clear();
  MessageShape scratch;
  const MessageShape& shape = ShapeFor(m->GetDescriptor(), scratch);
  for (const pb::FieldDescriptor* f : PopulatedFields(*m)) {
    if (shape.Find(f) == nullptr) {
      r->ClearField(m, f);
      continue;
    }
    if (!IsMessage(f)) continue;
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(*m, f); i < n; ++i) {
        scrubUnsupportedOTLP(r->MutableRepeatedMessage(m, f, i));
      }
    } else {
      scrubUnsupportedOTLP(r->MutableMessage(m, f));
    }
  }
}

bool validSafeShape(const pb::Message* m) {
  if (m == nullptr) return false;
  const pb::Reflection* r = m->GetReflection();
  if (!r->GetUnknownFields(*m).empty()) return false;
  MessageShape scratch;
  const MessageShape& shape = ShapeFor(m->GetDescriptor(), scratch);
  if (!shape.listed) return false;
  for (const pb::FieldDescriptor* f : PopulatedFields(*m)) {
    if (shape.Find(f) == nullptr) return false;
    if (f->is_repeated()) {
      int n = r->FieldSize(*m, f);
      if (n > safeRepeatedLimit(f)) return false;
      if (!IsMessage(f)) continue;
      for (int i = 0; i < n; ++i) {
        if (!validSafeShape(&r->GetRepeatedMessage(*m, f, i))) return false;
      }
    } else if (IsMessage(f) && !validSafeShape(&r->GetMessage(*m, f))) {
      return false;
    }
  }
  return true;
}

void stripLocalAttributes(pb::Message* m) {
  const pb::Reflection* r = m->GetReflection();
  for (const pb::FieldDescriptor* f : PopulatedFields(*m)) {
    if (!IsMessage(f)) continue;
    if (!f->is_repeated()) {
      stripLocalAttributes(r->MutableMessage(m, f));
      continue;
    }
    int n = r->FieldSize(*m, f);
    if (f->name() == "attributes") {
      // Kept entries move forward in order; the rest collect at the end.
      int kept = 0;
      for (int i = 0; i < n; ++i) {
        if (LocalOnlyAttribute(r->GetRepeatedMessage(*m, f, i))) continue;
        if (i != kept) r->SwapElements(m, f, i, kept);
        ++kept;
      }
      for (; n > kept; --n) r->RemoveLast(m, f);
    }
    for (int i = 0; i < n; ++i) stripLocalAttributes(r->MutableRepeatedMessage(m, f, i));
  }
}

bool validCostDoubleTokens(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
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
  for (const pb::FieldDescriptor* f : PopulatedFields(m)) {
    if (!IsMessage(f)) continue;
    if (f->is_repeated()) {
      for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
        if (!validCostDoubleTokens(r->GetRepeatedMessage(m, f, i))) return false;
      }
    } else if (!validCostDoubleTokens(r->GetMessage(m, f))) {
      return false;
    }
  }
  return true;
}

base::Status projectSafeJSON(const pb::Message& m, base::JsonWriter& w) {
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
          PARVEL_RETURN_IF_ERROR(projectSafeJSON(r->GetRepeatedMessage(m, f, i), w));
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
      PARVEL_RETURN_IF_ERROR(projectSafeJSON(r->GetMessage(m, f), w));
    } else {
      PARVEL_RETURN_IF_ERROR(WriteScalar(m, f, -1, w));
    }
  }
  w.EndObject();
  return base::Ok();
}

base::Result<std::string> MarshalSafeOTLP(std::string_view signal, const pb::Message& message) {
  PARVEL_RETURN_IF_ERROR(validateFilteredOTLP(signal, message));
  if (!validCostDoubleTokens(message)) return base::Fail(ErrRawOTLPPrivacy);
  base::JsonWriter w;
  PARVEL_RETURN_IF_ERROR(projectSafeJSON(message, w));
  return std::move(w).Take();
}

}  // namespace parvel::otelreceiver
