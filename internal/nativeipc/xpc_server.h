// The service's one IPC endpoint.
//
// Two layers. The listener layer accepts connections at the service's
// socket, lets only code of the product's signing team with one of three
// identifiers keep a connection, derives the caller's role from the
// identifier of the code at the other end (never from the message), takes
// the request envelope from the message's "request" data value and sends
// back a {"response": data} message when there is a reply. The request
// layer (Request) holds the limits: 32 requests at once, 1 s wait for a
// slot, 128 KiB requests, a 5 s deadline on a fresh context, 64 KiB
// responses, and the bookkeeping that lets Close wait for requests in
// flight.
//
// Every failure in the request layer gives no reply: the connection stays
// open and the client's own time-out applies. A peer that fails the signing
// check, or a message whose "request" is not a data value, gets its
// connection closed without a byte.
//
// Each open connection has a thread of its own; beyond max_connections a
// new connection is closed at once. A failing accept is reported on
// standard error and retried with a growing pause, so the endpoint never
// goes quiet while the service runs.
//
// The service builds its endpoint from its router with NewXPCServer (below).
#ifndef PARVEL_INTERNAL_NATIVEIPC_XPC_SERVER_H_
#define PARVEL_INTERNAL_NATIVEIPC_XPC_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/nativeipc/caller_role.h"
#include "internal/nativeipc/router.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/ipc.h"

namespace parvel::nativeipc {

inline const base::Error ErrXPCUnavailable("native XPC server unavailable");

inline constexpr std::string_view kXPCServiceName = "com.parvel.app.agent";
inline constexpr std::string_view kSigningTeam = "7QJ2LXK9VD";
inline constexpr size_t kXPCSlots = 32;
inline constexpr std::chrono::seconds kXPCSlotWait{1};
inline constexpr size_t kXPCMaxRequestBytes = 131072;
inline constexpr std::chrono::seconds kXPCHandlerDeadline{5};
inline constexpr size_t kXPCMaxResponseBytes = 65536;
// Connections open at once. The clients (the app, the outcome reporter, one
// memory hook per assistant tool call) hold a few each; the bound keeps a
// flood of connections from costing a thread apiece.
inline constexpr size_t kXPCMaxConnections = 256;

// An extra check of the role before each request; false refuses it.
using Verifier = std::function<bool(const base::Context& ctx, std::string_view role)>;

// Answers one request envelope for a role: decodes the envelope, lets the
// router handle it under ctx (which carries the 5 s deadline) and returns the
// encoded response envelope, or nullopt for no reply (an undecodable
// request, an unencodable response). Called on up to 32 threads at once;
// it must return even when ctx ends, and is waited for when it overruns.
using RequestHandler = std::function<std::optional<std::string>(
    const base::Context& ctx, std::string_view role, std::string_view request)>;

struct XPCServerOptions {
  // Where to listen; empty: the service's own socket path.
  std::string socket_path;
  // Identifies the code of each peer; required.
  std::shared_ptr<platform::CodeSigning> code_signing;
  // Connections served at once; 0 means kXPCMaxConnections.
  size_t max_connections = 0;
  // A listener to serve instead of listening at socket_path (which is then
  // only reported by SocketPath); for tests that need a listener's faults.
  std::unique_ptr<platform::IpcListener> listener = nullptr;
};

class XPCServer {
 public:
  // Starts listening. Fails with ErrXPCUnavailable (wrapping the cause)
  // when the listener cannot be started or the options are incomplete. An
  // empty handler is allowed; every request then gets no reply.
  static base::Result<std::unique_ptr<XPCServer>> New(std::string_view service_name,
                                                      Verifier verifier, RequestHandler handler,
                                                      XPCServerOptions options);
  // Close, then closes the connections still open and joins their threads.
  ~XPCServer();
  XPCServer(const XPCServer&) = delete;
  XPCServer& operator=(const XPCServer&) = delete;

  // Stops accepting connections; requests that start from now on get no
  // reply; returns once the requests already running have been answered.
  // Connections stay open. Idempotent.
  void Close();

  // The request layer: the reply envelope for one request, or nullopt for
  // no reply. The listener calls it for each message.
  std::optional<std::string> Request(std::string_view role, std::string_view request);

  const std::string& SocketPath() const { return socket_path_; }

 private:
  struct Connection {
    std::unique_ptr<platform::IpcConnection> conn;
    std::jthread thread;
    bool done = false;  // guarded by conns_mu_
  };

  XPCServer(Verifier verifier, RequestHandler handler,
            std::shared_ptr<platform::CodeSigning> signing, std::string socket_path,
            size_t max_connections);
  void AcceptLoop();
  // Takes one accepted connection, or closes it when the server is at its
  // bound or stopping.
  void Admit(std::unique_ptr<platform::IpcConnection> conn);
  void Serve(Connection& c);
  std::optional<std::string_view> RoleOf(const platform::IpcPeer& peer) const;
  void ReapConnections();

  const Verifier verifier_;
  const RequestHandler handler_;
  const std::shared_ptr<platform::CodeSigning> signing_;
  const std::string socket_path_;
  const size_t max_connections_;
  platform::CodeRequirement connection_requirement_;
  std::vector<std::pair<platform::CodeRequirement, std::string_view>> role_requirements_;

  std::unique_ptr<platform::IpcListener> listener_;
  // Ends the accept loop's waits; cancelled by Close.
  base::Context accept_ctx_ = base::Context::Background();
  base::CancelFunc cancel_accept_;
  std::jthread accept_thread_;

  // Requests in flight and the closing signal; Close waits on calls_cv_.
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  size_t calls_ = 0;     // guarded by calls_mu_
  bool closed_ = false;  // guarded by calls_mu_

  // Slots of the requests running in the handler.
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  size_t free_slots_ = kXPCSlots;  // guarded by slots_mu_

  std::once_flag close_once_;

  std::mutex conns_mu_;
  std::list<Connection> conns_;  // guarded by conns_mu_
  bool stopping_ = false;        // guarded by conns_mu_
  bool refusing_ = false;        // at the bound since the last admitted connection; conns_mu_
};

// The service's IPC endpoint: an XPCServer whose every request is answered
// by router.HandleEnvelope under the server's per-request deadline. router
// is not owned and must outlive the server. Fails with ErrXPCUnavailable.
base::Result<std::unique_ptr<XPCServer>> NewXPCServer(std::string_view service_name,
                                                      Verifier verifier, Router& router,
                                                      XPCServerOptions options);

}  // namespace parvel::nativeipc

#endif  // PARVEL_INTERNAL_NATIVEIPC_XPC_SERVER_H_
