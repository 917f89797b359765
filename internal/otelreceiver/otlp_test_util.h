// Builders of small OTLP messages for the tests of this package.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_OTLP_TEST_UTIL_H_
#define PARVEL_INTERNAL_OTELRECEIVER_OTLP_TEST_UTIL_H_

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/otelreceiver/wire_objects.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace parvel::otelreceiver::testing {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

template <typename List>
common::KeyValue* Add(List* attributes, const std::string& key) {
  common::KeyValue* kv = attributes->Add();
  kv->set_key(key);
  return kv;
}
template <typename List>
void AddString(List* attributes, const std::string& key, const std::string& value) {
  Add(attributes, key)->mutable_value()->set_string_value(value);
}
template <typename List>
void AddInt(List* attributes, const std::string& key, int64_t value) {
  Add(attributes, key)->mutable_value()->set_int_value(value);
}
template <typename List>
void AddDouble(List* attributes, const std::string& key, double value) {
  Add(attributes, key)->mutable_value()->set_double_value(value);
}

// An export request of one resource element whose "service.name" is
// service, as an assistant sends it: ServiceExport(
// &ExportLogsServiceRequest::add_resource_logs, "claude-code").
template <typename Request, typename Element>
Request ServiceExport(Element* (Request::*add_element)(), const std::string& service) {
  Request request;
  AddString((request.*add_element)()->mutable_resource()->mutable_attributes(), "service.name",
            service);
  return request;
}

// A resource of Codex with its product.
inline void CodexResource(opentelemetry::proto::resource::v1::Resource* r) {
  AddString(r->mutable_attributes(), "service.name", "codex_exec");
  AddString(r->mutable_attributes(), "parvel.safe.product", "codex");
}

// One resource, one scope, one record that passes the re-validation.
inline ExportLogsServiceRequest ValidLogs() {
  ExportLogsServiceRequest req;
  logs::ResourceLogs* rl = req.add_resource_logs();
  CodexResource(rl->mutable_resource());
  logs::ScopeLogs* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("codex");
  logs::LogRecord* r = sl->add_log_records();
  r->set_time_unix_nano(1700000000000000000);
  r->set_severity_number(logs::SEVERITY_NUMBER_INFO);
  r->set_severity_text("INFO");
  AddString(r->mutable_attributes(), "session.id", "s-1");
  AddInt(r->mutable_attributes(), "input_tokens", 12);
  return req;
}

inline logs::LogRecord& Record(ExportLogsServiceRequest& r) {
  return *r.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0);
}

// A Codex shell call that committed, as Codex reports it: a body, an event
// name, ids and a severity text that the filter drops, under a resource
// that names the connector and the user's email (under email_key).
inline ExportLogsServiceRequest CodexCommitRecord(const std::string& email_key = "email") {
  ExportLogsServiceRequest req;
  logs::ResourceLogs* rl = req.add_resource_logs();
  auto* resource = rl->mutable_resource()->mutable_attributes();
  AddString(resource, "service.name", "codex_exec");
  AddString(resource, "parvel.connector.id", "codex");
  AddString(resource, email_key, "dev@example.com");
  logs::ScopeLogs* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("codex_otel");
  sl->mutable_scope()->set_version("0.9");
  logs::LogRecord* r = sl->add_log_records();
  r->set_time_unix_nano(1700000000000000001);
  r->set_observed_time_unix_nano(1700000000000000002);
  r->set_severity_number(logs::SEVERITY_NUMBER_INFO);
  r->set_severity_text("INFO");
  r->set_flags(1);
  r->mutable_body()->set_string_value("the whole transcript");
  r->set_event_name("codex.tool_result");
  r->set_trace_id(std::string(16, '\x01'));
  r->set_span_id(std::string(8, '\x02'));
  AddString(r->mutable_attributes(), "tool_name", "Bash");
  AddString(r->mutable_attributes(), "full_command", "git commit -m x");
  AddString(r->mutable_attributes(), "output", "[main 1a2b3c4] x");
  AddString(r->mutable_attributes(), "success", "true");
  return req;
}

// The Codex record, copies times in one scope. With objects, empty
// attributes (one object each, which the filter drops) on the last record,
// until decoding the request would make exactly that many objects.
inline ExportLogsServiceRequest CodexRecords(int copies, size_t objects = 0) {
  ExportLogsServiceRequest req = CodexCommitRecord();
  auto* records = req.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records();
  for (int i = 1; i < copies; ++i) *records->Add() = records->Get(0);
  if (objects == 0) return req;
  const auto made = countDecodedObjects(*req.GetDescriptor(), req.SerializeAsString(), SIZE_MAX);
  EXPECT_TRUE(made && *made <= objects) << "the records alone make more";
  for (size_t i = made.value_or(objects); i < objects; ++i) records->rbegin()->add_attributes();
  return req;
}

// Wire forms, written by hand: a varint; a string or message field of the
// field number (its tag, its length, its bytes); bytes n times over.
inline std::string WireVarint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
inline std::string WireField(int number, const std::string& value) {
  return WireVarint(static_cast<uint64_t>(number) << 3 | 2) + WireVarint(value.size()) + value;
}
inline std::string Repeated(const std::string& bytes, size_t n) {
  std::string out;
  out.reserve(bytes.size() * n);
  for (size_t i = 0; i < n; ++i) out += bytes;
  return out;
}

// Bodies of empty messages, two bytes each: a logs request of 1 MiB of
// empty resource elements, and one of records empty log records in the one
// scope of its one resource element.
inline std::string EmptyResourceLogsBody() { return Repeated(WireField(1, ""), 524288); }
inline std::string EmptyLogRecordsBody(size_t records = 520000) {
  return WireField(1, WireField(2, Repeated(WireField(2, ""), records)));
}

inline ExportTraceServiceRequest ValidTraces() {
  ExportTraceServiceRequest req;
  trace::ResourceSpans* rs = req.add_resource_spans();
  CodexResource(rs->mutable_resource());
  trace::Span* s = rs->add_scope_spans()->add_spans();
  s->set_trace_id(std::string(16, '\x11'));
  s->set_span_id(std::string(8, '\x22'));
  s->set_name("tool_call");
  s->set_start_time_unix_nano(10);
  s->set_end_time_unix_nano(20);
  AddString(s->mutable_attributes(), "tool_name", "shell");
  return req;
}

inline ExportMetricsServiceRequest ValidMetrics() {
  ExportMetricsServiceRequest req;
  metrics::ResourceMetrics* rm = req.add_resource_metrics();
  CodexResource(rm->mutable_resource());
  metrics::ScopeMetrics* sm = rm->add_scope_metrics();
  metrics::Metric* sum = sm->add_metrics();
  sum->set_name("tokens");
  sum->set_unit("{token}");
  sum->mutable_sum()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
  sum->mutable_sum()->add_data_points()->set_as_int(5);
  metrics::Metric* h = sm->add_metrics();
  h->set_name("latency");
  h->mutable_histogram()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  metrics::HistogramDataPoint* p = h->mutable_histogram()->add_data_points();
  p->set_count(3);
  p->set_sum(6);
  p->set_min(1);
  p->set_max(3);
  p->add_bucket_counts(1);
  p->add_bucket_counts(2);
  p->add_explicit_bounds(1.5);
  return req;
}

namespace pb = google::protobuf;

// Sets every field of m, two entries in each list, values picked by seed:
// its oneofs end at the member seed selects, attribute keys alternate
// between a local-only and a stored one, and every message carries an
// unknown field. Values nest up to depth levels.
inline void FillEveryField(pb::Message* m, int seed, int depth = 8) {
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  r->MutableUnknownFields(m)->AddVarint(999, static_cast<uint64_t>(seed));
  std::vector<const pb::FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const pb::OneofDescriptor* oneof = f->real_containing_oneof();
    if (oneof != nullptr && oneof->field(seed % oneof->field_count()) != f) continue;
    fields.push_back(f);
  }
  for (const pb::FieldDescriptor* f : fields) {
    const int n = f->is_repeated() ? 2 : 1;
    for (int i = 0; i < n; ++i) {
      const int v = seed + i + 1;
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          if (depth == 0) break;
          pb::Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          FillEveryField(sub, seed + i, depth - 1);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string text = f->name() == "key" ? ((seed + i) % 2 ? "email" : "session.id")
                                                : "t" + std::to_string(v);
          f->is_repeated() ? r->AddString(m, f, text) : r->SetString(m, f, text);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_ENUM:
          f->is_repeated() ? r->AddEnumValue(m, f, 1) : r->SetEnumValue(m, f, 1);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(m, f, v) : r->SetDouble(m, f, v);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(m, f, v) : r->SetInt64(m, f, v);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v);
          break;
        default:
          ADD_FAILURE() << "no OTLP field is a " << f->cpp_type_name();
      }
    }
  }
}

// m and every message below it, parents first.
inline void CollectMessages(pb::Message* m, std::vector<pb::Message*>& out) {
  out.push_back(m);
  const pb::Reflection* r = m->GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!f->is_repeated()) {
      CollectMessages(r->MutableMessage(m, f), out);
      continue;
    }
    for (int i = 0; i < r->FieldSize(*m, f); ++i) {
      CollectMessages(r->MutableRepeatedMessage(m, f, i), out);
    }
  }
}

inline std::string DeterministicBytes(const pb::Message& m) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

}  // namespace parvel::otelreceiver::testing

#endif  // PARVEL_INTERNAL_OTELRECEIVER_OTLP_TEST_UTIL_H_
