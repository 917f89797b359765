/*
 * Tests the device loop against a ScriptedClient, which answers from a queue of steps and advances
 * a fake clock by each step's duration. DeviceLoopTest seeds a binding, a login and a key, then
 * builds the authorization and the loop. Its replacement wait records each delay and the
 * authorization state, advances the clock instead of sleeping, and stops the loop after a set
 * number of waits. The tests compare the recorded delays and states, the client's calls and the
 * debug trace against what the loop should do.
 */
#include "internal/serviceapp/device_runtime.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "internal/base/files.h"
#include "internal/core/persistence.h"
#include "internal/identity/device_api_testing.h"
#include "internal/identity/pairing_testing.h"
#include "internal/serviceapp/runtime.h"

namespace parvel::serviceapp {
namespace {

using namespace std::chrono_literals;
using identity::ActiveBinding;
using identity::Confirmation;
using identity::PolicySync;
using identity::RuntimeFailure;
using std::chrono::nanoseconds;

// The device API as the loop sees it, answering from a script. A step may
// take time on the test's clock before it answers.
class ScriptedClient final : public identity::DeviceRuntimeClient {
 public:
  using Answer = std::function<base::Status()>;  // an error, or success
  // A step without a failure succeeds; takes advances the test clock before the answer, which
  // models a slow call.
  struct Step {
    std::chrono::seconds takes{0};
    std::optional<base::Error> failure;
  };

  ScriptedClient(identity::FakeClock& clock, const identity::KeyedBinding& kb)
      : clock_(clock), kb_(kb) {}

  void Then(Step step) { steps_.push_back(std::move(step)); }
  const std::vector<std::string>& Calls() const { return calls_; }

  base::Result<Confirmation> ConfirmInstallation(const base::Context&, const ActiveBinding& b,
                                                 const base::SecretBytes& key) override {
    calls_.push_back("confirm");
    // Every call checks that the loop passed a key whose fingerprint matches the binding.
    EXPECT_EQ(identity::DeviceKeyFingerprint(key), b.KeyFingerprint);
    PARVEL_RETURN_IF_ERROR(Next());
    Confirmation c;
    c.Binding.Installation = {b.InstallationID, b.DeviceID, "active", b.EnrolledAt,
                              b.KeyFingerprint};
    c.Binding.Identity = {b.Auth0OrganizationID, b.Auth0UserID, b.OrganizationName,
                          b.UserDisplayName};
    c.Authorization = identity::ActiveAuthorization(clock_.Now(), 2);
    c.IngestAdmissionGrant = identity::GrantClaims(kb_, clock_.Now()).Token();
    return c;
  }
  base::Result<PolicySync> Policy(const base::Context&, const ActiveBinding&,
                                  const base::SecretBytes&, int64_t last_version) override {
    calls_.push_back("policy " + std::to_string(last_version));
    PARVEL_RETURN_IF_ERROR(Next());
    PolicySync sync;
    sync.Authorization = identity::ActiveAuthorization(clock_.Now(), 2);
    sync.IngestAdmissionGrant = identity::GrantClaims(kb_, clock_.Now()).Token();
    return sync;
  }

 private:
  // With an empty script each call acts as a default step, an instant success, so tests script
  // only the calls that matter.
  base::Status Next() {
    Step step;
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    clock_.Advance(step.takes);
    if (step.failure) return base::Fail(*step.failure);
    return base::Ok();
  }

  identity::FakeClock& clock_;
  const identity::KeyedBinding& kb_;
  std::deque<Step> steps_;
  std::vector<std::string> calls_;
};

// Builds an error the loop reads as a RuntimeFailure, optionally carrying an authorization for the
// loop to apply, as a revocation does.
base::Error Failure(std::string_view code, bool retryable, int status,
                    std::optional<identity::Authorization> authorization = std::nullopt) {
  return RuntimeFailure(std::string(code), retryable, status, std::move(authorization)).ToError();
}

// One device with a stored binding, key and login, its authorization, and
// a loop over them whose waits pass on the test's clock.
class DeviceLoopTest : public ::testing::Test {
 protected:
  // Stores the binding at revision 1, confirmed a minute before T0. Also stores a login in the
  // given state under the lower-cased installation id, and the binding's key in the secret store.
  void Seed(std::string_view login = "enabled") {
    ActiveBinding b = kb_.binding;
    b.Revision = 1;
    b.LastConfirmedAt = base::FormatRecordTime(identity::T0() - 60s);
    env_.SeedBinding(b);
    env_.SeedLogin(std::string(login), 3, identity::ASCIILower(b.InstallationID));
    ASSERT_TRUE(
        secrets_.Put(base::Context::Background(), identity::kDeviceKeyAccount, kb_.key.view()));
  }

  // with_client false leaves the client empty, so every pass fails at the client stage. An outbox,
  // when given, is pruned during each pass.
  void Build(bool with_client = true, storage::Outbox* outbox = nullptr) {
    identity::DeviceAuthorizationOptions options;
    options.clock = env_.clock.AsClock();
    options.ingest_grant_parser = identity::ParseIngestGrant;
    da_ = std::move(*identity::NewDeviceAuthorization(base::Context::Background(), env_.Store(),
                                                      std::move(options)));
    DeviceRuntimeConfig config;
    config.owner = da_.get();
    if (with_client) config.client = client_;
    config.secrets = &secrets_;
    config.outbox = outbox;
    config.now = env_.clock.AsClock();
    config.read_device_id = [this](const base::Context&) -> base::Result<std::string> {
      return device_id_;
    };
    // Records the delay and the state before deciding anything. The wait whose number reaches
    // max_waits_ returns false, which makes Run return as if ctx had ended; on_wait_, when set,
    // replaces the plain clock advance.
    config.wait = [this](const base::Context&, nanoseconds delay, WakeQueue&) {
      waits_.push_back(delay);
      states_.push_back(da_->Status().State);
      if (waits_.size() >= max_waits_) return false;
      if (on_wait_) return on_wait_(delay);
      env_.clock.Advance(delay);
      return true;
    };
    loop_ = std::make_unique<DeviceRuntime>(std::move(config));
  }

  // Runs the loop until it has waited n times (n + 1 passes).
  void RunFor(size_t n) {
    // For example, RunFor(3) sets the limit to 4, so four passes run and four waits are recorded.
    // The last wait, which stopped the loop, is popped, leaving three.
    max_waits_ = n + 1;
    loop_->Run(base::Context::Background());
    waits_.pop_back();
    states_.pop_back();
  }

  identity::TraceFolder traces_;
  identity::DeviceEnv env_;
  identity::KeyedBinding kb_ = identity::MakeKeyedBinding();
  identity::MemorySecureStore secrets_;
  std::string device_id_ = identity::kDeviceID;
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>(env_.clock, kb_);
  std::unique_ptr<identity::DeviceAuthorization> da_;
  std::unique_ptr<DeviceRuntime> loop_;
  std::vector<nanoseconds> waits_;
  std::vector<std::string> states_;
  size_t max_waits_ = 0;
  std::function<bool(nanoseconds)> on_wait_;
};

TEST_F(DeviceLoopTest, ConfirmsThenSyncsAtThePaceOfTheControlPlane) {
  Seed();
  Build();
  // The answers ask for a pass every 10 s; the passes take 3 s, then 12 s.
  client_->Then({3s});
  // Trace: the confirm takes 3 s, so 10 − 3 = 7 s. The next sync takes 12 s, below zero, so the 1
  // s floor. The third is instant, so the full 10 s. A fourth pass runs before the stopping wait.
  client_->Then({12s});
  client_->Then({});
  RunFor(3);
  EXPECT_EQ(client_->Calls(),
            (std::vector<std::string>{"confirm", "policy 0", "policy 0", "policy 0"}));
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{7s, 1s, 10s}));
  EXPECT_EQ(states_, (std::vector<std::string>{"connected", "connected", "connected"}));
  EXPECT_EQ(traces_.Read(identity::kRuntimeDebugTrace), "") << "no failure, no trace";
}

TEST_F(DeviceLoopTest, BacksOffWithoutAClient) {
  Seed();
  Build(/*with_client=*/false);
  // Six passes fail at the client stage, so the waits follow the back-off from 5 s, doubling and
  // capped at 30 s.
  RunFor(6);
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{5s, 10s, 20s, 30s, 30s, 30s}));
  EXPECT_EQ(states_.front(), "unavailable");
  const std::string trace = traces_.Read(identity::kRuntimeDebugTrace);
  EXPECT_TRUE(
      trace.ends_with(" stage=client code=DEVICE_AUTHORIZATION_UNAVAILABLE retryable=true\n"))
      << trace;
  // One line: the latest record only, its time first.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1);
  EXPECT_TRUE(base::ParseRFC3339(trace.substr(0, trace.find(' '))));
}

TEST_F(DeviceLoopTest, FailuresOfAPassAreRecordedAndBackedOff) {
  // Each case confirms, then fails one policy sync with the given error, then succeeds. That gives
  // waits of 10 s, a 5 s back-off, then 10 s once retry_ is reset; states_[1] is the state right
  // after the failure.
  struct Case {
    std::string name;
    base::Error failure;
    std::string trace_end;
    std::string state;
  };
  // The last two cases show that an unknown code and a plain error both collapse to
  // DEVICE_VERIFICATION_FAILED, and that a zero status leaves http_status out of the trace.
  const std::vector<Case> cases = {
      {"unavailable", Failure("DEVICE_AUTHORIZATION_UNAVAILABLE", true, 503),
       " stage=policy code=DEVICE_AUTHORIZATION_UNAVAILABLE retryable=true http_status=503\n",
       "unavailable"},
      {"refused", Failure("DEVICE_VERIFICATION_FAILED", false, 404),
       " stage=policy code=DEVICE_VERIFICATION_FAILED retryable=false http_status=404\n",
       "verification_failed"},
      {"other code", Failure("SOMETHING_ELSE", false, 0),
       " stage=policy code=DEVICE_VERIFICATION_FAILED retryable=false\n", "verification_failed"},
      {"not a runtime failure", base::Error("boom"),
       " stage=policy code=DEVICE_VERIFICATION_FAILED retryable=false\n", "verification_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity::DeviceEnv env;
    // A fresh state store plus a reset clock and recordings make each case start from a freshly
    // seeded device, while the fixture's client and secrets are reused.
    std::swap(env_.state, env.state);  // a fresh store per case
    env_.clock.Set(identity::T0());
    waits_.clear();
    states_.clear();
    Seed();
    Build();
    client_->Then({});               // confirmed
    client_->Then({0s, c.failure});  // the sync fails
    client_->Then({});               // and the next one passes
    RunFor(3);
    EXPECT_EQ(waits_, (std::vector<nanoseconds>{10s, 5s, 10s}));
    EXPECT_EQ(states_[1], c.state);
    EXPECT_EQ(states_[2], "connected");
    const std::string trace = traces_.Read(identity::kRuntimeDebugTrace);
    EXPECT_TRUE(trace.ends_with(c.trace_end)) << trace;
  }
}

TEST_F(DeviceLoopTest, RevocationIsAppliedAndTheLoopIdles) {
  Seed();
  Build();
  client_->Then({});
  // The second answer is a 403 refusal carrying a revocation, which the loop applies on a
  // background context before backing off.
  client_->Then(
      {0s, Failure("INSTALLATION_REVOKED", false, 403, identity::Revocation(env_.clock.Now(), 3))});
  RunFor(3);
  EXPECT_EQ(states_, (std::vector<std::string>{"connected", "revoked", "revoked"}));
  // Revoked: no device-API call is allowed, the loop waits 30 s.
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{10s, 5s, 30s}));
  EXPECT_TRUE(
      traces_.Read(identity::kRuntimeDebugTrace)
          .ends_with(" stage=policy code=INSTALLATION_REVOKED retryable=false http_status=403\n"));
  EXPECT_EQ(da_->Binding()->Status, "revoked");
  // Two calls in total: the third pass makes none because the revoked installation allows no
  // request.
  EXPECT_EQ(client_->Calls().size(), 2u);
}

TEST_F(DeviceLoopTest, WakeDuringBackOffWaitsForTheDeadlineUnlessTheLoginChanged) {
  Seed();
  Build(/*with_client=*/false);
  // A wake signal 1 s into the 5 s back-off: the loop waits out the rest.
  on_wait_ = [this](nanoseconds delay) {
    env_.clock.Advance(waits_.size() == 1 ? 1s : delay);
    return true;
  };
  RunFor(3);
  // Trace: a 5 s back-off, then the wake after 1 s leaves a 4 s wait to the deadline, then the
  // next failure doubles to 10 s.
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{5s, 4s, 10s}));

  // A sign-out during the back-off changes the login generation: the next
  // pass comes at once and finds nothing it may do.
  waits_.clear();
  states_.clear();
  // Rebuilds the authorization and the loop over the same store, so back-off starts again from
  // zero.
  Build(/*with_client=*/false);
  on_wait_ = [this](nanoseconds delay) {
    if (waits_.size() == 1) {
      EXPECT_TRUE(da_->SignOut(base::Context::Background()));
      env_.clock.Advance(1s);
      return true;
    }
    env_.clock.Advance(delay);
    return true;
  };
  RunFor(2);
  // After sign-out the next pass finds nothing allowed, so it idles at 30 s instead of backing off
  // to 10 s.
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{5s, 30s}));
}

TEST_F(DeviceLoopTest, IdleWithoutABindingAndAtOnceOnWake) {
  // Unseeded, so no request is allowed. Every pass asks for the 30 s idle delay even though each
  // wait returns after 2 s, and the client is never called.
  Build();
  on_wait_ = [this](nanoseconds) {
    env_.clock.Advance(2s);  // a wake signal after 2 s
    return true;
  };
  RunFor(2);
  EXPECT_EQ(waits_, (std::vector<nanoseconds>{30s, 30s}));
  EXPECT_TRUE(client_->Calls().empty());
}

TEST_F(DeviceLoopTest, KeyThatDoesNotMatchTheBinding) {
  Seed();
  // Stores another binding's key under the same account, so the fingerprint check fails at the
  // device_key stage before any client call.
  identity::KeyedBinding other = identity::MakeKeyedBinding();
  ASSERT_TRUE(
      secrets_.Put(base::Context::Background(), identity::kDeviceKeyAccount, other.key.view()));
  Build();
  RunFor(1);
  EXPECT_TRUE(
      traces_.Read(identity::kRuntimeDebugTrace)
          .ends_with(" stage=device_key code=DEVICE_VERIFICATION_FAILED retryable=false\n"));
  EXPECT_EQ(states_.front(), "verification_failed");
  EXPECT_TRUE(client_->Calls().empty());
}

TEST(LoadRuntimeDeviceKey, MatchesMachineAndFingerprint) {
  identity::MemorySecureStore store;
  identity::KeyedBinding kb = identity::MakeKeyedBinding();
  const base::Context ctx = base::Context::Background();
  // Builds a DeviceIDReader that always returns the given id.
  auto reader = [](std::string id) {
    return [id](const base::Context&) -> base::Result<std::string> { return id; };
  };
  // Nothing stored.
  EXPECT_FALSE(loadRuntimeDeviceKey(ctx, &store, reader(identity::kDeviceID), kb.binding));
  ASSERT_TRUE(store.Put(ctx, identity::kDeviceKeyAccount, kb.key.view()));
  auto key = loadRuntimeDeviceKey(ctx, &store, reader(identity::ASCIILower(identity::kDeviceID)),
                                  kb.binding);
  ASSERT_TRUE(key) << "a lower-case identifier matches the binding's upper-case one";
  EXPECT_EQ(key->view(), kb.key.view());
  // A well-formed but different UUID, a non-UUID and an empty id are all refused with the same
  // error.
  for (const char* id : {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", "not-a-uuid", ""}) {
    auto refused = loadRuntimeDeviceKey(ctx, &store, reader(id), kb.binding);
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(base::Is(refused.error(), identity::ErrDeviceAuthorization));
  }
  ActiveBinding other = kb.binding;
  // The same machine and stored key, but a binding whose fingerprint differs from the key's, is
  // refused too.
  other.KeyFingerprint = identity::Fingerprint('b');
  EXPECT_TRUE(
      base::Is(loadRuntimeDeviceKey(ctx, &store, reader(identity::kDeviceID), other).error(),
               identity::ErrDeviceAuthorization));
}

TEST(WakeQueue, HoldsOneSignal) {
  WakeQueue wake;
  EXPECT_FALSE(wake.TryTake());
  wake.Send();
  wake.Send();  // dropped: one is pending
  EXPECT_TRUE(wake.TryTake());
  EXPECT_FALSE(wake.TryTake());
  wake.Send();
  // A pending signal returns kSignal at once despite the 1 h delay; with nothing pending, a zero
  // delay returns kTimer.
  EXPECT_EQ(wake.Wait(base::Context::Background(), 1h), WakeQueue::Woken::kSignal);
  EXPECT_EQ(wake.Wait(base::Context::Background(), 0ns), WakeQueue::Woken::kTimer);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A cancel from another thread ends a 1 h wait with kDone, and the already-cancelled ctx then
  // makes waitDeviceSync return false.
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(wake.Wait(ctx, 1h), WakeQueue::Woken::kDone);
  EXPECT_FALSE(waitDeviceSync(ctx, 1h, wake));
}

TEST_F(DeviceLoopTest, PassParksOtherInstallationsItems) {
  auto dir = base::MakeTempDir("parvel-device-loop");
  ASSERT_TRUE(dir);
  auto persistence = core::OpenRuntimePersistence(*dir + "/state.db", RuntimeOutboxLimits());
  ASSERT_TRUE(persistence) << persistence.error().Text();
  storage::Outbox& outbox = *persistence->Outbox;
  const base::Context ctx = base::Context::Background();
  // One item targets this installation's lower-cased ingest path and one targets another
  // installation. After the second pass only this installation's item stays pending, and the other
  // is quarantined.
  for (auto [id, destination] :
       {std::pair{"mine", "ingest/" + identity::ASCIILower(identity::kInstallationID)},
        std::pair{"old", std::string("ingest/1b4e28ba-2fa1-41d2-883f-0016d3cca427")}}) {
    storage::OutboxItem item{.event_id = id,
                             .sequence_key = identity::kDeviceID,
                             .kind = "otel.logs",
                             .destination = destination,
                             .payload = "{\"n\":1}"};
    ASSERT_TRUE(outbox.Enqueue(ctx, item));
  }
  Seed();
  Build(/*with_client=*/true, &outbox);
  client_->Then({});
  client_->Then({});
  RunFor(2);  // the first pass connects; the second may upload, and parks
  auto stats = outbox.Stats(ctx);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->pending, 1);
  EXPECT_EQ(stats->quarantined, 1);
  EXPECT_TRUE(persistence->Close());
  EXPECT_TRUE(base::RemoveAll(*dir));
}

}  // namespace
}  // namespace parvel::serviceapp
