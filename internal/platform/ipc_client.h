// The client side of a service's IPC endpoint: one request, one reply.
//
// Call connects to the service by its name (on this platform, the socket
// that the service's IpcListener serves), checks the code of the process
// listening there against a code requirement before a byte is sent, sends
// one message {"request": data}, takes one reply and returns its "response"
// data. Each call has a connection of its own, closed before Call returns.
// Call returns once ctx ends, and leaves no thread or connection behind.
//
// The caps and the requirement are the caller's: the outcome reporter and
// the app each pass their own.
//
// Failures are told apart with base::Is:
//   ErrIpcEndpointUnavailable  the endpoint cannot be located, or no
//                              connection can be created
//   ErrIpcServiceAbsent        nobody serves at the endpoint
//   ErrIpcPeerRefused          the process there cannot be identified or
//                              fails the requirement
//   ErrIpcRequirementUnusable  the requirement text or the code-signing
//                              set-up cannot be used
//   ErrIpcClosed               the connection closed before a reply
//   ErrIpcNoResponseData       the reply is not a message with "response"
//                              data
//   ErrIpcTooLarge             the request or the reply is over its cap
//   the context's error        ctx ended first
//
// Implementations are thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_IPC_CLIENT_H_
#define PARVEL_INTERNAL_PLATFORM_IPC_CLIENT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/ipc.h"

namespace parvel::platform {

inline const base::Error ErrIpcEndpointUnavailable("ipc endpoint unavailable");
inline const base::Error ErrIpcServiceAbsent("ipc service absent");
inline const base::Error ErrIpcPeerRefused("ipc peer refused");
inline const base::Error ErrIpcRequirementUnusable("ipc peer requirement unusable");
inline const base::Error ErrIpcNoResponseData("ipc reply without response data");

struct IpcCallOptions {
  // The service, as its listener is named ("com.parvel.app.agent").
  std::string service_name;
  // A CodeRequirement text that the listening process must satisfy.
  std::string requirement;
  // Largest "request" data sent and "response" data accepted.
  size_t max_request_bytes = 0;
  size_t max_response_bytes = 0;
};

class IpcClient {
 public:
  virtual ~IpcClient() = default;
  virtual base::Result<std::string> Call(const base::Context& ctx, const IpcCallOptions& options,
                                         std::string_view request) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_IPC_CLIENT_H_
