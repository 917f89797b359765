/*
 * Tests the ingest activator and its helpers: which ingest endpoints the opt-in variables permit,
 * how reserveLocalIngestSequence hands out disjoint blocks of sequence numbers and records their
 * high-water mark in the secure store, and the activator's whole life against a fake ingest
 * server. The fixture shares one UploadDevice, an in-memory secure store holding the device key, a
 * raw OTLP sink over the device's outbox and a run context. Cancelling that context and then
 * calling Wait ends an activator's background task.
 */
#include "internal/serviceapp/ingest_activator.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/scoped_env.h"
#include "internal/identity/identity_testing.h"
#include "internal/sync/upload_testing.h"
#include "tests/fakes/ingest.h"

namespace parvel::serviceapp {
namespace {

using namespace std::chrono_literals;
using base::ScopedEnv;
using sync::testing::UploadDevice;

// The opt-in variables by position: index 0 goes with the dev origin, 1 with UAT and 2 with prod,
// matching the order of each case's opt_ins.
constexpr const char* kOptIns[] = {"PARVEL_ALLOW_REMOTE_DEV_INGEST", "PARVEL_ALLOW_UAT_INGEST",
                                   "PARVEL_ALLOW_PROD_INGEST"};

// Loopback hosts pass with no variable set. A remote endpoint passes only when the variable of its
// own origin alone is exactly "1" and the URL is that origin, bare or followed by "/",
// "/v1/batches" or "/v1/batches/". A query, fragment, user info, explicit port, other path,
// encoded slash, host in other case or plain http each fails.
TEST(IngestEndpointRuleTest, LoopbackOrExactlyOneOptInForItsOrigin) {
  const std::string dev(kDevIngestOrigin), uat(kUATIngestOrigin), prod(kProdIngestOrigin);
  struct Case {
    std::string endpoint;
    std::vector<std::string> opt_ins;  // the values of the three variables
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:43999", {"", "", ""}, true},
      {"http://127.9.9.9:1/v1/batches", {"", "", ""}, true},
      {"http://localhost/v1/batches", {"", "", ""}, true},
      {" http://LocalHost:8080 ", {"", "", ""}, true},
      {"http://[::1]:8080", {"", "", ""}, true},
      {"https://ingest.example.invalid", {"", "", ""}, false},
      {"http://10.1.2.3:80", {"", "", ""}, false},
      {dev, {"1", "", ""}, true},
      {dev + "/", {"1", "", ""}, true},
      {dev + "/v1/batches", {"1", "", ""}, true},
      {dev + "/v1/batches/", {"1", "", ""}, true},
      {uat + "/v1/batches", {"", "1", ""}, true},
      {prod, {"", "", "1"}, true},
      {prod, {"", "1", ""}, false},   // another environment's origin
      {prod, {"", "1", "1"}, false},  // two opt-ins
      {prod, {"true", "", ""}, false},
      {prod, {"", "", "yes"}, false},
      {prod, {"", "", "1 "}, false},
      {prod + "/v1/batches?", {"", "", "1"}, false},  // a bare question mark
      {prod + "/v1/batches?x=1", {"", "", "1"}, false},
      {prod + "/#top", {"", "", "1"}, false},
      {"https://user@" + prod.substr(8), {"", "", "1"}, false},
      {prod + "/v2/batches", {"", "", "1"}, false},
      {prod + "/v1%2Fbatches", {"", "", "1"}, false},
      {prod + ":443", {"", "", "1"}, false},
      {"https://INGEST." + prod.substr(15), {"", "", "1"}, false},  // host in other case
      {"http://" + prod.substr(8), {"", "", "1"}, false},
  };
  for (const Case& c : cases) {
    // An empty entry becomes std::nullopt, so that variable is unset for this case rather than set
    // to "".
    ScopedEnv a(kOptIns[0], c.opt_ins[0].empty() ? std::nullopt : std::optional(c.opt_ins[0]));
    ScopedEnv b(kOptIns[1], c.opt_ins[1].empty() ? std::nullopt : std::optional(c.opt_ins[1]));
    ScopedEnv d(kOptIns[2], c.opt_ins[2].empty() ? std::nullopt : std::optional(c.opt_ins[2]));
    EXPECT_EQ(localIngestIdentityEndpointAllowed(c.endpoint), c.allowed)
        << c.endpoint << " " << c.opt_ins[0] << "|" << c.opt_ins[1] << "|" << c.opt_ins[2];
  }
}

// Each test starts a fresh fake ingest and stores the device's key under the device-key account
// before any activator reads it.
class IngestActivatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakes::FakeIngest::Start();
    ASSERT_TRUE(started) << started.error().Text();
    ingest_ = std::move(*started);
    ASSERT_TRUE(
        store_.Put(base::Context::Background(), identity::kDeviceKeyAccount, device_.key.view()));
  }

  IngestActivatorConfig Config() {
    IngestActivatorConfig c;
    c.run_ctx = run_ctx_;
    c.outbox = device_.outbox;
    c.store = &store_;
    c.sink = sink_.get();
    c.authorization = device_.auth.get();
    // Captures this, so the id is read from device_id_ at each call; RefusesWhatMayNotUpload
    // changes it to present another machine.
    c.read_device_id = [this](const base::Context&) -> base::Result<std::string> {
      return device_id_;
    };
    c.version = "1.0.5";
    return c;
  }

  // The stored high-water mark of the device's sequence blocks, or none when nothing was reserved.
  std::optional<std::string> HighWater() {
    return store_.Stored(ingestSequenceKey(identity::kDeviceID));
  }

  UploadDevice device_;
  identity::testing::MemorySecureStore store_;
  // Initialized from device_.outbox, so device_ must stay declared above this member.
  std::unique_ptr<otelreceiver::RawOTLPSink> sink_ = otelreceiver::NewRawOTLPSink(device_.outbox);
  std::unique_ptr<fakes::FakeIngest> ingest_;
  std::string device_id_ = identity::ASCIILower(identity::kDeviceID);
  std::pair<base::Context, base::CancelFunc> run_ =
      base::Context::WithCancel(base::Context::Background());
  // A reference into run_, valid only because run_ is declared first; calling run_.second cancels
  // it.
  base::Context& run_ctx_ = run_.first;
};

TEST_F(IngestActivatorTest, ReservesDisjointBlocksOfSequenceNumbers) {
  storage::Outbox& outbox = *device_.outbox;
  const base::Context ctx = base::Context::Background();
  const base::Time now = *base::ParseRFC3339("2026-12-14T10:00:00.000001Z");
  // A block holds 10000 numbers: it starts at micros, the stored mark is its last number, micros +
  // 9999, and the outbox then hands out the block's first number.
  const int64_t micros = 1797242400000001;
  ASSERT_TRUE(reserveLocalIngestSequence(ctx, &store_, &outbox, identity::kDeviceID, now));
  EXPECT_EQ(HighWater(), std::to_string(micros + 9999));
  EXPECT_EQ(outbox.ReserveIngestSequence(ctx, identity::kDeviceID).value_or(0), micros);
  // At the same instant the next block starts above the mark.
  ASSERT_TRUE(reserveLocalIngestSequence(ctx, &store_, &outbox, identity::kDeviceID, now));
  // The mark was already micros + 9999, so a second block at the same instant starts at micros +
  // 10000 and ends at micros + 19999.
  EXPECT_EQ(HighWater(), std::to_string(micros + 19999));
  EXPECT_EQ(outbox.ReserveIngestSequence(ctx, identity::kDeviceID).value_or(0), micros + 10000);

  const std::string key = ingestSequenceKey(identity::kDeviceID);
  // A stored mark that is not a plain positive decimal, or is too large for another block of 10000
  // to follow, makes the reservation fail with errIngestIdentity.
  for (const char* bad : {"0", "-5", "12x", " 12", "9223372036854775807", "9223372036854765808",
                          "99999999999999999999"}) {
    ASSERT_TRUE(store_.Put(ctx, key, bad));
    auto st = reserveLocalIngestSequence(ctx, &store_, &outbox, identity::kDeviceID, now);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(base::Is(st.error(), errIngestIdentity)) << bad;
  }
  // Deleting the bad mark lets the reservation reach the Put, whose error text comes back
  // unchanged.
  store_.put_error = base::Error("keychain down");
  ASSERT_TRUE(store_.Delete(ctx, key));
  EXPECT_EQ(
      reserveLocalIngestSequence(ctx, &store_, &outbox, identity::kDeviceID, now).error().Text(),
      "keychain down");
}

TEST_F(IngestActivatorTest, ActivatesOncePerInstallationAndUploads) {
  ScopedEnv url("PARVEL_INGEST_URL", ingest_->Endpoint());
  ScopedEnv interval("PARVEL_INGEST_UPLOAD_INTERVAL", "50ms");
  auto activator = newIngestActivator(Config());
  // Before Activate there is no dispatcher, so Retry has nothing to run.
  EXPECT_EQ(activator->Status().state, "disabled");
  EXPECT_TRUE(base::Is(activator->Retry(base::Context::Background()).error(),
                       sync::ErrDispatcherUnavailable));

  ASSERT_TRUE(activator->Activate(base::Context::Background(), device_.Binding()));
  const std::optional<std::string> mark = HighWater();
  ASSERT_TRUE(mark);
  ASSERT_TRUE(activator->Activate(base::Context::Background(), device_.Binding()));
  EXPECT_EQ(HighWater(), mark) << "a second activation builds nothing";

  const std::string id = device_.StoreLogs();
  // With the 50ms interval the stored logs reach the fake server within 20 seconds; an empty
  // refusal means it accepted the first request.
  ASSERT_TRUE(ingest_->AwaitRequests(1, 20s));
  EXPECT_EQ(ingest_->Requests()[0].refusal, "");
  // Waits until the row's status lookup reports "<no row>".
  EXPECT_TRUE(device_.AwaitRow(id, "status", "<no row>"));
  // Retry succeeds once the dispatcher runs; afterwards the status shows a success time and an
  // empty queue.
  ASSERT_TRUE(activator->Retry(base::Context::Background()));
  const core::SyncStatus status = activator->Status();
  EXPECT_EQ(status.state, "running");
  EXPECT_FALSE(status.last_success_at.empty());
  EXPECT_EQ(status.queue_depth, 0);

  const core::DeviceBindingStatus binding = activator->BindingStatus();
  EXPECT_EQ(binding.installation_id, identity::kInstallationID);
  EXPECT_EQ(binding.organization_name, "Example Org");

  // Without a grant the status is "paused".
  device_.auth->RejectIngestGrant(
      *device_.auth->Request(), device_.auth->IngestGrant(*device_.auth->Request()).first.Compact);
  EXPECT_EQ(activator->Status().state, "paused");

  // Cancelling the run context ends the background task, and Wait returns once it has.
  run_.second();
  activator->Wait();
}

TEST_F(IngestActivatorTest, RefusesWhatMayNotUpload) {
  const base::Context ctx = base::Context::Background();
  // True only when Activate fails with errIngestIdentity; every refusal must also leave the status
  // "disabled".
  const auto refused = [&](const identity::ActiveBinding& binding) {
    auto activator = newIngestActivator(Config());
    auto st = activator->Activate(ctx, binding);
    const bool is_identity = !st && base::Is(st.error(), errIngestIdentity);
    EXPECT_EQ(activator->Status().state, "disabled");
    return is_identity;
  };
  {
    ScopedEnv url("PARVEL_INGEST_URL", std::nullopt);
    EXPECT_TRUE(refused(device_.Binding())) << "no ingest URL";
  }
  ScopedEnv url("PARVEL_INGEST_URL", ingest_->Endpoint());
  // A zero, negative, unparsable or unit-less interval each refuses activation.
  for (const char* text : {"0s", "-1s", "soon", "250"}) {
    ScopedEnv interval("PARVEL_INGEST_UPLOAD_INTERVAL", text);
    EXPECT_TRUE(refused(device_.Binding())) << text;
  }
  {
    ScopedEnv remote("PARVEL_INGEST_URL", "https://ingest.example.invalid");
    EXPECT_TRUE(refused(device_.Binding())) << "a remote endpoint without an opt-in";
  }
  identity::ActiveBinding legacy = device_.Binding();
  legacy.OrganizationID = "org-legacy";
  EXPECT_TRUE(refused(legacy)) << "an organization id of the legacy form";
  identity::ActiveBinding other = device_.Binding();
  other.InstallationID = identity::kOtherInstallationID;
  EXPECT_TRUE(refused(other)) << "another installation than the authorization's";

  // The reader now returns a device id other than the one the binding and key belong to.
  device_id_ = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(refused(device_.Binding())) << "another machine";
  device_id_ = identity::kDeviceID;
  ASSERT_TRUE(store_.Put(ctx, identity::kDeviceKeyAccount, identity::testing::FixedKey(9).view()));
  EXPECT_TRUE(refused(device_.Binding())) << "another key";
  // Every refusal above happened before any sequence block was reserved.
  EXPECT_FALSE(HighWater()) << "nothing reserved for a refused activation";

  // The version must be one the bodies can carry.
  ASSERT_TRUE(store_.Put(ctx, identity::kDeviceKeyAccount, device_.key.view()));
  IngestActivatorConfig config = Config();
  // A version with spaces and parentheses is refused as an identity error.
  config.version = "1.0.5 (beta)";
  EXPECT_TRUE(
      base::Is(newIngestActivator(std::move(config))->Activate(ctx, device_.Binding()).error(),
               errIngestIdentity));
  // The control case: the restored key and the plain version activate.
  EXPECT_TRUE(newIngestActivator(Config())->Activate(ctx, device_.Binding()));
}

TEST_F(IngestActivatorTest, ARevokedBindingStopsTheUploads) {
  ScopedEnv url("PARVEL_INGEST_URL", ingest_->Endpoint());
  ScopedEnv interval("PARVEL_INGEST_UPLOAD_INTERVAL", "50ms");
  auto activator = newIngestActivator(Config());
  ASSERT_TRUE(activator->Activate(base::Context::Background(), device_.Binding()));

  auto [request, allowed] = device_.auth->RuntimeRequest();
  ASSERT_TRUE(allowed);
  // The clock advances one second before the revocation is built at the new time and applied to
  // the runtime request.
  device_.env.clock.Advance(1s);
  ASSERT_TRUE(device_.auth->Apply(base::Context::Background(), request,
                                  identity::Revocation(device_.env.clock.Now(), 10)));
  activator->Wait();  // the dispatcher task ends by itself
  const core::SyncStatus status = activator->Status();
  // After the revocation the status is "stopped" with "device_binding_rejected", Retry finds no
  // dispatcher and the binding status no longer names an organization.
  EXPECT_EQ(status.state, "stopped");
  EXPECT_EQ(status.last_error, "device_binding_rejected");
  EXPECT_TRUE(base::Is(activator->Retry(base::Context::Background()).error(),
                       sync::ErrDispatcherUnavailable));
  EXPECT_EQ(activator->BindingStatus().organization_name, "");
}

}  // namespace
}  // namespace parvel::serviceapp
