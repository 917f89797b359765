/*
 * Checks the attribute readers and enrichClaudeUsage from the outside. Requests are built as
 * Claude Code logs exports and encoded with MarshalSafeOTLP, as stored items carry them, or with
 * plain protobuf JSON where that encoder refuses them. Each request is handed to enrichClaudeUsage
 * along with a table-backed source that records every query. The expected payload is rebuilt by
 * appending the attribute to the first record and encoding again, so the enriched bytes must match
 * that encoding exactly. The last test swaps the table for a real claudeusage::Source reading a
 * temporary transcript tree.
 */
#include "internal/sync/claude_usage.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "internal/base/files.h"
#include "internal/otelreceiver/safe_shape.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace parvel::sync {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using std::chrono::seconds;

// Appends without looking for an existing key, so a key can be added twice, as the "twice" cases
// need.
void AddString(Attributes* attributes, const std::string& key, const std::string& value) {
  auto* kv = attributes->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}
void AddInt(Attributes* attributes, const std::string& key, int64_t value) {
  auto* kv = attributes->Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(value);
}

// Keys match exactly: " text" with a leading space finds nothing, unlike hasReasoning, which
// trims. A double holding 350 and a negative integer both read as empty, and so do two equal
// "twice" attributes.
TEST(ClaudeUsageReadersTest, AttributeText) {
  Attributes attributes;
  AddString(&attributes, "text", "350");
  AddInt(&attributes, "int", 350);
  AddInt(&attributes, "negative", -1);
  auto* d = attributes.Add();
  d->set_key("double");
  d->mutable_value()->set_double_value(350);
  auto* b = attributes.Add();
  b->set_key("bool");
  b->mutable_value()->set_bool_value(true);
  AddString(&attributes, "twice", "a");
  AddString(&attributes, "twice", "a");
  const std::map<std::string, std::string> want = {
      {"text", "350"}, {"int", "350"}, {"negative", ""}, {"double", ""},
      {"bool", ""},    {"twice", ""},  {"missing", ""},  {" text", ""},
  };
  // The key is printed with a failing expectation so the cases can be told apart.
  for (const auto& [key, text] : want) EXPECT_EQ(attributeText(attributes, key), text) << key;
}

// The bounds: 18446744073709551615 (UINT64_MAX) parses, and one more is rejected as too large.
// Leading zeros are accepted ("007" is 7), and "350." needs at least one zero after the point.
// Signs, spaces, exponents and a second point are all rejected.
TEST(ClaudeUsageReadersTest, ClaudeOutputTokens) {
  const std::map<std::string, std::optional<uint64_t>> cases = {
      {"350", 350},
      {"350.0", 350},
      {"350.00", 350},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"350.", std::nullopt},
      {"350.5", std::nullopt},
      {"350.01", std::nullopt},
      {".0", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 350", std::nullopt},
      {"1e3", std::nullopt},
      {"350.0.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(claudeOutputTokens(text), want) << text;
}

// Each case builds its own attributes with one event.name and the key under test. Matching is case
// sensitive ("Reasoning_token_count" fails), and a trimmed key must be a whole reasoning key
// ("reasoning" alone fails).
TEST(ClaudeUsageReadersTest, HasReasoning) {
  const std::map<std::string, bool> cases = {
      {"reasoning_token_count", true},
      {" reasoning_token_count", true},
      {"gen_ai.usage.reasoning_tokens\t", true},
      {"gen_ai.usage.reasoning.output_tokens", true},
      {"\u00a0reasoning_token_count", true},  // Unicode white space too
      {"Reasoning_token_count", false},
      {"reasoning", false},
      {"output_tokens", false},
  };
  for (const auto& [key, want] : cases) {
    Attributes attributes;
    AddString(&attributes, "event.name", "api_request");
    AddString(&attributes, key, "1");
    EXPECT_EQ(hasReasoning(attributes), want) << key;
  }
}

// A source that answers from a table and records what it was asked.
class TableSource final : public ClaudeUsageSource {
 public:
  // Answers keyed by RequestID; a request missing from the map gets no answer.
  std::map<std::string, uint64_t> thinking;
  // Every query in the order it came, including the ones that got no answer.
  std::vector<claudeusage::Query> asked;

  // Only RequestID picks the answer; the session, output count and time are recorded for the tests
  // to inspect but do not change it.
  std::optional<uint64_t> Lookup(const claudeusage::Query& query) override {
    asked.push_back(query);
    auto it = thinking.find(query.RequestID);
    if (it == thinking.end()) return std::nullopt;
    return it->second;
  }
};

// Nanoseconds since the epoch; AsksWithTheRecordsRequestSessionCountAndTime expects the query's At
// to carry exactly this count.
constexpr uint64_t kRecordTime = 1700000000123456789;

// A stored Claude Code logs request with one "api_request" record.
ExportLogsServiceRequest ClaudeLogs(std::string service = "claude-code") {
  ExportLogsServiceRequest request;
  auto* rl = request.add_resource_logs();
  AddString(rl->mutable_resource()->mutable_attributes(), "service.name", service);
  AddString(rl->mutable_resource()->mutable_attributes(), "parvel.safe.product", "claude_code");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("com.anthropic.claude_code.events");
  auto* record = sl->add_log_records();
  record->set_time_unix_nano(kRecordTime);
  // Sixteen bytes of trace id beginning 00 01 fe ff. MarshalSafeOTLP writes them as hex, which the
  // "an id that is not hex" case finds and spoils.
  record->set_trace_id(std::string("\x00\x01\xfe\xff", 4) + std::string(12, '\x10'));
  record->set_span_id(std::string(8, '\x22'));
  // Tests edit attributes by index, so this order matters: 0 event.name, 1 session.id, 2
  // request_id, 3 output_tokens, 4 model.
  AddString(record->mutable_attributes(), "event.name", "api_request");
  AddString(record->mutable_attributes(), "session.id", "sess_1");
  AddString(record->mutable_attributes(), "request_id", "req_1");
  AddString(record->mutable_attributes(), "output_tokens", "350");
  AddString(record->mutable_attributes(), "model", "claude-sonnet-4-5");
  return request;
}

// A mutable reference into the request, so edits through it change what is encoded later; i picks
// among the records of the first resource and scope.
logs::LogRecord& Record(ExportLogsServiceRequest& r, int i = 0) {
  return *r.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(i);
}

// The payload as stored items carry it.
std::string SafeJson(const ExportLogsServiceRequest& request) {
  // A refusal fails the test but still returns an empty payload, so the calling test runs on.
  auto json = otelreceiver::MarshalSafeOTLP("logs", request);
  EXPECT_TRUE(json) << json.error().Text();
  return json.value_or("");
}

// A payload for a request that the safe shape would refuse (no bytes ids in
// it, so the plain protobuf JSON serves).
std::string PlainJson(const ExportLogsServiceRequest& request) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(request, &json).ok());
  return json;
}

// Only kind and creation time are set; the hold-back rule reads the item's age from created_at.
storage::OutboxItem Item(base::Time created, std::string kind = "otel.logs") {
  storage::OutboxItem item;
  item.kind = std::move(kind);
  item.created_at = created;
  return item;
}

// With the attribute appended to the first record.
std::string Enriched(ExportLogsServiceRequest request, const std::string& thinking) {
  // The attribute goes last, as a string, so the expected bytes require enrichment to add it there
  // and in that form.
  AddString(Record(request).mutable_attributes(), "reasoning_token_count", thinking);
  return SafeJson(request);
}

// Each case edits a fresh request and varies the source's answer and the item's age. An answer of
// 400 against 350 output tokens is not taken, so the 2 s old item waits. An unmatched item is held
// at 2 s but released at exactly 5 s, and an item with kZeroTime is released at once. The source
// is never asked about records from another service or another event, records that already carry a
// reasoning key, or records missing their request id or time.
TEST(EnrichClaudeUsageTest, EnrichesQualifyingRecordsAndHoldsBackUnmatchedOnes) {
  const base::Time now = base::Now();
  struct Case {
    const char* name;
    std::function<void(ExportLogsServiceRequest&)> edit;
    uint64_t thinking;   // the source's answer for req_1 (0: none)
    base::Time created;  // of the item
    bool asked;          // whether the source was asked
    std::string gained;  // the attribute's value, empty for none
    bool ready;
  };
  const auto none = [](ExportLogsServiceRequest&) {};
  const std::vector<Case> cases = {
      {"matched", none, 120, now - seconds(2), true, "120", true},
      {"equal to output", none, 350, now - seconds(2), true, "350", true},
      {"more thinking than output", none, 400, now - seconds(2), true, "", false},
      {"unmatched, stored 2 s ago", none, 0, now - seconds(2), true, "", false},
      {"unmatched, stored 5 s ago", none, 0, now - seconds(5), true, "", true},
      {"unmatched, stored 6 s ago", none, 0, now - seconds(6), true, "", true},
      {"unmatched, no creation time", none, 0, base::kZeroTime, true, "", true},
      {"desktop", [](auto& r) { ClaudeLogs("claude-code-desktop").Swap(&r); }, 120, now, true,
       "120", true},
      {"codex", [](auto& r) { ClaudeLogs("codex").Swap(&r); }, 120, now, false, "", true},
      {"already reasoning",
       [](auto& r) { AddInt(Record(r).mutable_attributes(), "gen_ai.usage.reasoning_tokens", 5); },
       120, now, false, "", true},
      {"another event",
       [](auto& r) {
         // Attribute 0 is event.name, so the record stops being an "api_request".
         Record(r).mutable_attributes(0)->mutable_value()->set_string_value("api_error");
       },
       120, now, false, "", true},
      {"no request id", [](auto& r) { Record(r).mutable_attributes()->DeleteSubrange(2, 1); }, 120,
       now, false, "", true},
      {"output as integer",
       [](auto& r) { Record(r).mutable_attributes(3)->mutable_value()->set_int_value(350); }, 120,
       now, true, "120", true},
      // Never stored (the safe rules refuse it), but never asked either.
      {"output 350.5",
       [](auto& r) {
         // The encoder would refuse this output count, so the ids are cleared and plain protobuf
         // JSON carries the payload; the source is still never asked.
         Record(r).mutable_attributes(3)->mutable_value()->set_string_value("350.5");
         Record(r).clear_trace_id();
         Record(r).clear_span_id();
       },
       120, now, false, "", true},
      {"no time", [](auto& r) { Record(r).set_time_unix_nano(0); }, 120, now, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportLogsServiceRequest request = ClaudeLogs();
    c.edit(request);
    // Only the "output 350.5" case needs the plain encoding.
    const std::string payload =
        std::string_view(c.name) == "output 350.5" ? PlainJson(request) : SafeJson(request);
    TableSource source;
    // A zero answer means no entry, so the lookup returns nothing for req_1.
    if (c.thinking != 0) source.thinking["req_1"] = c.thinking;
    const ClaudeUsageEnrichment got =
        enrichClaudeUsage(&source, Item(c.created), "logs", payload, now);
    EXPECT_EQ(got.ready, c.ready);
    // Only whether any query came is compared here; how many is checked in other tests.
    EXPECT_EQ(!source.asked.empty(), c.asked);
    if (!c.gained.empty()) {
      ASSERT_TRUE(got.payload);
      EXPECT_EQ(*got.payload, Enriched(request, c.gained));
    } else {
      EXPECT_FALSE(got.payload);
    }
  }
}

// The query carries the record's request id, session, output count (350.0 read as 350) and time.
// With kZeroTime the item is never held, so the missing answer does not matter.
TEST(EnrichClaudeUsageTest, AsksWithTheRecordsRequestSessionCountAndTime) {
  ExportLogsServiceRequest request = ClaudeLogs();
  Record(request).mutable_attributes(3)->mutable_value()->set_string_value("350.0");
  TableSource source;
  (void)enrichClaudeUsage(&source, Item(base::kZeroTime), "logs", SafeJson(request), base::Now());
  ASSERT_EQ(source.asked.size(), 1u);
  EXPECT_EQ(source.asked[0].RequestID, "req_1");
  EXPECT_EQ(source.asked[0].SessionID, "sess_1");
  EXPECT_EQ(source.asked[0].OutputTokens, 350u);
  EXPECT_EQ(source.asked[0].At.time_since_epoch().count(), static_cast<int64_t>(kRecordTime));

  // The session only on the resource.
  Record(request).mutable_attributes()->DeleteSubrange(1, 1);
  AddString(request.mutable_resource_logs(0)->mutable_resource()->mutable_attributes(),
            "session.id", "sess_resource");
  source.asked.clear();
  (void)enrichClaudeUsage(&source, Item(base::kZeroTime), "logs", SafeJson(request), base::Now());
  ASSERT_EQ(source.asked.size(), 1u);
  EXPECT_EQ(source.asked[0].SessionID, "sess_resource");
}

// Each case must come back ready and unchanged, without asking the source. The cases are: no
// source, a non-logs item kind or signal, an unreadable payload, a request that is not logs, an id
// that is not hex, and a resource naming its service twice.
TEST(EnrichClaudeUsageTest, LeavesEverythingElseAlone) {
  const base::Time now = base::Now();
  const std::string payload = SafeJson(ClaudeLogs());
  TableSource source;
  source.thinking["req_1"] = 120;
  struct Case {
    const char* name;
    ClaudeUsageSource* source;
    std::string kind, signal, payload;
  };
  ExportLogsServiceRequest twice = ClaudeLogs();
  // A second, equal service.name makes the service unreadable, since attributeText returns empty
  // for duplicates. The encoder would refuse this request, hence the plain JSON and the cleared
  // ids.
  AddString(twice.mutable_resource_logs(0)->mutable_resource()->mutable_attributes(),
            "service.name", "claude-code");
  Record(twice).clear_trace_id();  // the plain JSON writes ids in base64
  Record(twice).clear_span_id();
  std::string bad_id = payload;
  // Turns the first two hex digits of the trace id into "zz".
  bad_id.replace(bad_id.find("0001feff"), 2, "zz");
  const std::vector<Case> cases = {
      {"no source", nullptr, "otel.logs", "logs", payload},
      {"a traces item", &source, "otel.traces", "logs", payload},
      {"a traces record", &source, "otel.logs", "traces", payload},
      {"not JSON", &source, "otel.logs", "logs", "{"},
      {"not a logs request", &source, "otel.logs", "logs", R"({"resourceSpans":[]})"},
      {"an id that is not hex", &source, "otel.logs", "logs", bad_id},
      {"two service names", &source, "otel.logs", "logs", PlainJson(twice)},
  };
  // The same source serves every case, so its log is cleared before each.
  for (const Case& c : cases) {
    source.asked.clear();
    const ClaudeUsageEnrichment got =
        enrichClaudeUsage(c.source, Item(now, c.kind), c.signal, c.payload, now);
    EXPECT_TRUE(got.ready) << c.name;
    EXPECT_FALSE(got.payload) << c.name;
    EXPECT_TRUE(source.asked.empty()) << c.name;
  }

  // A payload that the safe shape refuses once enriched keeps its bytes.
  ExportLogsServiceRequest unsafe = ClaudeLogs();
  Record(unsafe).clear_trace_id();
  Record(unsafe).clear_span_id();
  // A "prompt" attribute makes the encoder refuse the re-encoded payload. The source is asked and
  // answers 120, yet the payload keeps its bytes and the item still goes.
  AddString(Record(unsafe).mutable_attributes(), "prompt", "secret");
  source.asked.clear();
  const ClaudeUsageEnrichment got =
      enrichClaudeUsage(&source, Item(now), "logs", PlainJson(unsafe), now);
  EXPECT_EQ(source.asked.size(), 1u);
  EXPECT_TRUE(got.ready);
  EXPECT_FALSE(got.payload);
}

// Two records, and only req_1 has an answer. At 1 s old the unanswered req_2 holds the whole item;
// at 5 s the item goes with only the first record enriched.
TEST(EnrichClaudeUsageTest, OneUnmatchedRecordHoldsTheWholeItem) {
  const base::Time now = base::Now();
  ExportLogsServiceRequest request = ClaudeLogs();
  logs::LogRecord* second =
      request.mutable_resource_logs(0)->mutable_scope_logs(0)->add_log_records();
  *second = Record(request);
  second->mutable_attributes(2)->mutable_value()->set_string_value("req_2");
  TableSource source;
  source.thinking["req_1"] = 120;
  const std::string payload = SafeJson(request);

  ClaudeUsageEnrichment young =
      enrichClaudeUsage(&source, Item(now - seconds(1)), "logs", payload, now);
  EXPECT_FALSE(young.ready);
  ClaudeUsageEnrichment old =
      enrichClaudeUsage(&source, Item(now - seconds(5)), "logs", payload, now);
  EXPECT_TRUE(old.ready);
  ASSERT_TRUE(old.payload);
  EXPECT_EQ(*old.payload, Enriched(request, "120"));
  // Two calls over two records each: one query per record per call.
  EXPECT_EQ(source.asked.size(), 4u);
}

// The enrichment over the real scanner and a real transcript tree: the
// first question finds nothing yet and holds the item; once the pass it
// started has read the transcript, the record is enriched.
TEST(EnrichClaudeUsageTest, OverTheTranscriptScanner) {
  namespace fs = std::filesystem;
  // A temporary tree with one transcript under projects/p and another outside it, linked into
  // projects/p by a symbolic link.
  auto dir = base::MakeTempDir("parvel-sync-usage");
  ASSERT_TRUE(dir);
  const std::string root = *dir + "/projects";
  fs::create_directories(root + "/p");
  fs::create_directories(*dir + "/elsewhere");
  const base::Time now = base::Now();
  // A transcript line dated 5 s before now with 350 output tokens, 120 of them thinking.
  auto line = [&](const std::string& request) {
    return R"({"type":"assistant","requestId":")" + request +
           R"(","sessionId":"sess_1","timestamp":")" + base::FormatRecordTime(now - seconds(5)) +
           R"(","message":{"id":"msg_)" + request +
           R"(","stop_reason":"end_turn","usage":{"output_tokens":350,)"
           R"("output_tokens_details":{"thinking_tokens":120}}}})"
           "\n";
  };
  std::ofstream(root + "/p/sess_1.jsonl") << line("req_1");
  std::ofstream(*dir + "/elsewhere/linked.jsonl") << line("req_2");
  fs::create_symlink(*dir + "/elsewhere/linked.jsonl", root + "/p/linked.jsonl");

  // R1 "350" in the transcript, R2 "350.0" only behind a link, R3 nowhere.
  ExportLogsServiceRequest request = ClaudeLogs();
  // The first record's time is now; the copies made below share it.
  Record(request).set_time_unix_nano(static_cast<uint64_t>(now.time_since_epoch().count()));
  // req_2's line is reachable only through the link and req_3 has no line, so neither gets an
  // answer. The expected payload gives only req_1 the attribute.
  for (const auto& [id, output] : {std::pair{"req_2", "350.0"}, std::pair{"req_3", "350"}}) {
    logs::LogRecord* r = request.mutable_resource_logs(0)->mutable_scope_logs(0)->add_log_records();
    *r = Record(request);
    r->mutable_attributes(2)->mutable_value()->set_string_value(id);
    r->mutable_attributes(3)->mutable_value()->set_string_value(output);
  }
  const std::string payload = SafeJson(request);

  {
    claudeusage::SourceConfig config;
    config.root = root;
    claudeusage::Source source(std::move(config));
    const storage::OutboxItem item = Item(now);
    // The source has read nothing yet and the item is new, so it is held.
    EXPECT_FALSE(enrichClaudeUsage(&source, item, "logs", payload, now).ready);
    // Waits until the pass started by the first lookup is done.
    source.WaitIdle();
    // req_1 now matches but req_2 and req_3 do not, and at 4 s old the item is still held.
    EXPECT_FALSE(enrichClaudeUsage(&source, item, "logs", payload, now + seconds(4)).ready);
    const ClaudeUsageEnrichment sent =
        enrichClaudeUsage(&source, item, "logs", payload, now + seconds(5));
    EXPECT_TRUE(sent.ready);
    ASSERT_TRUE(sent.payload);
    EXPECT_EQ(*sent.payload, Enriched(request, "120"));
  }
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace parvel::sync
