// The local frame server: a transport-neutral way to serve the contract
// operations over a local stream, beside the native IPC server.
//
// Each connection is authenticated with a challenge and a proof, then
// carries one contract request and one response, all as frames
// (frames.h):
//   server → client  {"challenge", "expires_at", "kind": "auth.challenge"}
//   client → server  {"kind": "auth.response", "challenge", "proof"}
//   client → server  one IpcRequest
//   server → client  one IpcResponse
// A client that fails any step gets no explanation: the connection is
// closed. The transport and the authenticator are supplied by the platform;
// the service as composed supplies neither and does not start the server.
#ifndef PARVEL_INTERNAL_CORE_FRAME_SERVER_H_
#define PARVEL_INTERNAL_CORE_FRAME_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"
#include "internal/core/daemon.h"
#include "internal/core/frames.h"
#include "internal/core/telemetry_gate.h"

namespace parvel::core {

// The default lifetime of a challenge, for authenticator implementations.
inline constexpr std::chrono::seconds kDefaultChallengeTTL{30};
// Connections served at once; one more is closed at once.
inline constexpr int kFrameServerSlots = 16;

// Accept's failure once the listener is closed.
inline const base::Error ErrListenerClosed("use of closed network connection");

// One accepted stream. Read and Write are used by one thread at a time;
// Close may be called from any thread and more than once.
class LocalConnection : public StreamReader, public StreamWriter {
 public:
  // Reads and writes after the deadline fail.
  virtual base::Status SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void Close() = 0;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Blocks until a connection arrives; ErrListenerClosed once Close ran.
  virtual base::Result<std::unique_ptr<LocalConnection>> Accept() = 0;
  // Thread-safe; ends a blocked Accept.
  virtual void Close() = 0;
};

class LocalTransport {
 public:
  virtual ~LocalTransport() = default;
  // Called once when the server returns after a successful Listen.
  virtual base::Status Cleanup() = 0;
  virtual base::Result<std::unique_ptr<LocalConnection>> Dial(const base::Context& ctx) = 0;
  virtual std::string Endpoint() const = 0;
  virtual base::Result<std::unique_ptr<LocalListener>> Listen() = 0;
};

struct LocalChallenge {
  std::string challenge;
  base::Time expires_at;
};

// Thread-safe.
class LocalAuthenticator {
 public:
  virtual ~LocalAuthenticator() = default;
  virtual base::Result<LocalChallenge> IssueChallenge() = 0;
  virtual base::Result<std::string> Sign(std::string_view challenge) = 0;
  // Success means the proof is accepted.
  virtual base::Status Verify(std::string_view challenge, std::string_view proof) = 0;
};

// Answers one authenticated request; absent means the daemon's dispatcher.
using FrameHandler =
    std::function<contracts::IpcResponse(const RequestContext&, const contracts::IpcRequest&)>;

// The client's answer to the challenge.
struct AuthResponse {
  std::string kind;       // must be "auth.response"
  std::string challenge;  // the challenge, echoed
  std::string proof;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("kind", &AuthResponse::kind),
                             base::Member("challenge", &AuthResponse::challenge),
                             base::Member("proof", &AuthResponse::proof));
  }
};

// Serves until ctx ends, the daemon stops or the listener fails; returns
// after every open connection has ended, with no error in the first two
// cases. A Listen failure is returned at once.
base::Status ServeWithHandler(const base::Context& ctx, Daemon& daemon, LocalTransport& transport,
                              LocalAuthenticator& authenticator, FrameHandler handler);

// One connection, closed on return.
void handleConnection(Daemon& daemon, std::unique_ptr<LocalConnection> connection,
                      LocalAuthenticator& authenticator, const FrameHandler& handler,
                      const base::Context* parent);

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_FRAME_SERVER_H_
