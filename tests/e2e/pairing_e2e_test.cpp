// Pairing from the outside: the staged ParvelService pointed at a fake
// control plane on loopback, driven over its socket by the app's signed
// client, the way a user pairs, loses the network, signs out, is revoked and
// pairs again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/time_text.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/control_plane.h"

namespace parvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using fakes::FakeControlPlane;
using fakes::FakeReply;

// Paths on the fake control plane whose recorded requests the tests inspect.
constexpr std::string_view kPairings = "/v1/device-pairings";
constexpr std::string_view kClaim = "/v1/device-pairings/claim";
constexpr std::string_view kCancel = "/v1/device-pairings/cancel";
constexpr std::string_view kPolicy = "/v1/device-installations/policy";

// Digits and capitals but I, L, O and U, in two groups of five.
bool UserCodeShape(std::string_view code) {
  // Thirty-two symbols; a valid code is 11 characters with '-' at index 5, so "ABCDE-12345" passes
  // and "ABCDI-12345" fails.
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (code.size() != 11 || code[5] != '-') return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i != 5 && kAlphabet.find(code[i]) == std::string_view::npos) return false;
  }
  return true;
}

class PairingE2ETest : public ControlPlaneE2ETest {
 protected:
  void SetUp() override {
    ControlPlaneE2ETest::SetUp();
    if (IsSkipped()) return;
    fakes::ControlPlaneOptions options;
    // Short syncs let the outage test see a failed sync and the one after it within seconds.
    options.next_sync_seconds = 2;  // policy syncs come every 2 s
    StartFake(options);
    tmp_ = dir_ + "/tmp";
    ASSERT_TRUE(base::MakeDirs(tmp_, 0700));
    // TMPDIR points at an empty folder the tests later require still to be empty, showing the
    // service wrote no temporary files there.
    env_.push_back("TMPDIR=" + tmp_);
    // The service is already running when each test body starts.
    StartService();
  }

  std::string Trace(std::string_view name) const {
    // A trace file the service writes into its private folder; "" when the file is absent or
    // cannot be read.
    auto text = base::ReadFileNoFollow(PrivateDir() + "/" + std::string(name));
    return text ? *text : "";
  }

  // Every regular file under dir holding needle.
  static std::vector<std::string> FilesHolding(const std::string& dir, std::string_view needle) {
    std::vector<std::string> found;
    // Only regular files are read, and without following links, so a secret found means the
    // service stored it in a file under dir.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      auto text = base::ReadFileNoFollow(entry.path());
      if (text && text->find(needle) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  std::string tmp_;
};

TEST_F(PairingE2ETest, PairsRidesOutAnOutageAndResumesAfterSignOut) {
  const json::value pending = Call("onboarding.start");
  ASSERT_EQ(Text(pending, "state"), "pending") << json::serialize(pending);
  const auto pairing = fake_->LastPairing();
  ASSERT_TRUE(pairing);
  EXPECT_TRUE(UserCodeShape(Text(pending, "user_code"))) << Text(pending, "user_code");
  EXPECT_EQ(Text(pending, "user_code"), pairing->user_code);
  EXPECT_EQ(Text(pending, "verification_uri"), "https://control-plane.example/daemon/connect");
  // The expiry the fake issued is shown in the service's seconds time format.
  EXPECT_EQ(Text(pending, "expires_at"), base::FormatSecondsTime(pairing->expires_at));
  EXPECT_EQ(Text(pending, "login_state"), "signed_out");

  // The create: an idempotency key and a proof the fake verified, traced
  // exactly in the private folder, nothing in TMPDIR.
  const auto creates = fake_->Requests(kPairings);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_TRUE(creates[0].Header("Idempotency-Key"));
  // An empty refusal means the fake accepted the proof on the create.
  EXPECT_EQ(creates[0].refusal, "");
  const std::string request_trace = PrivateDir() + "/parvel-pairing-request.json";
  EXPECT_EQ(Trace("parvel-pairing-request.json"), creates[0].body);
  EXPECT_EQ(ModeOf(request_trace), 0600u);
  EXPECT_EQ(ModeOf(PrivateDir()), 0700u);
  EXPECT_TRUE(Trace("parvel-pairing-curl.txt").starts_with("curl -i -X POST '" + fake_->URL()));
  EXPECT_TRUE(fs::is_empty(tmp_));

  // Approved in the browser: connected, with the organization's name.
  ASSERT_TRUE(fake_->Approve(pairing->id));
  const json::value connected = AwaitState("connected");
  EXPECT_EQ(Text(connected, "login_state"), "enabled");
  EXPECT_EQ(Text(connected, "organization_name"), "Example Org");
  const std::string installation = fake_->Pairing(pairing->id)->installation_id;
  EXPECT_NE(StateValue("identity/device-binding/v1").find(installation), std::string::npos);

  // The control plane is away for one policy sync.
  const size_t syncs = fake_->Requests(kPolicy).size();
  // Only one policy sync is answered 503; the following ones succeed again.
  fake_->Inject(kPolicy, FakeReply{503, R"({"code":"unavailable"})"});
  const json::value unavailable = AwaitState("unavailable");
  EXPECT_EQ(Text(unavailable, "recovery"), "check_network_and_retry");
  const std::string trace = Trace("parvel-runtime-debug.log");
  EXPECT_TRUE(trace.ends_with(
      " stage=policy code=DEVICE_AUTHORIZATION_UNAVAILABLE retryable=true http_status=503\n"))
      << trace;
  AwaitState("connected");
  // The next sync came after the 5 s back-off, not sooner.
  const auto policy = fake_->Requests(kPolicy);
  ASSERT_GE(policy.size(), syncs + 2);
  EXPECT_EQ(policy[syncs].status, 503);
  // The gap between the failed sync and the next must reflect a 5 s back-off rather than the 2 s
  // sync interval; 4500 ms allows timer slack and 15 s bounds it from above.
  const auto gap = policy[syncs + 1].at - policy[syncs].at;
  EXPECT_GE(gap, 4500ms);
  EXPECT_LT(gap, 15s);

  // Signed out; the next start resumes the binding with a signed create.
  EXPECT_EQ(Text(Call("onboarding.sign_out"), "state"), "signed_out");
  const json::value resumed = Call("onboarding.start");
  EXPECT_EQ(Text(resumed, "state"), "pending") << json::serialize(resumed);
  const auto resume = fake_->LastPairing();
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->purpose, "resume");
  // A resume create carries a Signature header, since the device already holds a binding.
  EXPECT_TRUE(fake_->Requests(kPairings).back().Header("Signature"));
  ASSERT_TRUE(fake_->Approve(resume->id));
  EXPECT_EQ(Text(AwaitState("connected"), "login_state"), "enabled");

  // No polling secret in any file of the service.
  for (const auto& secret : {pairing->polling_secret, resume->polling_secret}) {
    EXPECT_EQ(FilesHolding(home_, secret), std::vector<std::string>{});
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The logs export request a stored envelope carries.
otelreceiver::testing::ExportLogsServiceRequest CarriedLogs(const json::value& envelope) {
  otelreceiver::testing::ExportLogsServiceRequest stored;
  auto protobuf = base::Base64Decode(Text(envelope, "payload_base64"));
  // On a bad base64 or protobuf payload the test fails and an empty request is returned.
  EXPECT_TRUE(protobuf && stored.ParseFromString(*protobuf));
  return stored;
}

// "key=value" of each string attribute.
template <typename List>
std::vector<std::string> Strings(const List& attributes) {
  std::vector<std::string> out;
  // Only the string value is read; a non-string attribute would show as "key=".
  for (const auto& kv : attributes) out.push_back(kv.key() + "=" + kv.value().string_value());
  return out;
}

std::string CommitLogs(const std::string& email_key) {
  return otelreceiver::testing::CodexCommitRecord(email_key).SerializeAsString();
}

int PostLogs(int port, const std::string& bearer, const std::string& body) {
  httpserver::RawClient client(static_cast<uint16_t>(port));
  EXPECT_TRUE(client.Send(
      "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-protobuf\r\nAuthorization: Bearer " +
      bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // The status line of the reply; the request is sent on a fresh connection each call.
  return httpserver::ParseReply(client.ReadReply()).status;
}

TEST_F(PairingE2ETest, TelemetryIsStoredOnlyWhilePaired) {
  constexpr char kBearer[] = "codex-e2e-bearer";
  PutSecret("parvel/otel/codex/bearer", kBearer);
  // The receiver's port is read from the service's state.
  const int port = std::stoi(StateValue("otel.receiver.port"));

  // Not paired: answered as done, nothing stored.
  EXPECT_EQ(PostLogs(port, kBearer, CommitLogs("email")), 200);
  EXPECT_EQ(Sql("SELECT count(*) FROM outbox"), "0");

  const std::string installation = PairAndConnect();
  const std::string device = fake_->LastPairing()->device_id;
  EXPECT_EQ(PostLogs(port, kBearer, CommitLogs("email")), 200);
  ASSERT_EQ(Sql("SELECT count(*) FROM outbox"), "1");
  const std::string event_id = Sql("SELECT event_id FROM outbox");
  // One pending row with attempt 0 and priority 10, addressed to the lower-cased installation id.
  EXPECT_EQ(Sql("SELECT kind, destination, priority, attempt, status FROM outbox"),
            "otel.logs|ingest/" + boost::algorithm::to_lower_copy(installation) + "|10|0|pending");

  const json::value envelope = json::parse(Sql("SELECT payload FROM outbox"));
  EXPECT_EQ(envelope.at("schema_version"), 2);
  // The outbox event id is "ingest-" followed by the envelope's batch id.
  EXPECT_EQ(event_id, "ingest-" + Text(envelope, "batch_id"));
  EXPECT_EQ(Text(envelope, "signal"), "logs");
  EXPECT_EQ(Text(envelope, "content_type"), "application/x-protobuf");
  const json::value& identity = envelope.at("identity");
  EXPECT_EQ(Text(identity, "org_id"), "org_fake");
  EXPECT_EQ(Text(identity, "member_id"), "auth0|fake-user");
  EXPECT_EQ(Text(identity, "device_id"), boost::algorithm::to_lower_copy(device));

  const auto stored = CarriedLogs(envelope);
  ASSERT_EQ(stored.resource_logs_size(), 1);
  const auto resource = Strings(stored.resource_logs(0).resource().attributes());
  const auto& r = stored.resource_logs(0).scope_logs(0).log_records(0);
  const auto record = Strings(r.attributes());
  // Only the shown resource and record attributes remain; body, event name, severity text and
  // trace id are emptied while severity number 9 stays.
  EXPECT_EQ(resource,
            (std::vector<std::string>{"service.name=codex_exec", "parvel.safe.product=codex"}));
  EXPECT_EQ(record, (std::vector<std::string>{
                        "tool_name=Bash", "success=true", "parvel.safe.version=1",
                        "parvel.safe.family=vcs", "parvel.safe.operation=commit",
                        "parvel.safe.status=succeeded", "parvel.safe.evidence=commit_sha",
                        "parvel.safe.commit_sha=1a2b3c4", "parvel.safe.confirmed=1"}));
  EXPECT_FALSE(r.has_body());
  EXPECT_EQ(r.event_name(), "");
  EXPECT_EQ(r.severity_text(), "");
  EXPECT_EQ(r.trace_id(), "");
  EXPECT_EQ(r.severity_number(), 9);

  // "Email" is refused whole.
  EXPECT_EQ(PostLogs(port, kBearer, CommitLogs("Email")), 500);
  EXPECT_EQ(Sql("SELECT count(*) FROM outbox"), "1");

  // Signed out: answered as done, nothing stored.
  EXPECT_EQ(Text(Call("onboarding.sign_out"), "state"), "signed_out");
  // After sign-out the receiver again answers 200 but stores nothing.
  EXPECT_EQ(PostLogs(port, kBearer, CommitLogs("email")), 200);
  EXPECT_EQ(Sql("SELECT count(*) FROM outbox"), "1");
}

TEST_F(PairingE2ETest, ReportedPullRequestIsStoredAsTelemetry) {
  PairAndConnect();
  base::ProcessOptions options;
  options.timeout = Scaled(30s);
  // The reporter gets the test's environment, so it reaches the same running service.
  options.env = env_;
  options.max_stderr = 4096;
  auto run = base::RunProcess(
      base::Context::Background(), PARVEL_STAGED_REPORTER,
      {"pr", "--connector", "codex", "--url", "https://github.com/o/r/pull/42"}, options);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_status, 0) << run->stderr_bytes;
  EXPECT_EQ(run->stdout_bytes,
            "{\n  \"repository\": \"o/r\",\n  \"pr_number\": 42,\n"
            "  \"pr_url\": \"https://github.com/o/r/pull/42\"\n}\n");
  EXPECT_EQ(run->stderr_bytes, "");

  // A single pending logs row; the reported pull request is stored as telemetry.
  ASSERT_EQ(Sql("SELECT kind, status FROM outbox"), "otel.logs|pending");
  const auto stored = CarriedLogs(json::parse(Sql("SELECT payload FROM outbox")));
  ASSERT_EQ(stored.resource_logs_size(), 1);
  // The reporter's record names service "codex", unlike the "codex_exec" of the exported commit
  // record.
  EXPECT_EQ(Strings(stored.resource_logs(0).resource().attributes()),
            (std::vector<std::string>{"service.name=codex", "parvel.safe.product=codex"}));
  const auto record = Strings(stored.resource_logs(0).scope_logs(0).log_records(0).attributes());
  EXPECT_NE(std::ranges::find(record, "parvel.safe.pr_number=42"), record.end())
      << ::testing::PrintToString(record);
}

TEST_F(PairingE2ETest, RevocationThenReassignmentAndRebind) {
  const std::string installation = PairAndConnect();
  ASSERT_FALSE(installation.empty());

  ASSERT_TRUE(fake_->Revoke(installation));
  const json::value revoked = AwaitState("revoked");
  EXPECT_EQ(Text(revoked, "reason_code"), "revoked");
  EXPECT_EQ(Text(revoked, "recovery"), "administrator_action_required");
  EXPECT_TRUE(Trace("parvel-runtime-debug.log")
                  .ends_with(" code=INSTALLATION_REVOKED retryable=false http_status=403\n"))
      << Trace("parvel-runtime-debug.log");

  // Reassignment is reported as required but not yet allowed until the fake permits it.
  const json::value required = Call("onboarding.reassignment_status");
  EXPECT_EQ(Text(required, "reason_code"), "DEVICE_REASSIGNMENT_REQUIRED");
  EXPECT_EQ(required.at("reassignment_allowed"), false);

  ASSERT_TRUE(fake_->AllowReassignment(installation));
  const json::value rebound = Call("onboarding.rebind");
  EXPECT_EQ(Text(rebound, "state"), "signed_out") << json::serialize(rebound);
  EXPECT_EQ(Text(rebound, "recovery"), "pair_again");
  // Rebinding clears the stored binding and leaves the device signed out, asking to pair again.
  EXPECT_EQ(StateValue("identity/device-binding/v1").find(installation), std::string::npos);

  // And the device pairs again from scratch, as a new installation.
  const std::string again = PairAndConnect();
  EXPECT_FALSE(again.empty());
  // The new pairing yields a different installation id.
  EXPECT_NE(again, installation);
}

TEST_F(PairingE2ETest, CancelAndAFailedClaim) {
  ASSERT_EQ(Text(Call("onboarding.start"), "state"), "pending");
  const auto first = fake_->LastPairing();
  ASSERT_TRUE(first);
  const json::value cancelled = Call("onboarding.cancel");
  EXPECT_EQ(Text(cancelled, "reason_code"), "PAIRING_CANCELLED") << json::serialize(cancelled);
  const auto cancels = fake_->Requests(kCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].refusal, "");
  // The fake saw exactly one cancel for the first pairing, and the service accepted it.
  EXPECT_EQ(fake_->Pairing(first->id)->cancels, 1);

  // A claim answered 503 ends the attempt; nothing is retried.
  fake_->Inject(kClaim, FakeReply{503, R"({"code":"unavailable"})"});
  ASSERT_EQ(Text(Call("onboarding.start"), "state"), "pending");
  const auto second = fake_->LastPairing();
  ASSERT_TRUE(second);
  const json::value failed = AwaitState("failed");
  EXPECT_EQ(Text(failed, "reason_code"), "PAIRING_TEMPORARILY_UNAVAILABLE");
  EXPECT_EQ(Trace("parvel-pairing-http-status.log"), "status=503 code=unavailable\n");
  EXPECT_EQ(fake_->Pairing(second->id)->claims, 1) << "one claim, not retried";
  // The first attempt polls every second until its cancel, never after it.
  const int first_claims = fake_->Pairing(first->id)->claims;
  const auto claims = fake_->Requests(kClaim);
  // All claims but the last belong to the first attempt and precede its cancel; the last is the
  // second attempt's single claim.
  ASSERT_EQ(claims.size(), static_cast<size_t>(first_claims) + 1);
  for (int i = 0; i < first_claims; ++i) EXPECT_LT(claims[i].at, cancels[0].at);

  // Neither attempt's polling secret may appear in any file under the service's home.
  for (const auto& secret : {first->polling_secret, second->polling_secret}) {
    EXPECT_EQ(FilesHolding(home_, secret), std::vector<std::string>{});
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
}  // namespace parvel::e2e
