// The sentences and countdown that the onboarding screens show: the
// user-facing message for a state, reason code and recovery, and the
// pairing code's time left.
#ifndef PARVEL_APP_SCREENS_ONBOARDING_TEXTS_H_
#define PARVEL_APP_SCREENS_ONBOARDING_TEXTS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time_text.h"

namespace parvel::app::screens {

// The sentence for a failure or state. The reason code is looked up first,
// in any case (the service sends "LOGIN_UNAVAILABLE", its errors and the
// app's own codes come in lower case); the state and recovery are compared
// exactly. has_copied_code matters only for "browser_open_failed".
std::string OnboardingUserFacingMessage(std::string_view state,
                                        const std::optional<std::string>& reason_code,
                                        const std::optional<std::string>& recovery,
                                        bool has_copied_code);

// "Expires in MM:SS" (the seconds left rounded up; minutes may pass 99),
// "Code expired" once less than a second is left, nothing without an
// expiry.
std::optional<std::string> PairingExpiryText(std::optional<base::Time> expires_at, base::Time now);

// The instant of a status's "expires_at", with or without fractional
// seconds; nothing when absent or unreadable.
std::optional<base::Time> PairingExpiry(const std::optional<std::string>& expires_at);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_ONBOARDING_TEXTS_H_
