/*
 * Implements ServiceClient. It builds request envelopes with fresh upper-case ids, sends them
 * through the bridge on its normal or recovery path, and filters each reply through Accept. The
 * asynchronous and blocking forms share Accept, RecoveryAllowed and DecodeUpdateCheck, so both
 * give the same answer for the same reply.
 */
#include "app/service-client/service_client.h"

#include <algorithm>
#include <utility>

#include "internal/base/uuid.h"

namespace parvel::app::service_client {
namespace {

// Checks run in a fixed order. A bridge error becomes Transport with its code and text, and a
// reply with neither bytes nor error is Interrupted. An undecodable reply, a version unlike the
// request's or kProtocolVersion, or another request id is IncompatibleVersion. Only after that
// does a service error become Typed, so a reply with both payload and error is Typed.
ServiceClient::Response Accept(const ServiceRequest& request, BridgeOutcome outcome) {
  if (outcome.error) {
    return std::unexpected(
        ServiceClientError::Transport(outcome.error->code, std::move(outcome.error->text)));
  }
  if (!outcome.bytes) return std::unexpected(ServiceClientError::Interrupted());
  auto response = DecodeServiceResponse(*outcome.bytes);
  // A request whose version differs from kProtocolVersion can get no accepted reply, since the
  // reply must match both.
  if (!response || response->protocol_version != request.protocol_version ||
      response->protocol_version != kProtocolVersion ||
      response->request_id != request.request_id) {
    return std::unexpected(ServiceClientError::IncompatibleVersion());
  }
  if (response->error) return std::unexpected(ServiceClientError::Typed(*response->error));
  return std::move(*response);
}

bool RecoveryAllowed(const ServiceRequest& request) {
  // The names must match exactly, so "status.get." and "agent.prepare" are refused.
  return request.operation == "status.get" || request.operation == "agent.prepare_restart";
}

ServiceClient::UpdateCheck DecodeUpdateCheck(ServiceClient::Response response) {
  if (!response) return std::unexpected(ServiceOperationError(std::move(response.error())));
  if (!response->payload) {
    return std::unexpected(ServiceOperationError(ServiceClientError::IncompatibleVersion()));
  }
  return DecodeServiceUpdateCheckResult(*response->payload);
}

}  // namespace

base::Result<ServiceRequest> NewServiceRequest(std::string operation, std::string payload) {
  // A failure of RandomUUID is returned unchanged, and no request is made.
  PARVEL_ASSIGN_OR_RETURN(std::string id, base::RandomUUID());
  // Only the letters a to f are raised; digits and hyphens pass unchanged, so "a1b2" becomes
  // "A1B2".
  std::ranges::transform(id, id.begin(), [](char c) {
    return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return ServiceRequest{.protocol_version = kProtocolVersion,
                        .request_id = std::move(id),
                        .operation = std::move(operation),
                        .payload = std::move(payload)};
}

void ServiceClient::Send(const ServiceRequest& request, bool recovery,
                         Completion completion) const {
  std::string bytes = EncodeServiceRequest(request);
  // The request is captured by copy, so the caller's copy may be gone before the bridge answers;
  // Accept needs it to match the reply's version and id.
  auto reply = [request, completion = std::move(completion)](std::optional<std::string> bytes,
                                                             std::optional<BridgeError> error) {
    completion(Accept(request, {std::move(bytes), std::move(error)}));
  };
  if (recovery) {
    bridge_->SendRecoveryRequest(std::move(bytes), std::move(reply));
  } else {
    bridge_->SendRequest(std::move(bytes), std::move(reply));
  }
}

ServiceClient::Response ServiceClient::Send(const ServiceRequest& request, bool recovery) const {
  return Accept(request, bridge_->Exchange(EncodeServiceRequest(request), recovery));
}

void ServiceClient::RecoveryRequest(const ServiceRequest& request, Completion completion) const {
  if (!RecoveryAllowed(request)) {
    // A refusal completes at once on the calling thread and sends nothing.
    completion(std::unexpected(ServiceClientError::IncompatibleVersion()));
    return;
  }
  Send(request, true, std::move(completion));
}

ServiceClient::Response ServiceClient::RecoveryRequest(const ServiceRequest& request) const {
  if (!RecoveryAllowed(request)) return std::unexpected(ServiceClientError::IncompatibleVersion());
  return Send(request, true);
}

void ServiceClient::CheckForUpdates(std::function<void(UpdateCheck)> completion) const {
  auto request = NewServiceRequest("updates.check", "{}");
  if (!request) {
    // A failure to make an id completes at once, without any call to the bridge.
    completion(std::unexpected(ServiceOperationError(request.error())));
    return;
  }
  Send(*request, false, [completion = std::move(completion)](Response response) {
    completion(DecodeUpdateCheck(std::move(response)));
  });
}

ServiceClient::UpdateCheck ServiceClient::CheckForUpdates() const {
  auto request = NewServiceRequest("updates.check", "{}");
  if (!request) return std::unexpected(ServiceOperationError(request.error()));
  return DecodeUpdateCheck(Send(*request, false));
}

}  // namespace parvel::app::service_client
