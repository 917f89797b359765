// ServiceClient: the app's one way to call the per-user service. It wraps a
// request in the JSON envelope, hands it to its bridge, and accepts the
// reply only when it is a well-formed envelope answering this very request
// in protocol version 1; a reply that carries the service's error becomes
// ServiceClientError::Typed.
//
// Each call completes exactly once: on the calling thread when the bridge
// refuses at once, otherwise on a thread of the bridge. The blocking forms
// make the same call on the calling thread (ParvelServiceXPCBridge::
// Exchange). No retry and no time limit of its own: the bridge's 2 s
// and 12 s bound every call. Thread-safe; concurrent calls share nothing
// but the bridge.
#ifndef PARVEL_APP_SERVICE_CLIENT_SERVICE_CLIENT_H_
#define PARVEL_APP_SERVICE_CLIENT_SERVICE_CLIENT_H_

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/service-client/wire_records.h"
#include "app/service-client/xpc_bridge.h"

namespace parvel::app::service_client {

// A request in protocol version 1 under a fresh request id (an upper-case
// UUID).
base::Result<ServiceRequest> NewServiceRequest(std::string operation, std::string payload);

class ServiceClient {
 public:
  using Response = std::expected<ServiceResponse, ServiceClientError>;
  using Completion = std::function<void(Response)>;
  using UpdateCheck = std::expected<ServiceUpdateCheckResult, ServiceOperationError>;

  explicit ServiceClient(std::shared_ptr<ParvelServiceXPCBridge> bridge)
      : bridge_(std::move(bridge)) {}

  // The one path to the bridge: a recovery send when recovery is true.
  void Send(const ServiceRequest& request, bool recovery, Completion completion) const;
  Response Send(const ServiceRequest& request, bool recovery) const;

  // A recovery send of "status.get" or "agent.prepare_restart"; any other
  // operation completes with IncompatibleVersion and sends nothing.
  void RecoveryRequest(const ServiceRequest& request, Completion completion) const;
  Response RecoveryRequest(const ServiceRequest& request) const;

  // "updates.check" with the payload {} on the normal path, its answer
  // decoded (DecodeServiceUpdateCheckResult); a reply without payload is
  // IncompatibleVersion.
  void CheckForUpdates(std::function<void(UpdateCheck)> completion) const;
  UpdateCheck CheckForUpdates() const;

  const std::shared_ptr<ParvelServiceXPCBridge>& Bridge() const { return bridge_; }

 private:
  std::shared_ptr<ParvelServiceXPCBridge> bridge_;
};

}  // namespace parvel::app::service_client

#endif  // PARVEL_APP_SERVICE_CLIENT_SERVICE_CLIENT_H_
