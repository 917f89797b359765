/*
 * Tests PairingLifecycle over in-memory stores. Fixture builds a config over a DeviceEnv state
 * store and a MemorySecureStore, and Restart rebuilds the lifecycle the way a service start would,
 * reading whatever the stores hold. Each test seeds records, restarts, then drives Prepare,
 * Complete, Reset or ReassignmentStatus. It then checks the stored generation, the switch marker,
 * whether the key is present, the emitted events and the authorization's status. Fault switches on
 * the stores and on the device-identifier hook interrupt single steps to show what each failure
 * leaves behind. The last test checks the format of randomUUID.
 */
#include "internal/identity/pairing_lifecycle.h"

#include <gtest/gtest.h>

#include "internal/base/strict_json.h"
#include "internal/identity/organization_switch.h"
#include "internal/identity/pairing_testing.h"

namespace parvel::identity {
namespace {

// State-store key of the organization-switch marker; tests write, corrupt and read it directly.
constexpr char kSwitchKey[] = "identity/organization-switch/v1";
constexpr char kEnvironment[] = "https://control.example.test";

// Fixed system facts, used both by the System hook and by hand-built requests.
EnrollmentSystem System() { return {"linux", "12", "bookworm", "amd64", "pc"}; }

// Builds an approval that echoes the request's device identifier and key fingerprint, so
// Complete's checks pass. The installation defaults to kOtherInstallationID, so it differs from
// any seeded binding.
EnrollmentResponse ResponseFor(const EnrollmentRequest& request, std::string installation = kOtherInstallationID) {
  EnrollmentResponse r;
  r.Installation = {std::move(installation), request.DeviceID, "active", "2026-12-14T09:00:00Z",
                    request.keyFingerprint()};
  r.Identity = {"org_456", "auth0|next", "Next Org", "Ada"};
  return r;
}

// Records the fingerprint of the key it receives, letting a test confirm that the stored key was
// passed. It always answers that reassignment is allowed.
struct RecordingClient : ReassignmentStatusClient {
  std::string fingerprint;
  base::Result<identity::ReassignmentStatus> ReassignmentStatus(const base::Context&, const ActiveBinding&,
                                                                const base::SecretBytes& key) override {
    fingerprint = DeviceKeyFingerprint(key);
    return identity::ReassignmentStatus{"revoked", true};
  }
};

// One device's stores and a lifecycle over them, rebuilt on Restart().
struct Fixture {
  DeviceEnv env;
  MemorySecureStore secrets;
  std::string device_id = kDeviceID;
  // Makes the DeviceID hook fail with ErrInjected on the next call.
  bool device_id_fails = false;
  std::string environment = kEnvironment;
  // Copied into the config only at the next Restart; left empty, the legacy check is skipped.
  std::function<bool(std::string_view)> legacy;
  std::unique_ptr<PairingLifecycle> lc;
  // Filled by the telemetry-pause callback registered in Restart.
  std::vector<std::string> pauses;

  // The DeviceID hook captures this, so changes to device_id or device_id_fails apply on the next
  // Prepare without a restart. environment and legacy are copied and need a Restart.
  PairingLifecycleConfig Config() {
    PairingLifecycleConfig c;
    c.BindingEnvironment = environment;
    c.Bindings = env.Store();
    c.Secrets = &secrets;
    c.DeviceID = [this](const base::Context&) -> base::Result<std::string> {
      if (device_id_fails) return base::Fail(ErrInjected);
      return device_id;
    };
    c.LegacyDeviceID = legacy;
    c.System = [](const base::Context&) -> base::Result<EnrollmentSystem> { return System(); };
    c.DaemonVersion = "1.4.0";
    c.Now = env.clock.AsClock();
    return c;
  }
  // The pause hook is registered only when an authorization was built, since a load failure leaves
  // it null.
  PairingLifecycle& Restart() {
    lc = NewPairingLifecycle(Config());
    if (auto* da = lc->Authorization().get()) {
      da->OnTelemetryPause([this] { pauses.push_back("telemetry"); });
    }
    return *lc;
  }
  // Dereferences without a check, so it is valid only after a Restart with no load error.
  DeviceAuthorization& Da() { return *lc->Authorization(); }
  // A stored key and an active binding enrolled with it.
  ActiveBinding SeedBound(std::string status = "active") {
    auto key = *GenerateDeviceKey();
    EXPECT_TRUE(secrets.Put(base::Context::Background(), kDeviceKeyAccount, key.view()));
    ActiveBinding b = MakeBinding();
    b.Environment = environment;
    b.KeyFingerprint = DeviceKeyFingerprint(key);
    b.Revision = 3;
    b.LastConfirmedAt = base::FormatRecordTime(T0() - 60s);
    if (status == "revoked") {
      b.Status = "revoked";
      b.TerminalReason = "membership_removed";
    }
    // Seeded at generation 4. The tests expect 5 after a clear and 6 after the next commit.
    env.SeedBinding(b, 4);
    EXPECT_TRUE(env.Store().saveEnvironment(base::Context::Background(), b));
    // The login intent follows the binding status, and the installation identifier is stored in
    // lower case.
    env.SeedLogin(status == "active" ? "enabled" : "signed_out", 2, ASCIILower(kInstallationID));
    return b;
  }
  // Reads the store directly, bypassing the authorization's cached view.
  BindingState Stored() { return *env.Store().Load(base::Context::Background()); }
};

// A revoked binding loads without error and reports its terminal reason, but it exposes no
// organization or user names and offers no switch.
TEST(PairingLifecycleTest, SeededRevokedBindingShowsRevokedWithoutNames) {
  Fixture f;
  f.SeedBound("revoked");
  f.Restart();
  ASSERT_FALSE(f.lc->LoadError());
  const OnboardingStatus s = f.Da().Status();
  EXPECT_EQ(s.State, "revoked");
  EXPECT_EQ(s.ReasonCode, "membership_removed");
  EXPECT_EQ(s.Recovery, "administrator_action_required");
  EXPECT_EQ(s.OrganizationName, "");
  EXPECT_EQ(s.UserDisplayName, "");
  EXPECT_FALSE(s.CanSwitchOrganization);
}

// Every malformed or misplaced marker must make construction fail without deleting the marker.
// Afterwards the authorization is null and Prepare refuses.
TEST(PairingLifecycleTest, BadSwitchMarkerFailsConstruction) {
  const std::string lower = ASCIILower(kInstallationID);
  struct Case {
    const char* name;
    std::string marker;
    std::string binding_status;  // empty: no binding
  };
  const Case cases[] = {
      {"other installation", R"({"version":1,"installation_id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})", "active"},
      {"beside a revoked binding", R"({"version":1,"installation_id":")" + lower + R"("})", "revoked"},
      {"upper-case identifier", std::string(R"({"version":1,"installation_id":")") + kInstallationID + R"("})", ""},
      {"version 2", R"({"version":2,"installation_id":")" + lower + R"("})", ""},
      {"unknown member", R"({"version":1,"installation_id":")" + lower + R"(","x":1})", ""},
      {"empty", "", ""},
      {"oversized", R"({"version":1,"installation_id":")" + lower + R"("})" + std::string(1024, ' '), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.binding_status.empty()) f.SeedBound(c.binding_status);
    // Written after seeding and before Restart so that construction reads it.
    f.env.state->Set(kSwitchKey, c.marker);
    f.Restart();
    ASSERT_TRUE(f.lc->LoadError());
    EXPECT_EQ(f.lc->LoadError()->Text(), "DEVICE_BINDING_STATE_INVALID");
    EXPECT_EQ(f.lc->Authorization(), nullptr);
    EXPECT_TRUE(base::Is(f.lc->Prepare(base::Context::Background()).error(), ErrBindingState));
    EXPECT_EQ(f.env.state->Value(kSwitchKey), c.marker) << "never deleted by the service";
  }
}

// With no binding, Reset writes neither a binding nor a marker and emits no events; only the key
// goes. A second Reset succeeds because a missing key counts as deleted.
TEST(PairingLifecycleTest, RebindWithoutBindingOnlyDeletesTheKey) {
  Fixture f;
  ASSERT_TRUE(f.secrets.Put(base::Context::Background(), kDeviceKeyAccount, GenerateDeviceKey()->view()));
  f.Restart();
  ASSERT_TRUE(f.lc->Reset(base::Context::Background()));
  EXPECT_FALSE(f.secrets.Has(kDeviceKeyAccount));
  EXPECT_EQ(f.env.state->Puts(kBindingKey), 0);
  EXPECT_EQ(f.env.state->Puts(kSwitchKey), 0);
  EXPECT_TRUE(f.env.Events().empty());
  // Again, with the key gone.
  EXPECT_TRUE(f.lc->Reset(base::Context::Background()));
}

// Generation goes from 4 to 5 on the clear. The marker is written once and then emptied, one
// quarantine event is emitted, and telemetry is paused once. Login generation moves from 2 to 3.
TEST(PairingLifecycleTest, OrganizationSwitchEndsUnboundAndPairsWithANewKey) {
  Fixture f;
  const ActiveBinding old = f.SeedBound();
  f.Restart();
  ASSERT_TRUE(f.lc->Reset(base::Context::Background()));

  const BindingState stored = f.Stored();
  EXPECT_FALSE(stored.Active);
  EXPECT_EQ(stored.Generation, 5u);
  EXPECT_EQ(f.env.state->Value(kSwitchKey), "");
  EXPECT_EQ(f.env.state->Puts(kSwitchKey), 1);
  EXPECT_FALSE(f.secrets.Has(kDeviceKeyAccount));
  EXPECT_EQ(f.env.Events(), (std::vector<std::string>{"quarantine ingest/" + ASCIILower(kInstallationID) +
                                                       " installation_rebound"}));
  EXPECT_EQ(f.pauses, (std::vector<std::string>{"telemetry"}));
  auto login = loadLogin(base::Context::Background(), f.env.Store(), std::nullopt);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Intent, "signed_out");
  EXPECT_EQ(login->Generation, 3u);
  EXPECT_EQ(login->InstallationID, "");
  const OnboardingStatus s = f.Da().Status();
  EXPECT_EQ(s.State, "signed_out");
  EXPECT_EQ(s.Recovery, "pair_again");

  // The next pairing is a new one, with a new key, against generation 5.
  auto prepared = f.lc->Prepare(base::Context::Background());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_FALSE(prepared->ResumeBinding);
  EXPECT_EQ(prepared->Request.bindingGeneration, 5u);
  EXPECT_NE(DeviceKeyFingerprint(prepared->PrivateKey), old.KeyFingerprint);
  // Commits against generation 5, leaving the store at generation 6.
  auto bound = f.lc->Complete(base::Context::Background(), prepared->Request, ResponseFor(prepared->Request));
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->InstallationID, kOtherInstallationID);
  EXPECT_EQ(bound->Environment, kEnvironment);
  auto active = f.lc->Active(base::Context::Background());
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->Environment, kEnvironment) << "the environment record was written";
  EXPECT_EQ(f.Stored().Generation, 6u);
}

// A failing marker write stops Reset at its first step. The binding and the key survive, but the
// authorization already shows signed out with no login request.
TEST(PairingLifecycleTest, FailedMarkerWriteLeavesTheBindingSignedOut) {
  Fixture f;
  f.SeedBound();
  f.Restart();
  f.env.state->Fail(kSwitchKey, true);
  EXPECT_TRUE(base::Is(f.lc->Reset(base::Context::Background()).error(), ErrInjected));
  EXPECT_TRUE(f.Stored().Active);
  EXPECT_TRUE(f.secrets.Has(kDeviceKeyAccount));
  EXPECT_EQ(f.env.state->Value(kSwitchKey), "");
  EXPECT_EQ(f.Da().Status().State, "signed_out");
  EXPECT_EQ(f.Da().Status().LoginState, "signed_out");
  EXPECT_EQ(f.Da().Request(), std::nullopt);
}

TEST(PairingLifecycleTest, InterruptedSwitchIsFinishedByTheNextRebind) {
  Fixture f;
  f.SeedBound();
  f.Restart();
  // Stops after the quarantine: the key cannot be deleted.
  f.secrets.FailDelete(true);
  // Reset stops partway, with the marker written and the quarantine done.
  EXPECT_FALSE(f.lc->Reset(base::Context::Background()).has_value());
  f.secrets.FailDelete(false);

  // After a restart the device is held in the switch, signed out.
  f.Restart();
  ASSERT_FALSE(f.lc->LoadError());
  OnboardingStatus s = f.Da().Status();
  EXPECT_EQ(s.State, "switching_organization");
  EXPECT_EQ(s.Recovery, "retry_rebind");
  EXPECT_EQ(s.LoginState, "signed_out");
  EXPECT_TRUE(s.CanSwitchOrganization);
  EXPECT_TRUE(base::Is(f.lc->Prepare(base::Context::Background()).error(), ErrBindingState));
  EXPECT_TRUE(base::Is(f.Da().BeginLogin(base::Context::Background()).error(), ErrBindingState));

  // The second Reset picks up from the stored marker and ends unbound.
  ASSERT_TRUE(f.lc->Reset(base::Context::Background()));
  EXPECT_FALSE(f.Stored().Active);
  EXPECT_EQ(f.env.state->Value(kSwitchKey), "");
  EXPECT_EQ(f.Da().Status().Recovery, "pair_again");
}

// Seeds a store as if a switch had stopped right after the binding clear. Reset must finish the
// switch without clearing again.
TEST(PairingLifecycleTest, SwitchInterruptedAfterTheBindingClear) {
  Fixture f;
  f.env.SeedBinding(MakeBinding(), 4);
  // An unbound state whose generation the test later expects to remain 5.
  ASSERT_TRUE(f.env.Store().save(base::Context::Background(), BindingState{2, std::nullopt, 5}));
  ASSERT_TRUE(saveOrganizationSwitch(base::Context::Background(), f.env.Store(),
                                     OrganizationSwitchState{1, ASCIILower(kInstallationID)}));
  f.Restart();
  ASSERT_FALSE(f.lc->LoadError());
  EXPECT_EQ(f.Da().Status().State, "switching_organization");
  ASSERT_TRUE(f.lc->Reset(base::Context::Background()));
  EXPECT_EQ(f.Stored().Generation, 5u) << "no second clear";
  EXPECT_EQ(f.env.state->Value(kSwitchKey), "");
  EXPECT_EQ(f.Da().Status().State, "signed_out");
}

// A revoked device is refused a switch, and ReassignmentStatus receives the stored key. Reset
// takes the revocation path: generation 4 becomes 5 and no new telemetry pause is made. Afterwards
// ReassignmentStatus refuses because the binding is no longer revoked, and Prepare makes a new
// key.
TEST(PairingLifecycleTest, RevokedDeviceCannotSwitchAndIsClearedInstead) {
  Fixture f;
  const ActiveBinding revoked = f.SeedBound("revoked");
  f.Restart();
  EXPECT_TRUE(base::Is(f.Da().beginOrganizationSwitch(base::Context::Background()).error(), ErrBindingState));

  RecordingClient client;
  auto status = f.lc->ReassignmentStatus(base::Context::Background(), &client);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ReassignmentAllowed);
  EXPECT_EQ(client.fingerprint, revoked.KeyFingerprint);

  // The key is already gone: the reset still succeeds.
  ASSERT_TRUE(f.secrets.Delete(base::Context::Background(), kDeviceKeyAccount));
  ASSERT_TRUE(f.lc->Reset(base::Context::Background()));
  EXPECT_EQ(f.Stored().Generation, 5u);
  EXPECT_FALSE(f.Stored().Active);
  EXPECT_TRUE(f.pauses.empty()) << "the revocation already paused";
  auto login = loadLogin(base::Context::Background(), f.env.Store(), std::nullopt);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Intent, "signed_out");
  EXPECT_EQ(login->InstallationID, "");
  const OnboardingStatus s = f.Da().Status();
  EXPECT_EQ(s.State, "signed_out");
  EXPECT_EQ(s.Recovery, "pair_again");
  EXPECT_TRUE(base::Is(f.lc->ReassignmentStatus(base::Context::Background(), &client).error(), ErrBindingState));

  auto prepared = f.lc->Prepare(base::Context::Background());
  ASSERT_TRUE(prepared);
  EXPECT_NE(DeviceKeyFingerprint(prepared->PrivateKey), revoked.KeyFingerprint);
}

// A revoked binding is not resumed; Prepare builds a fresh request carrying a public key for a new
// device key.
TEST(PairingLifecycleTest, PrepareOnARevokedDeviceUsesANewKey) {
  Fixture f;
  const ActiveBinding revoked = f.SeedBound("revoked");
  f.Restart();
  auto first = f.lc->Prepare(base::Context::Background());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->ResumeBinding);
  EXPECT_FALSE(first->Request.PublicKey.Value.empty());
  EXPECT_NE(DeviceKeyFingerprint(first->PrivateKey), revoked.KeyFingerprint);
}

// Resume path: a lower-case device identifier still matches. The request carries the stored
// identifier, generation 4 and a lower-case UUID idempotency key, but no public key, and the
// seeded key is reused.
TEST(PairingLifecycleTest, PrepareResumesAnActiveBinding) {
  Fixture f;
  const ActiveBinding b = f.SeedBound();
  f.device_id = ASCIILower(kDeviceID);  // letter case does not matter
  f.Restart();
  auto p = f.lc->Prepare(base::Context::Background());
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_TRUE(p->ResumeBinding);
  EXPECT_EQ(p->ResumeBinding->InstallationID, b.InstallationID);
  EXPECT_EQ(p->Request.DeviceID, kDeviceID);
  EXPECT_EQ(p->Request.bindingGeneration, 4u);
  EXPECT_TRUE(Matches(uuidPattern(), p->Request.IdempotencyKey));
  EXPECT_EQ(p->Request.IdempotencyKey, ASCIILower(p->Request.IdempotencyKey));
  EXPECT_TRUE(p->Request.PublicKey.Value.empty());
  EXPECT_EQ(DeviceKeyFingerprint(p->PrivateKey), b.KeyFingerprint);

  // A different machine is refused with ErrBindingState. A failing identifier lookup instead
  // yields a non-retryable pairing failure.
  f.device_id = "6B29FC40-CA47-4E2D-ADD3-5F3B29C3F3D1";
  EXPECT_TRUE(base::Is(f.lc->Prepare(base::Context::Background()).error(), ErrBindingState));
  f.device_id_fails = true;
  auto failed = f.lc->Prepare(base::Context::Background());
  ASSERT_FALSE(failed);
  auto failure = AsPairingFailure(failed.error());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->ReasonCode, "DEVICE_IDENTITY_UNAVAILABLE");
  EXPECT_EQ(failure->Recovery, "retry_foreground_setup");
  EXPECT_FALSE(failure->Retryable);
}

// For each repair mark, Prepare must fail with that reason and ask for pairing again.
TEST(PairingLifecycleTest, RepairMarksRefusePreparationBeforeTheKey) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string reason;
  };
  const Case cases[] = {
      {"environment mismatch", [](Fixture& f) { f.environment = "https://other.example.test"; },
       "BINDING_ENVIRONMENT_MISMATCH"},
      {"legacy device identifier",
       [](Fixture& f) { f.legacy = [](std::string_view id) { return id == kDeviceID; }; },
       "DEVICE_IDENTITY_REPAIR_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.SeedBound();
    // The key is removed first, so any key that Prepare created would show up in the check below.
    ASSERT_TRUE(f.secrets.Delete(base::Context::Background(), kDeviceKeyAccount));
    c.setup(f);
    f.Restart();
    EXPECT_EQ(f.Da().Status().ReasonCode, c.reason);
    auto failed = f.lc->Prepare(base::Context::Background());
    ASSERT_FALSE(failed);
    auto failure = AsPairingFailure(failed.error());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->ReasonCode, c.reason);
    EXPECT_EQ(failure->Recovery, "pair_again");
    EXPECT_FALSE(f.secrets.Has(kDeviceKeyAccount)) << "no key touched";
  }
}

// A request signed with another key is refused before anything is written: the binding count is
// unchanged and no environment record exists. The genuine request then completes, and repeating it
// is refused.
TEST(PairingLifecycleTest, CompleteRefusesAnotherKeyAndABoundInstallation) {
  Fixture f;
  f.Restart();
  auto p = f.lc->Prepare(base::Context::Background());
  ASSERT_TRUE(p);
  // A request made with another key than the stored one.
  auto other_key = *GenerateDeviceKey();
  auto foreign = *NewPairingRequest(kDeviceID, p->Request.IdempotencyKey, other_key, "1.4.0", System());
  foreign.bindingGeneration = p->Request.bindingGeneration;
  // Snapshot of binding writes, compared after the refused Complete.
  const int puts = f.env.state->Puts(kBindingKey);
  EXPECT_TRUE(base::Is(
      f.lc->Complete(base::Context::Background(), foreign, ResponseFor(foreign)).error(), ErrBindingState));
  EXPECT_EQ(f.env.state->Puts(kBindingKey), puts);
  EXPECT_EQ(f.env.state->Value(BindingEnvironmentKey(kOtherInstallationID)), "");

  ASSERT_TRUE(f.lc->Complete(base::Context::Background(), p->Request, ResponseFor(p->Request)));
  EXPECT_TRUE(base::Is(f.lc->Complete(base::Context::Background(), p->Request, ResponseFor(p->Request)).error(),
                       ErrBindingState));
}

// Over 64 draws, each identifier is 36 lower-case characters. Position 14 is the version digit 4,
// and position 19 is one of the variant characters 8, 9, a or b.
TEST(RandomUUIDTest, VersionAndVariant) {
  for (int i = 0; i < 64; ++i) {
    auto id = randomUUID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_TRUE(Matches(uuidPattern(), *id));
    EXPECT_EQ(*id, ASCIILower(*id));
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
  }
}

}  // namespace
}  // namespace parvel::identity
