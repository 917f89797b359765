/*
 * Turns onboarding states, reason codes and recovery hints into the sentences the screens show,
 * and turns a status's expiry string into an instant and a countdown. The message function tries
 * the lower-cased reason first, then the exact state, then the recovery, with a generic sentence
 * last. The countdown is computed from the instant that PairingExpiry parses.
 */
#include "app/screens/onboarding_texts.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/base/lower_case.h"

namespace parvel::app::screens {
namespace {

// Shared by the bare "unavailable" reason and two table entries, so all three read alike.
constexpr std::string_view kTemporarilyUnavailable =
    "Parvel Desktop APP is temporarily unavailable. Try again in a moment.";
// Used both for the "pairing_denied" reason and for the "denied" state.
constexpr std::string_view kDeclined =
    "The browser confirmation was declined. Start a new pairing to try again.";
constexpr std::string_view kCouldNotFinish =
    "We couldn\u2019t finish pairing. Start a new pairing to try again.";

// Reason codes (lower case) and their sentences; "browser_open_failed"
// depends on the copied code and is looked up before these.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kReasons{{
    {"binding_environment_mismatch",
     "This device was paired in a different or unknown environment. Start "
     "a new pairing to "
     "connect to this environment."},
    {"pairing_code_unavailable", "Your pairing code is not ready yet. Check again in a moment."},
    {"code_copy_failed", "Parvel Desktop APP could not copy the pairing code. Try again."},
    {"pairing_denied", kDeclined},
    {"device_verification_failed",
     "The browser could not verify this device. Start a new pairing to try "
     "again."},
    {"device_reassignment_required",
     "This device needs administrator approval before it can be paired "
     "again."},
    {"membership_inactive",
     "This device needs administrator approval "
     "before it can be paired again."},
    {"pairing_conflict",
     "A pairing attempt is already in progress. Wait a "
     "moment and try again."},
    {"sign_out_persistence_failed",
     "Parvel Desktop APP could not finish signing out. Check the local "
     "Service and try again."},
    {"network_unavailable", kTemporarilyUnavailable},
    {"login_unavailable", kTemporarilyUnavailable},
}};

}  // namespace

std::string OnboardingUserFacingMessage(std::string_view state,
                                        const std::optional<std::string>& reason_code,
                                        const std::optional<std::string>& recovery,
                                        bool has_copied_code) {
  if (reason_code) {
    // Lower-casing first lets "LOGIN_UNAVAILABLE" and "login_unavailable" reach the same entry. An
    // unknown code such as "SOMETHING_NEW" matches nothing and falls through to the state checks.
    const std::string reason = base::ToLowerUnicodeSimple(*reason_code);
    // This code is checked ahead of the table because its sentence depends on whether the pairing
    // code was already copied.
    if (reason == "browser_open_failed") {
      return has_copied_code ? "Browser could not open. Your code is copied; "
                               "open the browser again."
                             : "Parvel Desktop APP could not open your "
                               "browser. Try again from this window.";
    }
    if (reason == "unavailable") return std::string(kTemporarilyUnavailable);
    // Linear scan of the eleven fixed pairs; the first equal code wins.
    for (const auto& [code, sentence] : kReasons) {
      if (reason == code) return std::string(sentence);
    }
  }
  // States are compared exactly, so "Expired" with a capital reaches the final generic sentence.
  if (state == "expired") return "This pairing code expired. Start a new pairing to continue.";
  if (state == "denied") return std::string(kDeclined);
  if (state == "failed") return std::string(kCouldNotFinish);
  // An absent recovery compares unequal. Because this check follows the state checks, a "failed"
  // state with this recovery still gets kCouldNotFinish.
  if (recovery == "administrator_action_required") {
    return "An administrator needs to release this device before it can be "
           "paired again.";
  }
  return std::string(kCouldNotFinish);
}

std::optional<std::string> PairingExpiryText(std::optional<base::Time> expires_at, base::Time now) {
  if (!expires_at) return std::nullopt;
  // Rounding up means 200 ms left shows 00:01 and 299.2 s shows 05:00. Only a remainder under one
  // second, zero or negative, reads as expired.
  const auto left = std::chrono::ceil<std::chrono::seconds>(base::TimeBetween(now, *expires_at));
  if (left < std::chrono::seconds(1)) return "Code expired";
  const long long seconds = left.count();
  // Minutes are not capped, so 6000 s gives "Expires in 100:00".
  return fmt::format("Expires in {:02d}:{:02d}", seconds / 60, seconds % 60);
}

std::optional<base::Time> PairingExpiry(const std::optional<std::string>& expires_at) {
  if (!expires_at) return std::nullopt;
  // Text that does not parse yields no expiry rather than an error, so the countdown is simply not
  // shown.
  auto parsed = base::ParseRFC3339(*expires_at);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace parvel::app::screens
