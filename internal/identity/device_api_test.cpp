/*
 * Tests PairingHTTPClient's signed calls against a fake control plane, and call
 * ParseRuntimeFailure and resumeClaimProof directly with hand-built inputs. The SignedAtFake
 * fixture starts a fake, builds a client for it and pairs a test device there, so each test starts
 * from an active binding and its key. Tests then confirm, sync policy, revoke, query reassignment
 * or run a resume pairing, injecting replies into the fake to check how each failure is
 * classified. Failures are compared as one "CODE/status[/retryable]" string, and each test ends by
 * expecting the fake's Refusals to be empty.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "internal/base/encoding.h"
#include "internal/base/json_writer.h"
#include "internal/identity/device_api_testing.h"
#include "internal/identity/errors.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using fakes::FakeControlPlane;
using fakes::FakeReply;

// "CODE/status/retryable" of a runtime failure.
std::string Runtime(const base::Error& err) {
  // Any error not built by RuntimeFailure::ToError gives a text that can never equal an expected
  // code, so the mismatch shows in the failing expectation.
  const RuntimeFailure* f = AsRuntimeFailure(err);
  if (f == nullptr) return "not a runtime failure: " + err.Text();
  // For example, a retryable 503 gives "DEVICE_AUTHORIZATION_UNAVAILABLE/503/retryable", while a
  // refused call made before any reply gives "DEVICE_VERIFICATION_FAILED/0".
  return f->Code + "/" + std::to_string(f->HTTPStatus) + (f->Retryable ? "/retryable" : "");
}

// The JSON text of value with one member changed (null text removes it).
std::string Edit(std::string_view text, const std::function<void(json::object&)>& edit) {
  // json::parse throws on malformed text, so only well-formed replies such as captured good ones
  // are passed in. The callback edits the top-level object in place and the result is serialized
  // again.
  json::value v = json::parse(text);
  edit(v.as_object());
  return json::serialize(v);
}

class SignedAtFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a running fake there is nothing to call, so the fixture stops here.
    auto started = FakeControlPlane::Start();
    ASSERT_TRUE(started) << started.error().Text();
    fake_ = std::move(*started);
    client_ = ClientOf(*fake_);
    // PairAtFake leaves the installation ID empty when pairing fails, which the next assertion
    // catches.
    binding_ = PairAtFake(*client_, *fake_, device_);
    ASSERT_FALSE(binding_.InstallationID.empty());
  }
  // Checked after every test, so a test passes only if the fake reports no refusals.
  void TearDown() override { EXPECT_EQ(Refusals(*fake_), ""); }

  base::Context ctx_ = base::Context::Background();
  TraceFolder traces_;
  std::unique_ptr<FakeControlPlane> fake_;
  std::shared_ptr<PairingHTTPClient> client_;
  TestDevice device_;
  ActiveBinding binding_;
};

TEST_F(SignedAtFake, ConfirmThenSyncThenRevocation) {
  // This is a confirmation of the binding just paired. The fake's authorization asks for the next
  // sync in 10 seconds and carries no prompt policy, which the client reads as an empty string.
  auto confirmation = client_->ConfirmInstallation(ctx_, binding_, device_.key);
  ASSERT_TRUE(confirmation) << Runtime(confirmation.error());
  EXPECT_EQ(confirmation->Authorization.State, "active");
  EXPECT_EQ(confirmation->Authorization.NextSyncSeconds, 10);
  EXPECT_FALSE(confirmation->IngestAdmissionGrant.empty());
  EXPECT_EQ(confirmation->PromptReportingPolicy, "");
  EXPECT_TRUE(validConfirmedBinding(confirmation->Binding, binding_));

  // A policy sync from version 0 is the only sync this client accepts as unchanged.
  auto sync = client_->Policy(ctx_, binding_, device_.key, 0);
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_EQ(sync->Authorization.State, "active");
  EXPECT_EQ(sync->PolicyVersion, 0);
  EXPECT_FALSE(sync->PolicyChanged);

  // The signed requests carry no Accept header, and each its own nonce.
  const auto policy = fake_->Requests(kPolicyPath);
  // Exactly one policy call has been made so far, so index 0 is the sync above.
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_FALSE(policy[0].Header("Accept"));
  // The expected body pins the member order of PolicyBody, the lower-cased identifiers and the
  // promptPolicyVersion of 1 that every sync sends.
  EXPECT_EQ(policy[0].body, R"({"installationId":")" + ASCIILower(binding_.InstallationID) +
                                R"(","deviceId":")" + ASCIILower(binding_.DeviceID) +
                                R"(","lastPolicyVersion":0,"promptPolicyVersion":1})");

  // A version out of range is refused before anything is sent.
  const size_t sent = fake_->Requests().size();
  // These are one below 0 and one above kMaxPolicyVersion, the two edges of the range Policy
  // checks.
  for (int64_t version : {int64_t{-1}, int64_t{9007199254740992}}) {
    auto refused = client_->Policy(ctx_, binding_, device_.key, version);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrDeviceRequest));
  }
  // The request count is unchanged, so neither refused call reached the fake.
  EXPECT_EQ(fake_->Requests().size(), sent);

  // Revoked: the control plane says so with a revoked authorization.
  ASSERT_TRUE(fake_->Revoke(binding_.InstallationID));
  auto revoked = client_->Policy(ctx_, binding_, device_.key, 0);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(Runtime(revoked.error()), "INSTALLATION_REVOKED/403");
  ASSERT_TRUE(AsRuntimeFailure(revoked.error())->Authorization);
  EXPECT_EQ(AsRuntimeFailure(revoked.error())->Authorization->State, "revoked");
  // The authorization carried in the failure must itself validate against the stored binding at
  // the current time.
  EXPECT_TRUE(ValidateAuthorization(*AsRuntimeFailure(revoked.error())->Authorization, binding_,
                                    base::Now()));

  // A revoked installation reports reassignment as not allowed until AllowReassignment flips it.
  auto reassignment = client_->ReassignmentStatus(ctx_, binding_, device_.key);
  ASSERT_TRUE(reassignment) << reassignment.error().Text();
  EXPECT_EQ(*reassignment, (ReassignmentStatus{"revoked", false}));
  ASSERT_TRUE(fake_->AllowReassignment(binding_.InstallationID));
  EXPECT_TRUE(client_->ReassignmentStatus(ctx_, binding_, device_.key)->ReassignmentAllowed);
  // A 403 with this code goes through ParseRuntimeFailure and needs no authorization member.
  fake_->Inject(kReassignmentStatusPath, {403, R"({"code":"device_reassignment_not_released"})"});
  EXPECT_EQ(Runtime(client_->ReassignmentStatus(ctx_, binding_, device_.key).error()),
            "DEVICE_REASSIGNMENT_REQUIRED/403");
}

TEST_F(SignedAtFake, FailuresOfSignedCalls) {
  // Good replies are captured from real calls so that each edited case below differs from an
  // accepted reply by one member only.
  ASSERT_TRUE(client_->ConfirmInstallation(ctx_, binding_, device_.key));
  const std::string good_confirm = fake_->Requests(kConfirmPath).back().reply;
  ASSERT_TRUE(client_->Policy(ctx_, binding_, device_.key, 0));
  const std::string good_policy = fake_->Requests(kPolicyPath).back().reply;

  struct Case {
    std::string name;
    std::string_view path;
    FakeReply reply;
    std::string want;  // empty: accepted
  };
  // The cases cover each branch of runtimeRequest and ParseRuntimeFailure, and each check of the
  // 200 replies of ConfirmInstallation and Policy.
  const std::vector<Case> cases = {
      {"503", kPolicyPath, {503, "{}"}, "DEVICE_AUTHORIZATION_UNAVAILABLE/503/retryable"},
      {"429", kConfirmPath, {429, ""}, "DEVICE_AUTHORIZATION_UNAVAILABLE/429/retryable"},
      {"404", kPolicyPath, {404, "{}"}, "DEVICE_VERIFICATION_FAILED/404"},
      {"600", kPolicyPath, {600, "{}"}, "DEVICE_VERIFICATION_FAILED/600"},
      {"redirect", kPolicyPath, FakeControlPlane::Redirect(307, "/elsewhere"),
       "DEVICE_VERIFICATION_FAILED/307"},
      {"oversize 200", kPolicyPath, FakeControlPlane::Oversize(200),
       "DEVICE_VERIFICATION_FAILED/200"},
      {"oversize 503", kPolicyPath, FakeControlPlane::Oversize(503),
       "DEVICE_AUTHORIZATION_UNAVAILABLE/503/retryable"},
      {"revoked without authorization",
       kPolicyPath,
       {403, R"({"code":"installation_revoked"})"},
       "DEVICE_VERIFICATION_FAILED/403"},
      {"reassignment not released",
       kConfirmPath,
       {403, R"({"code":"device_reassignment_not_released"})"},
       "DEVICE_REASSIGNMENT_REQUIRED/403"},
      {"confirmation without prompt policy", kConfirmPath, {200, good_confirm}, ""},
      {"prompt policy null",
       kConfirmPath,
       {200, Edit(good_confirm, [](json::object& o) { o["promptReportingPolicy"] = nullptr; })},
       "DEVICE_VERIFICATION_FAILED/200"},
      {"confirmation with extra member",
       kConfirmPath,
       {200, Edit(good_confirm, [](json::object& o) { o["extra"] = 1; })},
       "DEVICE_VERIFICATION_FAILED/200"},
      {"confirmation of another installation",
       kConfirmPath,
       {200, Edit(good_confirm,
                  [](json::object& o) {
                    o["binding"].as_object()["installation"].as_object()["id"] =
                        "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
                  })},
       "DEVICE_VERIFICATION_FAILED/200"},
      {"malformed grant",
       kConfirmPath,
       {200, Edit(good_confirm, [](json::object& o) { o["ingestAdmissionGrant"] = "a.b.c"; })},
       "DEVICE_VERIFICATION_FAILED/200"},
      {"policy version 1",
       kPolicyPath,
       {200, Edit(good_policy,
                  [](json::object& o) {
                    o["policy"] = json::parse(R"({"version":1,"changed":false})");
                  })},
       "DEVICE_VERIFICATION_FAILED/200"},
      {"policy changed missing",
       kPolicyPath,
       {200,
        Edit(good_policy, [](json::object& o) { o["policy"] = json::parse(R"({"version":0})"); })},
       "DEVICE_VERIFICATION_FAILED/200"},
      {"authorization not active",
       kPolicyPath,
       {200, Edit(good_policy,
                  [](json::object& o) { o["authorization"].as_object()["state"] = "revoked"; })},
       "DEVICE_VERIFICATION_FAILED/200"},
      {"malformed", kPolicyPath, {200, "{"}, "DEVICE_VERIFICATION_FAILED/200"},
  };
  for (const Case& c : cases) {
    fake_->Inject(c.path, c.reply);
    base::Status outcome = base::Ok();
    // Confirmation cases call ConfirmInstallation. All others call Policy with version 0.
    if (c.path == kConfirmPath) {
      if (auto r = client_->ConfirmInstallation(ctx_, binding_, device_.key); !r) {
        outcome = base::Fail(r.error());
      }
    } else if (auto r = client_->Policy(ctx_, binding_, device_.key, 0); !r) {
      outcome = base::Fail(r.error());
    }
    // The only accepted case is the unedited confirmation, whose reply lacks
    // promptReportingPolicy.
    if (c.want.empty()) {
      EXPECT_TRUE(outcome) << c.name << ": " << outcome.error().Text();
      continue;
    }
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(Runtime(outcome.error()), c.want) << c.name;
    // The sentinel ErrRetryableRuntimeFailure is present exactly when the expected string ends in
    // "/retryable", so callers can test retryability with base::Is.
    EXPECT_EQ(base::Is(outcome.error(), ErrRetryableRuntimeFailure), c.want.ends_with("/retryable"))
        << c.name;
  }

  // A binding that cannot be resumed is never sent; no client is unavailable.
  ActiveBinding revoked = binding_;
  // validResumableBinding refuses a revoked binding before signing, hence status 0.
  revoked.Status = "revoked";
  EXPECT_EQ(Runtime(client_->ConfirmInstallation(ctx_, revoked, device_.key).error()),
            "DEVICE_VERIFICATION_FAILED/0");
  TestDevice other;
  // A key other than the paired one fails inside runtimeRequest before any reply, also with status
  // 0.
  EXPECT_EQ(Runtime(client_->Policy(ctx_, binding_, other.key, 0).error()),
            "DEVICE_VERIFICATION_FAILED/0");
}

TEST(ParseRuntimeFailure, ByStatusAndBody) {
  const base::Time now = base::Now();
  ActiveBinding binding;
  // The binding's installation ID is upper-case while the authorization below writes it
  // lower-cased, so the accepted revoked case shows validation is not case-sensitive on this ID.
  binding.InstallationID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  binding.DeviceID = kTestDeviceID;
  // Builds an authorization object for the binding. It is checked now and valid until now, with
  // the given state and next-sync seconds.
  auto authorization = [&](std::string_view state, int64_t next_sync) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("installationId").String(ASCIILower(binding.InstallationID));
    w.Key("deviceId").String(ASCIILower(binding.DeviceID));
    w.Key("state").String(state).Key("reason").String("revoked").Key("revision").Int(3);
    w.Key("checkedAt").String(base::FormatSecondsTime(now));
    w.Key("authorization_valid_until").String(base::FormatSecondsTime(now));
    w.Key("nextSyncSeconds").Int(next_sync).EndObject();
    return w.str();
  };
  // A next sync of 30 is the form of revocation that ValidateAuthorization accepts, as the case
  // with 10 shows.
  const std::string revoked = authorization("revoked", 30);
  struct Case {
    int status;
    std::string body;
    std::string code;
    bool retryable;
    bool with_authorization;
  };
  // The cases check that 429 and 500 through 599 are retryable whatever the body, that 600 is not,
  // that only a 403 body is read, and that extra or miscased members void the body.
  const std::vector<Case> cases = {
      {429, "", "DEVICE_AUTHORIZATION_UNAVAILABLE", true, false},
      {500, "", "DEVICE_AUTHORIZATION_UNAVAILABLE", true, false},
      {599, "", "DEVICE_AUTHORIZATION_UNAVAILABLE", true, false},
      {600, "", "DEVICE_VERIFICATION_FAILED", false, false},
      {404, "", "DEVICE_VERIFICATION_FAILED", false, false},
      {403, R"({"code":"installation_revoked"})", "DEVICE_VERIFICATION_FAILED", false, false},
      {403, R"({"code":"installation_revoked","authorization":)" + revoked + "}",
       "INSTALLATION_REVOKED", false, true},
      {401, R"({"code":"installation_revoked","authorization":)" + revoked + "}",
       "DEVICE_VERIFICATION_FAILED", false, false},
      // Not a valid revocation: next sync must be 30.
      {403,
       R"({"code":"installation_revoked","authorization":)" + authorization("revoked", 10) + "}",
       "DEVICE_VERIFICATION_FAILED", false, false},
      {403, R"({"code":"installation_revoked","authorization":)" + revoked + R"(,"extra":1})",
       "DEVICE_VERIFICATION_FAILED", false, false},
      {403, R"({"code":"device_reassignment_not_released"})", "DEVICE_REASSIGNMENT_REQUIRED", false,
       false},
      {403, R"({"code":"device_reassignment_not_released","CODE":"x"})",
       "DEVICE_VERIFICATION_FAILED", false, false},
  };
  // HTTPStatus is copied unchanged in every branch, including 600.
  for (const Case& c : cases) {
    const RuntimeFailure f = ParseRuntimeFailure(c.status, c.body, now, binding);
    EXPECT_EQ(f.Code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(f.Retryable, c.retryable) << c.status;
    EXPECT_EQ(f.HTTPStatus, c.status);
    EXPECT_EQ(f.Authorization.has_value(), c.with_authorization) << c.body;
  }
}

TEST_F(SignedAtFake, ResumePairing) {
  // The idempotency key is a fresh UUID, and it must be in lower-case form to pass canonicalUUID.
  const std::string key = *randomUUID();
  auto start = client_->CreateResume(ctx_, binding_, device_.key, key);
  ASSERT_TRUE(start) << start.error().Text();
  EXPECT_EQ(start->Purpose, "resume");
  EXPECT_EQ(start->InstallationID, ASCIILower(binding_.InstallationID));
  EXPECT_EQ(start->IntervalSeconds, 5);
  // A resume start carries the stored binding in resumeBinding and leaves request unset.
  EXPECT_FALSE(start->request);
  ASSERT_TRUE(start->resumeBinding);
  const auto sent = fake_->Requests(kPairingsPath).back();
  // The key travels as an Idempotency-Key header as well as in the signed body.
  EXPECT_EQ(sent.Header("Idempotency-Key"), key);
  EXPECT_TRUE(sent.Header("Signature"));

  // The first claim is pending with the 5-second interval. After Approve, the claim returns the
  // binding, which must confirm the stored one.
  auto pending = client_->Claim(ctx_, *start, device_.key);
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->State, "pending");
  EXPECT_EQ(pending->IntervalSeconds, 5);
  ASSERT_TRUE(fake_->Approve(start->PairingID));
  auto approved = client_->Claim(ctx_, *start, device_.key);
  ASSERT_TRUE(approved) << approved.error().Text();
  EXPECT_EQ(approved->State, "approved");
  ASSERT_TRUE(approved->Binding);
  EXPECT_TRUE(validConfirmedBinding(*approved->Binding, binding_));

  // A second resume is cancelled through the cancel poll, which ends in the "cancelled" state.
  auto other = client_->CreateResume(ctx_, binding_, device_.key, *randomUUID());
  ASSERT_TRUE(other);
  auto cancelled = client_->Cancel(ctx_, *other, device_.key);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->State, "cancelled");

  // Refused before anything is sent.
  const size_t sent_count = fake_->Requests().size();
  // An upper-case key fails canonicalUUID, and a stranger's key fails the fingerprint check.
  // Neither reaches the fake.
  EXPECT_EQ(ReasonOf(client_->CreateResume(ctx_, binding_, device_.key, ASCIIUpper(key)).error()),
            kPairingRequestInvalid);
  TestDevice stranger;
  EXPECT_EQ(ReasonOf(client_->CreateResume(ctx_, binding_, stranger.key, key).error()),
            kPairingRequestInvalid);
  EXPECT_EQ(fake_->Requests().size(), sent_count);
}

TEST_F(SignedAtFake, ResumeReplyChecks) {
  ASSERT_TRUE(client_->CreateResume(ctx_, binding_, device_.key, *randomUUID()));
  const std::string good = fake_->Requests(kPairingsPath).back().reply;
  // with() replaces one member of the captured good reply of a resume create.
  auto with = [&](std::string_view name, json::value v) {
    return Edit(good, [&](json::object& o) { o[name] = v; });
  };
  // Each entry breaks one check in CreateResume. Only an interval of 5 is accepted, and the expiry
  // must lie within (now, now + 600s], so 660 seconds is well outside.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"interval 4", with("intervalSeconds", 4)},
      {"interval 6", with("intervalSeconds", 6)},
      // Well past the bound: the text holds whole seconds, and the client reads
      // its clock later than this one.
      {"expiry too far",
       with("expiresAt", json::string(base::FormatSecondsTime(base::Now() + 660s)))},
      {"expired", with("expiresAt", json::string(base::FormatSecondsTime(base::Now() - 1s)))},
      {"upper-case pairing id",
       with("pairingId", json::string("0F8FAD5B-D9CB-469F-A165-70867728950E"))},
      {"another installation",
       with("installationId", json::string("1b4e28ba-2fa1-41d2-883f-0016d3cca427"))},
      {"not a resume", with("purpose", json::string(""))},
  };
  for (const auto& [name, body] : refused) {
    // The injected 200 reply replaces the fake's own, and each broken reply must end as
    // kPairingResponseInvalid rather than as a runtime failure.
    fake_->Inject(kPairingsPath, FakeReply{200, body});
    auto start = client_->CreateResume(ctx_, binding_, device_.key, *randomUUID());
    ASSERT_FALSE(start) << name;
    EXPECT_EQ(ReasonOf(start.error()), kPairingResponseInvalid) << name;
  }
  // A 503 is not a pairing failure. It keeps its retryable runtime code.
  fake_->Inject(kPairingsPath, {503, ""});
  EXPECT_EQ(Runtime(client_->CreateResume(ctx_, binding_, device_.key, *randomUUID()).error()),
            "DEVICE_AUTHORIZATION_UNAVAILABLE/503/retryable");

  // The polls of a resume: exact member sets per state.
  auto start = client_->CreateResume(ctx_, binding_, device_.key, *randomUUID());
  ASSERT_TRUE(start);
  // The head carries the four common members matching the start, and each poll appends its state
  // and any extra members.
  const std::string head = R"({"purpose":"resume","pairingId":")" + start->PairingID +
                           R"(","installationId":")" + start->InstallationID + R"(",)";
  struct Poll {
    std::string body;
    bool claim;
    std::string outcome;  // a state, or a failure reason
  };
  // The polls check the exact member set for each state. A pending reply takes only
  // intervalSeconds, a denied reply takes nothing extra, an interval of 61 exceeds 60, and a
  // pairing ID other than the start's is refused.
  const std::vector<Poll> polls = {
      {head + R"("state":"pending","intervalSeconds":5})", true, "pending"},
      {head + R"("state":"pending","intervalSeconds":5,"binding":null})", true,
       std::string(kPairingResponseInvalid)},
      {head + R"("state":"denied"})", true, "denied"},
      {head + R"("state":"denied","intervalSeconds":5})", true,
       std::string(kPairingResponseInvalid)},
      {head + R"("state":"slow_down","intervalSeconds":61})", true,
       std::string(kPairingResponseInvalid)},
      {R"({"purpose":"resume","pairingId":"0f8fad5b-d9cb-469f-a165-000000000000","installationId":")" +
           start->InstallationID + R"(","state":"denied"})",
       true, std::string(kPairingResponseInvalid)},
  };
  for (const Poll& p : polls) {
    // Every poll here has claim set, so each injected reply answers the Claim call on the next
    // line.
    fake_->Inject(p.claim ? kClaimPath : kCancelPath, FakeReply{200, p.body});
    auto claim = client_->Claim(ctx_, *start, device_.key);
    const std::string got = claim ? claim->State : ReasonOf(claim.error());
    EXPECT_EQ(got, p.outcome) << p.body;
  }

  // Approved: refused for a cancel, and after the start's expiry.
  ASSERT_TRUE(fake_->Approve(start->PairingID));
  // Cancelling an approved pairing is answered by the fake with "already_used", which is a
  // terminal state.
  auto cancel = client_->Cancel(ctx_, *start, device_.key);
  ASSERT_TRUE(cancel);  // the fake itself answers a cancel of an approved pairing "already_used"
  EXPECT_EQ(cancel->State, "already_used");
  const std::string approved_body = [&] {
    // The second client's clock runs one hour ahead, past the start's expiry, so its approved
    // claim is refused. The fake's approved reply is kept for the cancel test that follows.
    auto late = ClientOf(*fake_, [] { return base::Now() + 1h; });
    auto claim = late->Claim(ctx_, *start, device_.key);
    EXPECT_FALSE(claim);
    if (!claim) {
      EXPECT_EQ(ReasonOf(claim.error()), kPairingResponseInvalid);
    }
    return fake_->Requests(kClaimPath).back().reply;
  }();
  // Cancel passes allow_approved false, so even a well-formed approved reply is refused there.
  fake_->Inject(kCancelPath, FakeReply{200, approved_body});
  auto approved_cancel = client_->Cancel(ctx_, *start, device_.key);
  ASSERT_FALSE(approved_cancel);
  EXPECT_EQ(ReasonOf(approved_cancel.error()), kPairingResponseInvalid);

  // Revoked while resuming: the revocation comes back as a runtime failure.
  auto revoked_start = client_->CreateResume(ctx_, binding_, device_.key, *randomUUID());
  ASSERT_TRUE(revoked_start);
  ASSERT_TRUE(fake_->Revoke(binding_.InstallationID));
  // A revoked poll is answered with a runtime failure, not a pairing failure. Its status is 0
  // because pollResume does not carry the HTTP status.
  auto revoked = client_->Claim(ctx_, *revoked_start, device_.key);
  ASSERT_FALSE(revoked);
  // The status is 0 because pollResume builds this failure without an HTTP status.
  EXPECT_EQ(Runtime(revoked.error()), "INSTALLATION_REVOKED/0");
  EXPECT_TRUE(AsRuntimeFailure(revoked.error())->Authorization);
}

TEST(ResumeClaimProof, SignsTheResumeMessage) {
  TestDevice device;
  ActiveBinding binding;
  binding.InstallationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  binding.DeviceID = kTestDeviceID;
  binding.OrganizationName = "Example Org";
  binding.Auth0OrganizationID = "org";
  binding.Auth0UserID = "user";
  binding.KeyFingerprint = DeviceKeyFingerprint(device.key);
  binding.Status = "active";
  binding.EnrolledAt = "2026-01-02T03:04:05Z";
  PairingStart start;
  start.Purpose = "resume";
  start.InstallationID = binding.InstallationID;
  start.resumeBinding = binding;
  start.PairingID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // A 43-character secret passes validPollingSecret, while the 42-character one in the spoil list
  // does not.
  start.PollingSecret = base::SecretBytes(std::string(43, 'A'));
  auto proof = resumeClaimProof(device.key, start);
  ASSERT_TRUE(proof) << proof.error().Text();
  // The message is rebuilt independently as five parts joined by newlines, with the device ID
  // lower-cased. It is verified with the device's public key.
  const std::string message = "parvel-device-pairing-resume-claim-v1\n" + start.PairingID + "\n" +
                              start.InstallationID + "\n" + ASCIILower(kTestDeviceID) + "\n" +
                              std::string(43, 'A');
  EXPECT_TRUE(Ed25519Verify(DevicePublicKey(device.key), message, *base::Base64Decode(*proof)));

  // Each spoil breaks one precondition of resumeClaimProof. The cases are purpose, ID case, an
  // installation that differs from the binding, secret length, binding status and a missing
  // binding.
  for (const std::function<void(PairingStart&)>& spoil :
       std::vector<std::function<void(PairingStart&)>>{
           [](PairingStart& s) { s.Purpose = ""; },
           [](PairingStart& s) { s.PairingID = ASCIIUpper(s.PairingID); },
           [](PairingStart& s) { s.InstallationID = "1b4e28ba-2fa1-41d2-883f-0016d3cca427"; },
           [](PairingStart& s) { s.PollingSecret = base::SecretBytes(std::string(42, 'A')); },
           [](PairingStart& s) { s.resumeBinding->Status = "revoked"; },
           [](PairingStart& s) { s.resumeBinding.reset(); },
       }) {
    // Each spoil works on its own clone, so one broken field never carries into the next case.
    PairingStart spoilt = start.Clone();
    spoil(spoilt);
    auto refused = resumeClaimProof(device.key, spoilt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(ReasonOf(refused.error()), kPairingRequestInvalid);
  }
}

}  // namespace
}  // namespace parvel::identity
