#include "app/service-client/service_client.h"

#include <algorithm>
#include <future>
#include <utility>

#include "internal/base/uuid.h"

namespace parvel::app::service_client {
namespace {

// Runs start with a completion and waits for the one value it is given.
template <typename T, typename Start>
T Await(Start start) {
  // Shared with the completion, which may still be leaving set_value on
  // another thread when the waiter has its value.
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  start([promise](T value) { promise->set_value(std::move(value)); });
  return future.get();
}

ServiceClient::Response Accept(const ServiceRequest& request, std::optional<std::string> bytes,
                               std::optional<BridgeError> error) {
  if (error) return std::unexpected(ServiceClientError::Transport(error->code, error->text));
  if (!bytes) return std::unexpected(ServiceClientError::Interrupted());
  auto response = DecodeServiceResponse(*bytes);
  if (!response || response->protocol_version != request.protocol_version ||
      response->protocol_version != kProtocolVersion ||
      response->request_id != request.request_id) {
    return std::unexpected(ServiceClientError::IncompatibleVersion());
  }
  if (response->error) return std::unexpected(ServiceClientError::Typed(*response->error));
  return std::move(*response);
}

}  // namespace

base::Result<ServiceRequest> NewServiceRequest(std::string operation, std::string payload) {
  PARVEL_ASSIGN_OR_RETURN(std::string id, base::RandomUUID());
  std::ranges::transform(id, id.begin(), [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
  return ServiceRequest{.protocol_version = kProtocolVersion,
                        .request_id = std::move(id),
                        .operation = std::move(operation),
                        .payload = std::move(payload)};
}

void ServiceClient::Send(const ServiceRequest& request, bool recovery,
                         Completion completion) const {
  std::string bytes = EncodeServiceRequest(request);
  auto reply = [request, completion = std::move(completion)](std::optional<std::string> bytes,
                                                             std::optional<BridgeError> error) {
    completion(Accept(request, std::move(bytes), std::move(error)));
  };
  if (recovery) {
    bridge_->SendRecoveryRequest(std::move(bytes), std::move(reply));
  } else {
    bridge_->SendRequest(std::move(bytes), std::move(reply));
  }
}

ServiceClient::Response ServiceClient::Send(const ServiceRequest& request, bool recovery) const {
  return Await<Response>([&](Completion done) { Send(request, recovery, std::move(done)); });
}

void ServiceClient::RecoveryRequest(const ServiceRequest& request, Completion completion) const {
  if (request.operation != "status.get" && request.operation != "agent.prepare_restart") {
    completion(std::unexpected(ServiceClientError::IncompatibleVersion()));
    return;
  }
  Send(request, true, std::move(completion));
}

ServiceClient::Response ServiceClient::RecoveryRequest(const ServiceRequest& request) const {
  return Await<Response>([&](Completion done) { RecoveryRequest(request, std::move(done)); });
}

void ServiceClient::CheckForUpdates(std::function<void(UpdateCheck)> completion) const {
  auto request = NewServiceRequest("updates.check", "{}");
  if (!request) {
    completion(std::unexpected(ServiceOperationError(request.error())));
    return;
  }
  Send(*request, false, [completion = std::move(completion)](Response response) {
    if (!response) {
      completion(std::unexpected(ServiceOperationError(response.error())));
    } else if (!response->payload) {
      completion(std::unexpected(ServiceOperationError(ServiceClientError::IncompatibleVersion())));
    } else {
      completion(DecodeServiceUpdateCheckResult(*response->payload));
    }
  });
}

ServiceClient::UpdateCheck ServiceClient::CheckForUpdates() const {
  return Await<UpdateCheck>(
      [&](std::function<void(UpdateCheck)> done) { CheckForUpdates(std::move(done)); });
}

}  // namespace parvel::app::service_client
