// The onboarding model as the tray holds it.
//
// Stand-in: the status stays the signed-out projection and Refresh() asks
// nothing of the service. The onboarding issue fills this with pairing
// (start, polling, cancel, rebind, sign-out) over the service client,
// keeping the published status and these calls.
#ifndef PARVEL_APP_SCREENS_ONBOARDING_MODEL_H_
#define PARVEL_APP_SCREENS_ONBOARDING_MODEL_H_

#include "app/screens/onboarding_status.h"
#include "app/shell/published.h"

namespace parvel::app::screens {

class OnboardingModel {
 public:
  shell::Published<OnboardingStatusProjection>& Status() { return status_; }
  const OnboardingStatusProjection& CurrentStatus() const { return status_.Get(); }

  // Asks the service for the status again (stand-in: nothing to ask).
  void Refresh() {}
  // Whether the user is in the middle of pairing.
  bool IsInteracting() const { return false; }

 private:
  shell::Published<OnboardingStatusProjection> status_{SignedOutProjection()};
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_ONBOARDING_MODEL_H_
