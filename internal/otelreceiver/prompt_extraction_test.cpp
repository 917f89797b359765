/*
 * Checks extractPromptContent, its limit and uniquePromptJSON against OTLP export requests built
 * by hand. Log cases wrap one record through OneRecord, and Copilot cases start from a full chat
 * turn (ChatTurn) or SDK turn (SDKTurn) and apply one change. Both tables are checked the same
 * way. A case with empty input and empty output expects nothing extracted. Any other case expects
 * exactly one item with the listed texts, capture time and truncation flag, and no authorization
 * or project.
 */
#include "internal/otelreceiver/prompt_extraction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/otelreceiver/otlp_test_util.h"

namespace parvel::otelreceiver {
namespace {

using namespace testing;
using trace::Span;

constexpr uint64_t kTime = 1767607200250000000;  // 2026-01-05T10:00:00.250Z
// kTime divided by 1,000,000, the nanosecond stamp cut to the millisecond. CapturedAt is expected
// to hold this value.
constexpr int64_t kTimeMs = 1767607200250;

struct LogCase {
  std::string name;
  std::string product;
  std::function<void(logs::LogRecord&)> build;
  std::string input;  // empty with output empty: nothing is extracted
  std::string output;
  // Every case keeps this default. That includes the Codex case whose time comes from
  // event.timestamp, because its text names the same instant as kTime.
  int64_t captured = kTimeMs;
  bool truncated = false;
};

// Sets the time before the case's builder runs, so a builder such as the zero-time case can
// overwrite it.
ExportLogsServiceRequest OneRecord(const std::function<void(logs::LogRecord&)>& build) {
  ExportLogsServiceRequest req;
  logs::LogRecord* r = req.add_resource_logs()->add_scope_logs()->add_log_records();
  r->set_time_unix_nano(kTime);
  build(*r);
  return req;
}

TEST(PromptExtractionTest, LogRecords) {
  // 20,000 bytes, above the 16,384-byte limit, so the "cut at the limit" case expects exactly
  // kPromptTextLimit bytes with Truncated set.
  const std::string big(20000, 'a');
  // A three-byte character that starts two bytes before the limit.
  const std::string straddling = std::string(kPromptTextLimit - 2, 'b') + "\xe2\x82\xac" + "tail";
  const std::vector<LogCase> cases = {
      {"claude prompt by attribute", "claude_code",
       [](auto& r) {
         // With no event_name on the record, the event.name attribute alone is enough to mark a
         // Claude prompt.
         AddString(r.mutable_attributes(), "event.name", "user_prompt");
         AddString(r.mutable_attributes(), "prompt", "hello");
       },
       "hello", ""},
      {"claude answer by own name", "claude_code",
       [](auto& r) {
         // The record's own event name may carry the product prefix. An answer lands in Output,
         // not Input.
         r.set_event_name("claude_code.assistant_response");
         AddString(r.mutable_attributes(), "response", "hi there");
       },
       "", "hi there"},
      {"claude names differ", "claude_code",
       [](auto& r) {
         // When the own name and the attribute are both given and differ, the record is dropped
         // rather than one name winning.
         r.set_event_name("claude_code.user_prompt");
         AddString(r.mutable_attributes(), "event.name", "user_prompt");
         AddString(r.mutable_attributes(), "prompt", "hello");
       },
       "", ""},
      {"claude other event", "claude_code",
       [](auto& r) {
         // A prompt attribute on any other event is ignored.
         r.set_event_name("tool_result");
         AddString(r.mutable_attributes(), "prompt", "hello");
       },
       "", ""},
      {"claude prompt not a string", "claude_code",
       [](auto& r) {
         r.set_event_name("user_prompt");
         // A prompt attribute that is not a string makes the record count for nothing.
         AddInt(r.mutable_attributes(), "prompt", 5);
       },
       "", ""},
      {"redacted prompt", "claude_code",
       [](auto& r) {
         r.set_event_name("user_prompt");
         // A redaction placeholder is treated as no prompt at all.
         AddString(r.mutable_attributes(), "prompt", "[REDACTED]");
       },
       "", ""},
      {"key given twice", "claude_code",
       [](auto& r) {
         r.set_event_name("user_prompt");
         // A repeated key drops the record instead of choosing one of the values.
         AddString(r.mutable_attributes(), "prompt", "a");
         AddString(r.mutable_attributes(), "prompt", "b");
       },
       "", ""},
      {"zero time", "claude_code",
       [](auto& r) {
         // Claude records have no other time source, so a zero time drops the record. Compare the
         // Codex event.timestamp case below.
         r.set_time_unix_nano(0);
         r.set_event_name("user_prompt");
         AddString(r.mutable_attributes(), "prompt", "hello");
       },
       "", ""},
      {"cut at the limit", "claude_code",
       [&](auto& r) {
         r.set_event_name("user_prompt");
         AddString(r.mutable_attributes(), "prompt", big);
       },
       std::string(kPromptTextLimit, 'a'), "", kTimeMs, true},
      {"cut before a straddling character", "claude_code",
       [&](auto& r) {
         r.set_event_name("user_prompt");
         // The three-byte character would take bytes 16,382 to 16,384 and end one past the limit.
         // The cut therefore stops before it, never inside it, leaving 16,382 bytes.
         AddString(r.mutable_attributes(), "prompt", straddling);
       },
       std::string(kPromptTextLimit - 2, 'b'), "", kTimeMs, true},
      {"invalid UTF-8", "claude_code",
       [](auto& r) {
         r.set_event_name("user_prompt");
         AddString(r.mutable_attributes(), "prompt", "\xff\xfe");
       },
       "", ""},
      {"codex prefixed own name", "codex",
       [](auto& r) {
         // A Codex own name may carry an "event " prefix before the name that matches the
         // attribute.
         r.set_event_name("event codex.user_prompt");
         AddString(r.mutable_attributes(), "event.name", "codex.user_prompt");
         AddString(r.mutable_attributes(), "prompt", "fix it");
       },
       "fix it", ""},
      {"codex time from event.timestamp", "codex",
       [](auto& r) {
         // With time_unix_nano zero, the time is read from the event.timestamp text.
         r.set_time_unix_nano(0);
         AddString(r.mutable_attributes(), "event.name", "codex.user_prompt");
         AddString(r.mutable_attributes(), "event.timestamp", "2026-01-05T10:00:00.250Z");
         AddString(r.mutable_attributes(), "prompt", "fix it");
       },
       "fix it", ""},
      {"codex unreadable event.timestamp", "codex",
       [](auto& r) {
         r.set_time_unix_nano(0);
         AddString(r.mutable_attributes(), "event.name", "codex.user_prompt");
         // A time text that cannot be parsed drops the record instead of falling back to zero.
         AddString(r.mutable_attributes(), "event.timestamp", "yesterday");
         AddString(r.mutable_attributes(), "prompt", "fix it");
       },
       "", ""},
      {"codex other prefix", "codex",
       [](auto& r) {
         // A name that only begins with the expected name does not match, so matching is on the
         // whole name.
         r.set_event_name("codex.user_prompt2");
         AddString(r.mutable_attributes(), "event.name", "codex.user_prompt");
         AddString(r.mutable_attributes(), "prompt", "fix it");
       },
       "", ""},
      {"copilot logs", "copilot",
       [](auto& r) {
         // Copilot prompts come only from spans. The same record that yields a Claude prompt
         // yields nothing here.
         r.set_event_name("user_prompt");
         AddString(r.mutable_attributes(), "prompt", "hello");
       },
       "", ""},
  };
  for (const LogCase& c : cases) {
    // A limit of 0 means no limit.
    auto found = extractPromptContent(c.product, OneRecord(c.build), 0);
    if (c.input.empty() && c.output.empty()) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].Product, c.product) << c.name;
    EXPECT_EQ(found[0].Input, c.input) << c.name;
    EXPECT_EQ(found[0].Output, c.output) << c.name;
    EXPECT_EQ(found[0].CapturedAt, c.captured) << c.name;
    EXPECT_EQ(found[0].Truncated, c.truncated) << c.name;
    EXPECT_TRUE(found[0].Authorization.empty() && found[0].ProjectID.empty()) << c.name;
  }
}

// With 40 records and limit 33, the first 33 come back in message order, so the last is p32. Limit
// 0 returns all 40.
TEST(PromptExtractionTest, StopsAtTheLimit) {
  ExportLogsServiceRequest req;
  auto* records = req.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 40; ++i) {
    logs::LogRecord* r = records->add_log_records();
    r->set_time_unix_nano(kTime);
    r->set_event_name("user_prompt");
    AddString(r->mutable_attributes(), "prompt", "p" + std::to_string(i));
  }
  auto found = extractPromptContent("claude_code", req, 33);
  ASSERT_EQ(found.size(), 33u);
  EXPECT_EQ(found.back().Input, "p32");
  EXPECT_EQ(extractPromptContent("claude_code", req, 0).size(), 40u);
}

// A chat turn as Copilot Chat reports it, with messages as JSON texts.
ExportTraceServiceRequest ChatTurn(const std::function<void(Span&)>& change = nullptr) {
  ExportTraceServiceRequest req;
  trace::ResourceSpans* rs = req.add_resource_spans();
  AddString(rs->mutable_resource()->mutable_attributes(), "service.name", "copilot-chat");
  Span* s = rs->add_scope_spans()->add_spans();
  s->set_name("invoke_agent GitHub Copilot Chat");
  s->set_kind(Span::SPAN_KIND_INTERNAL);
  s->set_start_time_unix_nano(kTime);
  // The end lies after the start. A case below moves it before the start to make the span fail.
  s->set_end_time_unix_nano(kTime + 5);
  s->mutable_status()->set_code(trace::Status::STATUS_CODE_OK);
  AddString(s->mutable_attributes(), "gen_ai.operation.name", "invoke_agent");
  AddString(s->mutable_attributes(), "gen_ai.provider.name", "github");
  AddString(s->mutable_attributes(), "gen_ai.agent.name", "GitHub Copilot Chat");
  // The last user message has two text parts and a non-text part. The expected "second part" shows
  // that text parts join in order with no separator, the image part is skipped, and the earlier
  // user message is ignored.
  AddString(s->mutable_attributes(), "gen_ai.input.messages",
            R"([{"role":"user","parts":[{"type":"text","content":"first"}]},)"
            R"({"role":"assistant","parts":[]},)"
            R"({"role":"user","parts":[{"type":"text","content":"second "},)"
            R"({"type":"image","content":1},{"type":"text","content":"part"}]}])");
  AddString(s->mutable_attributes(), "gen_ai.output.messages",
            R"([{"role":"assistant","parts":[{"type":"text","content":"answer"}]}])");
  // Applied last, so a change can override anything set above.
  if (change) change(*s);
  return req;
}

// A turn of the Copilot SDK agent.
ExportTraceServiceRequest SDKTurn(
    const std::function<void(trace::ResourceSpans&, Span&)>& change = nullptr) {
  ExportTraceServiceRequest req;
  trace::ResourceSpans* rs = req.add_resource_spans();
  // This service name and the scope name below are both required. Changing either, or repeating
  // the service name, yields nothing.
  AddString(rs->mutable_resource()->mutable_attributes(), "service.name", "github-copilot");
  trace::ScopeSpans* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("github.copilot");
  Span* s = ss->add_spans();
  s->set_name("invoke_agent");
  s->set_kind(Span::SPAN_KIND_INTERNAL);
  s->set_start_time_unix_nano(kTime);
  s->set_end_time_unix_nano(kTime);
  AddString(s->mutable_attributes(), "gen_ai.operation.name", "invoke_agent");
  AddString(s->mutable_attributes(), "gen_ai.provider.name", "github");
  AddString(s->mutable_attributes(), "github.copilot.agent.type", "builtin");
  // A turn count of 0 is rejected by a case below.
  AddInt(s->mutable_attributes(), "github.copilot.turn_count", 1);
  auto* reasons = Add(s->mutable_attributes(), "gen_ai.response.finish_reasons")
                      ->mutable_value()
                      ->mutable_array_value();
  // Exactly one finish reason. A second one, even alongside "stop", rejects the turn.
  reasons->add_values()->set_string_value("stop");
  // Messages as OTLP values rather than JSON text.
  auto* messages =
      Add(s->mutable_attributes(), "gen_ai.input.messages")->mutable_value()->mutable_array_value();
  // There are no output messages, so this turn is expected to give an Output that is empty.
  auto* message = messages->add_values()->mutable_kvlist_value();
  AddString(message->mutable_values(), "role", "user");
  auto* part = Add(message->mutable_values(), "parts")
                   ->mutable_value()
                   ->mutable_array_value()
                   ->add_values()
                   ->mutable_kvlist_value();
  AddString(part->mutable_values(), "type", "text");
  AddString(part->mutable_values(), "content", "sdk prompt");
  if (change) change(*rs, *s);
  return req;
}

// Replaces the value of each attribute with this key, leaving the count and order unchanged. It
// does nothing when the key is absent, so the cases that use it rely on ChatTurn setting that key.
void SetString(Span& s, const std::string& key, const std::string& value) {
  for (auto& kv : *s.mutable_attributes()) {
    if (kv.key() == key) kv.mutable_value()->set_string_value(value);
  }
}

TEST(PromptExtractionTest, CopilotTurns) {
  struct Case {
    std::string name;
    ExportTraceServiceRequest request;
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"chat turn", ChatTurn(), "second part", "answer"},
      {"with a parent", ChatTurn([](Span& s) { s.set_parent_span_id(std::string(8, '\x01')); }), "",
       ""},
      {"status unset", ChatTurn([](Span& s) { s.clear_status(); }), "", ""},
      {"not internal", ChatTurn([](Span& s) { s.set_kind(Span::SPAN_KIND_CLIENT); }), "", ""},
      {"ends before it starts", ChatTurn([](Span& s) { s.set_end_time_unix_nano(kTime - 1); }), "",
       ""},
      {"child chat", ChatTurn([](Span& s) {
         AddString(s.mutable_attributes(), "copilot_chat.parent_chat_session_id", "x");
       }),
       "", ""},
      {"other agent", ChatTurn([](Span& s) { SetString(s, "gen_ai.agent.name", "Other"); }), "",
       ""},
      {"repeated role", ChatTurn([](Span& s) {
         // A duplicate member discards the whole input text. The output still comes through, so
         // each message attribute is judged on its own.
         SetString(s, "gen_ai.input.messages",
                   R"([{"role":"user","role":"user","parts":[{"type":"text","content":"x"}]}])");
       }),
       "", "answer"},
      {"name repeated in other case", ChatTurn([](Span& s) {
         // "Parts" and "parts" count as the same name, because names are compared in lower case.
         SetString(s, "gen_ai.input.messages",
                   R"([{"role":"user","Parts":[],"parts":[{"type":"text","content":"x"}]}])");
       }),
       "", "answer"},
      {"text part not a string", ChatTurn([](Span& s) {
         // One text part whose content is not a string discards the whole message text, including
         // the valid "a".
         SetString(
             s, "gen_ai.input.messages",
             R"([{"role":"user","parts":[{"type":"text","content":"a"},{"type":"text","content":2}]}])");
       }),
       "", "answer"},
      {"trailing data", ChatTurn([](Span& s) {
         // uniquePromptJSON ignores what follows the first value, as the last UniquePromptJSON
         // check shows. The rejection here must therefore come from decoding the message text
         // itself.
         SetString(s, "gen_ai.input.messages",
                   R"([{"role":"user","parts":[{"type":"text","content":"a"}]}] [])");
       }),
       "", "answer"},
      {"too deep", ChatTurn([](Span& s) {
         // The outer array sits at depth 0, the object at 1, the first bracket of x at 2, and the
         // innermost of 32 brackets at 33, one past kPromptJSONMaxDepth.
         SetString(s, "gen_ai.input.messages",
                   R"([{"role":"user","parts":[{"type":"text","content":"a"}],"x":)" +
                       std::string(32, '[') + std::string(32, ']') + "}]");
       }),
       "", "answer"},
      {"sdk turn", SDKTurn(), "sdk prompt", ""},
      {"sdk turn count 0", SDKTurn([](auto&, Span& s) {
         for (auto& kv : *s.mutable_attributes())
           if (kv.key() == "github.copilot.turn_count") kv.mutable_value()->set_int_value(0);
       }),
       "", ""},
      {"sdk aborted", SDKTurn([](auto&, Span& s) {
         AddString(s.mutable_attributes(), "github.copilot.abort_reason", "user");
       }),
       "", ""},
      {"sdk two finish reasons", SDKTurn([](auto&, Span& s) {
         for (auto& kv : *s.mutable_attributes())
           if (kv.key() == "gen_ai.response.finish_reasons")
             kv.mutable_value()->mutable_array_value()->add_values()->set_string_value("length");
       }),
       "", ""},
      {"sdk second service name", SDKTurn([](trace::ResourceSpans& rs, Span&) {
         // A second service.name on the resource rejects the turn even though both values match.
         AddString(rs.mutable_resource()->mutable_attributes(), "service.name", "github-copilot");
       }),
       "", ""},
      {"sdk other scope", SDKTurn([](trace::ResourceSpans& rs, Span&) {
         rs.mutable_scope_spans(0)->mutable_scope()->set_name("other");
       }),
       "", ""},
  };
  for (const Case& c : cases) {
    auto found = extractPromptContent("copilot", c.request, 0);
    if (c.input.empty() && c.output.empty()) {
      EXPECT_TRUE(found.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].Input, c.input) << c.name;
    EXPECT_EQ(found[0].Output, c.output) << c.name;
    EXPECT_EQ(found[0].CapturedAt, kTimeMs) << c.name;
  }
  // The product chooses the rules, so a valid Copilot turn read as claude_code yields nothing.
  EXPECT_TRUE(extractPromptContent("claude_code", ChatTurn(), 0).empty());
}

TEST(PromptExtractionTest, UniquePromptJSON) {
  // Brackets at depths 0 to 31, within the limit. In deep33 the number sits at depth 33.
  const std::string deep32 = std::string(32, '[') + std::string(32, ']');
  const std::string deep33 = std::string(33, '[') + "1" + std::string(33, ']');
  EXPECT_TRUE(uniquePromptJSON(deep32));
  EXPECT_FALSE(uniquePromptJSON(deep33));
  // The same name in different objects is not a repeat.
  EXPECT_TRUE(uniquePromptJSON(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
  EXPECT_FALSE(uniquePromptJSON(R"({"a":1,"A":2})"));
  EXPECT_FALSE(uniquePromptJSON(R"({"a":1)"));
  EXPECT_TRUE(uniquePromptJSON(R"({"a":1} {"a":1,"a":2})"));  // only the first value
}

}  // namespace
}  // namespace parvel::otelreceiver
