// The device's onboarding status as the app reads it from the service's
// onboarding answers: a plain value, kept as the service sent it; and the
// phase of onboarding that it puts the app in.
#ifndef PARVEL_APP_SCREENS_ONBOARDING_STATUS_H_
#define PARVEL_APP_SCREENS_ONBOARDING_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace parvel::app::screens {

struct OnboardingStatusProjection {
  std::string login_state;  // "enabled", "signed_out", "signing_in", ...
  std::string state;        // the pairing or device state word
  bool reassignment_allowed = false;
  std::optional<std::string> user_code;
  std::optional<std::string> verification_uri;
  std::optional<std::string> organization_name;
  std::optional<std::string> user_display_name;
  std::optional<std::string> expires_at;
  std::optional<std::string> reason_code;
  std::optional<std::string> recovery;
  std::optional<std::string> last_confirmed_at;
  std::optional<std::string> authorization_valid_until;

  bool operator==(const OnboardingStatusProjection&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using P = OnboardingStatusProjection;
    return base::MemberTable(
        Member("login_state", &P::login_state, base::kRequired),
        Member("state", &P::state, base::kRequired),
        Member("reassignment_allowed", &P::reassignment_allowed),
        Member("user_code", &P::user_code, base::kOmitEmpty),
        Member("verification_uri", &P::verification_uri, base::kOmitEmpty),
        Member("organization_name", &P::organization_name, base::kOmitEmpty),
        Member("user_display_name", &P::user_display_name, base::kOmitEmpty),
        Member("expires_at", &P::expires_at, base::kOmitEmpty),
        Member("reason_code", &P::reason_code, base::kOmitEmpty),
        Member("recovery", &P::recovery, base::kOmitEmpty),
        Member("last_confirmed_at", &P::last_confirmed_at, base::kOmitEmpty),
        Member("authorization_valid_until", &P::authorization_valid_until, base::kOmitEmpty));
  }
};

// Keys spelled exactly, unknown keys ignored, null as absence (false for
// "reassignment_allowed"), "login_state" and "state" required.
base::Result<OnboardingStatusProjection> DecodeOnboardingStatusProjection(std::string_view json);
std::string EncodeOnboardingStatusProjection(const OnboardingStatusProjection& projection);

// What the app holds before the service has answered: signed out.
OnboardingStatusProjection SignedOutProjection();

enum class OnboardingPhase {
  // Signed out, no reason, no sign of a binding: the first run.
  kWelcome,
  // Signed out, no reason, a binding kept on this computer.
  kSignedOutRetained,
  kSigningIn,
  // A pairing attempt is under way: a code to copy, a page to open.
  kAwaitingConfirmation,
  // The attempt or the binding failed, or signed out for a stated reason.
  kPairingFailed,
  kBindingRevoked,
  kPaired,
  // Any state the rules do not place ("unbound", "unavailable", ...).
  kUnsettled,
};

// The phase of a status, by ordered rules on its exact words.
// has_retained_binding: a paired answer was seen during this run.
OnboardingPhase PhaseFor(const OnboardingStatusProjection& status, bool has_retained_binding);
// An enabled login with a connected (or bound) device.
bool IsPairedStatus(const OnboardingStatusProjection& status);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_ONBOARDING_STATUS_H_
