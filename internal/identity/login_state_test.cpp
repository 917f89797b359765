/*
 * Tests the login record loader against valid and malformed stored records, then takes a device
 * authorization through sign-in, claim, cancel and sign-out. The cases check how the generation is
 * counted and that a pending sign-in blocks another until its claimed window passes. They also
 * check that stale generations are ignored, that sign-out writes once and retries a failed write,
 * and that a runtime call made during a claimed window ends at its expiry. Each test builds its
 * own DeviceEnv with an in-memory state store and a test clock.
 */
#include <gtest/gtest.h>

#include "internal/identity/device_authorization_testing.h"

namespace parvel::identity {
namespace {

// Each case either loads exactly as stored or falls back to signed out with generation 0.
TEST(LoginStateTest, LoadLoginRecords) {
  const std::string lower = ASCIILower(kInstallationID);
  struct Case {
    const char* name;
    std::string record;  // empty: none stored
    bool bound;
    std::string want_intent;
    uint64_t want_generation;
  };
  const Case cases[] = {
      {"absent", "", true, "signed_out", 0},
      {"signed in",
       R"({"version":1,"intent":"enabled","generation":5,"installation_id":")" + lower + R"("})",
       true, "enabled", 5},
      {"installation in upper case",
       R"({"version":1,"intent":"enabled","generation":5,"installation_id":")" +
           std::string(kInstallationID) + R"("})",
       true, "signed_out", 0},
      {"enabled without binding",
       R"({"version":1,"intent":"enabled","generation":5,"installation_id":")" + lower + R"("})",
       false, "signed_out", 0},
      {"another installation",
       R"({"version":1,"intent":"enabled","generation":5,"installation_id":")" +
           std::string(kOtherInstallationID) + R"("})",
       true, "signed_out", 0},
      {"generation 0", R"({"version":1,"intent":"signed_out","generation":0,"installation_id":""})",
       true, "signed_out", 0},
      {"generation 2^53",
       R"({"version":1,"intent":"signed_out","generation":9007199254740992,"installation_id":""})",
       true, "signed_out", 0},
      {"signed out, no installation",
       R"({"version":1,"intent":"signed_out","generation":8,"installation_id":""})", true,
       "signed_out", 8},
      {"version 2", R"({"version":2,"intent":"signed_out","generation":8,"installation_id":""})",
       true, "signed_out", 0},
      {"unknown intent", R"({"version":1,"intent":"maybe","generation":8,"installation_id":""})",
       true, "signed_out", 0},
      {"unknown member",
       R"({"version":1,"intent":"signed_out","generation":8,"installation_id":"","x":1})", true,
       "signed_out", 0},
      {"not JSON", "{", true, "signed_out", 0},
      {"1,025 bytes",
       R"({"version":1,"intent":"signed_out","generation":8,"installation_id":""})" +
           std::string(1025 - 70, ' '),
       true, "signed_out", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceEnv env;
    // An empty record leaves the key unset.
    if (!c.record.empty()) env.state->Set(kLoginKey, c.record);
    std::optional<ActiveBinding> binding;
    // The default binding, whose installation ID in lower case is lower.
    if (c.bound) binding = MakeBinding();
    auto login = loadLogin(base::Context::Background(), env.Store(), binding);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->Intent, c.want_intent);
    EXPECT_EQ(login->Generation, c.want_generation);
  }
}

// Only a failed read is an error, unlike bad content, and construction must fail with that same
// error.
TEST(LoginStateTest, UnreadableLoginRecordFailsConstruction) {
  class BrokenStore : public MemoryStateStore {
   public:
    base::Result<std::optional<std::string>> Get(const base::Context& ctx,
                                                 std::string_view key) override {
      if (key == kLoginKey) return base::Fail(ErrInjected);
      return MemoryStateStore::Get(ctx, key);
    }
  };
  DeviceEnv env;
  env.state = std::make_shared<BrokenStore>();
  auto da = NewDeviceAuthorization(base::Context::Background(), env.Store(), {});
  ASSERT_FALSE(da);
  EXPECT_TRUE(base::Is(da.error(), ErrInjected));
}

TEST(LoginStateTest, SignInFromPairingToConnected) {
  DeviceEnv env;
  auto da = env.Make();
  ASSERT_TRUE(da->CommitBinding(base::Context::Background(), MakeBinding(), 0));
  // The first sign-in takes the generation from 0 to 1.
  auto login = da->BeginLogin(base::Context::Background());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->generation, 1u);
  EXPECT_FALSE(da->RuntimeRequest().second)
      << "an unclaimed sign-in may not call the control plane";

  // Claims a 10-minute window, which makes runtime requests allowed.
  ASSERT_TRUE(da->ClaimLogin(login->generation, env.clock.Now() + 10min));
  auto [request, allowed] = da->RuntimeRequest();
  ASSERT_TRUE(allowed);
  ASSERT_TRUE(
      da->Apply(base::Context::Background(), request, ActiveAuthorization(env.clock.Now(), 1)));
  EXPECT_EQ(da->Status().State, "connected");
  EXPECT_EQ(da->Status().LoginState, "enabled");
  // The exact stored form, with the installation ID in lower case.
  EXPECT_EQ(env.state->Value(kLoginKey),
            R"({"version":1,"intent":"enabled","generation":1,"installation_id":")" +
                ASCIILower(kInstallationID) + R"("})");
  EXPECT_FALSE(login->context.Done()) << "a completed sign-in is not cancelled";
  EXPECT_TRUE(
      base::Is(da->BeginLogin(base::Context::Background()).error(), ErrAlreadyAuthenticated));
}

TEST(LoginStateTest, SecondSignInWaitsForTheFirstUntilItsWindowPasses) {
  DeviceEnv env;
  env.SeedBinding(MakeBinding());
  auto da = env.Make();
  auto first = da->BeginLogin(base::Context::Background());
  ASSERT_TRUE(first);
  // An unclaimed sign-in blocks a second one with no time limit.
  EXPECT_TRUE(
      base::Is(da->BeginLogin(base::Context::Background()).error(), ErrOnboardingInProgress));
  ASSERT_TRUE(da->ClaimLogin(first->generation, env.clock.Now() + 5min));
  EXPECT_TRUE(
      base::Is(da->BeginLogin(base::Context::Background()).error(), ErrOnboardingInProgress));
  // Now equals login_until_, so NowLocked() < login_until_ is false and the window counts as
  // passed.
  env.clock.Advance(5min);
  auto second = da->BeginLogin(base::Context::Background());
  ASSERT_TRUE(second);
  // Generation 1 becomes 2 at the forced sign-out and 3 for the new sign-in.
  EXPECT_EQ(second->generation, first->generation + 2) << "the stale sign-in is signed out first";
  EXPECT_TRUE(first->context.Done());
}

TEST(LoginStateTest, CancelAndClaimCheckTheGeneration) {
  DeviceEnv env;
  env.SeedBinding(MakeBinding());
  auto da = env.Make();
  auto login = da->BeginLogin(base::Context::Background());
  ASSERT_TRUE(login);
  // An expiry in the past is refused even for the right generation.
  EXPECT_TRUE(base::Is(da->ClaimLogin(login->generation, env.clock.Now() - 1s).error(),
                       ErrDeviceAuthorization));
  EXPECT_TRUE(base::Is(da->ClaimLogin(login->generation + 1, env.clock.Now() + 1min).error(),
                       ErrDeviceAuthorization));
  // An older generation returns Ok and leaves the sign-in alone.
  ASSERT_TRUE(da->CancelLogin(base::Context::Background(), login->generation - 1));
  EXPECT_FALSE(login->context.Done()) << "cancel of an older generation changes nothing";
  ASSERT_TRUE(da->CancelLogin(base::Context::Background(), login->generation));
  EXPECT_TRUE(login->context.Done());
  // After the cancel no sign-in is pending, so the claim is refused.
  EXPECT_TRUE(base::Is(da->ClaimLogin(login->generation, env.clock.Now() + 1min).error(),
                       ErrDeviceAuthorization));
}

TEST(LoginStateTest, SigningOutTwiceWritesOnce) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  const int writes = env.state->Puts(kLoginKey);
  ASSERT_TRUE(da->SignOut(base::Context::Background()));
  const auto after_first = env.state->Value(kLoginKey);
  EXPECT_EQ(env.state->Puts(kLoginKey), writes + 1);
  // The second sign-out is already clean, so no write happens.
  ASSERT_TRUE(da->SignOut(base::Context::Background()));
  EXPECT_EQ(env.state->Puts(kLoginKey), writes + 1);
  EXPECT_EQ(env.state->Value(kLoginKey), after_first);
}

TEST(LoginStateTest, GenerationAtItsLimit) {
  DeviceEnv env;
  env.SeedBinding(MakeBinding());
  env.SeedLogin("signed_out", kMaxJSONInteger, "");
  auto da = env.Make();
  // The generation cannot grow past the limit, so a new sign-in is refused.
  EXPECT_TRUE(base::Is(da->BeginLogin(base::Context::Background()).error(), ErrBindingState));
  // Sign-out still succeeds, and the generation stays at the limit.
  ASSERT_TRUE(da->SignOut(base::Context::Background()));
  EXPECT_EQ(da->RuntimeRequest().first.LoginGeneration, kMaxJSONInteger);
}

TEST(LoginStateTest, FailedSignOutWriteStaysInMemoryAndIsWrittenLater) {
  DeviceEnv env;
  auto da = env.MakeConnected();
  // Put fails while the in-memory state already reads signed out.
  env.state->Fail(kLoginKey, true);
  EXPECT_TRUE(base::Is(da->SignOut(base::Context::Background()).error(), ErrInjected));
  EXPECT_EQ(da->Status().LoginState, "signed_out");
  env.state->Fail(kLoginKey, false);
  // The write is still pending from the failed attempt, so this clean sign-out writes it.
  ASSERT_TRUE(da->SignOut(base::Context::Background()));
  EXPECT_NE(env.state->Value(kLoginKey).find("\"signed_out\""), std::string::npos);
}

TEST(LoginStateTest, RuntimeContextOfClaimedSignInEndsAtExpiry) {
  DeviceEnv env;
  env.SeedBinding(MakeBinding());
  auto da = env.Make();
  auto login = da->BeginLogin(base::Context::Background());
  ASSERT_TRUE(login);
  // The window ends 20 ms after the clock's now; the timer runs in real time.
  ASSERT_TRUE(da->ClaimLogin(login->generation, env.clock.Now() + 20ms));
  auto [request, allowed] = da->RuntimeRequest();
  ASSERT_TRUE(allowed);
  auto call = da->RuntimeContext(base::Context::Background(), request);
  ASSERT_TRUE(call);
  // Waits about 20 ms of real time for the timer.
  call->context.Wait();
  EXPECT_TRUE(base::Is(call->context.Err().error(), base::ErrDeadlineExceeded));
  call->release();
  // A second release must be harmless.
  call->release();
}

}  // namespace
}  // namespace parvel::identity
