/*
 * Tests SanitizeEvent and AllowedEvent::OutboxItem. A table test runs each candidate through the
 * sanitiser and either matches the expected error or writes the admitted payload with
 * WriteJsonObject and compares it against JSON text. Two further tests check the exact outbox JSON
 * and the refusal of a non-finite number.
 */
#include "internal/telemetry/hook_event.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/base/json_value_write.h"
#include "internal/base/time_text.h"

namespace parvel::telemetry {
namespace {

// Builds a well-formed event with every envelope field set. An empty payload_json leaves payload
// without a value, which the table expects to write as "null".
CandidateEvent Event(std::string payload_json = {}) {
  CandidateEvent e{"evt-1", "codex", "turn.completed", "2026-04-01T12:00:00.5+02:00",
                   "s-1",   "t-1",   std::nullopt,     std::nullopt};
  if (!payload_json.empty()) e.payload = boost::json::parse(payload_json).as_object();
  return e;
}

// Gives 1200 input and 30 output tokens, with the cached and reasoning counts at zero, so the
// written usage leaves those two members out.
UsageCandidate Usage(std::string accuracy, std::string source, std::string granularity) {
  return UsageCandidate{
      1200, 30, 0, 0, std::move(accuracy), std::move(source), std::move(granularity)};
}

TEST(SanitizeEvent, Table) {
  struct Case {
    std::string name;
    CandidateEvent in;
    std::optional<base::Error> want;  // none: admitted
    std::string payload = {};         // admitted payload, sorted
  };
  // Copies the event, applies the change to the copy and returns it, so one base event yields many
  // variants.
  auto with = [](CandidateEvent e, auto change) {
    change(e);
    return e;
  };
  const Case cases[] = {
      {"plain", Event(), std::nullopt, "null"},
      {"capital dotted I folds", Event(R"({"TOOL_\u0130NPUT":"x"})"), ErrForbiddenField},
      {"model", Event(R"({"Model":"gpt","Status":"ok","tool_count":3})"), std::nullopt,
       R"({"model":"gpt","status":"ok","tool_count":3})"},
      {"nested allowed",
       Event(R"({"aggregate":{"Duration_MS":5,"status":[1,"a",null,{"model":"m"}]}})"),
       std::nullopt, R"({"aggregate":{"duration_ms":5,"status":[1,"a",null,{"model":"m"}]}})"},
      {"prompt", Event(R"({"Prompt":"secret text"})"), ErrForbiddenField},
      {"gen_ai messages", Event(R"({"gen_ai.input.messages":[]})"), ErrForbiddenField},
      {"payload session id", Event(R"({"session_id":"s"})"), ErrUnknownField},
      {"nested unknown", Event(R"({"aggregate":{"cwd":"/x"}})"), ErrUnknownField},
      {"nested forbidden in list", Event(R"({"aggregate":[{"command":"rm"}]})"), ErrForbiddenField},
      {"no id", with(Event(), [](auto& e) { e.event_id.clear(); }), ErrEventInvalid},
      {"no kind", with(Event(), [](auto& e) { e.kind.clear(); }), ErrEventInvalid},
      {"bad time",
       with(Event(R"({"prompt":"x"})"), [](auto& e) { e.occurred_at = "2026-04-01 12:00"; }),
       ErrEventInvalid},
      {"usage ok", with(Event(), [](auto& e) { e.usage = Usage("estimated", "derived", "day"); }),
       std::nullopt, "null"},
      {"usage granularity",
       with(Event(), [](auto& e) { e.usage = Usage("exact", "native", "hour"); }), ErrUsageInvalid},
      {"usage accuracy", with(Event(), [](auto& e) { e.usage = Usage("Exact", "native", "turn"); }),
       ErrUsageInvalid},
      {"usage source", with(Event(), [](auto& e) { e.usage = Usage("exact", "", "turn"); }),
       ErrUsageInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SanitizeEvent(c.in);
    if (c.want) {
      ASSERT_FALSE(got);
      // base::Is matches the returned error against the expected one, and the error text is
      // printed on mismatch.
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->schema_version, 1u);
    EXPECT_EQ(got->event_id, c.in.event_id);
    // Usage is passed through unchanged, compared with UsageCandidate's defaulted ==.
    EXPECT_EQ(got->usage, c.in.usage);
    base::JsonWriter w;
    // Writing "null" for an absent payload gives every admitted case a text to compare.
    if (got->payload) {
      base::WriteJsonObject(w, *got->payload);
    } else {
      w.Null();
    }
    // Keys arrive lower-cased, while values inside arrays, including null and numbers, are kept as
    // they were.
    EXPECT_EQ(std::move(w).Take(), c.payload);
  }
}

TEST(SanitizeEvent, OutboxItemCarriesTheEventJson) {
  auto e = Event(R"({"version":"1.2.3","model":"m"})");
  e.usage = Usage("exact", "native", "request");
  auto allowed = SanitizeEvent(e);
  ASSERT_TRUE(allowed);
  auto item = allowed->OutboxItem(10);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->event_id, "evt-1");
  EXPECT_EQ(item->kind, "turn.completed");
  EXPECT_EQ(item->priority, 10);
  // The +02:00 offset is removed, so 12:00:00.5 local becomes 10:00:00.5 UTC, written with nine
  // fraction digits.
  EXPECT_EQ(base::FormatOutboxTime(item->created_at), "2026-04-01T10:00:00.500000000Z");
  EXPECT_EQ(item->next_attempt_at, item->created_at);
  EXPECT_TRUE(item->destination.empty());
  EXPECT_TRUE(item->status.empty());
  // Members appear in WriteJson's order and zero token counts are absent. The payload keys come
  // out ascending ("model" before "version") though the input had them the other way round.
  EXPECT_EQ(
      item->payload,
      R"({"schema_version":1,"event_id":"evt-1","connector_id":"codex","kind":"turn.completed",)"
      R"("occurred_at":"2026-04-01T12:00:00.5+02:00","session_id":"s-1","turn_id":"t-1",)"
      R"("usage":{"input_tokens":1200,"output_tokens":30,"accuracy":"exact","source":"native",)"
      R"("granularity":"request"},"payload":{"model":"m","version":"1.2.3"}})");

  // Empty connector, session and turn ids and an empty payload object, none of which appear in the
  // written JSON.
  CandidateEvent bare{"e", "", "k",          "2026-04-01T00:00:00Z",
                      "",  "", std::nullopt, boost::json::object{}};
  auto bare_item = SanitizeEvent(bare)->OutboxItem(10);
  ASSERT_TRUE(bare_item);
  EXPECT_EQ(
      bare_item->payload,
      R"({"schema_version":1,"event_id":"e","kind":"k","occurred_at":"2026-04-01T00:00:00Z"})");
}

// JSON cannot carry infinity: such an event has no outbox form, rather
// than one whose number turned into null.
TEST(SanitizeEvent, OutboxItemRefusesNumbersJsonCannotWrite) {
  // 1e400 is beyond the double range and is held as a non-finite value. The sanitiser admits it,
  // since it checks only keys, and OutboxItem then refuses it.
  auto allowed = SanitizeEvent(Event(R"({"aggregate":{"duration_ms":[1.5,1e400]}})"));
  ASSERT_TRUE(allowed);
  auto item = allowed->OutboxItem(10);
  ASSERT_FALSE(item);
  EXPECT_TRUE(base::Is(item.error(), ErrEventNotEncodable));
}

}  // namespace
}  // namespace parvel::telemetry
