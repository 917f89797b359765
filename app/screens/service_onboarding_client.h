// The onboarding model's road to the service over the tray's service
// client: each operation is a request with the payload "{}" under a fresh
// upper-case UUID, on the ordinary path (not a recovery send), and its
// answer's payload is decoded as the status.
#ifndef PARVEL_APP_SCREENS_SERVICE_ONBOARDING_CLIENT_H_
#define PARVEL_APP_SCREENS_SERVICE_ONBOARDING_CLIENT_H_

#include <memory>

#include "app/screens/onboarding_model.h"
#include "app/service-client/service_client.h"

namespace parvel::app::screens {

class ServiceOnboardingClient final : public OnboardingClient {
 public:
  // Without a service client every request fails as interrupted.
  explicit ServiceOnboardingClient(std::shared_ptr<const service_client::ServiceClient> client)
      : client_(std::move(client)) {}

  // An answer without a payload decodes as empty bytes, which fails; a
  // decoding failure comes back as it is, not as a client error.
  void Request(OnboardingOperation operation, Completion completion) override;

 private:
  std::shared_ptr<const service_client::ServiceClient> client_;
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_SERVICE_ONBOARDING_CLIENT_H_
