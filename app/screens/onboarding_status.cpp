/*
 * Decodes and encodes the onboarding status as JSON through the member table of
 * OnboardingStatusProjection, and maps a decoded status to an onboarding phase. PhaseFor checks
 * its rules in a fixed order, so an earlier rule wins. "revoked" is checked before the environment
 * mismatch, the mismatch before the paired test, and the signed-out sub-cases come last.
 */
#include "app/screens/onboarding_status.h"

#include <boost/json/parse.hpp>

#include "internal/base/json_writer.h"

namespace parvel::app::screens {

base::Result<OnboardingStatusProjection> DecodeOnboardingStatusProjection(std::string_view json) {
  boost::system::error_code ec;
  // Parsing with an error code instead of exceptions turns malformed text such as "{" into a
  // failed Result that carries the parser's message.
  const boost::json::value value = boost::json::parse(json, ec);
  if (ec) return base::Fail(base::Error("json: " + ec.message()));
  OnboardingStatusProjection projection;
  // A key in another case, such as "Login_State", does not fill login_state, so the
  // required-member check fails; keys that are simply unknown are skipped, and a wrongly typed
  // value fails.
  PARVEL_RETURN_IF_ERROR(
      base::ReadJson(value, projection, base::JsonReadRules::Exact(base::UnknownMembers::kIgnore)));
  return projection;
}

std::string EncodeOnboardingStatusProjection(const OnboardingStatusProjection& projection) {
  return base::ToJson(projection);
}

bool IsPairedStatus(const OnboardingStatusProjection& status) {
  return status.login_state == "enabled" &&
         (status.state == "connected" || status.state == "bound");
}

OnboardingPhase PhaseFor(const OnboardingStatusProjection& status, bool has_retained_binding) {
  const std::string& state = status.state;
  if (state == "revoked") return OnboardingPhase::kBindingRevoked;
  // A binding from another environment fails even where it looks connected.
  if (status.reason_code == "BINDING_ENVIRONMENT_MISMATCH") return OnboardingPhase::kPairingFailed;
  // Paired needs both words: "bound" with a login that is not "enabled" falls through to the later
  // rules.
  if (IsPairedStatus(status)) return OnboardingPhase::kPaired;
  if (state == "signing_in" || status.login_state == "signing_in") {
    return OnboardingPhase::kSigningIn;
  }
  if (state == "starting" || state == "pending" || state == "confirming") {
    return OnboardingPhase::kAwaitingConfirmation;
  }
  if (state == "denied" || state == "cancelled" || state == "expired" || state == "already_used" ||
      state == "failed") {
    return OnboardingPhase::kPairingFailed;
  }
  // Every other word lands in kUnsettled, including "Revoked" with a capital, because all words
  // are compared exactly.
  if (state != "signed_out") return OnboardingPhase::kUnsettled;
  // Signed out for a stated reason, even an empty one, is a failure.
  if (status.reason_code) return OnboardingPhase::kPairingFailed;
  // Any one of the three signs is enough to keep the binding.
  if (has_retained_binding || status.last_confirmed_at || status.authorization_valid_until) {
    return OnboardingPhase::kSignedOutRetained;
  }
  return OnboardingPhase::kWelcome;
}

OnboardingStatusProjection SignedOutProjection() {
  OnboardingStatusProjection projection;
  projection.login_state = "signed_out";
  projection.state = "signed_out";
  return projection;
}

}  // namespace parvel::app::screens
