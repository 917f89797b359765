#include "internal/identity/errors.h"

namespace parvel::identity {
namespace {
constexpr std::string_view kRetryableMark = "retryable";
}  // namespace

// The chain is: reason (text and code) -> recovery (text, code marks
// retryable) -> ErrPairing. The middle link keeps the recovery word out of
// the error's text.
base::Error PairingFailure::ToError() const {
  base::Error recovery =
      base::WrapText(ErrPairing, Recovery, Retryable ? std::string(kRetryableMark) : std::string());
  return base::WrapText(recovery, ReasonCode, ReasonCode);
}

std::optional<PairingFailure> AsPairingFailure(const base::Error& err) {
  std::optional<base::Error> above;
  for (std::optional<base::Error> e = err; e; above = e, e = e->Cause()) {
    std::optional<base::Error> cause = e->Cause();
    // e is the recovery link when its direct cause is ErrPairing itself.
    // The reason link sits directly above it.
    if (!above || !cause || cause->Cause() || !base::Is(*cause, ErrPairing)) continue;
    return PairingFailure{above->Text(), e->Text(), e->Code() == kRetryableMark};
  }
  return std::nullopt;
}

}  // namespace parvel::identity
