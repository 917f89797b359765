/*
 * Exercises ValidateAuthorization and DeviceAuthorization against the DeviceEnv harness, which
 * supplies a fake clock, a fake state store whose writes to a key can be made to fail, a
 * quarantine hook that can fail, and a record of quarantine events. Each test seeds a binding and
 * login into that env, builds an instance with Make, MakeConnected or MakeRestarted, and drives it
 * with Apply, ApplyConfirmation, ApplyPolicy, CommitBinding, Failed, SignOut and Flush. A request
 * is always taken from RuntimeRequest or Request before the reply that answers it, because replies
 * are matched against that request. Failures are injected before a call and cleared before the
 * Flush that is expected to repeat the write.
 */
#include "internal/identity/device_authorization.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/identity/device_authorization_testing.h"

namespace parvel::identity {
namespace {

// The table pins each acceptance bound exactly. CheckedAt may lead the clock by at most 5 s, the
// window may last at most 60 s and must be longer than zero, revision 0 and a next sync of 31 s
// are refused, and the installation ID is matched without regard to ASCII case.
TEST(ValidateAuthorizationTest, WindowsAtTheirEdges) {
  const base::Time now = T0();
  ActiveBinding b = MakeBinding();
  struct Case {
    const char* name;
    std::function<void(Authorization&)> edit;
    bool ok;
  };
  // Moves CheckedAt to t while keeping the window's length, so only the lead over the clock
  // changes. For example, a window of length L issued at now and moved to now+6s becomes now+6s to
  // now+6s+L.
  auto checked_at = [](base::Time t) {
    return [t](Authorization& a) {
      auto until = *base::ParseRFC3339(a.ValidUntil) - *base::ParseRFC3339(a.CheckedAt);
      a.CheckedAt = base::FormatRecordTime(t);
      a.ValidUntil = base::FormatRecordTime(t + until);
    };
  };
  // Keeps CheckedAt and sets the window's length to d. This isolates the length bound from the
  // lead bound.
  auto valid_for = [](std::chrono::nanoseconds d) {
    return [d](Authorization& a) {
      a.ValidUntil = base::FormatRecordTime(*base::ParseRFC3339(a.CheckedAt) + d);
    };
  };
  const Case cases[] = {
      {"as issued", [](Authorization&) {}, true},
      {"checked 5 s ahead", checked_at(now + 5s), true},
      {"checked 5 s and 1 ns ahead", checked_at(now + 5s + 1ns), false},
      {"checked 6 s ahead", checked_at(now + 6s), false},
      {"valid exactly 60 s", valid_for(60s), true},
      {"valid 60 s and 1 ns", valid_for(60s + 1ns), false},
      {"valid until == checked", valid_for(0s), false},
      {"already expired",
       [&](Authorization& a) {
         // The window ends exactly at now and is refused, so ValidUntil equal to the clock already
         // counts as expired.
         a.CheckedAt = base::FormatRecordTime(now - 30s);
         a.ValidUntil = base::FormatRecordTime(now);
       },
       false},
      {"revision 0", [](Authorization& a) { a.Revision = 0; }, false},
      {"next sync 31", [](Authorization& a) { a.NextSyncSeconds = 31; }, false},
      {"other installation", [](Authorization& a) { a.InstallationID = kOtherInstallationID; },
       false},
      {"installation in other case",
       [](Authorization& a) { a.InstallationID = ASCIILower(kInstallationID); }, true},
      {"reason not authorized", [](Authorization& a) { a.Reason = "revoked"; }, false},
      {"unparsable time", [](Authorization& a) { a.CheckedAt = "yesterday"; }, false},
      {"window across the whole time range",
       [](Authorization& a) {
         // Both ends parse, but they lie near the limits of the time range, so the window is as
         // long as it can be. It must be refused like any window over 60 s, not mistaken for a
         // small one.
         a.CheckedAt = "1678-01-01T00:00:00Z";
         a.ValidUntil = "2262-01-01T00:00:00Z";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from an untouched revision-1 activation, so edits never carry over
    // from one case to the next.
    Authorization a = ActiveAuthorization(now, 1);
    c.edit(a);
    EXPECT_EQ(ValidateAuthorization(a, b, now).has_value(), c.ok);
  }

  // Revocations have rules of their own. A next sync of 29 s and a 1 s window are both refused,
  // and the reason must be a revocation reason: "expired" is refused while "membership_removed" is
  // accepted.
  const Case revocations[] = {
      {"well formed", [](Authorization&) {}, true},
      {"next sync 29", [](Authorization& a) { a.NextSyncSeconds = 29; }, false},
      {"valid 1 s", valid_for(1s), false},
      {"reason expired", [](Authorization& a) { a.Reason = "expired"; }, false},
      {"reason membership_removed", [](Authorization& a) { a.Reason = "membership_removed"; },
       true},
  };
  for (const Case& c : revocations) {
    SCOPED_TRACE(std::string("revocation ") + c.name);
    Authorization a = Revocation(now, 1);
    c.edit(a);
    EXPECT_EQ(ValidateAuthorization(a, b, now).has_value(), c.ok);
  }
}

// Apply must judge the window by the clock injected through DeviceEnv, not by wall time. Each case
// therefore builds a fresh env, so clock advances never leak between cases.
TEST(DeviceAuthorizationTest, ApplyReadsTheInjectedClockAtTheWindowEdges) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds checked_ahead;  // CheckedAt - the clock's now
    std::chrono::nanoseconds valid_for;      // ValidUntil - CheckedAt
    bool ok;
  };
  const Case cases[] = {
      {"checked 5 s ahead", 5s, 30s, true},
      {"checked 5 s and 1 ns ahead", 5s + 1ns, 30s, false},
      {"valid 60 s", 0s, 60s, true},
      {"valid 60 s and 1 ns", 0s, 60s + 1ns, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnv env;
    ActiveBinding b = MakeBinding();
    b.Revision = 1;
    env.SeedBinding(b);
    env.SeedLogin("enabled", 3, ASCIILower(kInstallationID));
    auto da = env.Make();
    auto [request, allowed] = da->RuntimeRequest();
    ASSERT_TRUE(allowed);
    env.clock.Advance(1234567ns);  // off the whole second, so nine-digit times are used
    // With the clock at T0+1234567 ns, the "5 s and 1 ns" case yields CheckedAt = T0+5.001234568
    // s. That 1 ns excess is only seen if the record time keeps all nine fractional digits.
    Authorization a = ActiveAuthorization(env.clock.Now() + c.checked_ahead, 2, c.valid_for);
    auto applied = da->Apply(base::Context::Background(), request, a);
    EXPECT_EQ(applied.has_value(), c.ok);
    // A refused activation leaves the instance still confirming, while an accepted one connects
    // it.
    EXPECT_EQ(da->Status().State, c.ok ? "connected" : "confirming");
  }
}

TEST(DeviceAuthorizationTest, ApplyRefusesStaleAndOutOfOrderAuthorizations) {
  DeviceEnv env;
  auto da = env.MakeConnected();  // binding revision 2 now
  auto request = *da->Request();
  const auto before = da->Status();
  // An activation older than the current revision 2 is refused with ErrDeviceAuthorization.
  EXPECT_TRUE(base::Is(
      da->Apply(base::Context::Background(), request, ActiveAuthorization(env.clock.Now(), 1))
          .error(),
      ErrDeviceAuthorization));
  // A revocation must be newer than the current revision: one at revision 2 is refused, even
  // though an activation at revision 2 is accepted below.
  EXPECT_TRUE(base::Is(
      da->Apply(base::Context::Background(), request, Revocation(env.clock.Now(), 2)).error(),
      ErrDeviceAuthorization));
  // Refused replies must leave no trace in the status.
  EXPECT_EQ(da->Status(), before);
  // An activation of the same revision is accepted.
  EXPECT_TRUE(
      da->Apply(base::Context::Background(), request, ActiveAuthorization(env.clock.Now(), 2)));
  // A request of another binding generation does not match.
  DeviceRequest stale = request;
  // Generation 0 does not match the live binding's generation, so even a newer revision 3 is
  // refused.
  stale.Generation = 0;
  EXPECT_FALSE(
      da->Apply(base::Context::Background(), stale, ActiveAuthorization(env.clock.Now(), 3)));
}

TEST(DeviceAuthorizationTest, RevocationIsPersistedAndRepeatedAfterRestart) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = *da->Request();
  ASSERT_TRUE(da->Apply(base::Context::Background(), request,
                        Revocation(env.clock.Now(), 3, "user_inactive")));
  // Once revoked, no new request is issued and a request taken earlier no longer passes the upload
  // check.
  EXPECT_TRUE(da->Rejected());
  EXPECT_FALSE(da->Request());
  EXPECT_FALSE(da->CanUpload(request));
  OnboardingStatus s = da->Status();
  EXPECT_EQ(s.State, "revoked");
  EXPECT_EQ(s.ReasonCode, "user_inactive");
  EXPECT_EQ(s.Recovery, "administrator_action_required");
  EXPECT_FALSE(s.CanSwitchOrganization);
  EXPECT_EQ(s.OrganizationName, "");
  // One quarantine event is recorded for the revocation.
  EXPECT_EQ(env.Events().size(), 1u);

  // The first instance is dropped before a second is built on the same env, so the second sees
  // only what the store kept.
  da.reset();
  auto again = env.Make();
  EXPECT_EQ(again->Status().State, "revoked");
  EXPECT_EQ(again->Status().ReasonCode, "user_inactive");
  ASSERT_TRUE(again->Flush(base::Context::Background()));
  EXPECT_EQ(env.Events().size(), 2u) << "the first flush after a restart parks the items again";
}

TEST(DeviceAuthorizationTest, FailedRevocationWriteIsRepeatedByFlush) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = *da->Request();
  env.quarantine_fails = true;
  EXPECT_TRUE(base::Is(
      da->Apply(base::Context::Background(), request, Revocation(env.clock.Now(), 3)).error(),
      ErrInjected));
  // Apply still reports the quarantine failure as ErrInjected.
  EXPECT_TRUE(da->Rejected()) << "a revocation is in effect whatever its write returned";
  env.quarantine_fails = false;
  // The first flush repeats the failed quarantine. The second finds nothing left to do, so the
  // event count stays at one.
  ASSERT_TRUE(da->Flush(base::Context::Background()));
  ASSERT_TRUE(da->Flush(base::Context::Background()));
  EXPECT_EQ(env.Events().size(), 1u) << "a completed flush is not repeated";
}

TEST(DeviceAuthorizationTest, CommitBinding) {
  DeviceEnv env;
  auto da = env.Make();
  // An empty store starts signed out at stored generation 0.
  EXPECT_EQ(da->Status().State, "signed_out");
  EXPECT_TRUE(base::Is(da->CommitBinding(base::Context::Background(), MakeBinding(), 5).error(),
                       ErrBindingState))
      << "a generation other than the stored one";

  ActiveBinding b = MakeBinding();
  b.LastConfirmedAt = "2026-12-14T09:00:00Z";
  // Committing against generation 0, the generation stored when there is no binding, succeeds and
  // raises the generation to 1. Any LastConfirmedAt supplied by the caller is dropped.
  ASSERT_TRUE(da->CommitBinding(base::Context::Background(), b, 0));
  EXPECT_EQ(da->Binding()->LastConfirmedAt, "") << "a new binding is stored unconfirmed";
  EXPECT_EQ(da->RuntimeRequest().first.Generation, 1u);
  // std::nullopt as the expected generation is refused while a live binding exists.
  EXPECT_TRUE(
      base::Is(da->CommitBinding(base::Context::Background(), MakeBinding(), std::nullopt).error(),
               ErrBindingState))
      << "a live binding is never replaced";
}

TEST(DeviceAuthorizationTest, RevokedBindingIsReplacedOnlyByAnotherInstallationAndKey) {
  DeviceEnv env;
  ActiveBinding revoked = MakeBinding();
  revoked.Status = "revoked";
  revoked.Revision = 4;
  revoked.TerminalReason = "revoked";
  // A revoked record carries no organization or user identity, so the seed clears them.
  revoked.Auth0OrganizationID.clear();
  revoked.Auth0UserID.clear();
  revoked.OrganizationName.clear();
  revoked.UserDisplayName.clear();
  // The revoked record is seeded at generation 3.
  env.SeedBinding(revoked, 3);
  auto da = env.Make();

  ActiveBinding same_installation = MakeBinding();
  same_installation.KeyFingerprint = Fingerprint('b');
  // A new key on the same installation is not enough to replace the revoked binding.
  EXPECT_FALSE(da->CommitBinding(base::Context::Background(), same_installation, std::nullopt));
  ActiveBinding same_key = MakeBinding();
  same_key.InstallationID = kOtherInstallationID;
  // A new installation that keeps the revoked key is refused as well.
  EXPECT_FALSE(da->CommitBinding(base::Context::Background(), same_key, std::nullopt));
  ActiveBinding fresh = same_key;
  fresh.KeyFingerprint = Fingerprint('b');
  // Only a binding differing in both installation and key replaces the revoked one. It is
  // committed against the seeded generation 3, which moves to 4.
  ASSERT_TRUE(da->CommitBinding(base::Context::Background(), fresh, 3));
  EXPECT_FALSE(da->Rejected());
  EXPECT_EQ(da->RuntimeRequest().first.Generation, 4u);
}

TEST(DeviceAuthorizationTest, FailedBindingWriteStaysPendingUntilFlush) {
  DeviceEnv env;
  auto da = env.Make();
  // From here, writes to the binding key fail until they are re-enabled.
  env.state->Fail(kBindingKey, true);
  EXPECT_TRUE(base::Is(da->CommitBinding(base::Context::Background(), MakeBinding(), 0).error(),
                       ErrInjected));
  // A commit whose write failed is held pending and is not visible through Binding().
  EXPECT_FALSE(da->Binding());
  ActiveBinding other = MakeBinding();
  other.InstallationID = kOtherInstallationID;
  env.state->Fail(kBindingKey, false);
  // The pending commit blocks any other commit, even after the store accepts writes again.
  EXPECT_FALSE(da->CommitBinding(base::Context::Background(), other, std::nullopt))
      << "no other commit while one is pending";
  // Flush writes the pending binding, and the first installation, not the refused one, ends up
  // stored.
  ASSERT_TRUE(da->Flush(base::Context::Background()));
  ASSERT_TRUE(da->Binding());
  EXPECT_EQ(da->Binding()->InstallationID, kInstallationID);
}

// Restarted on a full disk: the stored binding is confirmed again, and the
// refreshed record the store cannot take yet does not undo a verified
// answer. The flushes write it once the store takes it, and never hold up a
// pass before.
TEST(DeviceAuthorizationTest, ConfirmationHoldsWhenItsRecordCannotBeStoredYet) {
  const base::Context ctx = base::Context::Background();
  DeviceEnv env;
  auto da = env.MakeRestarted();
  // Reads what the fake store actually holds. It returns -1 when there is no record or the record
  // has no active binding.
  auto stored_revision = [&] {
    auto record = DecodeBindingState(env.state->Value(kBindingKey));
    return record && record->Active ? record->Active->Revision : -1;
  };
  env.state->Fail(kBindingKey, true);
  auto [request, allowed] = da->RuntimeRequest();
  // With the binding write failing, the confirmation still takes effect in memory.
  ASSERT_TRUE(da->Apply(ctx, request, ActiveAuthorization(env.clock.Now(), 2)));
  EXPECT_EQ(da->Status().State, "connected");
  EXPECT_EQ(da->Binding()->Revision, 2);
  EXPECT_TRUE(da->AdmitTelemetry(ctx).admitted);
  EXPECT_TRUE(da->CanUpload(*da->Request()));
  // The store still holds revision 1 while memory holds revision 2.
  EXPECT_EQ(stored_revision(), 1);
  // Flush succeeds even though the record still cannot be written.
  EXPECT_TRUE(da->Flush(ctx));
  EXPECT_EQ(stored_revision(), 1);

  env.state->Fail(kBindingKey, false);
  ASSERT_TRUE(da->Flush(ctx));
  EXPECT_EQ(stored_revision(), 2);
  const int writes = env.state->Puts(kBindingKey);
  ASSERT_TRUE(da->Flush(ctx));
  EXPECT_EQ(env.state->Puts(kBindingKey), writes) << "written once";
  // A fresh instance built from the store sees the same LastConfirmedAt as the running one, so the
  // flushed record is complete.
  EXPECT_EQ(env.Make()->Binding()->LastConfirmedAt, da->Binding()->LastConfirmedAt);
}

TEST(DeviceAuthorizationTest, FailedIgnoresStaleRequestsAndKeepsAuthorizationOnRetryableFailure) {
  DeviceEnv env;
  ActiveBinding b = MakeBinding();
  b.Revision = 1;
  // The seeded binding was last confirmed a minute before T0. That makes it older than the
  // confirmation applied next.
  b.LastConfirmedAt = base::FormatRecordTime(T0() - 60s);
  env.SeedBinding(b);
  env.SeedLogin("enabled", 3, ASCIILower(kInstallationID));
  auto da = env.Make();
  auto [before_confirmation, allowed] = da->RuntimeRequest();
  ASSERT_TRUE(da->Apply(base::Context::Background(), before_confirmation,
                        ActiveAuthorization(env.clock.Now(), 2)));

  // Taken before the confirmation: an older LastConfirmedAt.
  da->Failed(base::Error("boom"), before_confirmation);
  EXPECT_EQ(da->Status().State, "connected");
  // ...but it still passes the upload check.
  EXPECT_TRUE(da->CanUpload(before_confirmation));

  auto fresh = *da->Request();
  // A retryable failure shows as unavailable but keeps the current authorization, so uploads still
  // pass.
  da->Failed(base::WrapText(ErrRetryableRuntimeFailure, "DEVICE_AUTHORIZATION_UNAVAILABLE"), fresh);
  EXPECT_EQ(da->Status().State, "unavailable");
  EXPECT_TRUE(da->CanUpload(fresh));
  // Thirty seconds on, the authorization's window has ended and Status reports expiry over the
  // earlier unavailable state.
  env.clock.Advance(30s);
  EXPECT_EQ(da->Status().State, "authorization_expired");
  EXPECT_EQ(da->Status().Recovery, "retry_authorization");

  // A non-retryable failure on a current request moves the instance to verification_failed.
  da->Failed(base::Error("DEVICE_VERIFICATION_FAILED"), fresh);
  EXPECT_EQ(da->Status().State, "verification_failed");
}

TEST(DeviceAuthorizationTest, ConfirmationConvertsIdentityAndInstallsGrant) {
  DeviceEnv env;
  ActiveBinding b = MakeBinding();
  b.Revision = 1;
  env.SeedBinding(b);
  env.SeedLogin("enabled", 3, ASCIILower(kInstallationID));
  auto da = env.Make();
  auto [request, allowed] = da->RuntimeRequest();

  Confirmation c;
  c.Authorization = ActiveAuthorization(env.clock.Now(), 2);
  // The installation timestamp carries a non-UTC offset and is accepted as given.
  c.Binding.Installation = {kInstallationID, kDeviceID, "active", "2026-01-02T04:04:05+01:00",
                            b.KeyFingerprint};
  c.Binding.Identity = {b.Auth0OrganizationID, b.Auth0UserID, "Renamed Org", "Ada L."};
  c.IngestAdmissionGrant = "grant-bad";
  // A bad ingest grant rejects the whole confirmation with ErrIngestGrant and leaves the instance
  // in verification_failed.
  EXPECT_TRUE(base::Is(da->ApplyConfirmation(base::Context::Background(), request, c).error(),
                       ErrIngestGrant));
  EXPECT_EQ(da->Status().State, "verification_failed");

  // A new request is taken, because the failed confirmation changed the state the old one was made
  // from.
  auto [request2, allowed2] = da->RuntimeRequest();
  c.IngestAdmissionGrant = "grant-ok";
  ASSERT_TRUE(da->ApplyConfirmation(base::Context::Background(), request2, c));
  // The organization name is refreshed from the confirmation's identity.
  EXPECT_EQ(da->Status().OrganizationName, "Renamed Org");
  EXPECT_TRUE(da->HasConfirmation());

  // A confirmation naming a different user for the same binding is refused with ErrBindingState.
  c.Binding.Identity.Auth0UserID = "auth0|someone-else";
  EXPECT_TRUE(
      base::Is(da->ApplyConfirmation(base::Context::Background(), *da->Request(), c).error(),
               ErrBindingState));
}

TEST(DeviceAuthorizationTest, PolicySyncPausesPromptsWithoutPolicyOrOnFailure) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  int pauses = 0;
  // Counts each call of the prompt-pause callback.
  da->OnPromptPause([&] { ++pauses; });
  PolicySync sync;
  sync.Authorization = ActiveAuthorization(env.clock.Now(), 3);
  sync.IngestAdmissionGrant = "grant-ok";
  ASSERT_TRUE(da->ApplyPolicy(base::Context::Background(), *da->Request(), sync));
  // The sync carries no policy, so it is accepted but pauses prompts once.
  EXPECT_EQ(pauses, 1) << "a reply without a policy pauses prompts";
  EXPECT_EQ(da->Status().State, "connected");

  sync.IngestAdmissionGrant.clear();
  // Without an ingest grant, the sync is refused, prompts are paused again and verification fails.
  EXPECT_TRUE(base::Is(da->ApplyPolicy(base::Context::Background(), *da->Request(), sync).error(),
                       ErrIngestGrant));
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(da->Status().State, "verification_failed");
}

TEST(DeviceAuthorizationTest, StatusRows) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<DeviceAuthorization>(DeviceEnv&)> setup;
    OnboardingStatus want;
  };
  // MakeConnected's activation is issued at T0 and, as these rows expect, lasts 30 s.
  const std::string valid_until = base::FormatRecordTime(T0() + 30s);
  const std::string confirmed = base::FormatRecordTime(T0());
  // Seeds a revision-1 binding that has never been confirmed. A login is seeded only when
  // signed_in is true.
  auto seeded = [](DeviceEnv& env, bool signed_in) {
    ActiveBinding b = MakeBinding();
    b.Revision = 1;
    env.SeedBinding(b);
    if (signed_in) env.SeedLogin("enabled", 3, ASCIILower(kInstallationID));
    return env.Make();
  };
  const Case cases[] = {
      {"unpaired",
       [](DeviceEnv& env) { return env.Make(); },
       {.LoginState = "signed_out",
        .CanSwitchOrganization = false,
        .State = "signed_out",
        .Recovery = "pair_again"}},
      {"paired",
       [](DeviceEnv& env) { return env.MakeConnected(); },
       {.LoginState = "enabled",
        .CanSwitchOrganization = true,
        .State = "connected",
        .OrganizationName = "Example Org",
        .UserDisplayName = "Ada",
        .LastConfirmedAt = confirmed,
        .AuthorizationValidUntil = valid_until}},
      {"revoked",
       [](DeviceEnv& env) {
         auto da = env.MakeConnected();
         EXPECT_TRUE(da->Apply(base::Context::Background(), *da->Request(),
                               Revocation(env.clock.Now(), 3)));
         return da;
       },
       {.LoginState = "signed_out",
        .CanSwitchOrganization = false,
        .State = "revoked",
        .ReasonCode = "revoked",
        .Recovery = "administrator_action_required"}},
      {"signed out",
       [](DeviceEnv& env) {
         auto da = env.MakeConnected();
         EXPECT_TRUE(da->SignOut(base::Context::Background()));
         return da;
       },
       {.LoginState = "signed_out", .CanSwitchOrganization = true, .State = "signed_out"}},
      {"signed in at start, not yet confirmed",
       [&](DeviceEnv& env) { return seeded(env, true); },
       {.LoginState = "enabled",
        .CanSwitchOrganization = true,
        .State = "confirming",
        .OrganizationName = "Example Org",
        .UserDisplayName = "Ada"}},
      {"authorization expired",
       [](DeviceEnv& env) {
         auto da = env.MakeConnected();
         env.clock.Advance(30s);
         return da;
       },
       {.LoginState = "enabled",
        .CanSwitchOrganization = true,
        .State = "authorization_expired",
        .OrganizationName = "Example Org",
        .UserDisplayName = "Ada",
        .Recovery = "retry_authorization",
        .LastConfirmedAt = confirmed,
        .AuthorizationValidUntil = valid_until}},
      {"verification failed",
       [](DeviceEnv& env) {
         auto da = env.MakeConnected();
         da->Failed(base::Error("DEVICE_VERIFICATION_FAILED"), *da->Request());
         return da;
       },
       {.LoginState = "enabled",
        .CanSwitchOrganization = true,
        .State = "verification_failed",
        .OrganizationName = "Example Org",
        .UserDisplayName = "Ada",
        .Recovery = "retry_authorization",
        .LastConfirmedAt = confirmed}},
      {"sign-in claimed",
       [&](DeviceEnv& env) {
         auto da = seeded(env, false);
         auto login = da->BeginLogin(base::Context::Background());
         // Claiming the login with a deadline 10 minutes out puts the instance in confirming, even
         // though the login itself is still signed out.
         EXPECT_TRUE(da->ClaimLogin(login->generation, env.clock.Now() + 10min));
         return da;
       },
       {.LoginState = "signed_out", .CanSwitchOrganization = true, .State = "confirming"}},
      {"claimed window passed",
       [&](DeviceEnv& env) {
         auto da = seeded(env, false);
         auto login = da->BeginLogin(base::Context::Background());
         EXPECT_TRUE(da->ClaimLogin(login->generation, env.clock.Now() + 10min));
         // Advancing exactly to the claim deadline already counts as expired.
         env.clock.Advance(10min);
         return da;
       },
       {.LoginState = "signed_out",
        .CanSwitchOrganization = true,
        .State = "expired",
        .ReasonCode = "PAIRING_EXPIRED",
        .Recovery = "retry_pairing"}},
      {"no binding, after a sign-out",
       [](DeviceEnv& env) {
         auto da = env.Make();
         EXPECT_TRUE(da->SignOut(base::Context::Background()));
         return da;
       },
       {.LoginState = "signed_out", .CanSwitchOrganization = false, .State = "signed_out"}},
      {"environment mismatch",
       [](DeviceEnv& env) {
         auto da = env.MakeConnected();
         // The mismatch keeps the last confirmation time but drops the organization and user names
         // from the status.
         da->MarkBindingEnvironmentMismatch();
         return da;
       },
       {.LoginState = "enabled",
        .CanSwitchOrganization = true,
        .State = "verification_failed",
        .ReasonCode = "BINDING_ENVIRONMENT_MISMATCH",
        .Recovery = "repair_identity",
        .LastConfirmedAt = confirmed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnv env;
    auto da = c.setup(env);
    ASSERT_NE(da, nullptr);
    OnboardingStatus got = da->Status();
    // Fields are compared one by one, so a failure names the field, before the whole struct is
    // checked at the end.
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.LoginState, c.want.LoginState);
    EXPECT_EQ(got.ReasonCode, c.want.ReasonCode);
    EXPECT_EQ(got.Recovery, c.want.Recovery);
    EXPECT_EQ(got.OrganizationName, c.want.OrganizationName);
    EXPECT_EQ(got.UserDisplayName, c.want.UserDisplayName);
    EXPECT_EQ(got.LastConfirmedAt, c.want.LastConfirmedAt);
    EXPECT_EQ(got.AuthorizationValidUntil, c.want.AuthorizationValidUntil);
    EXPECT_EQ(got.CanSwitchOrganization, c.want.CanSwitchOrganization);
    EXPECT_EQ(got, c.want);
  }
}

TEST(DeviceAuthorizationTest, IdentityRepairStopsEverything) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = *da->Request();
  // Repair withdraws the request, fails the upload check for the earlier request and refuses
  // telemetry.
  da->MarkDeviceIdentityRepair();
  EXPECT_FALSE(da->Request());
  EXPECT_FALSE(da->CanUpload(request));
  EXPECT_FALSE(da->AdmitTelemetry(base::Context::Background()).admitted);
  EXPECT_EQ(da->Status().ReasonCode, "DEVICE_IDENTITY_REPAIR_REQUIRED");
  // Sign-out still works during repair, but a new login is refused with ErrPairing, whose text is
  // the repair reason code.
  ASSERT_TRUE(da->SignOut(base::Context::Background()));
  auto login = da->BeginLogin(base::Context::Background());
  ASSERT_FALSE(login);
  EXPECT_TRUE(base::Is(login.error(), ErrPairing));
  EXPECT_EQ(login.error().Text(), "DEVICE_IDENTITY_REPAIR_REQUIRED");
}

}  // namespace
}  // namespace parvel::identity
