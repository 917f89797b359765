// Prompts from the outside: the staged ParvelService, paired with a fake
// control plane whose policy sync hands out a prompt policy, receives Claude
// Code's prompt records on its loopback receiver, keeps them in the prompt
// database (read here with sqlite3) and uploads them to a fake ingest.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/process.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/ingest.h"

namespace parvel::e2e {
namespace {

namespace json = boost::json;
using namespace otelreceiver::testing;

constexpr char kBearer[] = "claude-e2e-bearer";
constexpr int64_t kRevision = 5;

// A Claude Code export of one prompt record (or of one record that holds
// no prompt), stamped now.
std::string PromptLogs(const std::string& prompt) {
  auto request = ServiceExport(&ExportLogsServiceRequest::add_resource_logs, "claude-code");
  logs::LogRecord* r = request.mutable_resource_logs(0)->add_scope_logs()->add_log_records();
  r->set_time_unix_nano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count());
  AddString(r->mutable_attributes(), "event.name", prompt.empty() ? "api_request" : "user_prompt");
  if (!prompt.empty()) AddString(r->mutable_attributes(), "prompt", prompt);
  return request.SerializeAsString();
}

bool IsPrompts(const fakes::IngestRequest& r) {
  return r.body.find(R"("records":[{"signal":"prompts")") != std::string::npos;
}

class PromptE2ETest : public IngestE2ETest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The queue's 250 ms write and idle windows are not met by a service
    // slowed this much; the plain build runs these tests.
    GTEST_SKIP() << "timing-bound: not under the address sanitizer";
#endif
    IngestE2ETest::SetUp();
    if (IsSkipped()) return;
    StartFakes(1);
    fake_->SetPromptPolicy(fakes::FakePromptPolicy{.revision = kRevision});
    PutSecret("parvel/otel/claude_code/bearer", kBearer);
    UploadTo();
    StartService();
    ASSERT_FALSE(PairAndConnect().empty());
    port_ = std::stoi(Sql("SELECT value FROM state_store WHERE state_key='otel.receiver.port'"));
  }
  // Posts one export to the receiver as Claude Code does; true on 200.
  bool Post(const std::string& body) {
    httpserver::RawClient client(static_cast<uint16_t>(port_));
    const std::string request =
        "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
        "Authorization: Bearer " +
        std::string(kBearer) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    if (!client.Send(request)) return false;
    return httpserver::ParseReply(client.ReadReply()).status == 200;
  }

  // One query of the prompt database.
  std::string Prompts(const std::string& query) {
    auto run = base::RunCommand(base::Context::Background(), "/usr/bin/sqlite3",
                                {ConfigDir() + "/state.db.prompts.db", query});
    EXPECT_TRUE(run) << query;
    std::string out = run ? run->stdout_bytes : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::vector<fakes::IngestRequest> PromptUploads() {
    std::vector<fakes::IngestRequest> out;
    for (auto& r : ingest_->Requests()) {
      if (IsPrompts(r)) out.push_back(std::move(r));
    }
    return out;
  }

  // Holds the prompt uploads at the fake until ReleaseHeld and waits until
  // the first arrives. The service gives up on a held request after 10 s,
  // or at once when a policy sync brings a new ingest grant (every second
  // here), which cancels the uploads made under the old one; the item then
  // goes again later, with the same body, and is held again: it stays in
  // the outbox until ReleaseHeld.
  void HoldNextPromptUpload(const std::string& prompt) {
    const size_t held = ingest_->Held();
    ingest_->Inject(fakes::IngestAnswer{.hold = true, .prompts_only = true}, 100);
    // A queue still reconciling a policy change keeps what it is given local,
    // and one that cannot write in time drops it: a loaded machine may need
    // the request again.
    bool stored = false;
    for (int attempt = 0; attempt < 4 && !stored; ++attempt) {
      ASSERT_TRUE(Post(PromptLogs(prompt)));
      stored = Await([&] { return Prompts("SELECT count(*) FROM outbox") == "1"; }, 10s);
    }
    ASSERT_TRUE(stored);
    ASSERT_TRUE(ingest_->AwaitHeld(held + 1, 40s));
  }
  void ReleaseHeld() {
    ingest_->ClearInjected();
    ingest_->Release();
  }
  // Waits until the service has synced the policy count more times.
  void AwaitPolicySyncs(size_t count) {
    const size_t seen = fake_->Requests("/v1/device-installations/policy").size();
    ASSERT_TRUE(fake_->AwaitRequests("/v1/device-installations/policy", seen + count, 40s));
  }
  int port_ = 0;
};

TEST_F(PromptE2ETest, CapturedUnderThePolicyStoredAndUploaded) {
  HoldNextPromptUpload("hello");
  ASSERT_EQ(Prompts("SELECT count(*) FROM outbox"), "1");
  const std::string event_id = Prompts("SELECT event_id FROM outbox");
  const std::string payload = Prompts("SELECT CAST(payload AS TEXT) FROM outbox");
  const json::value p = json::parse(payload);
  EXPECT_EQ(Prompts("SELECT kind FROM outbox"), "prompt.content");
  EXPECT_FALSE(Text(p, "authorization").empty());
  EXPECT_EQ(Text(p, "projectId"), fakes::FakePromptPolicy{}.project_id);
  EXPECT_EQ(p.at("revision").as_int64(), kRevision);
  EXPECT_EQ(Text(p, "product"), "claude_code");
  EXPECT_EQ(Text(p, "input"), "hello");
  EXPECT_FALSE(p.at("truncated").as_bool());

  ReleaseHeld();
  ASSERT_TRUE(Await([&] { return Prompts("SELECT count(*) FROM outbox") == "0"; }));
  // Once, or again each time the service gave up on a held request: always
  // the same body.
  auto uploads = PromptUploads();
  ASSERT_GE(uploads.size(), 1u);
  for (const auto& u : uploads) EXPECT_EQ(u.body, uploads[0].body);
  const json::value body = json::parse(uploads[0].body);
  EXPECT_EQ(body.at("batch_id").as_string(), event_id.substr(std::string("prompt-").size()));
  EXPECT_NE(uploads[0].body.find(R"("payload":)" + payload + "}]}"), std::string::npos);
  // The policy the service holds now, which the fake signed for this device.
  EXPECT_TRUE(uploads[0].Header("Parvel-Prompt-Policy").has_value());

  // A prompt of characters that JSON escapes to six bytes each fits an
  // upload once shortened.
  const std::string escaped = std::string(8192, '\x01') + std::string(8192, '<');
  ASSERT_TRUE(Post(PromptLogs(escaped)));
  std::string big_body;
  ASSERT_TRUE(Await([&] {
    for (const auto& u : PromptUploads()) {
      if (u.body != uploads[0].body) big_body = u.body;
    }
    return !big_body.empty();
  }));
  const json::value big = json::parse(big_body);
  const json::value& big_payload = big.at("records").at(0).at("payload");
  EXPECT_LE(json::serialize(big_payload).size(), 65536u);  // written compactly as stored
  EXPECT_TRUE(big_payload.at("truncated").as_bool());
  ASSERT_TRUE(Await([&] { return Prompts("SELECT count(*) FROM outbox") == "0"; }));
}

TEST_F(PromptE2ETest, PolicyChangesCloseWhatWasCapturedUnderTheOldOne) {
  // Revision R+1 while an item of revision R is in flight.
  HoldNextPromptUpload("under five");
  fake_->SetPromptPolicy(fakes::FakePromptPolicy{.revision = kRevision + 1});
  ASSERT_TRUE(Await([&] {
    return Prompts("SELECT status || ' ' || quarantine_reason FROM outbox") ==
           "quarantined prompt_policy_closed";
  }));
  ReleaseHeld();

  // Disabled: captured prompts stay local.
  fake_->SetPromptPolicy(fakes::FakePromptPolicy{.enabled = false, .project_id = ""});
  AwaitPolicySyncs(2);
  const size_t uploads = PromptUploads().size();
  ASSERT_TRUE(Post(PromptLogs("local only")));
  ASSERT_TRUE(Await([&] {
    return Prompts("SELECT count(*) FROM outbox WHERE quarantine_reason = 'prompt_local_only'") ==
           "1";
  }));
  const json::value p = json::parse(Prompts(
      "SELECT CAST(payload AS TEXT) FROM outbox WHERE quarantine_reason = 'prompt_local_only'"));
  EXPECT_EQ(Text(p, "authorization"), "");
  EXPECT_EQ(Text(p, "input"), "local only");
  AwaitPolicySyncs(2);
  EXPECT_EQ(PromptUploads().size(), uploads);
}

TEST_F(PromptE2ETest, PromptsWaitWhileTelemetryKeepsArriving) {
  ASSERT_TRUE(Post(PromptLogs("later")));
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(Post(PromptLogs("")));
    std::this_thread::sleep_for(50ms);  // the telemetry's own cadence
  }
  EXPECT_TRUE(PromptUploads().empty());
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Await([&] { return PromptUploads().size() == 1; }));
  // About a second; far more only on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, Scaled(20s));
}

}  // namespace
}  // namespace parvel::e2e
