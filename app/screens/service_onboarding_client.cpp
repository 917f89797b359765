/*
 * Sends each onboarding operation to the service as one request and hands the completion either
 * the decoded status or an error wrapped as a ServiceOperationError.
 */
#include "app/screens/service_onboarding_client.h"

#include <string>
#include <utility>

namespace parvel::app::screens {

void ServiceOnboardingClient::Request(OnboardingOperation operation, Completion completion) {
  using service_client::ServiceClientError;
  using service_client::ServiceOperationError;
  // With no client, the completion runs at once and nothing is sent.
  if (!client_) {
    completion(std::unexpected(ServiceOperationError(ServiceClientError::Interrupted())));
    return;
  }
  auto request =
      service_client::NewServiceRequest(std::string(OnboardingOperationName(operation)), "{}");
  // Building the request can fail; that error is passed on as it is.
  if (!request) {
    completion(std::unexpected(ServiceOperationError(request.error())));
    return;
  }
  client_->Send(*request, /*recovery=*/false,
                [completion = std::move(completion)](service_client::ServiceClient::Response r) {
                  if (!r) {
                    completion(std::unexpected(ServiceOperationError(std::move(r.error()))));
                    return;
                  }
                  // A missing payload becomes "", which fails to decode.
                  auto status = DecodeOnboardingStatusProjection(r->payload.value_or(""));
                  if (!status) {
                    completion(std::unexpected(ServiceOperationError(std::move(status.error()))));
                    return;
                  }
                  completion(std::move(*status));
                });
}

}  // namespace parvel::app::screens
