/*
 * Tests that prompt items go from a prompt outbox through the queue, the prompt transport and a
 * dispatcher to a fake ingest service, and how refused items end up. Each test applies a policy
 * token, calls Start, stores encoded prompts straight into the outbox and runs one dispatcher pass
 * with Retry. The ingest fake's requests and the outbox rows are then checked. The last test
 * checks the item decoder alone and needs no fixture. Start must run after Apply, since the queue
 * is reconciled with the policy current at that moment.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/identity/pairing_testing.h"
#include "internal/otelreceiver/prompt_queue.h"
#include "internal/sync/ingest_batch.h"
#include "internal/sync/transport.h"
#include "internal/sync/upload_testing.h"

namespace parvel::sync {
namespace {

using namespace std::chrono_literals;
using fakes::IngestAnswer;
using otelreceiver::PromptContent;
using storage::testing::QueryText;
using testing::UploadDevice;

constexpr int64_t kPromptBytesPerPass = 65536;

std::string Encoded(PromptContent content) { return otelreceiver::encodePromptContent(content); }

class PromptUploadTest : public testing::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // Prompts live in a database file of their own. prompts_ is an outbox over it: Store writes to
    // it, the transport reads from it and Row queries it directly.
    auto opened = storage::Open(device_->dir.File("state.db.prompts.db"));
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = *opened;
    prompts_.emplace(db_, storage::PromptLimits());
  }
  void TearDown() override {
    // queue_ is set only by Start, so tests that never start leave it null.
    if (queue_) queue_->Close();
  }

  int64_t NowMs() { return identity::Ms(device_->env.clock.Now()); }
  identity::PolicyClaims Policy(int64_t revision, int64_t issued_ms, int64_t lifetime_ms = 30000) {
    identity::PolicyClaims c(device_->Binding(), issued_ms, lifetime_ms);
    c.revision = revision;
    return c;
  }
  void Apply(const identity::PolicyClaims& c) {
    device_->prompt_policy = c.Token();
    device_->Sync();
  }
  // The queue over the prompt outbox, reconciled with the current policy,
  // and the prompt dispatcher.
  void Start() {
    queue_ = otelreceiver::NewPromptQueue(device_->auth.get(), prompts_);
    // The flush must succeed before the transport is built over the queue.
    ASSERT_TRUE(queue_->Flush(base::Context::Background()));
    // The copy shares the signing and authorization, but it gets its own client and a readiness
    // check tied to queue_, which Send checks again just before each prompt goes out.
    transport_ = Transport()->ForPrompts(queue_);
    auto uploader = std::make_shared<BatchUploader>(prompts_, transport_,
                                                    UploadDevice::Destination() + "/prompts");
    dispatcher_ = std::make_unique<Dispatcher>(uploader, 1s, 1, kPromptBytesPerPass);
  }

  // A prompt captured at captured_ms under the policy of claims.
  static PromptContent Content(const identity::PolicyClaims& claims, int64_t captured_ms) {
    return PromptContent{.Authorization = claims.Token(),
                         .ProjectID = *claims.project_id,
                         .Revision = claims.revision,
                         .Product = "claude_code",
                         .CapturedAt = captured_ms,
                         .Input = "hello <world>"};
  }
  // Stores payload as the prompt queue does; its event id.
  std::string Store(const std::string& payload, std::string event_id = {}) {
    storage::OutboxItem item;
    // The "prompt-" prefix is seven characters, which is why the first test takes the batch id as
    // id.substr(7).
    item.event_id = event_id.empty() ? "prompt-" + UploadDevice::NewBatchID() : event_id;
    item.sequence_key = identity::kDeviceID;
    item.kind = "prompt.content";
    // Send fails the whole pass with a schema error unless this matches the installation's ingest
    // destination followed by "/prompts".
    item.destination = UploadDevice::Destination() + "/prompts";
    item.payload = payload;
    auto st = prompts_->Enqueue(base::Context::Background(), item);
    EXPECT_TRUE(st) << st.error().Text();
    return item.event_id;
  }
  std::string Store(const PromptContent& content) { return Store(Encoded(content)); }
  std::string Row(const std::string& id, const std::string& column) {
    // Returns the column's text, or "<no row>" once an acknowledged item has been removed.
    return QueryText(*db_, "SELECT " + column + " FROM outbox WHERE event_id = '" + id + "'");
  }

  std::shared_ptr<storage::Database> db_;
  std::optional<storage::Outbox> prompts_;
  std::shared_ptr<otelreceiver::PromptQueue> queue_;
  std::shared_ptr<IngestBatchTransport> transport_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(PromptUploadTest, SentUnderTheCurrentPolicyAfterTheStoredOneExpired) {
  // Captured ten seconds ago under a token of revision 7 that has expired.
  const identity::PolicyClaims stored = Policy(7, NowMs() - 20000, 15000);
  // It has the same revision and project as the stored token, so admission accepts the item and
  // sends it under this newer token.
  const identity::PolicyClaims current = Policy(7, NowMs() + 1000);
  Apply(current);
  Start();
  const std::string payload = Encoded(Content(stored, NowMs() - 10000));
  const std::string id = Store(payload);

  ASSERT_TRUE(dispatcher_->Retry(base::Context::Background()));
  auto requests = ingest_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].refusal, "");
  EXPECT_EQ(requests[0].Header("Parvel-Prompt-Policy"), current.Token());
  const boost::json::value body = boost::json::parse(requests[0].body);
  EXPECT_EQ(body.at("batch_id").as_string(), id.substr(7));
  const auto& record = body.at("records").as_array().at(0);
  EXPECT_EQ(record.at("signal").as_string(), "prompts");
  // The payload appears verbatim, followed by "}]}": it is the last member of the only record, and
  // that record closes the records array and the body.
  EXPECT_NE(requests[0].body.find(R"("payload":)" + payload + "}]}"), std::string::npos);
  EXPECT_EQ(body.at("identity").at("device_id").as_string(),
            identity::ASCIILower(identity::kDeviceID));
  EXPECT_EQ(Row(id, "status"), "<no row>");
}

TEST_F(PromptUploadTest, RefusedItemsStayOrAreSetAside) {
  Apply(Policy(8, NowMs() + 1000));
  Start();
  // Revision 7 differs from the applied revision 8. Admission therefore quarantines the item as
  // prompt_policy_closed instead of leaving it to wait.
  const identity::PolicyClaims old = Policy(7, NowMs() - 1000);
  const identity::PolicyClaims now = Policy(8, NowMs() - 1000);
  struct Case {
    std::string name;
    std::string payload;
    std::string status;  // after one pass
  };
  PromptContent copilot = Content(now, NowMs());
  copilot.Product = "github_copilot";
  std::string ninth = Encoded(Content(now, NowMs()));
  // Adds one member just before the closing brace; the strict read of the stored prompt then
  // fails.
  ninth.insert(ninth.size() - 1, R"(,"extra":1)");
  std::string null_project = Encoded(Content(now, NowMs()));
  // Replaces the projectId member, key and string value, with a JSON null.
  null_project.replace(null_project.find(R"("projectId":")"), 12 + 38, R"("projectId":null)");
  const std::vector<Case> cases = {
      {"the policy moved on", Encoded(Content(old, NowMs())), "quarantined prompt_policy_closed"},
      {"an unknown product", Encoded(copilot), "pending "},
      {"a ninth member", ninth, "quarantined batch_invalid"},
      {"a null project", null_project, "quarantined batch_invalid"},
  };
  // The result of each pass goes unchecked. An unknown product fails the pass with a policy error
  // and leaves the item pending with an empty reason. Schema failures become batch_invalid
  // verdicts instead.
  for (const Case& c : cases) {
    const std::string id = Store(c.payload);
    (void)dispatcher_->Retry(base::Context::Background());
    EXPECT_EQ(Row(id, "status || ' ' || quarantine_reason"), c.status) << c.name;
  }
  // None of the four cases got as far as a request.
  EXPECT_TRUE(ingest_->Requests().empty());

  // Refused by the ingest service: set aside, and the device is not told.
  const std::string refused = Store(Content(now, NowMs()));
  // A 400 becomes a batch_rejected verdict. Failures of prompt items are never reported to the
  // authorization, so the device state stays connected.
  ingest_->Inject(IngestAnswer{.status = 400});
  ASSERT_TRUE(dispatcher_->Retry(base::Context::Background()));
  EXPECT_EQ(Row(refused, "status || ' ' || quarantine_reason"), "quarantined batch_rejected");
  EXPECT_EQ(State(), "connected");
}

TEST_F(PromptUploadTest, WithoutACurrentPolicyItemsWait) {
  Start();  // no prompt policy was ever handed over
  const std::string id = Store(Content(Policy(7, NowMs()), NowMs()));
  auto st = dispatcher_->Retry(base::Context::Background());
  // With no policy handed over, admission refuses and the pass fails. The attempt is still
  // counted, and the item stays pending.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), identity::ErrPromptPolicy));
  EXPECT_EQ(Row(id, "status || ' ' || attempt"), "pending 1");
  EXPECT_TRUE(ingest_->Requests().empty());
}

TEST(PromptItemTest, DecodesIntoOneRecordOfPrompts) {
  const identity::PolicyClaims claims(identity::MakeBinding(), 1767607200000);
  PromptContent content{.Authorization = claims.Token(),
                        .ProjectID = *claims.project_id,
                        .Revision = 1,
                        .Product = "codex",
                        .CapturedAt = 1767607200001,
                        .Input = "x"};
  storage::OutboxItem item;
  item.event_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";  // without the prefix
  item.kind = "prompt.content";
  item.batch_seq = 5;
  item.payload = Encoded(content);
  // The event id is used unchanged as the batch id, and the payload becomes the only record's
  // payload.
  auto batch = decodePromptItem("1.0", item);
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ(batch->BatchID, item.event_id);
  EXPECT_EQ(batch->Identity.DeviceID, identity::ASCIILower(identity::kDeviceID));
  EXPECT_EQ(batch->Records.at(0).Signal, "prompts");
  EXPECT_EQ(batch->Records.at(0).Payload, item.payload);

  const std::vector<std::pair<std::string, std::function<void(storage::OutboxItem&)>>> refused = {
      {"sequence 0", [](auto& i) { i.batch_seq = 0; }},
      {"no UUID", [](auto& i) { i.event_id = "prompt-1"; }},
      {"a token of two parts",
       [&](auto& i) {
         PromptContent c = content;
         // Dropping everything from the last dot on leaves a token of two dot-separated parts.
         c.Authorization = c.Authorization.substr(0, c.Authorization.rfind('.'));
         i.payload = Encoded(c);
       }},
      {"an input over the limit",
       [&](auto& i) {
         PromptContent c = content;
         // This input is one character over kPromptTextLimit.
         c.Input = std::string(otelreceiver::kPromptTextLimit + 1, 'a');
         i.payload = base::ToJson(c);
       }},
  };
  for (const auto& [name, change] : refused) {
    storage::OutboxItem bad = item;
    change(bad);
    // Each change goes through decodeIngestItem, the decoder the transport prepares items with,
    // and must fail with ErrIngestSchema.
    auto decoded = decodeIngestItem("1.0", bad);
    ASSERT_FALSE(decoded) << name;
    EXPECT_TRUE(base::Is(decoded.error(), ErrIngestSchema)) << name;
  }
}

}  // namespace
}  // namespace parvel::sync
