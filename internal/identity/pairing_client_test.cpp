/*
 * Checks the pairing HTTP client in two layers. Table tests call the pure helpers directly: base
 * URL normalisation, the time limit, the classification of refused replies and the quoting of the
 * curl trace. The PairingAtFake fixture starts a fake control plane for each test and points a
 * real client at it. Its tests inject replies at the create, claim and cancel paths, then check
 * the returned states, the failure reasons and the trace files written on the way, including that
 * no trace holds the polling secret.
 */
#include "internal/identity/pairing_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>

#include "internal/base/json_writer.h"
#include "internal/identity/device_api_testing.h"
#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakeControlPlane;
using fakes::FakeReply;

// In the accepted rows, surrounding whitespace and one trailing slash are dropped and the scheme
// is lower-cased, while host case is kept (LOCALHOST stays). Plain http passes only for the
// loopback hosts listed here.
TEST(PairingHTTPClient, BaseURLRules) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"https://cp.example.com", "https://cp.example.com"},
      {"  https://cp.example.com/ \n", "https://cp.example.com"},
      {"HTTPS://cp.example.com:8443/", "https://cp.example.com:8443"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://LOCALHOST:1", "http://LOCALHOST:1"},
      {"http://[::1]:1", "http://[::1]:1"},
  };
  for (const auto& [url, base] : accepted) {
    auto client = NewPairingHTTPClient(url);
    ASSERT_TRUE(client) << url;
    EXPECT_EQ((*client)->BaseURL(), base);
  }
  // Each rejected form fails with kPairingRequestInvalid: empty text, any path or encoded slash, a
  // query (even a bare "?"), userinfo, a fragment, a missing scheme or host, ftp, and http to a
  // non-loopback host such as 10.0.0.1.
  for (const char* url :
       {"", "https://cp.example.com/v1", "https://cp.example.com/?", "https://cp.example.com?x=1",
        "https://user@cp.example.com", "https://cp.example.com/#top", "http://cp.example.com",
        "http://10.0.0.1", "ftp://cp.example.com", "https://cp.example.com/%2F", "cp.example.com",
        "https:///x"}) {
    auto client = NewPairingHTTPClient(url);
    ASSERT_FALSE(client) << url;
    EXPECT_EQ(ReasonOf(client.error()), kPairingRequestInvalid) << url;
  }
}

// The client's own timeout is capped: 30s becomes 10s and 5s stays 5s. Zero or negative means no
// usable limit, so 10s is used instead.
TEST(PairingHTTPClient, TimeLimitIsAtMostTenSeconds) {
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases = {
      {30s, 10s}, {5s, 5s}, {0s, 10s}, {-1s, 10s}, {10s, 10s}};
  for (const auto& [given, used] : cases) {
    auto http = std::make_shared<httpclient::Client>(httpclient::ClientOptions{.timeout = given});
    auto client = NewPairingHTTPClient("https://cp.example.com", http);
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->HTTP().options().timeout, used) << given.count();
  }
  // A client built without its own HTTP client also gets the 10s limit.
  auto defaulted = NewPairingHTTPClient("https://cp.example.com");
  EXPECT_EQ((*defaulted)->HTTP().options().timeout, 10s);
}

// Classification reads the status first and the body second. 429 and every status of 500 or more,
// even 600, are temporary whatever the body says. The other codes need a body that is exactly one
// object with one string member "code".
TEST(PairingHTTPClient, ClassifiesRefusedReplies) {
  struct Case {
    int status;
    std::string body;
    std::string_view reason;
    std::string_view recovery;
  };
  // An extra member, a "Code" key, a null or numeric code, or two concatenated objects all demote
  // a reply to kPairingRejected. 302 is a rejection too. Only the three listed 400 codes mean the
  // request itself was malformed, which points the user to restarting the daemon.
  const Case cases[] = {
      {429, "{}", kPairingTemporarilyUnavailable, kRecoveryCheckNetworkAndRetry},
      {503, R"({"code":"invalid_pairing_proof"})", kPairingTemporarilyUnavailable,
       kRecoveryCheckNetworkAndRetry},
      {600, "", kPairingTemporarilyUnavailable, kRecoveryCheckNetworkAndRetry},
      {403, R"({"code":"invalid_pairing_credentials"})", kPairingCredentialsInvalid,
       kRecoveryRetryPairing},
      {403, R"({"code":"invalid_pairing_credentials","detail":"x"})", kPairingRejected,
       kRecoveryRetryPairing},
      {403, R"({"Code":"invalid_pairing_credentials"})", kPairingRejected, kRecoveryRetryPairing},
      {403, R"({"code":null})", kPairingRejected, kRecoveryRetryPairing},
      {403, R"({"code":1})", kPairingRejected, kRecoveryRetryPairing},
      {409, R"({"code":"pairing_conflict"})", kPairingConflict, kRecoveryRetryPairing},
      {409, R"({"code":"pairing_unavailable"})", kPairingTemporarilyUnavailable,
       kRecoveryCheckNetworkAndRetry},
      {400, R"({"code":"invalid_pairing_proof"})", kPairingRequestInvalid, kRecoveryRestartDaemon},
      {400, R"({"code":"invalid_idempotency_key"})", kPairingRequestInvalid,
       kRecoveryRestartDaemon},
      {400, R"({"code":"invalid_pairing_request"})", kPairingRequestInvalid,
       kRecoveryRestartDaemon},
      {400, R"({"code":"something_else"})", kPairingRejected, kRecoveryRetryPairing},
      {400, R"({"code":"a"} {"code":"b"})", kPairingRejected, kRecoveryRetryPairing},
      {302, "", kPairingRejected, kRecoveryRetryPairing},
  };
  for (const Case& c : cases) {
    const PairingFailure f = classifyPairingResponse(c.status, c.body);
    EXPECT_EQ(f.ReasonCode, c.reason) << c.status << " " << c.body;
    EXPECT_EQ(f.Recovery, c.recovery) << c.status << " " << c.body;
    // Retryable holds for exactly the temporarily-unavailable rows of this table.
    EXPECT_EQ(f.Retryable, c.reason == kPairingTemporarilyUnavailable);
  }
}

// The request trace keeps the body verbatim. In the curl trace every argument is single-quoted,
// and an embedded quote is written as '\'' (close, escaped quote, reopen), so pasting the line
// into a shell sends the same bytes.
TEST(PairingHTTPClient, CurlTraceQuotesWhatItReplays) {
  TraceFolder traces;
  writePairingCurl("http://127.0.0.1:9", R"({"name":"it's"})", "k-1");
  EXPECT_EQ(traces.Read(kPairingRequestTrace), R"({"name":"it's"})");
  EXPECT_EQ(traces.Read(kPairingCurlTrace),
            "curl -i -X POST 'http://127.0.0.1:9' -H 'Accept: application/json' -H "
            "'Content-Type: application/json' -H 'Idempotency-Key: k-1' --data-raw "
            "'{\"name\":\"it'\\''s\"}'\n");
}

class PairingAtFake : public ::testing::Test {
 protected:
  // A failed start aborts SetUp, so no test body runs without a fake. The client is built against
  // the fake's address.
  void SetUp() override {
    auto started = FakeControlPlane::Start();
    ASSERT_TRUE(started) << started.error().Text();
    fake_ = std::move(*started);
    client_ = ClientOf(*fake_);
  }

  // A valid create reply with member overrides (name -> JSON text; empty
  // text removes the member).
  static std::string CreateReply(const std::map<std::string, std::string>& overrides = {}) {
    // The defaults form an accepted reply: a 43-character secret, and an expiry 300s from now so
    // the reply is not yet stale.
    std::map<std::string, std::string> members = {
        {"pairingId", R"("0f8fad5b-d9cb-469f-a165-70867728950e")"},
        {"userCode", R"("ABCDE-12345")"},
        {"pollingSecret", "\"" + std::string(43, 'A') + "\""},
        {"verificationUri", R"("https://cp.example/daemon/connect")"},
        {"expiresAt", "\"" + base::FormatRecordTime(base::Now() + 300s) + "\""},
        {"intervalSeconds", "5"},
    };
    // Overrides replace members by exact key. A key differing only in case, such as "USERCODE", is
    // added as a second member instead.
    for (const auto& [k, v] : overrides) members[k] = v;
    std::string out = "{";
    // std::map yields the members in key order. A comma is written only once out holds more than
    // the opening brace.
    for (const auto& [k, v] : members) {
      if (v.empty()) continue;
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + v;
    }
    return out + "}";
  }

  base::Result<PairingStart> Create() {
    // Each call takes a fresh request from the test device.
    return client_->Create(base::Context::Background(), device_.Request());
  }

  TraceFolder traces_;
  std::unique_ptr<FakeControlPlane> fake_;
  std::shared_ptr<PairingHTTPClient> client_;
  TestDevice device_;
};

TEST_F(PairingAtFake, CreateClaimAndCancel) {
  const EnrollmentRequest request = device_.Request();
  auto start = client_->Create(base::Context::Background(), request);
  ASSERT_TRUE(start) << start.error().Text();
  auto at_fake = fake_->LastPairing();
  ASSERT_TRUE(at_fake);
  // A plain create carries no purpose. Every field of the start must match what the fake recorded
  // for the same pairing.
  EXPECT_EQ(start->Purpose, "");
  EXPECT_EQ(start->PairingID, at_fake->id);
  EXPECT_EQ(start->UserCode, at_fake->user_code);
  EXPECT_TRUE(Matches(userCodePattern(), start->UserCode));
  EXPECT_EQ(start->PollingSecret.view(), at_fake->polling_secret);
  EXPECT_EQ(start->VerificationURI, "https://control-plane.example/daemon/connect");
  EXPECT_EQ(start->ExpiresAt, at_fake->expires_at);
  // The fake's interval of 1 is passed through unchanged.
  EXPECT_EQ(start->IntervalSeconds, 1);
  ASSERT_TRUE(start->request);
  // The start keeps the request it was created for, and so its idempotency key.
  EXPECT_EQ(start->request->IdempotencyKey, request.IdempotencyKey);

  // The create traces: the exact body sent, and a command line replaying it.
  const auto sent = fake_->Requests(kPairingsPath);
  // Exactly one create reached the fake. Its idempotency header and body are what the traces must
  // show.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), request.IdempotencyKey);
  EXPECT_EQ(traces_.Read(kPairingRequestTrace), sent[0].body);
  EXPECT_EQ(traces_.Read(kPairingCurlTrace),
            "curl -i -X POST '" + fake_->URL() +
                "/v1/device-pairings' -H 'Accept: application/json' -H 'Content-Type: "
                "application/json' -H 'Idempotency-Key: " +
                request.IdempotencyKey + "' --data-raw '" + sent[0].body + "'\n");

  // Before approval, a claim reports pending with no binding.
  auto pending = client_->Claim(base::Context::Background(), *start, device_.key);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->State, "pending");
  EXPECT_EQ(pending->IntervalSeconds, 1);
  EXPECT_FALSE(pending->Binding);

  ASSERT_TRUE(fake_->Approve(start->PairingID));
  // After approval, the claim carries a binding that must fit the original request. Claiming the
  // same pairing again then reports already_used.
  auto approved = client_->Claim(base::Context::Background(), *start, device_.key);
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(approved->State, "approved");
  ASSERT_TRUE(approved->Binding);
  EXPECT_TRUE(validEnrollmentResponse(*approved->Binding, request));
  auto again = client_->Claim(base::Context::Background(), *start, device_.key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, "already_used");

  auto other = Create();
  ASSERT_TRUE(other);
  // Cancelling a second pairing is reported as cancelled, and the fake counts exactly one cancel
  // for it.
  auto cancelled = client_->Cancel(base::Context::Background(), *other, device_.key);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->State, "cancelled");
  EXPECT_EQ(fake_->Pairing(other->PairingID)->cancels, 1);

  EXPECT_EQ(Refusals(*fake_), "");
  // Claims carry the polling secret; no trace does.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(traces_.dir())) {
    if (!entry.is_regular_file()) continue;
    auto text = base::ReadFileNoFollow(entry.path());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(at_fake->polling_secret), std::string::npos) << entry.path();
  }
}

TEST_F(PairingAtFake, CreateRefusalsAndReplyChecks) {
  // Trailing spaces pad a valid reply to exactly kMaxDeviceAPIReplyBytes. The row using it expects
  // acceptance, so the limit is inclusive.
  const std::string exact = [] {
    std::string reply = CreateReply();
    return reply + std::string(kMaxDeviceAPIReplyBytes - reply.size(), ' ');
  }();
  struct Case {
    std::string name;
    FakeReply reply;
    std::string_view reason;  // empty: accepted
    // An empty status_trace means the row does not check the status trace.
    std::string status_trace = "";
  };
  // Only 200 is accepted, even with a valid body under 201. An oversize 503 is still temporary,
  // because status is judged before size, while an oversize 200 is invalid. A user code must avoid
  // lower case and the letter O, the interval must lie in 1..60, the secret must be 43 characters,
  // and the URI must have the expected path.
  const std::vector<Case> cases = {
      {"503 any body", {503, "<html>"}, kPairingTemporarilyUnavailable, "status=503 code=\n"},
      {"503 with code",
       {503, R"({"code":"unavailable"})"},
       kPairingTemporarilyUnavailable,
       "status=503 code=unavailable\n"},
      {"429", {429, "{}"}, kPairingTemporarilyUnavailable},
      {"credentials",
       {403, R"({"code":"invalid_pairing_credentials"})"},
       kPairingCredentialsInvalid,
       "status=403 code=invalid_pairing_credentials\n"},
      {"credentials and more",
       {403, R"({"code":"invalid_pairing_credentials","x":1})"},
       kPairingRejected},
      {"201 with a valid body", {201, CreateReply()}, kPairingRejected},
      {"redirect", FakeControlPlane::Redirect(302, "https://elsewhere.example/"), kPairingRejected,
       "status=302 code=\n"},
      {"oversize 200", FakeControlPlane::Oversize(200), kPairingResponseInvalid},
      {"oversize 503", FakeControlPlane::Oversize(503), kPairingTemporarilyUnavailable},
      {"exactly the limit", {200, exact}, ""},
      {"extra member", {200, CreateReply({{"extra", "1"}})}, kPairingResponseInvalid},
      {"member twice in other case",
       {200, CreateReply({{"USERCODE", R"("ABCDE-12345")"}})},
       kPairingResponseInvalid},
      {"lower-case user code",
       {200, CreateReply({{"userCode", R"("abcde-12345")"}})},
       kPairingResponseInvalid},
      {"user code with O",
       {200, CreateReply({{"userCode", R"("ABCDO-12345")"}})},
       kPairingResponseInvalid},
      {"interval 0", {200, CreateReply({{"intervalSeconds", "0"}})}, kPairingResponseInvalid},
      {"interval 61", {200, CreateReply({{"intervalSeconds", "61"}})}, kPairingResponseInvalid},
      {"short secret",
       {200, CreateReply({{"pollingSecret", "\"" + std::string(42, 'A') + "\""}})},
       kPairingResponseInvalid},
      {"other path",
       {200, CreateReply({{"verificationUri", R"("https://cp.example/x")"}})},
       kPairingResponseInvalid},
      {"bad expiry", {200, CreateReply({{"expiresAt", R"("tomorrow")"}})}, kPairingResponseInvalid},
      {"bad pairing id",
       {200, CreateReply({{"pairingId", R"("pairing-1")"}})},
       kPairingResponseInvalid},
      {"no interval", {200, CreateReply({{"intervalSeconds", ""}})}, kPairingResponseInvalid},
  };
  // The status trace is deleted before each row, so a file left by an earlier row cannot satisfy
  // the check.
  for (const Case& c : cases) {
    (void)base::RemoveAll(traces_.dir() + "/parvel/" + std::string(kPairingStatusTrace));
    fake_->Inject(kPairingsPath, c.reply);
    auto start = Create();
    if (c.reason.empty()) {
      EXPECT_TRUE(start) << c.name << ": " << start.error().Text();
      continue;
    }
    ASSERT_FALSE(start) << c.name;
    EXPECT_EQ(ReasonOf(start.error()), c.reason) << c.name;
    if (!c.status_trace.empty()) {
      EXPECT_EQ(traces_.Read(kPairingStatusTrace), c.status_trace) << c.name;
    }
  }
  // Oversize replies leave no status trace.
  (void)base::RemoveAll(traces_.dir() + "/parvel/" + std::string(kPairingStatusTrace));
  // An oversize 403 is reported as an invalid response and writes no status line at all.
  fake_->Inject(kPairingsPath, FakeControlPlane::Oversize(403));
  EXPECT_EQ(ReasonOf(Create().error()), kPairingResponseInvalid);
  EXPECT_EQ(traces_.Read(kPairingStatusTrace), "");
  EXPECT_EQ(Refusals(*fake_), "");

  // A request that is not valid is never sent.
  EnrollmentRequest bad = device_.Request();
  // With a non-UUID key the create is refused locally. The fake's request count stays unchanged,
  // which shows nothing was sent.
  bad.IdempotencyKey = "not-a-uuid";
  const size_t before = fake_->Requests().size();
  auto refused = client_->Create(base::Context::Background(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ReasonOf(refused.error()), kPairingRequestInvalid);
  EXPECT_EQ(fake_->Requests().size(), before);
}

// Claim replies are read strictly, as the rows show. Pending and slow_down need an interval in
// 1..60, and a null binding is tolerated. Denied with interval 5 is refused, while expired with 0
// is accepted. A binding for another device's key is refused on both the claim and the cancel
// path.
TEST_F(PairingAtFake, ClaimReplyShapes) {
  auto start = Create();
  ASSERT_TRUE(start);
  TestDevice stranger;
  const EnrollmentRequest other_request = stranger.Request();
  // A binding of another key: never accepted for this pairing.
  const std::string foreign_binding =
      R"({"installation":{"id":"0f8fad5b-d9cb-469f-a165-70867728950e","deviceId":")" +
      std::string(kTestDeviceID) +
      R"(","status":"active","enrolledAt":"2026-01-01T00:00:00Z","keyFingerprint":")" +
      other_request.keyFingerprint() +
      R"("},"identity":{"auth0OrganizationId":"org","auth0UserId":"u","organizationName":"O"}})";
  struct Case {
    std::string body;
    bool claim;
    std::string state;  // empty: refused
  };
  const std::vector<Case> cases = {
      {R"({"state":"pending","intervalSeconds":2})", true, "pending"},
      {R"({"state":"slow_down","intervalSeconds":30,"binding":null})", true, "slow_down"},
      {R"({"state":"pending","intervalSeconds":0})", true, ""},
      {R"({"state":"pending","intervalSeconds":61})", true, ""},
      {R"({"state":"pending"})", true, ""},
      {R"({"state":"pending","intervalSeconds":2,"binding":)" + foreign_binding + "}", true, ""},
      {R"({"state":"denied"})", true, "denied"},
      {R"({"state":"expired","intervalSeconds":0})", true, "expired"},
      {R"({"state":"denied","intervalSeconds":5})", true, ""},
      {R"({"state":"cancelled"})", false, "cancelled"},
      {R"({"state":"already_used"})", false, "already_used"},
      {R"({"state":"approved"})", true, ""},
      {R"({"state":"approved","binding":)" + foreign_binding + "}", true, ""},
      {R"({"state":"approved","binding":)" + foreign_binding + "}", false, ""},
      {R"({"state":"unknown"})", true, ""},
      {R"({"state":"denied","extra":true})", true, ""},
  };
  for (const Case& c : cases) {
    // Each row injects its reply at the path of the call it makes, claim or cancel.
    fake_->Inject(c.claim ? kClaimPath : kCancelPath, FakeReply{200, c.body});
    auto claim = c.claim ? client_->Claim(base::Context::Background(), *start, device_.key)
                         : client_->Cancel(base::Context::Background(), *start, device_.key);
    if (c.state.empty()) {
      ASSERT_FALSE(claim) << c.body;
      EXPECT_EQ(ReasonOf(claim.error()), kPairingResponseInvalid) << c.body;
    } else {
      ASSERT_TRUE(claim) << c.body << ": " << claim.error().Text();
      EXPECT_EQ(claim->State, c.state);
    }
  }
  EXPECT_EQ(Refusals(*fake_), "");

  // A start of an unknown purpose is never sent.
  PairingStart odd = start->Clone();
  odd.Purpose = "other";
  EXPECT_EQ(ReasonOf(client_->Claim(base::Context::Background(), odd, device_.key).error()),
            kPairingResponseInvalid);
  // A secret the control plane does not know.
  PairingStart forged = start->Clone();
  // The forged secret has the valid length, so it passes local checks. The fake refuses it as bad
  // credentials.
  forged.PollingSecret = base::SecretBytes(std::string(43, 'A'));
  EXPECT_EQ(ReasonOf(client_->Claim(base::Context::Background(), forged, device_.key).error()),
            kPairingCredentialsInvalid);
}

TEST_F(PairingAtFake, NoReplyIsTemporarilyUnavailable) {
  // A connection that finds nothing listening maps to the temporary, retryable failure.
  fake_.reset();  // nothing listens at the address any more
  auto start = Create();
  ASSERT_FALSE(start);
  EXPECT_EQ(ReasonOf(start.error()), kPairingTemporarilyUnavailable);
  EXPECT_TRUE(AsPairingFailure(start.error())->Retryable);
}

}  // namespace
}  // namespace parvel::identity
