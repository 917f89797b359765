// The generated OTLP messages carry the public names and field numbers:
// anything else would misread what the assistants' exporters send.
#include <gtest/gtest.h>

#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace {

namespace pb = google::protobuf;

// Looks the message up by its full dotted name in the pool of descriptors compiled into this
// binary, so only messages linked in through the included headers are found. It returns null both
// for an unknown message and for an unknown field, and the tests below use that null to show a
// field is absent.
const pb::FieldDescriptor* Field(const std::string& message, const std::string& field) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  if (d == nullptr) return nullptr;
  return d->FindFieldByName(field);
}

// Each case pairs a fully qualified message and field name with the number it must carry on the
// wire. A different number would make bytes from an exporter land in another field, or in unknown
// fields, when parsed.
TEST(OtlpProtoTest, FieldNumbersOfThePublicDefinitions) {
  const struct {
    const char* message;
    const char* field;
    int number;
  } cases[] = {
      {"opentelemetry.proto.common.v1.AnyValue", "bytes_value", 7},
      {"opentelemetry.proto.common.v1.KeyValue", "value", 2},
      {"opentelemetry.proto.common.v1.EntityRef", "description_keys", 4},
      {"opentelemetry.proto.resource.v1.Resource", "entity_refs", 3},
      {"opentelemetry.proto.logs.v1.LogRecord", "observed_time_unix_nano", 11},
      {"opentelemetry.proto.logs.v1.LogRecord", "event_name", 12},
      {"opentelemetry.proto.logs.v1.LogRecord", "span_id", 10},
      {"opentelemetry.proto.trace.v1.Span", "flags", 16},
      {"opentelemetry.proto.trace.v1.Span", "status", 15},
      {"opentelemetry.proto.trace.v1.Span.Link", "flags", 6},
      {"opentelemetry.proto.trace.v1.Status", "code", 3},
      {"opentelemetry.proto.metrics.v1.Metric", "metadata", 12},
      {"opentelemetry.proto.metrics.v1.Metric", "summary", 11},
      {"opentelemetry.proto.metrics.v1.NumberDataPoint", "as_int", 6},
      {"opentelemetry.proto.metrics.v1.HistogramDataPoint", "max", 12},
      {"opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint", "zero_threshold", 14},
      {"opentelemetry.proto.metrics.v1.Exemplar", "filtered_attributes", 7},
      {"opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest", "resource_logs", 1},
      {"opentelemetry.proto.collector.trace.v1.ExportTracePartialSuccess", "rejected_spans", 1},
      {"opentelemetry.proto.collector.metrics.v1.ExportMetricsPartialSuccess",
       "rejected_data_points", 1},
  };
  // ASSERT ends the test at the first missing field, because reading number() through a null
  // descriptor would crash. The streamed message.field text names the failing case.
  for (const auto& c : cases) {
    const pb::FieldDescriptor* f = Field(c.message, c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->number(), c.number) << c.message << "." << c.field;
  }
}

// sum, min and max on both histogram point types must report presence, so that an unset value
// stays distinct from a real zero.
TEST(OtlpProtoTest, OptionalHistogramValuesHavePresenceAndNoStringIndexFields) {
  for (const char* message : {"opentelemetry.proto.metrics.v1.HistogramDataPoint",
                              "opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint"}) {
    for (const char* field : {"sum", "min", "max"}) {
      const pb::FieldDescriptor* f = Field(message, field);
      ASSERT_NE(f, nullptr) << message << "." << field;
      EXPECT_TRUE(f->has_presence()) << message << "." << field;
    }
  }
  // The summary's sum is a plain proto3 double.
  EXPECT_FALSE(Field("opentelemetry.proto.metrics.v1.SummaryDataPoint", "sum")->has_presence());
  // A null lookup shows that the generated AnyValue and KeyValue have no string-index variants of
  // their string fields.
  EXPECT_EQ(Field("opentelemetry.proto.common.v1.AnyValue", "string_value_strindex"), nullptr);
  EXPECT_EQ(Field("opentelemetry.proto.common.v1.KeyValue", "key_strindex"), nullptr);
}

// Every field is left at its default, and proto3 writes no bytes for defaults, so each empty
// response serializes to an empty string.
TEST(OtlpProtoTest, EmptyExportResponsesEncodeToNothing) {
  EXPECT_TRUE(opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse()
                  .SerializeAsString()
                  .empty());
  EXPECT_TRUE(opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse()
                  .SerializeAsString()
                  .empty());
  EXPECT_TRUE(opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse()
                  .SerializeAsString()
                  .empty());
}

// Builds a request with one resource attribute and one log record, then checks the raw encoding
// and a parse of the same bytes back.
TEST(OtlpProtoTest, LogRecordRoundTripsWithWireTags) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  auto* resource = request.add_resource_logs()->mutable_resource();
  auto* attr = resource->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("claude-code");
  auto* record = request.mutable_resource_logs(0)->add_scope_logs()->add_log_records();
  record->set_event_name("x");
  // The tag byte is the field number shifted left by three plus wire type 2: 12 × 8 + 2 = 98,
  // which is 0x62. The length 1 and the single byte follow it.
  const std::string bytes = request.SerializeAsString();
  // LogRecord.event_name: field 12, length-delimited (0x62), one byte "x".
  EXPECT_NE(bytes.find(std::string("\x62\x01x", 3)), std::string::npos);

  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest back;
  // Parsing the same bytes back shows that both nested paths, resource_logs→resource→attributes
  // and resource_logs→scope_logs→log_records, read back as written.
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.resource_logs(0).resource().attributes(0).value().string_value(), "claude-code");
  EXPECT_EQ(back.resource_logs(0).scope_logs(0).log_records(0).event_name(), "x");
}

}  // namespace
