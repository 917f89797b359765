/*
 * Tests the upload side against the UploadTest fixture: RetryDelay and afterPass as plain
 * functions, then passes run through Dispatcher::Retry and Dispatcher::Run against a fake ingest
 * service. The fake's answers can be injected in advance or held until released. Each test stores
 * items on the fixture's device, runs passes, and checks three things: the outbox rows ("status",
 * "attempt", "next_attempt_at"), the requests the fake received, and the DispatcherStatus left
 * behind. Holding an answer keeps a scheduled pass inside its send, so a test can revoke the
 * binding or run a Retry beside it. pass_time_ is the time a pass sees, and pass_offset_ moves it.
 */
#include "internal/sync/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "internal/sync/upload_testing.h"

namespace parvel::sync {
namespace {

using namespace std::chrono_literals;
using fakes::IngestAnswer;
using otelreceiver::testing::ExportLogsServiceRequest;
using otelreceiver::testing::ValidLogs;
using testing::kMaxPassBytes;
using testing::UploadDevice;
using testing::UploadTest;

// With base 5 s and maximum 900 s, attempt 1 gives 10 s and attempt 7 gives 5 s · 2^7 = 640 s.
// Attempt 8 would be 1280 s, so it is cut to 900 s. Attempts -3 and 0 both give the base. Attempt
// 1000 checks that very large attempts stay at the maximum.
TEST(RetryDelayTest, DoublesUpToTheMaximum) {
  const std::map<int, std::chrono::seconds> cases = {
      {-3, 5s},  {0, 5s},   {1, 10s},  {2, 20s},     {6, 320s},
      {7, 640s}, {8, 900s}, {9, 900s}, {1000, 900s},
  };
  for (const auto& [attempt, want] : cases) {
    EXPECT_EQ(RetryDelay(attempt, 5s, 900s), want) << attempt;
  }
}

// Each case fixes when the pass ended, with ticks every 100 ms. An end exactly on a tick counts as
// late. An end at 450 ms reports late and moves the next tick to 500 ms, so the ticks at 200, 300
// and 400 ms are never run.
TEST(TickTest, ALateTickIsTakenOnce) {
  using detail::Steady;
  const Steady::time_point t0{};
  struct Case {
    Steady::duration pass_end;  // after t0
    bool late;
    Steady::duration next;  // after t0
  };
  // The tick at 100 ms is due next; ticks every 100 ms.
  const std::vector<Case> cases = {
      {50ms, false, 100ms},  // the pass ended in time
      {100ms, true, 200ms},  // the tick fell on the end of the pass
      {150ms, true, 200ms},  // one tick fell during it
      {450ms, true, 500ms},  // four fell; one is taken, the others dropped
      {1000ms, true, 1100ms},
  };
  for (const Case& c : cases) {
    auto [late, next] = detail::afterPass(t0 + 100ms, t0 + c.pass_end, 100ms);
    EXPECT_EQ(late, c.late) << c.pass_end.count();
    EXPECT_EQ(next - t0, c.next) << c.pass_end.count();
  }
}

// A pass with nothing to send still succeeds. It records "running" and sets LastSuccessAt to the
// pass time in whole seconds, with no error and no RetryAt.
TEST_F(UploadTest, IdlePassesAndTheStatusTheyLeave) {
  auto dispatcher = MakeDispatcher(Transport());
  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(dispatcher->Status(),
            (DispatcherStatus{"running", base::FormatSecondsTime(pass_time_.load()), "", ""}));

  // Without a grant every pass fails and leaves the items alone.
  const std::string id = device_->StoreLogs();
  // Rejecting the ingest grant for the current request leaves the transport without a grant, so
  // the next pass fails with ErrIngestGrant before any request reaches the fake.
  device_->auth->RejectIngestGrant(
      *device_->auth->Request(),
      device_->auth->IngestGrant(*device_->auth->Request()).first.Compact);
  auto st = dispatcher->Retry(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), identity::ErrIngestGrant));
  // The failed pass sets the state to "retrying" with RetryAt five seconds after the pass. The
  // item keeps status pending and attempt 0, because the failure happens before anything is sent
  // for it.
  EXPECT_EQ(dispatcher->Status(),
            (DispatcherStatus{"retrying", "", "upload_failed",
                              base::FormatSecondsTime(pass_time_.load() + 5s)}));
  EXPECT_EQ(device_->Row(id, "status"), "pending");
  EXPECT_EQ(device_->Row(id, "attempt"), "0");
  EXPECT_TRUE(ingest_->Requests().empty());

  // A pass with nothing due leaves "retrying" as it is.
  device_->Sync();
  ASSERT_TRUE(ingest_->Requests().empty());
  pass_offset_ = -1h;  // the item is not due yet
  const DispatcherStatus failed = dispatcher->Status();
  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(dispatcher->Status(), failed);
  pass_offset_ = 0s;
  // At the real time the item is due again, so it is sent, acknowledged and deleted ("<no row>").
  // The status then returns to "running".
  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(dispatcher->Status().State, "running");
  EXPECT_EQ(device_->Row(id, "status"), "<no row>");
}

// The fake answers 200 twice and then 503. Three requests show that each request carries one item.
// The 503 ends the pass, but Retry still succeeds: the refused item and the 47 never sent go back
// to pending, each due 10 s after the pass. The two acknowledged items are deleted.
TEST_F(UploadTest, StopsAtTheFirstAnswerOtherThan200) {
  auto dispatcher = MakeDispatcher(Transport());
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(device_->StoreLogs());
  ingest_->Inject({200}, 2);
  ingest_->Inject({503, ""});
  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(ingest_->Requests().size(), 3u);
  EXPECT_EQ(device_->Row(ids[0], "status"), "<no row>");
  EXPECT_EQ(device_->Row(ids[1], "status"), "<no row>");
  for (size_t i = 2; i < ids.size(); ++i) {
    EXPECT_EQ(device_->Row(ids[i], "status"), "pending") << i;
    EXPECT_EQ(device_->Row(ids[i], "next_attempt_at"), Due(pass_time_.load() + 10s)) << i;
  }
}

// A usage source that knows some requests.
class KnownRequests final : public claudeusage::ClaudeUsageSource {
 public:
  // Returns 120 only for "req_known". Any other request id is unknown, which is what makes the
  // transport hold an item back.
  std::optional<uint64_t> Lookup(const claudeusage::Query& query) override {
    if (query.RequestID == "req_known") return 120;
    return std::nullopt;
  }
};

// Builds a one-record logs export that is an api_request event carrying request_id, the field the
// transport looks up through the usage source.
ExportLogsServiceRequest ApiRequest(const std::string& request_id) {
  using otelreceiver::testing::AddString;
  ExportLogsServiceRequest r;
  auto* rl = r.add_resource_logs();
  AddString(rl->mutable_resource()->mutable_attributes(), "service.name", "claude-code");
  AddString(rl->mutable_resource()->mutable_attributes(), "parvel.safe.product", "claude_code");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("com.anthropic.claude_code.events");
  auto* record = sl->add_log_records();
  record->set_time_unix_nano(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
  AddString(record->mutable_attributes(), "event.name", "api_request");
  AddString(record->mutable_attributes(), "request_id", request_id);
  AddString(record->mutable_attributes(), "output_tokens", "350");
  return r;
}

// Claims the items and calls the transport directly, without a dispatcher. The known request goes
// out with reasoning_token_count 120 taken from the lookup. The unknown one is held back, so the
// answer is 207, only the first and third items are acknowledged, and two requests reach the fake.
TEST_F(UploadTest, AnItemWaitingForItsTranscriptIsHeldBack) {
  auto transport = Transport();
  transport->SetClaudeUsage(std::make_shared<KnownRequests>());
  const std::string first = device_->StoreLogs(ApiRequest("req_known"));
  const std::string waiting = device_->StoreLogs(ApiRequest("req_unknown"));
  const std::string third = device_->StoreLogs();

  BatchResponse response;
  auto items = device_->outbox->ClaimDestination(
      base::Context::Background(), UploadDevice::Destination(), base::Now(), 50, kMaxPassBytes);
  ASSERT_TRUE(items);
  ASSERT_TRUE(transport->Send(base::Context::Background(), *items, &response));
  EXPECT_EQ(response.StatusCode, 207);
  EXPECT_EQ(response.AckIDs, (std::vector<std::string>{first, third}));

  const auto requests = ingest_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(
      requests[0].body.find(R"({"key":"reasoning_token_count","value":{"stringValue":"120"}})"),
      std::string::npos)
      << requests[0].body;
  EXPECT_EQ(device_->Row(waiting, "request_body"), "<null>");  // nothing frozen for it yet
}

// A held answer keeps Run's first pass inside Send. The revocation is applied against the current
// request, with the clock advanced 1 s so the revocation comes after it. Run then ends with
// ErrDeviceBindingRejected and status "stopped", and the item stays in_flight.
TEST_F(UploadTest, ARevocationDuringASendStopsTheDispatcher) {
  auto dispatcher = MakeDispatcher(Transport());
  const std::string id = device_->StoreLogs();
  IngestAnswer held;
  held.hold = true;
  ingest_->Inject(held);
  auto run =
      std::async(std::launch::async, [&] { return dispatcher->Run(base::Context::Background()); });
  ASSERT_TRUE(ingest_->AwaitArrivals(1, 10s));

  auto [request, allowed] = device_->auth->RuntimeRequest();
  ASSERT_TRUE(allowed);
  device_->env.clock.Advance(1s);
  ASSERT_TRUE(device_->auth->Apply(base::Context::Background(), request,
                                   identity::Revocation(device_->env.clock.Now(), 10)));
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDeviceBindingRejected));
  EXPECT_EQ(dispatcher->Status(), (DispatcherStatus{"stopped", "", "device_binding_rejected", ""}));
  // Left in flight for the revocation to park.
  EXPECT_EQ(device_->Row(id, "status"), "in_flight");
  // Lets the held request finish so the fake is not left waiting.
  ingest_->Release();
}

// With max_count 1, each pass claims a single item. While the scheduled pass holds the first item
// in flight, Retry on the test thread can only claim the second one, and deletes it.
TEST_F(UploadTest, ARetryBesideAScheduledPassTakesOtherItems) {
  auto dispatcher = MakeDispatcher(Transport(), /*max_count=*/1);
  const std::string first = device_->StoreLogs();
  const std::string second = device_->StoreLogs();
  IngestAnswer held;
  held.hold = true;
  ingest_->Inject(held);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // ctx is captured by value so the Run task keeps its own copy of the cancellable context.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return dispatcher->Run(ctx); });
  ASSERT_TRUE(ingest_->AwaitArrivals(1, 10s));  // the scheduled pass waits for its answer

  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(device_->Row(second, "status"), "<no row>");
  EXPECT_EQ(device_->Row(first, "status"), "in_flight");
  ingest_->Release();
  // After the release, the scheduled pass deletes the first item. Cancelling then ends Run with
  // success, and the two different bodies show each item was sent once.
  EXPECT_TRUE(AwaitRow(first, "status", "<no row>"));
  cancel();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  const auto requests = ingest_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body, requests[1].body);
  EXPECT_EQ(dispatcher->Status().State, "running");
}

// The destination names another installation, so the first pass finds the binding retired. Run
// stops at once with ErrDeviceBindingRejected and does not wait for an interval. The stored item
// stays pending.
TEST_F(UploadTest, ABindingOfAnotherInstallationRetiresTheDispatcher) {
  auto uploader = std::make_shared<BatchUploader>(
      device_->outbox, Transport(), "ingest/" + std::string(identity::kOtherInstallationID));
  Dispatcher dispatcher(uploader, 1s, 50, kMaxPassBytes);
  const std::string id = device_->StoreLogs();
  auto st = dispatcher.Run(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrDeviceBindingRejected));
  EXPECT_EQ(dispatcher.Status(), (DispatcherStatus{"stopped", "", "device_binding_rejected", ""}));
  EXPECT_EQ(device_->Row(id, "status"), "pending");
}

// Without an uploader, both entry points fail with ErrDispatcherUnavailable. After sign-out a pass
// fails with ErrDeviceAuthorization, which leaves the state "retrying" rather than "stopped".
TEST_F(UploadTest, WithoutAnUploaderOrABindingNothingRuns) {
  Dispatcher none(nullptr, 1s, 50, kMaxPassBytes);
  EXPECT_TRUE(base::Is(none.Run(base::Context::Background()).error(), ErrDispatcherUnavailable));
  EXPECT_TRUE(base::Is(none.Retry(base::Context::Background()).error(), ErrDispatcherUnavailable));

  ASSERT_TRUE(device_->auth->SignOut(base::Context::Background()));
  auto dispatcher = MakeDispatcher(Transport());
  auto st = dispatcher->Retry(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), identity::ErrDeviceAuthorization));
  EXPECT_EQ(dispatcher->Status().State, "retrying");
}

}  // namespace
}  // namespace parvel::sync
