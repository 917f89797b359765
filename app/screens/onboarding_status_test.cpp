/*
 * Checks decoding, encoding and PhaseFor against fixed tables. Decoding must accept the service's
 * minimal and fuller answers, must reject missing, null or mistyped required data, and must
 * re-encode without absent optional members. Each phase row pins one step of the ordered rules.
 */
#include "app/screens/onboarding_status.h"

#include <gtest/gtest.h>

#include "app/screens/testing/scripted_onboarding_client.h"

namespace parvel::app::screens {
namespace {

TEST(OnboardingStatusTest, DecodesAsTheServiceSendsIt) {
  auto minimal =
      DecodeOnboardingStatusProjection(R"({"login_state":"signed_out","state":"signed_out"})");
  ASSERT_TRUE(minimal) << minimal.error().Text();
  // The minimal answer equals SignedOutProjection, which also shows that every optional member
  // stays empty and that reassignment_allowed defaults to false.
  EXPECT_EQ(*minimal, SignedOutProjection());
  EXPECT_FALSE(minimal->reassignment_allowed);

  auto full = DecodeOnboardingStatusProjection(
      R"({"login_state":"enabled","state":"bound","reassignment_allowed":null,"user_code":"",)"
      R"("organization_name":"Example Org","user_display_name":null,"can_switch_organization":true})");
  ASSERT_TRUE(full) << full.error().Text();
  // A null reassignment_allowed decodes as false and a null user_display_name as absent, while the
  // unknown can_switch_organization key is skipped.
  EXPECT_FALSE(full->reassignment_allowed);
  EXPECT_EQ(full->user_code, "");  // present, though empty
  EXPECT_EQ(full->organization_name, "Example Org");
  EXPECT_FALSE(full->user_display_name);
  // Encoding always writes reassignment_allowed and drops absent optionals, yet keeps the empty
  // user_code, so kOmitEmpty leaves out absent values, not empty strings.
  EXPECT_EQ(EncodeOnboardingStatusProjection(*full),
            R"({"login_state":"enabled","state":"bound","reassignment_allowed":false,)"
            R"("user_code":"","organization_name":"Example Org"})");

  // Each input lacks a required member, holds a null or wrongly typed value, spells a key in
  // another case, or is not a JSON object or not valid JSON.
  for (const char* bad :
       {R"({"login_state":"enabled"})", R"({"state":"bound"})",
        R"({"login_state":"enabled","state":null})",
        R"({"login_state":"enabled","state":"bound","reassignment_allowed":"yes"})",
        R"({"login_state":"enabled","state":"bound","user_code":7})",
        R"({"Login_State":"enabled","state":"bound"})", "[]", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeOnboardingStatusProjection(bad));
  }
}

using testing::StatusOf;

TEST(OnboardingStatusTest, PhaseByOrderedRules) {
  using P = OnboardingPhase;
  // Each of these carries one of the two timestamps that move a signed-out status without a reason
  // to kSignedOutRetained, even when retained is false.
  OnboardingStatusProjection confirmed = StatusOf("signed_out", "signed_out");
  confirmed.last_confirmed_at = "2026-12-01T10:00:00Z";
  OnboardingStatusProjection authorized = StatusOf("signed_out", "signed_out");
  authorized.authorization_valid_until = "2026-12-31T10:00:00Z";
  // StatusOf's third argument ends up as reason_code, as the mismatch rows show. A mismatch loses
  // to "revoked" but beats "connected", and only its exact upper-case spelling counts.
  // LOGIN_UNAVAILABLE leaves an enabled, bound status paired. An empty reason on a signed-out
  // status still fails, even with a retained binding.
  const struct {
    OnboardingStatusProjection status;
    bool retained;
    P phase;
  } cases[] = {
      {StatusOf("signed_out", "signed_out"), false, P::kWelcome},
      {StatusOf("signed_out", "signed_out"), true, P::kSignedOutRetained},
      {confirmed, false, P::kSignedOutRetained},
      {authorized, false, P::kSignedOutRetained},
      {StatusOf("signed_out", "signed_out", ""), true, P::kPairingFailed},
      {StatusOf("signed_out", "signed_out", "PAIRING_CANCELLED"), false, P::kPairingFailed},
      {StatusOf("enabled", "revoked", "BINDING_ENVIRONMENT_MISMATCH"), false, P::kBindingRevoked},
      {StatusOf("enabled", "connected", "BINDING_ENVIRONMENT_MISMATCH"), false, P::kPairingFailed},
      {StatusOf("enabled", "connected", "binding_environment_mismatch"), false, P::kPaired},
      {StatusOf("enabled", "bound", "LOGIN_UNAVAILABLE"), false, P::kPaired},
      {StatusOf("signed_out", "connected"), false, P::kUnsettled},
      {StatusOf("signing_in", "connected"), false, P::kSigningIn},
      {StatusOf("enabled", "signing_in"), false, P::kSigningIn},
      {StatusOf("enabled", "confirming"), false, P::kAwaitingConfirmation},
      {StatusOf("signed_out", "starting"), false, P::kAwaitingConfirmation},
      {StatusOf("signed_out", "pending"), false, P::kAwaitingConfirmation},
      {StatusOf("signed_out", "already_used"), false, P::kPairingFailed},
      {StatusOf("signed_out", "expired"), false, P::kPairingFailed},
      {StatusOf("signed_out", "denied"), false, P::kPairingFailed},
      {StatusOf("signed_out", "Revoked"), false, P::kUnsettled},
      {StatusOf("enabled", "unbound"), false, P::kUnsettled},
      {StatusOf("signed_out", "verification_failed"), true, P::kUnsettled},
  };
  for (const auto& c : cases) {
    // The trace labels each row by its encoded status, with " retained" appended, since the rows
    // have no other name.
    SCOPED_TRACE(EncodeOnboardingStatusProjection(c.status) + (c.retained ? " retained" : ""));
    EXPECT_EQ(PhaseFor(c.status, c.retained), c.phase);
  }
}

}  // namespace
}  // namespace parvel::app::screens
