/*
 * Tests for telemetry admission. They check that each unit is stamped once, that it holds the
 * shared admission lock while it is stored, and that a revocation waits for it. They also cover
 * the outcome of Enqueue in each authorization state (stored, dropped or asked to retry), pause
 * hooks, a null authorization and a writer that calls back. The concurrent tests use the test peer
 * to wait until a thread is actually queued on the admission lock before they act, so the order
 * they check does not depend on timing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "internal/identity/device_authorization_testing.h"

namespace parvel::identity {
namespace {

using Peer = DeviceAuthorizationTestPeer;

// The event the revocation is expected to record, built from the lowercased installation ID.
std::string Quarantine() {
  return "quarantine ingest/" + ASCIILower(kInstallationID) + " installation_revoked";
}

TEST(TelemetryAdmissionTest, RevocationWaitsUntilAdmittedUnitIsReleased) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = da->Request();
  ASSERT_TRUE(request);

  TelemetryAdmission unit = da->AdmitTelemetry(base::Context::Background());
  ASSERT_TRUE(unit.admitted);

  std::thread revoker([&] {
    EXPECT_TRUE(da->Apply(base::Context::Background(), *request, Revocation(env.clock.Now(), 3)));
    env.Note("revoked");
  });
  // Wait until the revocation is queued for the exclusive side: only then does the check below
  // show that it is blocked by the held unit and has not simply not started yet.
  Await([&] { return Peer::WaitingWriters(*da) == 1; });
  EXPECT_FALSE(da->Rejected()) << "the revocation went ahead while a unit was still being stored";

  env.Note("stored");
  unit.release();
  revoker.join();

  EXPECT_TRUE(da->Rejected());
  // "stored" comes first because the revocation could not take the exclusive side until
  // unit.release() dropped the shared side.
  EXPECT_EQ(env.Events(), (std::vector<std::string>{"stored", Quarantine(), "revoked"}));
}

// The late unit's stamp says eligible, and its generation is unchanged, but it must wait as a
// reader behind the queued writer. Once admitted after the revocation, CollectsLocked is false. It
// was neither undecided when stamped nor is it awaiting a decision now, so retry is false and
// Enqueue returns Ok as a drop. That drop is the single omission counted.
TEST(TelemetryAdmissionTest, AdmissionQueuedBehindWaitingRevocationDoesNotGoFirst) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = da->Request();
  ASSERT_TRUE(request);

  TelemetryAdmission first = da->AdmitTelemetry(base::Context::Background());
  ASSERT_TRUE(first.admitted);
  std::thread revoker([&] {
    EXPECT_TRUE(da->Apply(base::Context::Background(), *request, Revocation(env.clock.Now(), 3)));
  });
  Await([&] { return Peer::WaitingWriters(*da) == 1; });

  // Stamped now, while collection is still allowed; it must nevertheless
  // wait for the revocation and then be refused.
  TelemetryContext arrived = da->CaptureTelemetry(base::Context::Background());
  int writes = 0;
  base::Status queued_result;
  std::thread late([&] {
    queued_result = da->Enqueue(arrived, [&](const ActiveBinding&) {
      ++writes;
      return base::Ok();
    });
  });
  // The late Enqueue must be queued on the shared side before the first unit is released;
  // otherwise it could run before the revocation and the test would prove nothing.
  Await([&] { return Peer::WaitingReaders(*da) == 1; });

  first.release();
  revoker.join();
  late.join();
  EXPECT_TRUE(queued_result);
  EXPECT_EQ(writes, 0) << "a unit queued behind the revocation was stored for the revoked identity";
  EXPECT_EQ(da->TelemetryOmissions(), 1u);
}

TEST(TelemetryAdmissionTest, NestedAdmissionDoesNotBlockBehindWaitingRevocation) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = da->Request();
  ASSERT_TRUE(request);

  TelemetryAdmission outer = da->AdmitTelemetry(base::Context::Background());
  ASSERT_TRUE(outer.admitted);
  std::thread revoker([&] {
    EXPECT_TRUE(da->Apply(base::Context::Background(), *request, Revocation(env.clock.Now(), 3)));
  });
  Await([&] { return Peer::WaitingWriters(*da) == 1; });

  // The same unit, stored by a nested call: it already holds the lock.
  TelemetryAdmission inner = da->AdmitTelemetry(outer.context);
  // outer.context carries an active stamp owned by da, so this takes the nested path. It is
  // admitted with an empty release and does not block behind the waiting writer.
  EXPECT_TRUE(inner.admitted);
  int writes = 0;
  EXPECT_TRUE(da->Enqueue(outer.context, [&](const ActiveBinding& b) {
    EXPECT_EQ(b.InstallationID, kInstallationID);
    ++writes;
    return base::Ok();
  }));
  EXPECT_EQ(writes, 1);
  // The nested admission returned an empty AdmissionRelease, so releasing it leaves the shared
  // side held by outer.
  inner.release();  // does nothing: the outer admission still holds the lock
  EXPECT_FALSE(da->Rejected());

  outer.release();
  revoker.join();
  EXPECT_TRUE(da->Rejected());
  // The released context keeps its arrival stamp, but the device is revoked.
  EXPECT_FALSE(da->AdmitTelemetry(outer.context).admitted);
}

// The first stamp on a context is reused by later calls, so eligibility and generation are fixed
// at arrival. The three refusals below (early, gen7 and the cancelled context) are the three
// omissions counted at the end; admitted units are not counted.
TEST(TelemetryAdmissionTest, ArrivalStampDecides) {
  DeviceEnv env;
  ActiveBinding b = MakeBinding();
  b.Revision = 1;
  env.SeedBinding(b);
  env.SeedLogin("enabled", 7, ASCIILower(kInstallationID));
  auto da = env.Make();

  // Arrived in "confirming": refused even once collection is allowed.
  TelemetryContext early = da->CaptureTelemetry(base::Context::Background());
  auto [request, allowed] = da->RuntimeRequest();
  ASSERT_TRUE(allowed);
  ASSERT_TRUE(
      da->Apply(base::Context::Background(), request, ActiveAuthorization(env.clock.Now(), 2)));
  // early was stamped while confirming (eligible false), so it is refused even though
  // CollectsLocked is now true.
  EXPECT_FALSE(da->AdmitTelemetry(early).admitted);
  TelemetryContext later = da->CaptureTelemetry(base::Context::Background());
  {
    TelemetryAdmission admitted = da->AdmitTelemetry(later);
    EXPECT_TRUE(admitted.admitted);
  }

  // Stamped under login generation 7; a sign-out and a new confirmed
  // sign-in (generation 9) make it stale.
  TelemetryContext gen7 = da->CaptureTelemetry(base::Context::Background());
  ASSERT_TRUE(da->SignOut(base::Context::Background()));
  auto login = da->BeginLogin(base::Context::Background());
  ASSERT_TRUE(login);
  ASSERT_TRUE(da->ClaimLogin(login->generation, env.clock.Now() + 10min));
  auto [fresh, fresh_allowed] = da->RuntimeRequest();
  ASSERT_TRUE(fresh_allowed);
  ASSERT_TRUE(
      da->Apply(base::Context::Background(), fresh, ActiveAuthorization(env.clock.Now(), 3)));
  // gen7's generation differs from the current login generation, so it is refused even though it
  // was eligible when stamped.
  EXPECT_FALSE(da->AdmitTelemetry(gen7).admitted);
  EXPECT_TRUE(da->AdmitTelemetry(base::Context::Background()).admitted);

  // An ended context is refused.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // A Done context is refused before eligibility matters.
  EXPECT_FALSE(da->AdmitTelemetry(ctx).admitted);
  EXPECT_EQ(da->TelemetryOmissions(), 3u);
}

// A unit is stored while collecting, dropped in the states the user chose or
// the control plane decided, and refused as undecided (to be sent again)
// while a paired device waits for, or retries, its authorization.
TEST(TelemetryAdmissionTest, EnqueueStoresDropsOrAsksForARetry) {
  // kRetry means Enqueue fails with ErrTelemetryUndecided. kDropped means it returns Ok without
  // calling the writer.
  enum Want { kStored, kDropped, kRetry };
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* name;
    std::function<std::unique_ptr<DeviceAuthorization>(DeviceEnv&)> setup;
    Want want;
  };
  const std::vector<Case> cases = {
      {"confirming after a start", [](DeviceEnv& env) { return env.MakeRestarted(); }, kRetry},
      {"connected", [](DeviceEnv& env) { return env.MakeConnected(); }, kStored},
      {"verification failed, retried",
       [](DeviceEnv& env) {
         auto da = env.MakeConnected();
         da->Failed(base::Error("DEVICE_VERIFICATION_FAILED"), *da->Request());
         return da;
       },
       kRetry},
      {"never confirmed",
       [](DeviceEnv& env) {
         env.SeedBinding(MakeBinding());
         return env.Make();
       },
       kDropped},
      {"identity to repair",
       [](DeviceEnv& env) {
         // Restarted alone would be retried, but the repair mark makes PairedForCollectionLocked
         // false, so AwaitsDecisionLocked is false and the unit is dropped.
         auto da = env.MakeRestarted();
         da->MarkDeviceIdentityRepair();
         return da;
       },
       kDropped},
      {"signed out",
       [&](DeviceEnv& env) {
         auto da = env.MakeConnected();
         EXPECT_TRUE(da->SignOut(ctx));
         return da;
       },
       kDropped},
      {"revoked",
       [&](DeviceEnv& env) {
         auto da = env.MakeConnected();
         EXPECT_TRUE(da->Apply(ctx, *da->Request(), Revocation(env.clock.Now(), 3)));
         return da;
       },
       kDropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnv env;
    auto da = c.setup(env);
    int writes = 0;
    base::Status enqueued = da->Enqueue(ctx, [&](const ActiveBinding&) {
      ++writes;
      return base::Ok();
    });
    EXPECT_EQ(writes, c.want == kStored ? 1 : 0);
    if (c.want == kRetry) {
      EXPECT_TRUE(!enqueued && base::Is(enqueued.error(), ErrTelemetryUndecided));
      // A fresh admission in the same state must agree with Enqueue about whether to retry.
      EXPECT_TRUE(da->AdmitTelemetry(ctx).retry);
    } else {
      EXPECT_TRUE(enqueued);
      EXPECT_FALSE(da->AdmitTelemetry(ctx).retry);
    }
  }
}

// A verification failure takes no admission lock: a unit admitted before it
// and stored after it is refused as undecided, not dropped.
TEST(TelemetryAdmissionTest, UnitAdmittedBeforeAVerificationFailureIsToBeSentAgain) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  TelemetryAdmission held = da->AdmitTelemetry(base::Context::Background());
  ASSERT_TRUE(held.admitted);
  da->Failed(base::Error("DEVICE_VERIFICATION_FAILED"), *da->Request());
  int writes = 0;
  base::Status enqueued = da->Enqueue(held.context, [&](const ActiveBinding&) {
    ++writes;
    return base::Ok();
  });
  EXPECT_TRUE(!enqueued && base::Is(enqueued.error(), ErrTelemetryUndecided));
  EXPECT_EQ(writes, 0);
  held.release();
  // Arrived while collecting, refused while undecided: retried too.
  EXPECT_TRUE(da->AdmitTelemetry(held.context).retry);
}

TEST(TelemetryAdmissionTest, CollectionOutlivesAuthorizationButUploadsStop) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = da->Request();
  env.clock.Advance(31s);
  // Admission does not look at the valid-until time; CanUploadLocked parses it and compares it
  // with the clock, so uploads stop while collection goes on.
  EXPECT_TRUE(da->AdmitTelemetry(base::Context::Background()).admitted);
  EXPECT_FALSE(da->CanUpload(*request));
  EXPECT_EQ(da->Status().State, "authorization_expired");
}

TEST(TelemetryAdmissionTest, PauseHooksRunInOrderUnderTheWriteLock) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  std::vector<std::string> order;
  da->OnPromptPause([&] { order.push_back("prompts"); });
  da->OnTelemetryPause([&] {
    order.push_back("first");
    // The admission lock is still held: nothing may be admitted now.
    EXPECT_EQ(da->Status().State, "signed_out");
  });
  da->OnTelemetryPause([&] { order.push_back("second"); });
  // OnTelemetryPause ignores an empty hook, so only two telemetry hooks run.
  da->OnTelemetryPause(nullptr);
  ASSERT_TRUE(da->SignOut(base::Context::Background()));
  EXPECT_EQ(order, (std::vector<std::string>{"prompts", "first", "second"}));
}

TEST(TelemetryAdmissionTest, AbsentAuthorizationAdmitsLiveContexts) {
  // With no authorization, AdmitTelemetry admits exactly the contexts that are not Done, and
  // CaptureTelemetry returns the context unchanged, without a stamp.
  EXPECT_TRUE(AdmitTelemetry(nullptr, base::Context::Background()).admitted);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(AdmitTelemetry(nullptr, ctx).admitted);
  EXPECT_EQ(CaptureTelemetry(nullptr, ctx).stamp(), nullptr);
}

TEST(TelemetryAdmissionDeathTest, WriterThatCallsBackAborts) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  // The writer runs while Enqueue holds the object's lock; the test expects a call back into the
  // object to abort with this message rather than wait on that lock.
  EXPECT_DEATH((void)da->Enqueue(base::Context::Background(),
                                 [&](const ActiveBinding&) {
                                   (void)da->Rejected();
                                   return base::Ok();
                                 }),
               "called back into it");
}

}  // namespace
}  // namespace parvel::identity
