// Uploads from the outside: the staged ParvelService paired with the fake
// control plane uploads what its outbox holds to a fake ingest on loopback;
// sqlite3 reads (and here and there writes) the outbox, openssl checks a
// signature over a base rebuilt here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/time_text.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/device_requests.h"
#include "tests/fakes/ingest.h"

namespace parvel::e2e {
namespace {

namespace json = boost::json;
using fakes::IngestAnswer;

constexpr std::string_view kConfirm = "/v1/device-installations/confirm";

using fakes::Lower;

class UploadE2ETest : public IngestE2ETest {
 protected:
  void SetUp() override {
    IngestE2ETest::SetUp();
    if (IsSkipped()) return;
    StartFakes(sync_seconds_);
  }

  // Starts the service uploading to endpoint (the fake ingest when empty),
  // and pairs it.
  void StartPaired(const std::string& endpoint = "") {
    UploadTo(endpoint);
    StartService();
    installation_ = PairAndConnect();
    ASSERT_FALSE(installation_.empty());
    device_ = fake_->Installation(installation_)->device_id;
  }

  std::string Row(const std::string& id, const std::string& columns) {
    return Sql("SELECT " + columns + " FROM outbox WHERE event_id = '" + id + "'");
  }

  // The envelope the raw sink stores for request, for this device.
  std::string Envelope(const google::protobuf::Message& request, const std::string& batch_id,
                       std::string signal = "logs") {
    otelreceiver::rawOTLPEnvelope e;
    e.BatchID = batch_id;
    e.Identity = {"org_fake", "auth0|fake-user", Lower(device_)};
    e.Signal = std::move(signal);
    e.PayloadBase64 = base::Base64Encode(request.SerializeAsString());
    return otelreceiver::MarshalEnvelope(e);
  }
  // Writes one item into the outbox as the sink stores it; its event id.
  std::string Store(const std::string& payload, const std::string& batch_id) {
    const std::string id = "ingest-" + batch_id;
    const std::string now = base::FormatOutboxTime(base::Now());
    Sql("INSERT INTO outbox (event_id, kind, priority, attempt, "
        "next_attempt_at, created_at, "
        "payload, status, destination, batch_seq) VALUES ('" +
        id + "', 'otel.logs', 10, 0, '" + now + "', '" + now + "', '" + payload +
        "', 'pending', 'ingest/" + Lower(installation_) + "', " + std::to_string(++seq_) + ")");
    return id;
  }
  std::string StoreLogs(const std::string& batch_id) {
    return Store(Envelope(otelreceiver::testing::ValidLogs(), batch_id), batch_id);
  }

  json::value Sync() { return PayloadOf(Probe("status.get")).at("sync"); }

  void ExpectNoUploads(const std::string& endpoint);

  std::string installation_;
  std::string device_;
  int seq_ = 100;
  int64_t sync_seconds_ = 2;
};

// Policy syncs far apart. Each sync confirms the authorization anew, and
// the failure of an upload signed before it is stale and ignored: with a
// sync between an upload and its refusal, the next item goes without the
// confirmation that the refusal otherwise asks for.
class UploadRefusalE2ETest : public UploadE2ETest {
 protected:
  UploadRefusalE2ETest() { sync_seconds_ = 30; }
};

TEST_F(UploadE2ETest, UploadsAStoredItemSignedAndAcknowledged) {
  StartPaired();
  ASSERT_TRUE(Await([&] {
    const json::value sync = Sync();
    return Text(sync, "state") == "running" && !Text(sync, "last_success_at").empty();
  })) << json::serialize(Sync());
  const json::value retried = PayloadOf(Probe("sync.retry", "{}"));
  EXPECT_EQ(Text(retried, "state"), "running") << json::serialize(retried);
  // The sequence block is reserved in the secure store.
  const std::string mark =
      Secret("parvel/local-ingest/sequence/" + device_ + "/high-water").value_or("0");
  EXPECT_GT(std::stoll(mark), 1'700'000'000'000'000) << mark;

  const std::string batch_id = "6a1e0c3b-55d0-4b1e-9c37-0f4a1ab2c3d4";
  const std::string id = StoreLogs(batch_id);
  ASSERT_TRUE(ingest_->AwaitRequests(1, 30s));
  const fakes::IngestRequest r = ingest_->Requests()[0];
  EXPECT_EQ(r.path, "/v1/batches");
  EXPECT_TRUE(r.Header("Parvel-Ingest-Grant"));
  EXPECT_EQ(r.Header("Parvel-Installation"), Lower(installation_));
  EXPECT_EQ(r.Header("Parvel-Device"), Lower(device_));
  const std::string digest = "sha-256=:" + base::Base64Encode(fakes::SHA256(r.body)) + ":";
  EXPECT_EQ(r.Header("Content-Digest"), digest);

  const json::value body = json::parse(r.body);
  std::vector<std::string> members;
  for (const auto& m : body.as_object()) members.emplace_back(m.key());
  EXPECT_EQ(members, (std::vector<std::string>{"batch_id", "batch_seq", "schema_version",
                                               "daemon_version", "identity", "records"}));
  EXPECT_EQ(Text(body, "batch_id"), batch_id);
  EXPECT_EQ(body.at("batch_seq"), seq_);
  EXPECT_EQ(body.at("schema_version"), 2);
  EXPECT_EQ(Text(body, "daemon_version"), "1.0.5");
  EXPECT_EQ(Text(body.at("identity"), "device_id"), Lower(device_));
  const json::value& record = body.at("records").as_array().at(0);
  EXPECT_EQ(Text(record, "signal"), "logs");
  EXPECT_TRUE(record.at("payload").as_object().contains("resourceLogs"));

  // A signature openssl verifies with the device key, over a base built here.
  EXPECT_TRUE(SignedByDevice(r, installation_, device_));

  EXPECT_TRUE(Await([&] { return Row(id, "count(*)") == "0"; }));
  EXPECT_EQ(ingest_->Stored(), std::vector<std::string>{batch_id});
}

TEST_F(UploadE2ETest, AnItemAnswered503IsRetriedWithTheSameBody) {
  StartPaired();
  ingest_->Inject({503, R"({"code":"unavailable"})"});
  const std::string id = StoreLogs("0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3");
  ASSERT_TRUE(ingest_->AwaitRequests(1, 30s));
  const base::Time answered = base::Now();
  ASSERT_TRUE(Await([&] { return Row(id, "status") == "pending"; }));
  EXPECT_EQ(Row(id, "attempt"), "1");
  auto due = base::ParseRFC3339(Row(id, "next_attempt_at"));
  ASSERT_TRUE(due);
  EXPECT_GT(*due, answered + 8s);
  EXPECT_LT(*due, answered + 12s);

  ASSERT_TRUE(ingest_->AwaitRequests(2, 30s));
  const auto requests = ingest_->Requests();
  EXPECT_GE(requests[1].at - requests[0].at, 9s);
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_NE(requests[1].Header("Signature-Input"), requests[0].Header("Signature-Input"));
  EXPECT_TRUE(Await([&] { return Row(id, "count(*)") == "0"; }));
}

TEST_F(UploadRefusalE2ETest, ItemsThatCanNeverGoAreSetAsideAndTheQueueMovesOn) {
  StartPaired();
  const std::string legacy =
      Store(R"({"schema_version":1,"events":[]})", "11111111-1111-4111-8111-111111111111");
  std::string broken =
      Envelope(otelreceiver::testing::ValidLogs(), "22222222-2222-4222-8222-222222222222");
  broken.replace(broken.find("\"payload_base64\":\"") + 18, 4, "!!!!");
  const std::string undecodable = Store(broken, "22222222-2222-4222-8222-222222222222");
  const std::string good = StoreLogs("33333333-3333-4333-8333-333333333333");
  ASSERT_TRUE(Await([&] { return Row(good, "count(*)") == "0"; }));
  EXPECT_EQ(Row(legacy, "status, quarantine_reason"), "quarantined|legacy_schema_v1");
  EXPECT_EQ(Row(undecodable, "status, quarantine_reason"), "quarantined|batch_invalid");
  EXPECT_EQ(ingest_->Requests().size(), 1u);

  // One refused by the ingest service is set aside; after the installation
  // is confirmed again the next goes.
  const size_t confirmations = fake_->Requests(kConfirm).size();
  ingest_->Inject({400, R"({"code":"invalid_batch"})"});
  const std::string refused = StoreLogs("44444444-4444-4444-8444-444444444444");
  const std::string next = StoreLogs("55555555-5555-4555-8555-555555555555");
  ASSERT_TRUE(Await([&] { return Row(refused, "status") == "quarantined"; }));
  EXPECT_EQ(Row(refused, "quarantine_reason"), "batch_rejected");
  // The confirmation comes with the runtime's next pass, up to a sync
  // interval away.
  ASSERT_TRUE(Await([&] { return Row(next, "count(*)") == "0"; }, 60s));
  EXPECT_GT(fake_->Requests(kConfirm).size(), confirmations);
  EXPECT_EQ(ingest_->Stored().back(), "55555555-5555-4555-8555-555555555555");
}

// What a folder tree holds, links not followed: each entry's kind, bytes,
// inode and modification time.
std::map<std::string, std::string> TreeState(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) state += " " + base::ReadFileNoFollow(path).value_or("<unread>");
    out[path] = std::move(state);
  }
  return out;
}

// One transcript line of Claude Code for a request.
std::string TranscriptLine(const std::string& request, const std::string& session, base::Time at,
                           int output, int thinking) {
  json::object usage{{"input_tokens", 12},
                     {"output_tokens", output},
                     {"output_tokens_details", {{"thinking_tokens", thinking}}}};
  json::object line{{"type", "assistant"},
                    {"requestId", request},
                    {"sessionId", session},
                    {"timestamp", base::FormatRecordTime(at)},
                    {"message",
                     {{"id", "msg_" + request},
                      {"role", "assistant"},
                      {"stop_reason", "end_turn"},
                      {"usage", std::move(usage)}}}};
  return json::serialize(line) + "\n";
}

// The attributes of the uploaded log record whose "request_id" is id.
json::array UploadedAttributes(const json::value& body, std::string_view id) {
  const json::value& payload = body.at("records").at(0).at("payload");
  for (const auto& resource : payload.at("resourceLogs").as_array()) {
    for (const auto& scope : resource.at("scopeLogs").as_array()) {
      for (const auto& record : scope.at("logRecords").as_array()) {
        const json::array& attributes = record.at("attributes").as_array();
        for (const auto& kv : attributes) {
          if (kv.at("key") == "request_id" &&
              kv.at("value").at("stringValue") == json::string_view(id)) {
            return attributes;
          }
        }
      }
    }
  }
  ADD_FAILURE() << "no record for " << id << " in " << json::serialize(body);
  return {};
}

// Claude Code's api_request records gain the thinking tokens that its own
// transcripts record; the transcripts are only read.
TEST_F(UploadE2ETest, ClaudeCodeRequestsCarryTheirReasoningTokens) {
  constexpr char kBearer[] = "claude-e2e-bearer";
  PutSecret("parvel/otel/claude_code/bearer", kBearer);
  const std::string claude = home_ + "/.claude";
  const std::string project = claude + "/projects/-home-dev-app";
  const std::string session = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9fa0b1c2";
  ASSERT_TRUE(base::MakeDirs(project, 0700));
  ASSERT_TRUE(base::MakeDirs(dir_ + "/elsewhere", 0700));
  StartPaired();
  const int port = std::stoi(StateValue("otel.receiver.port"));

  // R1 in the session's transcript; R2 only in a file that a link named
  // like a transcript points at; R3 nowhere.
  const base::Time now = base::Now();
  ASSERT_TRUE(base::WriteFileAtomic(project + "/" + session + ".jsonl",
                                    TranscriptLine("req_r1", session, now - 5s, 350, 120)));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/elsewhere/other.jsonl",
                                    TranscriptLine("req_r2", session, now - 5s, 350, 90)));
  ASSERT_EQ(
      ::symlink((dir_ + "/elsewhere/other.jsonl").c_str(), (project + "/linked.jsonl").c_str()), 0);
  const auto before = TreeState(claude);
  const auto outside = TreeState(dir_ + "/elsewhere");

  // One OTLP request of Claude Code to the receiver.
  using otelreceiver::testing::AddInt;
  using otelreceiver::testing::AddString;
  auto request = otelreceiver::testing::ServiceExport(
      &otelreceiver::testing::ExportLogsServiceRequest::add_resource_logs, "claude-code");
  auto* scope = request.mutable_resource_logs(0)->add_scope_logs();
  scope->mutable_scope()->set_name("com.anthropic.claude_code.events");
  const auto record = [&](const std::string& id, auto add_output) {
    auto* r = scope->add_log_records();
    r->set_time_unix_nano(static_cast<uint64_t>(now.time_since_epoch().count()));
    AddString(r->mutable_attributes(), "event.name", "api_request");
    AddString(r->mutable_attributes(), "session.id", session);
    AddString(r->mutable_attributes(), "request_id", id);
    add_output(r->mutable_attributes());
  };
  record("req_r1", [](auto* a) { AddString(a, "output_tokens", "350"); });
  record("req_r2", [](auto* a) { AddString(a, "output_tokens", "350.0"); });
  record("req_r3", [](auto* a) { AddInt(a, "output_tokens", 350); });
  const std::string body = request.SerializeAsString();
  const auto sent = std::chrono::steady_clock::now();
  httpserver::RawClient client(static_cast<uint16_t>(port));
  ASSERT_TRUE(
      client.Send("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Content-Type: application/x-protobuf\r\nAuthorization: Bearer " +
                  std::string(kBearer) + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body));
  ASSERT_EQ(httpserver::ParseReply(client.ReadReply()).status, 200);

  ASSERT_TRUE(ingest_->AwaitRequests(1, 60s));
  const fakes::IngestRequest upload = ingest_->Requests()[0];
  // The item waited for its transcript lines while it was younger than 5 s.
  EXPECT_GE(upload.at - sent, 5s);
  const json::value uploaded = json::parse(upload.body);
  const json::array r1 = UploadedAttributes(uploaded, "req_r1");
  ASSERT_FALSE(r1.empty());
  EXPECT_EQ(json::serialize(r1.back()),
            R"({"key":"reasoning_token_count","value":{"stringValue":"120"}})");
  for (const char* other : {"req_r2", "req_r3"}) {
    for (const auto& kv : UploadedAttributes(uploaded, other)) {
      EXPECT_NE(kv.at("key"), "reasoning_token_count") << other;
    }
  }
  EXPECT_TRUE(Await([&] { return Sql("SELECT count(*) FROM outbox") == "0"; }));
  EXPECT_EQ(ingest_->Requests().size(), 1u);

  EXPECT_EQ(TreeState(claude), before);
  EXPECT_EQ(TreeState(dir_ + "/elsewhere"), outside);
}

// An endpoint that is not allowed: pairing works, uploads never start.
void UploadE2ETest::ExpectNoUploads(const std::string& endpoint) {
  StartPaired(endpoint);
  const std::string id = StoreLogs("66666666-6666-4666-8666-666666666666");
  // A few passes of the device loop and of a dispatcher, had it started.
  const size_t syncs = fake_->Requests().size();
  ASSERT_TRUE(fake_->AwaitRequests("", syncs + 1, 30s));
  EXPECT_EQ(Text(Sync(), "state"), "disabled");
  EXPECT_EQ(Row(id, "status, attempt"), "pending|0");
  EXPECT_TRUE(ingest_->Requests().empty());
}

TEST_F(UploadE2ETest, ARemoteEndpointWithoutAnOptInIsRefused) {
  ExpectNoUploads("https://ingest.example.invalid");
}

TEST_F(UploadE2ETest, ARemoteEndpointWithTwoOptInsIsRefused) {
  env_.push_back("PARVEL_ALLOW_UAT_INGEST=1");
  env_.push_back("PARVEL_ALLOW_PROD_INGEST=1");
  ExpectNoUploads("https://ingest.parvel.com");
}

}  // namespace
}  // namespace parvel::e2e
