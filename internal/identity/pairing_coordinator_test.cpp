/*
 * Drives Coordinator end to end against an in-process fake control plane through the real HTTP
 * pairing client, so each test checks both the reported onboarding status and what the fake saw:
 * claims, cancels, creates and headers. StepWait replaces the poll timer, so a test decides
 * exactly when each claim runs and can read back the interval each wait was given. HookedClient
 * lets a test park a create or a claim mid-call to hold a race open. Each Make call builds a fresh
 * lifecycle and coordinator whose clock is offset by skew_ and whose on_enrolled records
 * installation IDs.
 */
#include "internal/identity/pairing_coordinator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/identity/device_api_testing.h"
#include "internal/identity/errors.h"
#include "internal/identity/pairing_testing.h"
#include "internal/identity/text_rules.h"
#include "tests/fakes/latch.h"

namespace parvel::identity {
namespace {

using namespace std::chrono_literals;
using fakes::FakeControlPlane;
using fakes::FakePairing;
using fakes::FakeReply;
using fakes::Latch;

// The poll wait of the tests: each wait records its interval and returns
// only when the test steps it (true) or the attempt's context ends (false).
class StepWait {
 public:
  // Each returned wait records its interval before blocking, so AwaitWaits can tell that a poll
  // task has reached its next wait; a step granted earlier is consumed at once.
  PollWait Fn() {
    return [this](const base::Context& ctx, std::chrono::seconds interval) {
      // Without this wake a wait blocked on cv_ would not notice its attempt's context ending;
      // taking mu_ before notifying keeps the notify from landing between the waiter's predicate
      // check and its sleep.
      base::DoneRegistration wake = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      intervals_.push_back(interval);
      cv_.notify_all();
      cv_.wait(lock, [&] { return steps_ > 0 || ctx.Done(); });
      // The context is checked first, so a cancelled attempt returns false even when a step is
      // pending, and that step stays for the next wait.
      if (ctx.Done()) return false;
      --steps_;
      return true;
    };
  }
  // Lets one waiting (or the next) wait return.
  void Step() {
    std::lock_guard lock(mu_);
    // Steps accumulate, so a Step issued before the poll task reaches its wait is not lost.
    ++steps_;
    cv_.notify_all();
  }
  // Blocks until n waits have begun.
  void AwaitWaits(size_t n) {
    std::unique_lock lock(mu_);
    // n counts every wait since the fixture was built, across all coordinators a test makes,
    // because wait_ is shared by every Make call.
    cv_.wait(lock, [&] { return intervals_.size() >= n; });
  }
  std::vector<std::chrono::seconds> Intervals() {
    std::lock_guard lock(mu_);
    return intervals_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int steps_ = 0;
  std::vector<std::chrono::seconds> intervals_;
};

// The real client, with hooks around its calls where a test holds a race.
class HookedClient final : public PairingClient,
                           public ResumePairingClient,
                           public ReassignmentStatusClient {
 public:
  explicit HookedClient(std::shared_ptr<PairingHTTPClient> real) : real_(std::move(real)) {}

  base::Result<PairingStart> Create(const base::Context& ctx, const EnrollmentRequest& r) override {
    // Runs before the real create, so a test can hold Start inside its create call while it calls
    // Cancel, Rebind or Start again.
    if (before_create) before_create();
    return real_->Create(ctx, r);
  }
  base::Result<PairingClaim> Claim(const base::Context& ctx, const PairingStart& s,
                                   const base::SecretBytes& key) override {
    auto claim = real_->Claim(ctx, s, key);
    // Runs after the real claim has returned, so the control plane's answer is already in hand
    // while the coordinator has not yet acted on it.
    if (after_claim) after_claim();
    return claim;
  }
  base::Result<PairingClaim> Cancel(const base::Context& ctx, const PairingStart& s,
                                    const base::SecretBytes& key) override {
    return real_->Cancel(ctx, s, key);
  }
  base::Result<PairingStart> CreateResume(const base::Context& ctx, const ActiveBinding& b,
                                          const base::SecretBytes& key,
                                          std::string_view idempotency_key) override {
    // The resume create gets the same hook, so a test can also hold a Start on a device whose
    // binding is still active.
    if (before_create) before_create();
    return real_->CreateResume(ctx, b, key, idempotency_key);
  }
  base::Result<identity::ReassignmentStatus> ReassignmentStatus(
      const base::Context& ctx, const ActiveBinding& b, const base::SecretBytes& key) override {
    return real_->ReassignmentStatus(ctx, b, key);
  }

  std::function<void()> before_create;
  std::function<void()> after_claim;

 private:
  std::shared_ptr<PairingHTTPClient> real_;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeControlPlane::Start();
    ASSERT_TRUE(started) << started.error().Text();
    fake_ = std::move(*started);
    http_ = ClientOf(*fake_);
    client_ = std::make_shared<HookedClient>(http_);
  }
  void TearDown() override {
    // Shutdown joins the poll tasks first, so none of them can send a request after the fake is
    // checked; every test must end with Refusals reporting an empty string.
    if (coordinator_) coordinator_->Shutdown();
    EXPECT_EQ(Refusals(*fake_), "");
  }

  // Each call reads legacy_ and env_ at that moment, so a test sets them before Make, as
  // DeviceNeedingRepairIsRefused does with legacy_.
  PairingLifecycleConfig LifecycleConfig() {
    PairingLifecycleConfig c;
    c.BindingEnvironment = fake_->URL();
    c.Bindings = env_.Store();
    c.Secrets = &secrets_;
    c.DeviceID = [](const base::Context&) -> base::Result<std::string> {
      return std::string(kTestDeviceID);
    };
    c.LegacyDeviceID = legacy_;
    c.System = [](const base::Context&) -> base::Result<EnrollmentSystem> { return TestSystem(); };
    c.DaemonVersion = "1.0.5";
    // skew_ is atomic because this clock is read on the poll thread while the test thread may move
    // it; for example, a skew of 1h makes an attempt look expired.
    c.Now = [this] { return base::Now() + skew_.load(); };
    return c;
  }

  // Every call replaces the lifecycle and coordinator, so a test that calls it again must shut the
  // previous coordinator down first.
  Coordinator& Make() {
    lifecycle_ = NewPairingLifecycle(LifecycleConfig());
    CoordinatorOptions options;
    options.wait = wait_.Fn();
    coordinator_ = std::make_unique<Coordinator>(
        client_, lifecycle_.get(),
        [this](const base::Context&, const ActiveBinding& b) -> base::Status {
          // on_enrolled runs on the poll thread, so enrolled_ is guarded by the fixture's mu_ and
          // read under the same lock after Shutdown.
          std::lock_guard lock(mu_);
          enrolled_.push_back(b.InstallationID);
          return enroll_result_;
        },
        std::move(options));
    return *coordinator_;
  }

  // A device paired at the fake earlier: its key stored, its binding and
  // login records seeded as the service would have left them.
  ActiveBinding SeedPaired(std::string_view login, bool revoked = false) {
    // Pairs device_ at the fake through the real HTTP client, which leaves one create request
    // there, then stores its key where the lifecycle will look.
    ActiveBinding b = PairAtFake(*http_, *fake_, device_);
    EXPECT_TRUE(secrets_.Put(base::Context::Background(), kDeviceKeyAccount, device_.key.view()));
    b.Environment = fake_->URL();
    b.Revision = 1;
    // A revoked seed bumps the binding to revision 2 and revokes the installation at the fake as
    // well, so local and remote records agree.
    if (revoked) {
      b.Status = "revoked";
      b.Revision = 2;
      b.TerminalReason = "revoked";
      EXPECT_TRUE(fake_->Revoke(b.InstallationID));
    }
    env_.SeedBinding(b, 1);
    EXPECT_TRUE(env_.Store().saveEnvironment(base::Context::Background(), b));
    // The login record sits at revision 2 and names the installation ID in lower case.
    env_.SeedLogin(std::string(login), 2, ASCIILower(b.InstallationID));
    return b;
  }

  // Waits until the coordinator's status satisfies want.
  OnboardingStatus AwaitStatus(const std::function<bool(const OnboardingStatus&)>& want) {
    // Spins with no timeout, so a test whose status never matches hangs instead of failing.
    for (;;) {
      OnboardingStatus s = coordinator_->Status(ctx_);
      if (want(s)) return s;
      std::this_thread::yield();
    }
  }
  OnboardingStatus AwaitState(std::string_view state) {
    return AwaitStatus([&](const OnboardingStatus& s) { return s.State == state; });
  }

  DeviceAuthorization& Da() { return *lifecycle_->Authorization(); }

  base::Context ctx_ = base::Context::Background();
  TraceFolder traces_;
  std::unique_ptr<FakeControlPlane> fake_;
  std::shared_ptr<PairingHTTPClient> http_;
  std::shared_ptr<HookedClient> client_;
  DeviceEnv env_;
  MemorySecureStore secrets_;
  TestDevice device_;
  std::function<bool(std::string_view)> legacy_;
  std::atomic<std::chrono::nanoseconds> skew_{0ns};
  StepWait wait_;
  std::unique_ptr<PairingLifecycle> lifecycle_;
  std::unique_ptr<Coordinator> coordinator_;
  std::mutex mu_;
  std::vector<std::string> enrolled_;
  base::Status enroll_result_ = base::Ok();
};

TEST_F(CoordinatorTest, PairsThroughTheBrowserCode) {
  Coordinator& c = Make();
  auto started = c.Start(ctx_);
  ASSERT_FALSE(started.error) << started.error->Text();
  // A copy of the pairing as the fake created it, taken before any claim changes its counters.
  const FakePairing at_fake = *fake_->LastPairing();
  EXPECT_EQ(started.status.State, "pending");
  EXPECT_EQ(started.status.LoginState, "signed_out");
  EXPECT_EQ(started.status.UserCode, at_fake.user_code);
  EXPECT_EQ(started.status.VerificationURI, "https://control-plane.example/daemon/connect");
  // The expiry in whole seconds, although the control plane sent nanoseconds.
  EXPECT_EQ(started.status.ExpiresAt, base::FormatSecondsTime(at_fake.expires_at));
  EXPECT_EQ(c.Status(ctx_), started.status);

  // A second Start shows the same attempt.
  auto again = c.Start(ctx_);
  ASSERT_TRUE(again.error);
  EXPECT_TRUE(base::Is(*again.error, ErrOnboardingInProgress));
  EXPECT_EQ(again.status.UserCode, at_fake.user_code);

  // The first claim comes one interval after the create.
  wait_.AwaitWaits(1);
  // The poll task is parked in its first wait, so no claim has been sent yet.
  EXPECT_EQ(fake_->Pairing(at_fake.id)->claims, 0);
  wait_.Step();
  // A second wait has begun only after the first claim returned, so exactly one claim has been
  // counted.
  wait_.AwaitWaits(2);
  EXPECT_EQ(fake_->Pairing(at_fake.id)->claims, 1);
  // Approving between claims means the next step's claim sees the approval.
  ASSERT_TRUE(fake_->Approve(at_fake.id));
  wait_.Step();

  // Confirming means the binding was stored and handed to on_enrolled; the login stays signed_out
  // until the device runtime confirms the installation.
  const OnboardingStatus confirming = AwaitState("confirming");
  EXPECT_EQ(confirming.LoginState, "signed_out");
  const auto binding = Da().Binding();
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->InstallationID, fake_->Pairing(at_fake.id)->installation_id);
  EXPECT_EQ(binding->Environment, fake_->URL());
  c.Shutdown();  // the poll task has run on_enrolled and ended
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(enrolled_, std::vector<std::string>{binding->InstallationID});
  }
  // The first interval comes from the create reply, the second from the pending claim's reply.
  EXPECT_EQ(wait_.Intervals(), (std::vector<std::chrono::seconds>{1s, 1s}));
  EXPECT_EQ(secrets_.Has(kDeviceKeyAccount), true);
}

TEST_F(CoordinatorTest, ClaimIntervalsFollowTheLatestReply) {
  Coordinator& c = Make();
  ASSERT_FALSE(c.Start(ctx_).error);
  // Injected replies are used in order by successive claims. The create gives the first wait 1s;
  // the first claim's slow_down sets 30s; the second claim's pending sets 2s; the third claim gets
  // the fake's default and sets 1s again.
  fake_->Inject(kClaimPath, FakeReply{200, R"({"state":"slow_down","intervalSeconds":30})"});
  fake_->Inject(kClaimPath, FakeReply{200, R"({"state":"pending","intervalSeconds":2})"});
  for (int i = 0; i < 3; ++i) {
    wait_.AwaitWaits(i + 1);
    wait_.Step();
  }
  wait_.AwaitWaits(4);
  EXPECT_EQ(wait_.Intervals(), (std::vector<std::chrono::seconds>{1s, 30s, 2s, 1s}));
}

TEST_F(CoordinatorTest, EndsOfAnAttempt) {
  struct Case {
    std::string name;
    std::function<void(const FakePairing&)> act;  // before the first claim
    std::string state;
    std::string reason;
    std::string recovery;
  };
  const std::vector<Case> cases = {
      {"denied", [&](const FakePairing& p) { ASSERT_TRUE(fake_->Deny(p.id)); }, "denied",
       "PAIRING_DENIED", "retry_pairing"},
      {"expired", [&](const FakePairing& p) { ASSERT_TRUE(fake_->Expire(p.id)); }, "expired",
       "PAIRING_EXPIRED", "retry_pairing"},
      {"already used",
       [&](const FakePairing&) {
         fake_->Inject(kClaimPath, FakeReply{200, R"({"state":"already_used"})"});
       },
       "already_used", "PAIRING_ALREADY_USED", "retry_pairing"},
      {"cancelled elsewhere",
       [&](const FakePairing&) {
         fake_->Inject(kClaimPath, FakeReply{200, R"({"state":"cancelled"})"});
       },
       "cancelled", "PAIRING_CANCELLED", "retry_pairing"},
      // Nothing is retried, not even a control plane that is away.
      {"unavailable",
       [&](const FakePairing&) {
         fake_->Inject(kClaimPath, FakeReply{503, R"({"code":"unavailable"})"});
       },
       "failed", "PAIRING_TEMPORARILY_UNAVAILABLE", "check_network_and_retry"},
      {"unknown state",
       [&](const FakePairing&) {
         fake_->Inject(kClaimPath, FakeReply{200, R"({"state":"other"})"});
       },
       "failed", "PAIRING_RESPONSE_INVALID", "retry_pairing"},
      {"expiry passed between claims", [&](const FakePairing&) { skew_ = 1h; }, "expired",
       "PAIRING_EXPIRED", "retry_pairing"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Reset on every case, because the expiry case leaves a one-hour skew behind.
    skew_ = 0ns;
    Coordinator& c = Make();
    auto started = c.Start(ctx_);
    ASSERT_FALSE(started.error) << started.error->Text();
    const FakePairing p = *fake_->LastPairing();
    // Acts before the first claim, so the single step below decides the attempt's end.
    k.act(p);
    // Recorded so the expiry case can show that no claim was sent.
    const int claims = fake_->Pairing(p.id)->claims;
    wait_.Step();
    const OnboardingStatus s =
        AwaitStatus([](const OnboardingStatus& s) { return s.State != "pending"; });
    EXPECT_EQ(s.State, k.state);
    EXPECT_EQ(s.ReasonCode, k.reason);
    EXPECT_EQ(s.Recovery, k.recovery);
    EXPECT_EQ(s.LoginState, "signed_out");
    EXPECT_EQ(s.UserCode, "");
    EXPECT_FALSE(Da().PendingLogin()) << "the login begun for the attempt is cancelled";
    // With the clock an hour ahead, the coordinator ends the attempt as expired from its own
    // clock, without claiming.
    if (k.name == "expiry passed between claims") {
      EXPECT_EQ(fake_->Pairing(p.id)->claims, claims);
    }
    if (k.name == "unavailable") {
      EXPECT_EQ(traces_.Read(kPairingStatusTrace), "status=503 code=unavailable\n");
    }
    // Shut down before the next Make replaces this lifecycle and coordinator.
    coordinator_->Shutdown();
  }
}

TEST_F(CoordinatorTest, FailedStarts) {
  // A create whose expiry has passed already: failed, not expired.
  Coordinator& c = Make();
  // The expiry in this create reply is already past, so Start fails at once instead of starting a
  // poll task.
  fake_->Inject(
      kPairingsPath,
      FakeReply{
          200,
          R"({"pairingId":"0f8fad5b-d9cb-469f-a165-70867728950e","userCode":"ABCDE-12345","pollingSecret":")" +
              std::string(43, 'A') +
              R"(","verificationUri":"https://cp.example/daemon/connect","expiresAt":"2020-01-01T00:00:00Z","intervalSeconds":5})"});
  auto expired = c.Start(ctx_);
  ASSERT_TRUE(expired.error);
  EXPECT_TRUE(base::Is(*expired.error, ErrOnboardingUnavailable));
  EXPECT_EQ(expired.status.State, "failed");
  EXPECT_EQ(expired.status.ReasonCode, "PAIRING_EXPIRED");
  EXPECT_EQ(expired.status.Recovery, "retry_pairing");

  // A failed create: the failure's reason, the error wrapped so that it is
  // both unavailable and the failure, and one debug line.
  fake_->Inject(kPairingsPath, FakeReply{409, R"({"code":"pairing_conflict"})"});
  auto conflict = c.Start(ctx_);
  ASSERT_TRUE(conflict.error);
  EXPECT_TRUE(base::Is(*conflict.error, ErrOnboardingUnavailable));
  ASSERT_TRUE(AsPairingFailure(*conflict.error));
  EXPECT_EQ(AsPairingFailure(*conflict.error)->ReasonCode, "PAIRING_CONFLICT");
  EXPECT_EQ(conflict.error->Text(), "LOGIN_UNAVAILABLE: PAIRING_CONFLICT");
  EXPECT_EQ(conflict.status.State, "failed");
  EXPECT_EQ(conflict.status.ReasonCode, "PAIRING_CONFLICT");
  // Exactly one debug line is written for the failed create, naming the failure type and its
  // reason.
  EXPECT_EQ(traces_.Read(kPairingDebugTrace), "create err=PairingFailure:PAIRING_CONFLICT\n");
  EXPECT_FALSE(Da().PendingLogin());
}

TEST_F(CoordinatorTest, CancelWhilePendingCancelsOnceRemotely) {
  Coordinator& c = Make();
  ASSERT_FALSE(c.Start(ctx_).error);
  const FakePairing p = *fake_->LastPairing();
  // Waits until the poll task is parked in its first wait, so Cancel ends a pending attempt that
  // has a live poll task.
  wait_.AwaitWaits(1);
  const OnboardingStatus cancelled = c.Cancel(ctx_);
  EXPECT_EQ(cancelled.State, "signed_out");
  EXPECT_EQ(cancelled.ReasonCode, "PAIRING_CANCELLED");
  // One remote cancel for the attempt, and the fake has moved it to cancelled.
  EXPECT_EQ(fake_->Pairing(p.id)->cancels, 1);
  EXPECT_EQ(fake_->Pairing(p.id)->state, "cancelled");
  // The poll task ends with the attempt; an approval afterwards changes
  // nothing.
  coordinator_->Shutdown();
  // The fake refuses the approval because the pairing is already cancelled there.
  ASSERT_FALSE(fake_->Approve(p.id));
  EXPECT_EQ(c.Status(ctx_), cancelled);
  // The parked wait returned false when the attempt's context ended, so no claim was ever sent.
  EXPECT_EQ(fake_->Pairing(p.id)->claims, 0);
  EXPECT_FALSE(Da().Binding());
}

TEST_F(CoordinatorTest, CancelDuringCreate) {
  Coordinator& c = Make();
  Latch entered, release;
  client_->before_create = [&] {
    entered.Open();
    release.Wait();
  };
  Coordinator::StartResult started;
  // Start runs on its own thread because before_create blocks it until release opens.
  std::jthread start([&] { started = c.Start(ctx_); });
  entered.Wait();
  // Cancel lands while the create is still in flight, so the attempt it ends has no pairing id
  // yet.
  const OnboardingStatus cancelled = c.Cancel(ctx_);
  EXPECT_EQ(cancelled.ReasonCode, "PAIRING_CANCELLED");
  release.Open();
  start.join();
  ASSERT_TRUE(started.error);
  EXPECT_TRUE(base::Is(*started.error, ErrOnboardingUnavailable));
  // The abandoned attempt leaves the status as Cancel set it.
  EXPECT_EQ(started.status.State, "signed_out");
  EXPECT_EQ(started.status.ReasonCode, "PAIRING_CANCELLED");
  EXPECT_EQ(c.Status(ctx_).ReasonCode, "PAIRING_CANCELLED");
  EXPECT_FALSE(Da().PendingLogin());
}

TEST_F(CoordinatorTest, ApprovalThatArrivesAfterCancelIsStoredWithoutSigningIn) {
  Coordinator& c = Make();
  ASSERT_FALSE(c.Start(ctx_).error);
  const FakePairing p = *fake_->LastPairing();
  ASSERT_TRUE(fake_->Approve(p.id));
  Latch answered, release;
  client_->after_claim = [&] {
    answered.Open();
    release.Wait();
  };
  wait_.Step();
  // The poll task is held just after its claim returned approved.
  answered.Wait();  // the approval is in hand, not yet acted on
  const OnboardingStatus cancelled = c.Cancel(ctx_);
  EXPECT_EQ(cancelled.ReasonCode, "PAIRING_CANCELLED");
  release.Open();
  // Shutdown joins the poll task, so the binding and enrolled_ checks below see its final effects.
  coordinator_->Shutdown();  // the poll task has finished
  const auto binding = Da().Binding();
  ASSERT_TRUE(binding) << "an approved pairing is stored even when abandoned";
  EXPECT_EQ(binding->InstallationID, fake_->Pairing(p.id)->installation_id);
  EXPECT_FALSE(Da().PendingLogin());
  EXPECT_EQ(c.Status(ctx_).State, "signed_out");
  EXPECT_EQ(c.Status(ctx_).ReasonCode, "PAIRING_CANCELLED");
  std::lock_guard lock(mu_);
  // The superseded attempt stored the binding but never called on_enrolled or began signing in.
  EXPECT_TRUE(enrolled_.empty());
}

TEST_F(CoordinatorTest, StartDuringRebindWaitsForLogin) {
  // Signed out of an active binding: the rebind is an organization switch,
  // while a resume of that binding is being created.
  SeedPaired("signed_out");
  Coordinator& c = Make();
  Latch entered, release;
  client_->before_create = [&] {
    entered.Open();
    release.Wait();
  };
  // With an active binding and a signed-out login, this Start creates a resume and is held inside
  // that create.
  std::jthread start([&] { (void)c.Start(ctx_); });
  entered.Wait();
  OnboardingStatus rebound;
  // Rebind runs on its own thread and resets the device while the resume create is still held.
  std::jthread rebind([&] { rebound = c.Rebind(ctx_); });
  // Once the rebind is resetting, a new Start is told to wait.
  for (;;) {
    auto waiting = c.Start(ctx_);
    if (waiting.status.ReasonCode == "LOGIN_IN_PROGRESS") {
      EXPECT_EQ(waiting.status.Recovery, "wait_for_login");
      ASSERT_TRUE(waiting.error);
      EXPECT_TRUE(base::Is(*waiting.error, ErrOnboardingInProgress));
      break;
    }
    // Start is retried until the rebind has begun resetting; before that point the answer can be
    // the held attempt's in-progress status.
    std::this_thread::yield();
  }
  release.Open();
  rebind.join();
  start.join();
  EXPECT_EQ(rebound.State, "signed_out");
  EXPECT_EQ(rebound.Recovery, "pair_again");
  // The rebind removed the binding, so the next Start creates a fresh pairing.
  EXPECT_FALSE(Da().Binding());
  client_->before_create = nullptr;
  auto fresh = c.Start(ctx_);
  EXPECT_FALSE(fresh.error) << "a new pairing starts once the rebind is done";
  // A resume create carries a Signature header, as SignOutThenResume shows, so its absence marks a
  // fresh pairing.
  EXPECT_FALSE(fake_->Requests(kPairingsPath).back().Header("Signature")) << "not a resume";
}

TEST_F(CoordinatorTest, RevokedDeviceAsksForReassignment) {
  const ActiveBinding b = SeedPaired("signed_out", /*revoked=*/true);
  Coordinator& c = Make();
  ASSERT_EQ(Da().Status().State, "revoked");

  auto started = c.Start(ctx_);
  EXPECT_FALSE(started.error);
  EXPECT_EQ(started.status.State, "revoked");
  EXPECT_EQ(started.status.ReasonCode, "DEVICE_REASSIGNMENT_REQUIRED");
  EXPECT_EQ(started.status.Recovery, "administrator_action_required");
  EXPECT_FALSE(started.status.ReassignmentAllowed);
  EXPECT_FALSE(Da().PendingLogin()) << "no login is begun";
  // The one create is the one SeedPaired made; Start on a revoked device adds none.
  EXPECT_TRUE(fake_->Requests(kPairingsPath).size() == 1) << "no pairing is created";

  // A rebind that is not allowed changes nothing.
  EXPECT_EQ(c.Rebind(ctx_).ReasonCode, "DEVICE_REASSIGNMENT_REQUIRED");
  EXPECT_TRUE(Da().Binding());

  // The control plane cannot be asked: unavailable.
  fake_->Inject(kReassignmentStatusPath, FakeReply{503, ""});
  EXPECT_EQ(c.ReassignmentStatus(ctx_).ReasonCode, "DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE");
  // A 403 saying the device has not been released keeps the reassignment required, unlike the 503
  // just above.
  fake_->Inject(kReassignmentStatusPath,
                FakeReply{403, R"({"code":"device_reassignment_not_released"})"});
  EXPECT_EQ(c.ReassignmentStatus(ctx_).ReasonCode, "DEVICE_REASSIGNMENT_REQUIRED");

  // Once the fake allows reassignment, the next status call reports that it is allowed.
  ASSERT_TRUE(fake_->AllowReassignment(b.InstallationID));
  const OnboardingStatus allowed = c.ReassignmentStatus(ctx_);
  EXPECT_TRUE(allowed.ReassignmentAllowed);
  EXPECT_EQ(allowed.ReasonCode, "DEVICE_REASSIGNMENT_ALLOWED");
  EXPECT_EQ(allowed.Recovery, "pair_again");

  const OnboardingStatus rebound = c.Rebind(ctx_);
  EXPECT_EQ(rebound.State, "signed_out");
  EXPECT_EQ(rebound.Recovery, "pair_again");
  EXPECT_FALSE(Da().Binding());
  // An allowed rebind removes both the binding and the stored device key.
  EXPECT_FALSE(secrets_.Has(kDeviceKeyAccount));
}

TEST_F(CoordinatorTest, DeviceNeedingRepairIsRefused) {
  SeedPaired("enabled");
  // Set before Make, because LifecycleConfig copies legacy_; it answers true for every device ID.
  legacy_ = [](std::string_view) { return true; };
  Coordinator& c = Make();
  auto started = c.Start(ctx_);
  ASSERT_TRUE(started.error);
  auto failure = AsPairingFailure(*started.error);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->ReasonCode, "DEVICE_IDENTITY_REPAIR_REQUIRED");
  EXPECT_EQ(failure->Recovery, "pair_again");
}

TEST_F(CoordinatorTest, SignOutThenResume) {
  const ActiveBinding b = SeedPaired("enabled");
  Coordinator& c = Make();
  auto refused = c.Start(ctx_);
  ASSERT_TRUE(refused.error);
  // An enabled login makes Start refuse instead of pairing again.
  EXPECT_TRUE(base::Is(*refused.error, ErrAlreadyAuthenticated));

  const OnboardingStatus out = c.SignOut(ctx_);
  EXPECT_EQ(out.State, "signed_out");
  EXPECT_EQ(out.LoginState, "signed_out");

  // The binding is still active: the next pairing is a signed resume.
  auto started = c.Start(ctx_);
  ASSERT_FALSE(started.error) << started.error->Text();
  EXPECT_EQ(started.status.State, "pending");
  const auto creates = fake_->Requests(kPairingsPath);
  ASSERT_TRUE(creates.back().Header("Signature"));
  const FakePairing p = *fake_->LastPairing();
  EXPECT_EQ(p.purpose, "resume");
  ASSERT_TRUE(fake_->Approve(p.id));
  wait_.Step();
  AwaitState("confirming");
  // The first wait takes its interval from the resume create's reply, 5s, not the 1s of a fresh
  // pairing.
  EXPECT_EQ(wait_.Intervals().front(), 5s);
  EXPECT_EQ(Da().Binding()->InstallationID, b.InstallationID);
  c.Shutdown();  // the poll task has run on_enrolled and ended
  std::lock_guard lock(mu_);
  EXPECT_EQ(enrolled_, std::vector<std::string>{b.InstallationID});
}

TEST_F(CoordinatorTest, ShutdownEndsThePollTask) {
  Coordinator& c = Make();
  ASSERT_FALSE(c.Start(ctx_).error);
  wait_.AwaitWaits(1);
  c.Shutdown();
  const OnboardingStatus s = c.Status(ctx_);
  EXPECT_EQ(s.State, "signed_out");
  EXPECT_EQ(s.ReasonCode, "PAIRING_CANCELLED");
  auto after = c.Start(ctx_);
  ASSERT_TRUE(after.error);
  // After Shutdown, Start answers LOGIN_UNAVAILABLE with restart_daemon, unlike the
  // configure_login a coordinator built without parts gives.
  EXPECT_EQ(after.status.ReasonCode, "LOGIN_UNAVAILABLE");
  EXPECT_EQ(after.status.Recovery, "restart_daemon");
}

TEST(CoordinatorWithoutParts, StartIsUnavailable) {
  // A null client, lifecycle and on_enrolled are accepted; only calls that need them report
  // unavailability.
  Coordinator c(nullptr, nullptr, nullptr);
  auto started = c.Start(base::Context::Background());
  ASSERT_TRUE(started.error);
  EXPECT_TRUE(base::Is(*started.error, ErrOnboardingUnavailable));
  EXPECT_EQ(started.status.ReasonCode, "LOGIN_UNAVAILABLE");
  EXPECT_EQ(started.status.Recovery, "configure_login");
  // With no client, the reassignment status cannot be asked and is reported unavailable.
  EXPECT_EQ(c.ReassignmentStatus(base::Context::Background()).ReasonCode,
            "DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE");
}

}  // namespace
}  // namespace parvel::identity
