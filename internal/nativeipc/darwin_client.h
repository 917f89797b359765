// The outcome reporter's client of the service (DarwinClient keeps the name
// it has on the Mac). Call sends one operation in the request envelope with
// the fixed request id "outcome-reporter", through a transport, and checks
// the reply envelope strictly; the result is the contract response: the
// reply's payload, or its error code and recovery.
//
// The XPC transport speaks to the service's endpoint through a
// platform::IpcClient, requiring of the listening process code of the
// product's signing team with the identifier "com.parvel.app.agent" (any
// build of it), with 65,536-byte caps on the request and the reply bytes.
// Its failures keep the status numbers of the Mac's parvel_xpc_client_call
// in "native XPC unavailable (<status>)":
//   2  reply without "response" data, or request or reply over the cap
//   3  the service's endpoint cannot be located or no connection created
//   4  no service, a refused peer, a connection closed before the reply
//   6  the requirement or the code-signing set-up is unusable
//
// Error texts of Call, each compared by its text by whoever prints it:
//   "native Service transport unavailable"  no transport
//   "invalid native request"                operation empty or over 128
//                                           characters
//   "native payload too large"              payload over 65,536 bytes, an
//                                           encoded request over the cap
//                                           (checked before connecting), or
//                                           a reply payload over 65,536
//   "native XPC unavailable (<status>)"     as above
//   "invalid native response"               the reply is not one strict
//                                           envelope of this request
//   "invalid native payload"                reply payload not standard
//                                           base64
//   the context's own error                 ctx ended before the reply
//
// Thread-safe: Call keeps no state between calls.
#ifndef PARVEL_INTERNAL_NATIVEIPC_DARWIN_CLIENT_H_
#define PARVEL_INTERNAL_NATIVEIPC_DARWIN_CLIENT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/contracts/contracts.h"
#include "internal/nativeipc/envelope.h"
#include "internal/platform/ipc_client.h"

namespace parvel::nativeipc {

inline const base::Error ErrNoServiceTransport("native Service transport unavailable");

inline constexpr std::string_view kOutcomeReporterRequestID = "outcome-reporter";
// Any service build of the product's signing team; no pinning to one build.
inline constexpr std::string_view kServicePeerRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and "
    "identifier \"com.parvel.app.agent\"";
// The cap on the request bytes sent and the reply bytes accepted.
inline constexpr size_t kXPCClientMaxBytes = 65536;

// The text "native XPC unavailable (<status>)".
base::Error XPCUnavailable(int status);

class DarwinClient {
 public:
  // (ctx, request envelope) → reply envelope.
  using Transport = std::function<base::Result<Response>(const base::Context&, const Request&)>;

  // The XPC transport over this platform's own IpcClient, its code signing
  // pinned to the root key of the build's setting.
  DarwinClient();
  // An empty transport makes every Call fail with ErrNoServiceTransport.
  explicit DarwinClient(Transport transport) : transport_(std::move(transport)) {}

  base::Result<contracts::IpcResponse> Call(const base::Context& ctx, std::string_view operation,
                                            std::string_view payload) const;

 private:
  Transport transport_;
};

// The XPC transport over client.
DarwinClient::Transport XPCTransport(std::shared_ptr<platform::IpcClient> client);

}  // namespace parvel::nativeipc

#endif  // PARVEL_INTERNAL_NATIVEIPC_DARWIN_CLIENT_H_
