/*
 * Tests the gate that device authorization puts on uploads. DeviceEnv builds a connected
 * DeviceAuthorization on a test clock. Request() takes a snapshot of the current authorization.
 * UploadContext and RuntimeContext give contexts tied to that snapshot, and CommitAuthorized runs
 * a write only while the snapshot still holds. The tests cover sign out, expiry, an unavailable
 * service, a fresh confirmation, and the changes after which no snapshot is given at all.
 */
#include <gtest/gtest.h>

#include "internal/identity/device_authorization_testing.h"

namespace parvel::identity {
namespace {

// SignOut itself must cancel every context taken from the snapshot, so the checks run right after
// it returns. The stale snapshot can then no longer upload, commit or get a new upload context.
TEST(UploadGateTest, SnapshotTakenBeforeSignOutFailsAndItsUploadIsCancelled) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = da->Request();
  ASSERT_TRUE(request);
  auto upload = da->UploadContext(base::Context::Background(), *request);
  ASSERT_TRUE(upload);
  auto call = da->RuntimeContext(base::Context::Background(), *request);
  ASSERT_TRUE(call);
  // Checking that the context is still live here shows that the later Done() is caused by SignOut.
  EXPECT_FALSE(upload->context.Done());

  ASSERT_TRUE(da->SignOut(base::Context::Background()));

  EXPECT_TRUE(upload->context.Done()) << "the upload context must already be cancelled";
  EXPECT_TRUE(base::Is(upload->context.Err().error(), base::ErrCanceled));
  EXPECT_TRUE(call->context.Done());
  EXPECT_FALSE(da->CanUpload(*request));
  // The commit must be refused before the callback runs, so wrote stays false.
  bool wrote = false;
  auto committed = da->CommitAuthorized(base::Context::Background(), *request, [&] {
    wrote = true;
    return base::Ok();
  });
  EXPECT_TRUE(base::Is(committed.error(), ErrDeviceAuthorization));
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(da->UploadContext(base::Context::Background(), *request));
  // Releasing after the identity changed is harmless, and so is a second call.
  upload->release();
  upload->release();
}

// The write always fails with ErrInjected, so its error shows that it ran. Only the first commit
// reaches it: the cancelled context and the expired authorization are both refused first, so
// writes ends at 1.
TEST(UploadGateTest, CommitAuthorizedRunsTheWriteOnlyForTheCurrentIdentity) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = *da->Request();
  int writes = 0;
  auto write = [&] {
    ++writes;
    return base::Status(base::Fail(ErrInjected));
  };
  EXPECT_TRUE(base::Is(da->CommitAuthorized(base::Context::Background(), request, write).error(),
                       ErrInjected))
      << "the write's own result is returned";
  // A context cancelled before the call makes CommitAuthorized report ErrCanceled without running
  // the write.
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(da->CommitAuthorized(ended, request, write).error(), base::ErrCanceled));
  // The third test shows the validity ends 30 s after connecting, so advancing 30 s reaches its
  // end.
  env.clock.Advance(30s);
  EXPECT_TRUE(base::Is(da->CommitAuthorized(base::Context::Background(), request, write).error(),
                       ErrDeviceAuthorization))
      << "no commit once the authorization has expired";
  EXPECT_EQ(writes, 1);
}

// An "unavailable" failure does not stop uploads. CanUpload stays true, and the upload context
// ends by deadline at the validity's end, with ErrDeadlineExceeded rather than ErrCanceled.
TEST(UploadGateTest, UploadsContinueWhileUnavailableUntilValidUntil) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = *da->Request();
  da->Failed(base::WrapText(ErrRetryableRuntimeFailure, "DEVICE_AUTHORIZATION_UNAVAILABLE"),
             request);
  ASSERT_EQ(da->Status().State, "unavailable");
  // 20 ms of the authorization's validity are left on the clock; the timer
  // runs in real time.
  env.clock.Advance(30s - 20ms);
  ASSERT_TRUE(da->CanUpload(request));
  auto upload = da->UploadContext(base::Context::Background(), request);
  ASSERT_TRUE(upload);
  // Blocks until the deadline fires, about 20 ms of real time here.
  upload->context.Wait();
  EXPECT_TRUE(base::Is(upload->context.Err().error(), base::ErrDeadlineExceeded));
}

// Applying a fresh active authorization to the same request must not cancel contexts taken
// earlier.
TEST(UploadGateTest, ConfirmationKeepsEarlierSnapshotsValid) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  auto request = *da->Request();
  auto upload = da->UploadContext(base::Context::Background(), request);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(
      da->Apply(base::Context::Background(), request, ActiveAuthorization(env.clock.Now(), 3)));
  EXPECT_TRUE(da->CanUpload(request));
  EXPECT_FALSE(upload->context.Done());
}

TEST(UploadGateTest, NoSnapshotWhenNotAllowed) {
  struct Case {
    const char* name;
    std::function<void(DeviceEnv&, DeviceAuthorization&)> change;
  };
  const Case cases[] = {
      {"revoked",
       [](DeviceEnv& env, DeviceAuthorization& da) {
         ASSERT_TRUE(
             da.Apply(base::Context::Background(), *da.Request(), Revocation(env.clock.Now(), 3)));
       }},
      {"identity repair",
       [](DeviceEnv&, DeviceAuthorization& da) { da.MarkDeviceIdentityRepair(); }},
      {"signed out",
       [](DeviceEnv&, DeviceAuthorization& da) {
         ASSERT_TRUE(da.SignOut(base::Context::Background()));
       }},
  };
  // Each case gets a fresh environment, so one change cannot leak into the next case's result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnv env;
    auto da = env.MakeConnected();
    ASSERT_TRUE(da->Request());
    c.change(env, *da);
    // After any of these changes there is no snapshot to take and no confirmation left.
    EXPECT_FALSE(da->Request());
    EXPECT_FALSE(da->HasConfirmation());
  }
}

}  // namespace
}  // namespace parvel::identity
