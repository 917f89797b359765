/*
 * Tests decodeIngestItem and validDaemonVersion in three ways: the exact body built from a valid
 * stored logs item, a table of single edits to a good item that must each be refused with
 * ErrIngestSchema, and daemon versions on both sides of the allowed pattern. Item wraps a payload
 * in an otherwise valid telemetry item. UploadDevice::Envelope builds the stored envelope for an
 * export request, and Replace makes one textual edit to it.
 */
#include "internal/sync/ingest_batch.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/otelreceiver/safe_shape.h"
#include "internal/sync/transport.h"
#include "internal/sync/upload_testing.h"

namespace parvel::sync {
namespace {

using otelreceiver::testing::ExportLogsServiceRequest;
using otelreceiver::testing::ExportTraceServiceRequest;
using otelreceiver::testing::ValidLogs;
using otelreceiver::testing::ValidTraces;
using testing::UploadDevice;

constexpr char kBatchID[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// The event id is "ingest-" plus kBatchID, and batch_seq 7 is the value the expected body carries.
// The destination starts with "ingest/" as decodeIngestItem requires.
storage::OutboxItem Item(std::string payload, std::string kind = "otel.logs") {
  storage::OutboxItem item;
  item.event_id = std::string("ingest-") + kBatchID;
  item.batch_seq = 7;
  item.kind = std::move(kind);
  item.destination = "ingest/0f8fad5b-d9cb-469f-a165-70867728950e";
  item.payload = std::move(payload);
  return item;
}

// Replaces only the first occurrence. When from is missing it records a failure, so an edit that
// misses shows up as its own error instead of passing unnoticed.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(DecodeIngestItemTest, BuildsTheBodyOfAStoredItem) {
  const std::string envelope = UploadDevice::Envelope(ValidLogs(), "logs", kBatchID);
  auto batch = decodeIngestItem("1.0.5", Item(envelope));
  ASSERT_TRUE(batch) << batch.error().Text();
  const std::string payload = *otelreceiver::MarshalSafeOTLP("logs", ValidLogs());
  // Members appear in JsonMembers order. schema_version comes from the struct's default, and the
  // logs payload is embedded raw, matching MarshalSafeOTLP's output for the same request.
  EXPECT_EQ(base::ToJson(*batch),
            std::string(R"({"batch_id":")") + kBatchID +
                R"(","batch_seq":7,"schema_version":2,"daemon_version":"1.0.5",)"
                R"("identity":{"org_id":"org_123","member_id":"auth0|user",)"
                R"("device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"},)"
                R"("records":[{"signal":"logs","payload":)" +
                payload + "}]}");

  // Without a version the member is left out; a capital id is sent as stored.
  const std::string upper = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
  // An empty daemon version drops the member. The upper-case batch id passes validBatchID and is
  // copied as stored.
  auto plain = decodeIngestItem(
      "", Item(UploadDevice::Envelope(ValidTraces(), "traces", upper), "otel.traces"));
  ASSERT_TRUE(plain) << plain.error().Text();
  const std::string json = base::ToJson(*plain);
  EXPECT_TRUE(json.starts_with(R"({"batch_id":")" + upper +
                               R"(","batch_seq":7,"schema_version":2,"identity":)"))
      << json;
  EXPECT_NE(json.find(R"("records":[{"signal":"traces","payload":{"resourceSpans":)"),
            std::string::npos);
}

TEST(DecodeIngestItemTest, RefusesWhatDoesNotHoldTheRules) {
  const std::string good = UploadDevice::Envelope(ValidLogs(), "logs", kBatchID);
  ExportLogsServiceRequest empty;
  ExportLogsServiceRequest unsafe = ValidLogs();
  otelreceiver::testing::AddString(otelreceiver::testing::Record(unsafe).mutable_attributes(),
                                   "prompt", "secret text");
  const std::string b64 = base::Base64Encode(ValidLogs().SerializeAsString());
  struct Case {
    const char* name;
    std::function<void(storage::OutboxItem&)> edit;
  };
  const std::vector<Case> cases = {
      {"a seventh member",
       [&](auto& i) {
         // Adds a member the envelope does not have, so the exact member check in
         // readStoredEnvelope refuses it.
         i.payload = Replace(good, R"("schema_version":2,)", R"("schema_version":2,"x":1,)");
       }},
      {"a member set to null",
       [&](auto& i) {
         i.payload =
             Replace(good, R"("content_type":"application/x-protobuf")", R"("content_type":null)");
       }},
      {"schema_version twice, in other letter case",
       [&](auto& i) {
         // Repeats a name in different letter case, which DecodeExactJSON counts as a duplicate.
         i.payload =
             Replace(good, R"("schema_version":2,)", R"("schema_version":2,"Schema_Version":2,)");
       }},
      {"a second value after it", [&](auto& i) { i.payload = good + " {}"; }},
      {"a seventh member in the identity",
       [&](auto& i) { i.payload = Replace(good, R"("org_id")", R"("x":"y","org_id")"); }},
      {"schema version 3",
       [&](auto& i) {
         // Version 3 has the right shape but fails the comparison with kIngestSchemaVersion.
         i.payload = Replace(good, R"("schema_version":2)", R"("schema_version":3)");
       }},
      {"a batch id that is no UUID",
       [&](auto& i) { i.payload = Replace(good, kBatchID, "batch-1"); }},
      {"an invalid identity",
       [&](auto& i) { i.payload = Replace(good, R"("org_id":"org_123")", R"("org_id":"")"); }},
      {"another content type",
       [&](auto& i) { i.payload = Replace(good, "application/x-protobuf", "application/json"); }},
      {"traces in an otel.logs item",
       [&](auto& i) { i.payload = Replace(good, R"("signal":"logs")", R"("signal":"traces")"); }},
      {"base64 without padding",
       [&](auto& i) {
         // The loop grows a string attribute until the serialized size is not a multiple of 3, so
         // its base64 ends in '='. Cutting off the padding leaves base64 that Base64Decode must
         // refuse.
         ExportLogsServiceRequest r = ValidLogs();
         auto* session = otelreceiver::testing::Record(r).mutable_attributes(0)->mutable_value();
         while (r.SerializeAsString().size() % 3 == 0) *session->mutable_string_value() += "x";
         const std::string padded = base::Base64Encode(r.SerializeAsString());
         i.payload = Replace(UploadDevice::Envelope(r, "logs", kBatchID), padded,
                             padded.substr(0, padded.find('=')));
       }},
      {"empty base64", [&](auto& i) { i.payload = Replace(good, b64, ""); }},
      {"no resource logs",
       [&](auto& i) { i.payload = UploadDevice::Envelope(empty, "logs", kBatchID); }},
      {"a shape the safe rules refuse",
       [&](auto& i) { i.payload = UploadDevice::Envelope(unsafe, "logs", kBatchID); }},
      {"bytes that are no export request",
       [&](auto& i) { i.payload = Replace(good, b64, base::Base64Encode("\xff\xff\xff")); }},
      {"batch sequence 0", [](auto& i) { i.batch_seq = 0; }},
      {"batch sequence above 2^53 - 1", [](auto& i) { i.batch_seq = kMaxBatchSeq + 1; }},
      {"destination without a slash", [](auto& i) { i.destination = "ingest"; }},
      {"no event id", [](auto& i) { i.event_id.clear(); }},
      {"a prompt item", [](auto& i) { i.kind = "prompt.content"; }},
      {"an unknown kind", [](auto& i) { i.kind = "otel.profiles"; }},
      {"a payload above 8 MiB", [&](auto& i) { i.payload = good + std::string(8 << 20, ' '); }},
  };
  // Each case starts from a fresh good item and changes exactly one thing about it.
  for (const Case& c : cases) {
    storage::OutboxItem item = Item(good);
    c.edit(item);
    auto batch = decodeIngestItem("1.0.5", item);
    ASSERT_FALSE(batch) << c.name;
    EXPECT_TRUE(base::Is(batch.error(), ErrIngestSchema)) << c.name;
  }
  // The unedited item still decodes, which shows that each refusal came from its edit.
  EXPECT_TRUE(decodeIngestItem("1.0.5", Item(good)));
}

// Accepted versions use dot, plus and hyphen, or reach the 64-character bound. Refused versions
// have a space, 65 characters, an underscore or a non-ASCII letter. decodeIngestItem refuses any
// non-empty version that fails the pattern.
TEST(DecodeIngestItemTest, DaemonVersions) {
  const std::string good = UploadDevice::Envelope(ValidLogs(), "logs", kBatchID);
  for (const std::string& version :
       std::vector<std::string>{"1.4.0+build.7", "dev", "1.0.5-rc.1", std::string(64, 'x')}) {
    EXPECT_TRUE(validDaemonVersion(version)) << version;
    EXPECT_TRUE(decodeIngestItem(version, Item(good))) << version;
  }
  for (const std::string& version :
       std::vector<std::string>{"1.0 beta", std::string(65, 'x'), "1.0_5", "é"}) {
    EXPECT_FALSE(validDaemonVersion(version)) << version;
    EXPECT_FALSE(decodeIngestItem(version, Item(good))) << version;
  }
}

}  // namespace
}  // namespace parvel::sync
