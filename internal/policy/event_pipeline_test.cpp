/*
 * Tests EventPipeline against a fake telemetry authorization and a fake outbox sink. It covers the
 * block decision when no policy is set, with its two stored items; deduplication by event id until
 * a telemetry pause; the decision-only answer when admission is refused; the sanitiser and storage
 * failures with their error wrapping; and the notification status. Harness builds each pipeline
 * with a fixed clock so receipt times are exact, and most tests end by checking that every
 * admission was released.
 */
#include "internal/policy/event_pipeline.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <deque>
#include <vector>

namespace parvel::policy {
namespace {

// Queued into FakeSink to fail one Enqueue; the expected error prefixes end with this text after
// the ErrPipelineReceipt message, so the sink's error is wrapped rather than replaced.
const base::Error kDiskFull("database or disk is full");
// Returned by the notify function to drive the "failed" notification status.
const base::Error kNotShown("notification centre unavailable");

// Counts admissions and releases so tests can assert that each admission was ended; admit switches
// admission off, and a done ctx is never admitted.
class FakeAuthorization : public TelemetryAuthorization {
 public:
  Admission AdmitTelemetry(const base::Context& ctx) override {
    ++admissions;
    // The admission's storage context is ctx itself; the release lambda captures this, so the fake
    // must outlive every admission it hands out.
    return {ctx, [this] { ++releases; }, admit && !ctx.Done()};
  }
  void OnTelemetryPause(std::function<void()> hook) override { hooks.push_back(std::move(hook)); }
  // Runs every registered hook, including the forget-decided-events hook NewEventPipeline
  // registers, but without any admission lock, so only the hook's effect is simulated.
  void Pause() {
    for (auto& h : hooks) h();
  }
  bool admit = true;
  int admissions = 0;
  int releases = 0;
  std::vector<std::function<void()>> hooks;
};

// Stores what it is given; answers the queued errors first.
class FakeSink : public ReceiptSink {
 public:
  base::Status Enqueue(const base::Context&, storage::OutboxItem item) override {
    // Each call consumes one queued entry: nullptr lets that call store and succeed, a non-null
    // error fails it without storing; once the queue is empty every call stores.
    if (!errors.empty()) {
      const base::Error* err = errors.front();
      errors.pop_front();
      if (err) return base::Fail(*err);
    }
    items.push_back(std::move(item));
    return base::Ok();
  }
  std::deque<const base::Error*> errors;  // nullptr: success
  std::vector<storage::OutboxItem> items;
};

// A valid event; the payload text is parsed with boost::json and must be an object, or as_object
// throws. The default id "evt-1" yields the decision id "decision-evt-1" expected below.
PipelineEvent Event(std::string id = "evt-1", std::string payload = R"({"model":"m"})") {
  return PipelineEvent{.event_id = std::move(id),
                       .connector_id = "codex",
                       .kind = "turn.completed",
                       .occurred_at = "2026-06-01T11:00:00Z",
                       .payload = boost::json::parse(payload).as_object(),
                       .capability = {.telemetry = "full", .control = "full"}};
}

struct Harness {
  std::shared_ptr<FakeAuthorization> auth = std::make_shared<FakeAuthorization>();
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  std::vector<Feedback> feedback;
  base::Status notify_result = base::Ok();

  // with_sink false leaves the sink null so nothing is stored; with_notify installs a notify that
  // records each Feedback and returns notify_result as read at call time, so a test may change it
  // between Process calls.
  std::shared_ptr<EventPipeline> Pipeline(bool with_sink = true, bool with_notify = false) {
    EventPipelineConfig config{.authorization = auth,
                               .sink = with_sink ? sink : nullptr,
                               .now = [] { return *base::ParseRFC3339("2026-06-01T12:00:00Z"); }};
    if (with_notify) {
      config.notify = [this](const Feedback& f) {
        feedback.push_back(f);
        return notify_result;
      };
    }
    return NewEventPipeline(std::move(config));
  }
};

const auto kBg = base::Context::Background();

// With the default enforcement the decision is block with policy_unavailable; the JSON omits
// policy_id and policy_version (empty and 0) and reports not_configured because no notify is set.
TEST(EventPipeline, NoPolicyBlocksAndStoresEventAndReceipt) {
  Harness h;
  auto pipeline = h.Pipeline();
  auto result = pipeline->Process(kBg, Event());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(ToJson(*result),
            R"({"event_id":"evt-1","connector_id":"codex","decision_id":"decision-evt-1","decision":"block",)"
            R"("reason_code":"policy_unavailable","recovery_code":"start_onboarding","capability":"unknown",)"
            R"("notification_status":"not_configured"})");
  // The event goes first with priority 10, then the receipt keyed by its decision id with priority
  // 100; the receipt carries policy_id "unavailable" although the result omits it.
  ASSERT_EQ(h.sink->items.size(), 2u);
  EXPECT_EQ(h.sink->items[0].event_id, "evt-1");
  EXPECT_EQ(h.sink->items[0].priority, 10);
  EXPECT_EQ(h.sink->items[1].event_id, "decision-evt-1");
  EXPECT_EQ(h.sink->items[1].kind, "receipt");
  EXPECT_EQ(h.sink->items[1].priority, 100);
  EXPECT_EQ(base::FormatRecordTime(h.sink->items[1].created_at), "2026-06-01T12:00:00Z");
  EXPECT_EQ(h.sink->items[1].payload,
            R"({"schema_version":1,"receipt_id":"decision-evt-1","policy_id":"unavailable","decision":"block",)"
            R"("reason_code":"policy_unavailable","recovery_code":"start_onboarding"})");
  EXPECT_EQ(h.auth->admissions, h.auth->releases);
}

TEST(EventPipeline, RepeatIsDeduplicatedUntilTelemetryPauses) {
  Harness h;
  auto pipeline = h.Pipeline();
  auto first = pipeline->Process(kBg, Event());
  auto second = pipeline->Process(kBg, Event());
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->deduplicated);
  // Clearing the flag and comparing shows the repeat answers the recorded result unchanged apart
  // from deduplicated.
  PipelineResult undup = *second;
  undup.deduplicated = false;
  EXPECT_EQ(undup, *first);
  EXPECT_NE(ToJson(*second).find(R"("deduplicated":true)"), std::string::npos);
  // The repeat stores nothing; still only the first event and receipt.
  EXPECT_EQ(h.sink->items.size(), 2u);

  // After the pause hooks run the same id is decided afresh and stores a second event and receipt;
  // FakeSink accepts the repeated ids, so storage-level duplicate rejection is not exercised here.
  h.auth->Pause();
  auto third = pipeline->Process(kBg, Event());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->deduplicated);
  EXPECT_EQ(h.sink->items.size(), 4u);
  EXPECT_EQ(h.auth->admissions, h.auth->releases);
}

TEST(EventPipeline, NotAdmittedAnswersTheDecisionOnly) {
  Harness h;
  h.auth->admit = false;
  auto pipeline = h.Pipeline(true, true);
  auto result = pipeline->Process(kBg, Event());
  ASSERT_TRUE(result);
  // A refused admission still answers the decision, but with empty event_id, decision_id and
  // notification_status, and neither stores nor notifies.
  EXPECT_EQ(ToJson(*result),
            R"({"event_id":"","connector_id":"codex","decision_id":"","decision":"block",)"
            R"("reason_code":"policy_unavailable","recovery_code":"start_onboarding","capability":"unknown",)"
            R"("notification_status":""})");
  EXPECT_TRUE(h.sink->items.empty());
  EXPECT_TRUE(h.feedback.empty());
  // The refused call left nothing in the decided events, so the next admitted call is not a
  // duplicate.
  h.auth->admit = true;
  auto admitted = pipeline->Process(kBg, Event());
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(admitted->deduplicated);
  EXPECT_EQ(h.auth->admissions, h.auth->releases);
}

TEST(EventPipeline, RefusalsAndFailures) {
  struct Case {
    std::string name;
    PipelineEvent event;
    std::deque<const base::Error*> sink_errors;
    base::Error want;
    std::string prefix;
    // How many items the sink holds after the failure; a failing receipt leaves the event already
    // stored.
    size_t stored;
  };
  PipelineEvent bad_time = Event();
  bad_time.occurred_at = "yesterday";
  PipelineEvent bad_usage = Event();
  bad_usage.usage = telemetry::UsageCandidate{.accuracy = "exact", .source = "native", .granularity = "hour"};
  const Case cases[] = {
      {"forbidden key", Event("e", R"({"Prompt":"x"})"), {}, ErrPipelinePrivacy,
       "pipeline privacy rejection: telemetry field forbidden", 0},
      {"unknown key", Event("e", R"({"cwd":"/"})"), {}, ErrPipelinePrivacy,
       "pipeline privacy rejection: telemetry field unknown", 0},
      {"bad usage", bad_usage, {}, ErrPipelinePrivacy, "pipeline privacy rejection: telemetry usage invalid", 0},
      {"bad time", bad_time, {}, ErrPipelineEvent, "pipeline event invalid: telemetry event invalid", 0},
      {"empty id", Event(""), {}, ErrPipelineEvent, "pipeline event invalid: ", 0},
      {"event store fails", Event(), {&kDiskFull}, ErrPipelineReceipt,
       "pipeline receipt unavailable: database or disk is full", 0},
      {"receipt store fails", Event(), {nullptr, &kDiskFull}, ErrPipelineReceipt,
       "pipeline receipt unavailable: database or disk is full", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sink->errors = c.sink_errors;
    auto pipeline = h.Pipeline();
    auto result = pipeline->Process(kBg, c.event);
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), c.want));
    // The returned error never matches telemetry::ErrForbiddenField, even in the forbidden-key
    // case whose text names it.
    EXPECT_FALSE(base::Is(result.error(), telemetry::ErrForbiddenField));
    // rfind with position 0 is a starts-with check.
    EXPECT_EQ(result.error().Text().rfind(c.prefix, 0), 0u) << result.error().Text();
    EXPECT_EQ(h.sink->items.size(), c.stored);
    EXPECT_EQ(h.auth->admissions, h.auth->releases);
    // A failed event is not remembered: a retry is processed afresh.
    if (c.sink_errors.size() > 0) {
      // The queued sink errors are used up, so the retry stores and succeeds.
      auto retry = pipeline->Process(kBg, c.event);
      ASSERT_TRUE(retry);
      EXPECT_FALSE(retry->deduplicated);
    }
  }
}

// A storage::ErrDuplicateEvent from the event's Enqueue counts as success: nothing new is stored
// for the event, yet the receipt is still enqueued, leaving one item.
TEST(EventPipeline, DuplicateStoredEventStillGetsItsReceipt) {
  Harness h;
  h.sink->errors = {&storage::ErrDuplicateEvent};
  auto pipeline = h.Pipeline();
  auto result = pipeline->Process(kBg, Event());
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(h.sink->items.size(), 1u);
  EXPECT_EQ(h.sink->items[0].kind, "receipt");
}

// No sink here; distinct ids keep the second call from being deduplicated. A failing notify does
// not fail Process, it only sets "failed".
TEST(EventPipeline, NotificationStatus) {
  Harness h;
  auto pipeline = h.Pipeline(false, true);
  auto sent = pipeline->Process(kBg, Event("a"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->notification_status, "sent");
  ASSERT_EQ(h.feedback.size(), 1u);
  EXPECT_EQ(ToJson(h.feedback[0]),
            R"({"decision_id":"decision-a","connector_id":"codex","decision":"block",)"
            R"("reason_code":"policy_unavailable","recovery_code":"start_onboarding","capability":"unknown",)"
            R"("notification":"sent"})");
  h.notify_result = base::Fail(kNotShown);
  auto failed = pipeline->Process(kBg, Event("b"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->notification_status, "failed");
}

TEST(EventPipeline, EndedContextAndAbsentAuthorization) {
  // Default config: no authorization, sink, notify or clock.
  auto pipeline = NewEventPipeline(EventPipelineConfig{});
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  cancel();
  // The fallback admission refuses an ended context, and Process fails with that context's error.
  auto ended = pipeline->Process(ctx, Event());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
  auto admitted = pipeline->Process(kBg, Event());
  ASSERT_TRUE(admitted);
  // With the live background context the fallback admits, and the decision is recorded even
  // without a sink.
  EXPECT_EQ(admitted->decision_id, "decision-evt-1");
  EXPECT_EQ(admitted->notification_status, "not_configured");
}

}  // namespace
}  // namespace parvel::policy
