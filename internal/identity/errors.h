// The identity package's error values and the pairing failure.
//
// Sentinels are compared with base::Is. A PairingFailure travels as a
// base::Error whose text is its reason code and which matches ErrPairing;
// AsPairingFailure finds it again inside any chain of wrapping errors.
#ifndef PARVEL_INTERNAL_IDENTITY_ERRORS_H_
#define PARVEL_INTERNAL_IDENTITY_ERRORS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::identity {

inline const base::Error ErrBindingState("DEVICE_BINDING_STATE_INVALID");
inline const base::Error ErrOnboardingUnavailable("LOGIN_UNAVAILABLE");
inline const base::Error ErrOnboardingInProgress("LOGIN_IN_PROGRESS");
inline const base::Error ErrAlreadyAuthenticated("ALREADY_AUTHENTICATED");
inline const base::Error ErrBrowserOpen("BROWSER_OPEN_FAILED");
inline const base::Error ErrDeviceAuthorization("DEVICE_AUTHORIZATION_INVALID");
inline const base::Error ErrDeviceRequest("DEVICE_REQUEST_INVALID");
inline const base::Error ErrIngestGrant("INGEST_GRANT_INVALID");
inline const base::Error ErrPairing("PAIRING_FAILED");
inline const base::Error ErrPromptPolicy("PROMPT_POLICY_INVALID");
// Telemetry of a paired device whose authorization is not decided for now:
// neither stored nor dropped, but to be sent again.
inline const base::Error ErrTelemetryUndecided("DEVICE_AUTHORIZATION_UNDECIDED");

// The refusal of the enrollment builders and decoders; a plain error, not a
// pairing failure.
inline const base::Error errPairingRequest("PAIRING_REQUEST_INVALID");

// Reason codes of pairing failures.
inline constexpr std::string_view kPairingRequestInvalid = "PAIRING_REQUEST_INVALID";
inline constexpr std::string_view kPairingResponseInvalid = "PAIRING_RESPONSE_INVALID";
inline constexpr std::string_view kPairingTemporarilyUnavailable =
    "PAIRING_TEMPORARILY_UNAVAILABLE";
inline constexpr std::string_view kPairingConflict = "PAIRING_CONFLICT";
inline constexpr std::string_view kPairingRejected = "PAIRING_REJECTED";
inline constexpr std::string_view kPairingCredentialsInvalid = "PAIRING_CREDENTIALS_INVALID";
inline constexpr std::string_view kDeviceIdentityRepairRequired = "DEVICE_IDENTITY_REPAIR_REQUIRED";
inline constexpr std::string_view kBindingEnvironmentMismatch = "BINDING_ENVIRONMENT_MISMATCH";
inline constexpr std::string_view kDeviceIdentityUnavailable = "DEVICE_IDENTITY_UNAVAILABLE";

// Recovery words offered with them.
inline constexpr std::string_view kRecoveryRestartDaemon = "restart_daemon";
inline constexpr std::string_view kRecoveryRetryPairing = "retry_pairing";
inline constexpr std::string_view kRecoveryCheckNetworkAndRetry = "check_network_and_retry";
inline constexpr std::string_view kRecoveryPairAgain = "pair_again";
inline constexpr std::string_view kRecoveryRetryForegroundSetup = "retry_foreground_setup";

struct PairingFailure {
  std::string ReasonCode;
  std::string Recovery;
  // True only when the control plane was temporarily unavailable.
  bool Retryable = false;

  // The error text, the reason code.
  const std::string& Error() const { return ReasonCode; }
  // The failure as an error value: its text and code are the reason code,
  // and base::Is(err, ErrPairing) holds.
  base::Error ToError() const;

  bool operator==(const PairingFailure&) const = default;
};

// The pairing failure err is or wraps, if any.
std::optional<PairingFailure> AsPairingFailure(const base::Error& err);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_ERRORS_H_
