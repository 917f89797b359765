#include "internal/otelreceiver/wire_objects.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/wire_objects_testing.h"

namespace parvel::otelreceiver {
namespace {

namespace pb = google::protobuf;
using namespace testing;  // NOLINT: the message builders

std::optional<size_t> Count(const pb::Message& type, std::string_view body,
                            size_t limit = SIZE_MAX) {
  return countDecodedObjects(*type.GetDescriptor(), body, limit);
}

// A log record's body nested depth levels below the request: an AnyValue
// holding an array holding an AnyValue, and so on.
std::string NestedBody(int depth) {
  std::string value;
  // The request is level 0; its resource, scope, record and the record's
  // body AnyValue take levels 1 to 4; odd levels below are arrays.
  for (int level = depth; level > 4; --level) value = WireField(level % 2 == 1 ? 5 : 1, value);
  return WireField(1, WireField(2, WireField(2, WireField(5, value))));
}

TEST(WireObjectsTest, CountsWhatDecodingMakes) {
  ExportLogsServiceRequest unknown_fields = ValidLogs();
  auto* unknown =
      Record(unknown_fields).GetReflection()->MutableUnknownFields(&Record(unknown_fields));
  unknown->AddLengthDelimited(40, "kept aside");
  unknown->AddVarint(41, 7);
  unknown->AddGroup(42)->AddFixed32(1, 3);
  ExportMetricsServiceRequest many_points = ValidMetrics();
  auto* points = many_points.mutable_resource_metrics(0)
                     ->mutable_scope_metrics(0)
                     ->mutable_metrics(0)
                     ->mutable_sum()
                     ->mutable_data_points();
  for (int i = 0; i < 300; ++i) *points->Add() = points->Get(0);
  ExportLogsServiceRequest kinds = ValidLogs();
  auto* body = Record(kinds).mutable_body()->mutable_kvlist_value()->add_values();
  body->set_key("k");
  body->mutable_value()->mutable_array_value()->add_values()->set_bytes_value("\x01");
  struct Case {
    const char* name;
    const pb::Message& message;
  };
  const Case cases[] = {
      {"valid logs", ValidLogs()},
      {"a Codex record", CodexCommitRecord()},
      {"traces", ValidTraces()},
      {"metrics with packed buckets and bounds", ValidMetrics()},
      {"301 data points", many_points},
      {"lists, arrays and bytes", kinds},
      {"unknown fields and a group", unknown_fields},
      {"empty", ExportLogsServiceRequest()},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.message.SerializeAsString();
    std::unique_ptr<pb::Message> decoded(c.message.New());
    ASSERT_TRUE(decoded->ParseFromString(bytes)) << c.name;
    EXPECT_EQ(Count(c.message, bytes), DecodedObjects(*decoded)) << c.name;
  }

  // Unpacked elements count as packed ones do; a oneof's text, each time it
  // comes back.
  const std::string unpacked = Repeated("\x31" + std::string(8, '\x01'), 3);
  EXPECT_EQ(Count(metrics::HistogramDataPoint(), unpacked), 3u);
  EXPECT_EQ(Count(metrics::HistogramDataPoint(), WireField(6, std::string(24, '\x01'))), 3u);
  EXPECT_EQ(
      Count(metrics::ExponentialHistogramDataPoint::Buckets(), WireField(2, "\x01\x81\x01\x7f")),
      3u);
  EXPECT_EQ(Count(common::AnyValue(), Repeated(WireField(1, "") + "\x18\x01", 5)), 5u);
  // A singular field sent again is decoded into the same object.
  EXPECT_EQ(Count(common::KeyValue(), Repeated(WireField(1, "k"), 5)), 0u);
}

TEST(WireObjectsTest, EmptyMessagesPassTheBound) {
  const std::string empty_resources = EmptyResourceLogsBody();
  EXPECT_EQ(Count(ExportLogsServiceRequest(), empty_resources), 524288u);
  EXPECT_EQ(Count(ExportLogsServiceRequest(), empty_resources, kMaxDecodedObjects),
            kMaxDecodedObjects + 1);
  const std::string empty_records = EmptyLogRecordsBody();
  EXPECT_EQ(Count(ExportLogsServiceRequest(), empty_records, kMaxDecodedObjects),
            kMaxDecodedObjects + 1);

  // At the bound exactly: decoded; one more: refused, untouched.
  const std::string at_bound = Repeated(WireField(1, ""), kMaxDecodedObjects);
  EXPECT_EQ(Count(ExportLogsServiceRequest(), at_bound, kMaxDecodedObjects), kMaxDecodedObjects);
  ExportLogsServiceRequest decoded;
  ASSERT_TRUE(decodeBounded(at_bound, decoded));
  EXPECT_EQ(decoded.resource_logs_size(), static_cast<int>(kMaxDecodedObjects));
  ExportLogsServiceRequest refused = ValidLogs();
  EXPECT_FALSE(decodeBounded(at_bound + WireField(1, ""), refused));
  EXPECT_EQ(refused.SerializeAsString(), ValidLogs().SerializeAsString());
}

// Malformed where protobuf's decoder refuses it too, which is checked here
// for each case; the nesting limit is protobuf's.
TEST(WireObjectsTest, MalformedWireFormsAreRefusedAsTheDecoderRefusesThem) {
  const std::string record = WireField(1, WireField(2, WireField(2, "")));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length past the end", "\x0a\x05\x0a\x00"},
      {"cut in a nested message", WireField(1, "\x12\x03\x12")},
      {"tag cut short", "\x8a"},
      {"field number 0", std::string("\x02\x00", 2)},
      {"tag of zero", std::string(1, '\0')},
      {"wire type 6", "\x0e"},
      {"wire type 7", "\x0f"},
      {"end of a group never begun", "\x0c"},
      {"a group never ended", "\x7b\x08\x01"},
      {"a group ended as another", "\x7b\x84\x01"},
      {"end group in a message", WireField(1, "\x0c")},
      {"varint of 11 bytes", "\x78" + std::string(10, '\xff') + "\x01"},
      {"fixed64 cut short", "\x79\x01\x02"},
      {"fixed32 cut short", "\x7d\x01"},
      {"tag above 32 bits", "\xf8\xff\xff\xff\x7f\x00"},
      {"nested 101 deep", NestedBody(101)},
      {"groups 101 deep", Repeated("\x7b", 101) + Repeated("\x7c", 101)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Count(ExportLogsServiceRequest(), c.bytes)) << c.name;
    EXPECT_FALSE(ExportLogsServiceRequest().ParseFromString(c.bytes)) << c.name;
  }
  // The deepest nesting protobuf decodes is counted.
  EXPECT_EQ(Count(ExportLogsServiceRequest(), NestedBody(100)), 100u);
  EXPECT_TRUE(ExportLogsServiceRequest().ParseFromString(NestedBody(100)));
  EXPECT_EQ(Count(ExportLogsServiceRequest(), Repeated("\x7b", 100) + Repeated("\x7c", 100)), 100u);
  EXPECT_EQ(Count(ExportLogsServiceRequest(), record), 3u);
  // A type outside the OTLP requests is not counted.
  EXPECT_FALSE(countDecodedObjects(*pb::DescriptorProto::descriptor(), "", 1));
}

}  // namespace
}  // namespace parvel::otelreceiver
