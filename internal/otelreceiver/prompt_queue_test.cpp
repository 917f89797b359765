/*
 * Drives a PromptQueue against a real prompt outbox database and a pair of clocks the tests
 * control, then checks the rows each accepted request leaves in the outbox table. The fixture
 * syncs a policy, opens the outbox, builds the queue with an idle clock that moves only when a
 * test advances it, and flushes once so the initial reconcile is done before any test acts. Accept
 * does what the receiver does: it hands a request over, moves the idle clock past the grace period
 * so the worker may write, and flushes. PromptQueueTestPeer reads the private job deque, so a test
 * can see when the worker has taken a job.
 */
#include "internal/otelreceiver/prompt_queue.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "internal/identity/pairing_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/storage/test_util.h"

namespace parvel::otelreceiver {

// Named as a friend of PromptQueue; Queued takes mu_ as the queue's own members do, so the count
// it reads agrees with the worker's pops.
class PromptQueueTestPeer {
 public:
  static size_t Queued(PromptQueue& q) {
    std::lock_guard lock(q.mu_);
    return q.jobs_.size();
  }
};

namespace {

using namespace std::chrono_literals;
using namespace testing;
using storage::testing::QueryInt;
using storage::testing::QueryText;

// Claude Code prompt records captured at the given times.
ExportLogsServiceRequest Prompts(std::vector<base::Time> at, const std::string& text = "hello") {
  ExportLogsServiceRequest req;
  auto* records = req.add_resource_logs()->add_scope_logs();
  // Each time yields one user_prompt record in the same scope, so a request built from n times
  // carries n prompts; Bounds relies on this for its forty.
  for (base::Time t : at) {
    logs::LogRecord* r = records->add_log_records();
    r->set_time_unix_nano(t.time_since_epoch().count());
    AddString(r->mutable_attributes(), "event.name", "user_prompt");
    AddString(r->mutable_attributes(), "prompt", text);
  }
  return req;
}

// A logs request of exactly size encoded bytes.
ExportLogsServiceRequest OfSize(size_t size) {
  ExportLogsServiceRequest req;
  common::KeyValue* kv =
      req.add_resource_logs()->add_scope_logs()->add_log_records()->add_attributes();
  kv->set_key("k");
  // The length prefixes grow with the string, so the first fill overshoots; each pass corrects
  // fill by the remaining difference between size and the encoded size, and eight passes bound the
  // loop while the EXPECT below reports a size it could not reach.
  size_t fill = size;
  for (int i = 0; i < 8 && req.ByteSizeLong() != size; ++i) {
    kv->mutable_value()->set_string_value(std::string(fill, 'x'));
    fill += size - req.ByteSizeLong();
  }
  EXPECT_EQ(req.ByteSizeLong(), size);
  return req;
}

class PromptQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Syncing before the queue exists lets the first reconcile see a covering policy, so a test's
    // first prompt can be stored pending.
    ASSERT_TRUE(device_.Sync(Policy().Token()));
    auto opened = storage::Open(dir_.File("state.db.prompts.db"));
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = *opened;
    // The fixture keeps its own copy of the outbox handle; copies share the database, so queries
    // through db_ see what the worker writes.
    outbox_.emplace(db_, storage::PromptLimits());
    // The idle clock reads only monotonic_, so real time passing never makes telemetry look idle;
    // only Idle and explicit advances do.
    queue_ = NewPromptQueue(device_.da.get(), outbox_,
                            {device_.env.clock.AsClock(), [this] {
                               return std::chrono::steady_clock::time_point(
                                   std::chrono::nanoseconds(monotonic_.load()));
                             }});
    // Waits for the reconcile that NewPromptQueue asks for, so every test starts from a Ready
    // queue.
    ASSERT_TRUE(queue_->Flush(base::Context::Background()));
  }

  identity::PolicyClaims Policy() {
    // Advancing first gives each new policy a later issue time than the one before it.
    device_.env.clock.Advance(1s);
    return identity::PolicyClaims(device_.kb.binding, identity::Ms(Now()));
  }
  base::Time Now() { return device_.env.clock.Now(); }
  // Moves the idle clock by exactly the 250 ms grace, which UploadReadyWaitsForTelemetry shows is
  // just enough after EndTelemetry.
  void Idle() { monotonic_ += std::chrono::nanoseconds(kPromptIdleGrace).count(); }

  // Hands request to the queue as the receiver does, lets telemetry go
  // idle and waits until the worker is done with it.
  void Accept(const google::protobuf::Message& request, bool flush = true) {
    queue_->AcceptPrompts(device_.da->CaptureTelemetry(base::Context::Background()), "claude_code",
                          request);
    Idle();
    if (flush) {
      ASSERT_TRUE(queue_->Flush(base::Context::Background()));
    }
  }

  int64_t Count(const std::string& where = "1") {
    return QueryInt(*db_, "SELECT COUNT(*) FROM outbox WHERE " + where);
  }
  boost::json::object Payload(const std::string& where) {
    return boost::json::parse(
               QueryText(*db_, "SELECT CAST(payload AS TEXT) FROM outbox WHERE " + where))
        .as_object();
  }

  identity::ConnectedDevice device_;
  storage::testing::TempDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::optional<storage::Outbox> outbox_;
  // Atomic because the worker reads it through the clock lambda while the test thread advances it.
  std::atomic<int64_t> monotonic_{std::chrono::nanoseconds(1h).count()};
  std::shared_ptr<PromptQueue> queue_;
};

TEST_F(PromptQueueTest, StoresCoveredPromptsPendingAndOthersLocalOnly) {
  const std::string token = device_.da->PromptPolicy().first.Compact;
  // Captured at the policy's issue time under a covering policy, this prompt is stored pending,
  // with the policy token in its payload.
  Accept(Prompts({Now()}));
  ASSERT_EQ(Count(), 1);
  EXPECT_EQ(QueryText(*db_, "SELECT status FROM outbox"), "pending");
  EXPECT_EQ(QueryText(*db_, "SELECT kind FROM outbox"), "prompt.content");
  EXPECT_EQ(QueryText(*db_, "SELECT destination FROM outbox"),
            "ingest/" + identity::ASCIILower(identity::kInstallationID) + "/prompts");
  EXPECT_TRUE(QueryText(*db_, "SELECT event_id FROM outbox").starts_with("prompt-"));
  EXPECT_GT(QueryInt(*db_, "SELECT batch_seq FROM outbox"), 0);
  const std::string payload = QueryText(*db_, "SELECT CAST(payload AS TEXT) FROM outbox");
  // The exact string pins the field order, the token, the project and the revision from the synced
  // policy, and capturedAt in milliseconds.
  EXPECT_EQ(payload, R"({"authorization":")" + token +
                         R"(","projectId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","revision":1,)"
                         R"("product":"claude_code","capturedAt":)" +
                         std::to_string(identity::Ms(Now())) +
                         R"(,"input":"hello","output":"","truncated":false})");

  // Captured 10 s ahead of the clock.
  Accept(Prompts({Now() + 10s}, "ahead"));
  // The policy revision moved between acceptance and storage.
  queue_->BeginTelemetry();
  // With flush off, the worker takes the job but cannot write while the unit is open, so the
  // Reconcile below raises the revision after acceptance and before storage.
  Accept(Prompts({Now()}, "moved"), false);
  queue_->Reconcile();
  queue_->EndTelemetry();
  // Ending the unit and moving the idle clock lets the worker reconcile first and then store the
  // waiting prompt, which now predates the revision.
  Idle();
  ASSERT_TRUE(queue_->Flush(base::Context::Background()));
  // No covering policy: it is disabled.
  auto disabled = Policy();
  // Disabled and without a project, the policy covers nothing, and syncing it also ends the
  // capture window of the first, pending prompt.
  disabled.enabled = false;
  disabled.project_id.reset();
  ASSERT_TRUE(device_.Sync(disabled.Token()));
  Accept(Prompts({Now()}, "disabled"));

  for (const std::string input : {"ahead", "moved", "disabled"}) {
    const std::string where = "CAST(payload AS TEXT) LIKE '%\"input\":\"" + input + "\"%'";
    ASSERT_EQ(Count(where), 1) << input;
    EXPECT_EQ(
        QueryText(*db_, "SELECT status || ' ' || quarantine_reason FROM outbox WHERE " + where),
        "quarantined prompt_local_only")
        << input;
    boost::json::object p = Payload(where);
    // A local-only item carries an empty authorization, an empty project and revision zero instead
    // of any policy's values.
    EXPECT_EQ(p.at("authorization").as_string(), "") << input;
    EXPECT_EQ(p.at("projectId").as_string(), "") << input;
    EXPECT_EQ(p.at("revision").as_int64(), 0) << input;
  }
  // The disabled policy closed the capture window of the first prompt.
  EXPECT_EQ(
      QueryText(*db_,
                "SELECT quarantine_reason FROM outbox WHERE CAST(payload AS TEXT) LIKE '%hello%'"),
      "prompt_policy_closed");
}

TEST_F(PromptQueueTest, PolicyChangesCloseTheOpenItemsOfTheOldOne) {
  Accept(Prompts({Now()}, "first"));
  // The same project and revision renewed: nothing changes.
  ASSERT_TRUE(device_.Sync(Policy().Token()));
  Accept(Prompts({Now()}, "second"));
  EXPECT_EQ(Count("status = 'pending'"), 2);

  auto next = Policy();
  // Revision 2 is a change: the two open items of revision 1 are quarantined prompt_policy_closed
  // at the next reconcile, while the third prompt is stored pending under the new policy.
  next.revision = 2;
  ASSERT_TRUE(device_.Sync(next.Token()));
  Accept(Prompts({Now()}, "third"));
  EXPECT_EQ(Count("status = 'quarantined' AND quarantine_reason = 'prompt_policy_closed'"), 2);
  EXPECT_EQ(Count("status = 'pending' AND CAST(payload AS TEXT) LIKE '%third%'"), 1);

  // A telemetry pause closes the capture window.
  queue_->CloseWindow();
  ASSERT_TRUE(queue_->Flush(base::Context::Background()));
  EXPECT_EQ(Count("status = 'pending'"), 0);
}

TEST_F(PromptQueueTest, Bounds) {
  // Forty prompts in one request: 32 stored, one drop.
  std::vector<base::Time> forty(40, Now());
  // The eight prompts past the 32 count as a single drop, so Dropped counts per request here, not
  // per prompt.
  Accept(Prompts(forty));
  EXPECT_EQ(Count(), 32);
  EXPECT_EQ(queue_->Dropped(), 1u);

  // One byte over 1 MiB is dropped, while exactly 1 MiB is taken: the limit is inclusive.
  Accept(OfSize(kPromptMessageLimit + 1));
  EXPECT_EQ(queue_->Dropped(), 2u);
  Accept(OfSize(kPromptMessageLimit));
  EXPECT_EQ(queue_->Dropped(), 2u);

  // While the worker waits for telemetry to end, eight more requests wait
  // and the next is dropped.
  queue_->BeginTelemetry();
  // The busy job holds the worker in its wait for idle; the loop waits until that job has left
  // jobs_, so the eight that follow fill the queue to its limit of 8 and the ninth is dropped.
  Accept(Prompts({Now()}, "busy"), false);
  while (PromptQueueTestPeer::Queued(*queue_) != 0) std::this_thread::yield();
  for (int i = 0; i < 8; ++i) Accept(Prompts({Now()}, "waiting"), false);
  EXPECT_EQ(queue_->Dropped(), 2u);
  Accept(Prompts({Now()}, "dropped"), false);
  EXPECT_EQ(queue_->Dropped(), 3u);
  queue_->EndTelemetry();
  Idle();
  ASSERT_TRUE(queue_->Flush(base::Context::Background()));
  // 9 is the busy prompt plus the eight waiting ones; the dropped request never reaches the store.
  EXPECT_EQ(Count("CAST(payload AS TEXT) LIKE '%busy%' OR CAST(payload AS TEXT) LIKE '%waiting%'"),
            9);
}

TEST_F(PromptQueueTest, EncodedContentFitsAnUpload) {
  // Control characters and "<" take six bytes each once escaped.
  const std::string escaped =
      std::string(kPromptTextLimit / 2, '\x01') + std::string(kPromptTextLimit / 2, '<');
  ExportLogsServiceRequest req = Prompts({Now()}, escaped);
  // The answer is a separate assistant_response record in the same request; it is stored as a
  // second item, so one payload holds only the input and the other only the output.
  logs::LogRecord* answer = req.mutable_resource_logs(0)->mutable_scope_logs(0)->add_log_records();
  answer->set_time_unix_nano(Now().time_since_epoch().count());
  AddString(answer->mutable_attributes(), "event.name", "assistant_response");
  AddString(answer->mutable_attributes(), "response", std::string(kPromptTextLimit, '>'));
  Accept(req);
  ASSERT_EQ(Count("status = 'pending'"), 2);
  // Each of the two items must still fit 65536 bytes and be marked truncated.
  for (const std::string& where : {std::string("CAST(payload AS TEXT) LIKE '%\"input\":\"\"%'"),
                                   std::string("CAST(payload AS TEXT) LIKE '%\"output\":\"\"%'")}) {
    EXPECT_LE(QueryInt(*db_, "SELECT length(payload) FROM outbox WHERE " + where), 65536);
    EXPECT_TRUE(Payload(where).at("truncated").as_bool());
  }

  // With both texts at the limit, only the longer escaped text is cut: '&' escapes to more bytes
  // than '\n', so Input shrinks and Output keeps its full length.
  PromptContent both{.Input = std::string(kPromptTextLimit, '&'),
                     .Output = std::string(kPromptTextLimit, '\n')};
  const std::string payload = encodePromptContent(both);
  EXPECT_LE(payload.size(), kPromptPayloadLimit);
  EXPECT_GE(payload.size(), kPromptPayloadLimit - 6);  // cut in six-byte steps
  EXPECT_TRUE(both.Truncated);
  EXPECT_LT(both.Input.size(), kPromptTextLimit);
  EXPECT_EQ(both.Output.size(), kPromptTextLimit);
}

TEST_F(PromptQueueTest, UploadReadyWaitsForTelemetry) {
  // Before any telemetry has been seen, the queue is upload ready at once.
  EXPECT_TRUE(queue_->UploadReady());
  queue_->BeginTelemetry();
  EXPECT_FALSE(queue_->UploadReady());
  // While a unit is open, no amount of elapsed time counts as idle.
  monotonic_ += std::chrono::nanoseconds(5s).count();
  EXPECT_FALSE(queue_->UploadReady());
  queue_->EndTelemetry();
  // Idle time is counted from EndTelemetry: 249 ms is not enough and 250 ms exactly is, so the
  // grace bound is inclusive.
  monotonic_ += std::chrono::nanoseconds(249ms).count();
  EXPECT_FALSE(queue_->UploadReady());
  monotonic_ += std::chrono::nanoseconds(1ms).count();
  EXPECT_TRUE(queue_->UploadReady());

  // The worker reconciles only once telemetry is idle, so a reconcile asked
  // for while telemetry flows leaves the queue not ready until then.
  queue_->BeginTelemetry();
  queue_->Reconcile();
  EXPECT_FALSE(queue_->Ready());
  queue_->EndTelemetry();
  monotonic_ += std::chrono::nanoseconds(250ms).count();
  ASSERT_TRUE(queue_->Flush(base::Context::Background()));
  EXPECT_TRUE(queue_->UploadReady());

  // After Close the queue is never Ready, and Flush answers a cancellation instead of waiting.
  queue_->Close();
  EXPECT_FALSE(queue_->Ready());
  auto flushed = queue_->Flush(base::Context::Background());
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(base::Is(flushed.error(), base::ErrCanceled));
  // The free-function form answers false for a null queue.
  EXPECT_FALSE(UploadReady(nullptr));
}

TEST(PromptQueueWithoutStoreTest, AcceptsNothingAndIsNeverReady) {
  identity::ConnectedDevice device;
  auto queue = NewPromptQueue(device.da.get(), std::nullopt);
  // Without an outbox the request is ignored outright: it is not counted as dropped.
  queue->AcceptPrompts(base::Context::Background(), "claude_code", Prompts({base::Now()}));
  EXPECT_FALSE(queue->Ready());
  EXPECT_EQ(queue->Dropped(), 0u);
}

}  // namespace
}  // namespace parvel::otelreceiver
