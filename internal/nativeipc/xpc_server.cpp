/*
 * Serves native requests over an IPC listener, which is a Unix socket at the service's path unless
 * the options supply one. An accept thread admits connections up to a cap and gives each its own
 * thread. That thread checks the peer's code signature against a combined requirement, then
 * derives the caller's role from the signature for every message and hands the message's "request"
 * bytes to the handler, sending back a "response". Request() counts in-flight calls so that
 * Close() can wait for them, takes one of a limited number of slots, and gives the handler a fresh
 * deadline. NewXPCServer wires in a Router's context-taking HandleEnvelope as the handler.
 */
#include "internal/nativeipc/xpc_server.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "internal/platform/linux/unix_ipc.h"

namespace parvel::nativeipc {
namespace {

// Admits a peer matching any of the three identifiers. The role itself is decided later, per
// message, from kIdentifierRoles.
constexpr std::string_view kConnectionRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and "
    "(identifier \"com.parvel.app\" or identifier \"com.parvel.app.outcome-reporter\" or "
    "identifier \"com.parvel.memory-hook\")";

struct IdentifierRole {
  std::string_view requirement;
  std::string_view role;
};
// RoleOf takes the first entry whose requirement the peer satisfies. Each entry repeats the anchor
// and certificate clause with a single identifier.
constexpr IdentifierRole kIdentifierRoles[] = {
    {"anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and identifier "
     "\"com.parvel.app\"",
     kRoleUI},
    {"anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and identifier "
     "\"com.parvel.app.outcome-reporter\"",
     kRoleOutcomeReporter},
    {"anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and identifier "
     "\"com.parvel.memory-hook\"",
     kRoleMemoryHook},
};

// Runs fn when the scope ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  // Copying is deleted so that fn cannot run twice from a copied guard.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

// Pauses between accept attempts after a failure.
constexpr std::chrono::milliseconds kAcceptRetryFirst{50};
// After each failed accept the pause doubles from 50 ms: 50, 100, 200, … 3200, and then stays at
// 5000.
constexpr std::chrono::milliseconds kAcceptRetryMax{5000};

// The service's standard error carries these lines; one fputs keeps a line
// whole among other writers.
void ReportLine(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

}  // namespace

// A max_connections of 0 selects kXPCMaxConnections. accept_ctx_ is cancellable so that Close can
// interrupt a blocked Accept and the retry pause.
XPCServer::XPCServer(Verifier verifier, RequestHandler handler,
                     std::shared_ptr<platform::CodeSigning> signing, std::string socket_path,
                     size_t max_connections)
    : verifier_(std::move(verifier)),
      handler_(std::move(handler)),
      signing_(std::move(signing)),
      socket_path_(std::move(socket_path)),
      max_connections_(max_connections == 0 ? kXPCMaxConnections : max_connections) {
  std::tie(accept_ctx_, cancel_accept_) = base::Context::WithCancel(base::Context::Background());
}

// Any failure returns ErrXPCUnavailable with the cause's text appended. A supplied listener skips
// both the default path and ListenUnix. The accept thread starts only after the requirements and
// the listener are set, so it never sees a half-built server.
base::Result<std::unique_ptr<XPCServer>> XPCServer::New(std::string_view service_name,
                                                        Verifier verifier, RequestHandler handler,
                                                        XPCServerOptions options) {
  // The cause is kept in the text; callers compare with ErrXPCUnavailable.
  auto unavailable = [](const base::Error& cause) {
    return base::Fail(base::WrapText(
        ErrXPCUnavailable, std::string(ErrXPCUnavailable.Text()) + ": " + cause.Text()));
  };
  // Missing code signing returns the bare sentinel, with no cause text.
  if (!options.code_signing) return base::Fail(ErrXPCUnavailable);
  std::string path = options.socket_path;
  // The default path is resolved only when neither a path nor a listener is given. With a listener
  // and no path, socket_path_ stays empty.
  if (path.empty() && !options.listener) {
    auto default_path = platform::linux_os::ServiceSocketPath(service_name);
    if (!default_path) return unavailable(default_path.error());
    path = std::move(*default_path);
  }
  std::unique_ptr<XPCServer> server(new XPCServer(std::move(verifier), std::move(handler),
                                                  std::move(options.code_signing), path,
                                                  options.max_connections));
  auto conn_req = platform::CodeRequirement::Parse(kConnectionRequirement);
  if (!conn_req) return unavailable(conn_req.error());
  server->connection_requirement_ = std::move(*conn_req);
  for (const auto& [text, role] : kIdentifierRoles) {
    auto req = platform::CodeRequirement::Parse(text);
    if (!req) return unavailable(req.error());
    server->role_requirements_.emplace_back(std::move(*req), role);
  }
  if (options.listener) {
    server->listener_ = std::move(options.listener);
  } else {
    auto listener = platform::linux_os::ListenUnix(path);
    if (!listener) return unavailable(listener.error());
    server->listener_ = std::move(*listener);
  }
  // The thread holds a raw pointer to the server. This works because the destructor joins the
  // thread through Close before any member is destroyed.
  server->accept_thread_ = std::jthread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

// Close runs first, so no accept remains and no call is in flight. Under conns_mu_, stopping_
// makes any late Admit cancel its connection, and each Cancel wakes a blocked Receive. The list is
// then moved out so the threads are joined without holding conns_mu_; holding it would deadlock,
// because each Serve takes that lock in its final step.
XPCServer::~XPCServer() {
  Close();
  std::list<Connection> conns;
  {
    std::lock_guard lock(conns_mu_);
    stopping_ = true;
    for (auto& c : conns_) c.conn->Cancel();
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void XPCServer::Close() {
  // call_once makes Close idempotent across explicit calls and the destructor. If New failed
  // early, the listener may be null and the accept thread may never have started.
  std::call_once(close_once_, [this] {
    // No new connections.
    if (listener_) listener_->Close();
    // Cancelling accept_ctx_ wakes both Accept and the retry WaitFor, so the join below returns.
    cancel_accept_();
    if (accept_thread_.joinable()) accept_thread_.join();
    // Requests from now on get no reply; wait for those already inside.
    std::unique_lock lock(calls_mu_);
    closed_ = true;
    // A Request that counted itself in before closed_ was set finishes first; later ones back out
    // at once.
    calls_cv_.wait(lock, [this] { return calls_ == 0; });
  });
}

void XPCServer::AcceptLoop() {
  auto pause = kAcceptRetryFirst;
  bool failing = false;
  for (;;) {
    auto conn = listener_->Accept(accept_ctx_);
    if (conn) {
      if (failing) ReportLine("parvel-daemon: IPC listener accepting again");
      failing = false;
      pause = kAcceptRetryFirst;
      Admit(std::move(*conn));
      continue;
    }
    // Only cancellation or a closed listener ends the loop; every other error is retried.
    if (accept_ctx_.Done() || base::Is(conn.error(), platform::ErrIpcClosed)) return;
    // Anything else may pass (a network-stack hiccup, a policy refusal); the
    // endpoint must not stop answering while the service runs, so say so
    // once and keep trying with a growing pause.
    if (!failing) {
      ReportLine("parvel-daemon: IPC listener cannot accept connections: " + conn.error().Text() +
                 "; retrying");
    }
    failing = true;
    // WaitFor returns true when accept_ctx_ is cancelled during the pause, which ends the loop
    // instead of sleeping for up to 5 s.
    if (accept_ctx_.WaitFor(pause)) return;
    pause = std::min(pause * 2, kAcceptRetryMax);
  }
}

// Finished connections are reaped first, so the cap counts only live ones. refusing_ limits the
// report to once per run of refusals.
void XPCServer::Admit(std::unique_ptr<platform::IpcConnection> conn) {
  std::lock_guard lock(conns_mu_);
  ReapConnections();
  if (stopping_) {
    conn->Cancel();
    return;
  }
  if (conns_.size() >= max_connections_) {
    if (!refusing_) {
      ReportLine("parvel-daemon: IPC connection limit of " + std::to_string(max_connections_) +
                 " reached; refusing new connections");
    }
    refusing_ = true;
    conn->Cancel();
    return;
  }
  refusing_ = false;
  // conns_ is a std::list, so the element the thread refers to keeps its address. Admit still
  // holds conns_mu_ while c.thread is assigned, and both the done mark and ReapConnections take
  // that lock, so a connection that ends at once cannot be reaped before its thread is set.
  Connection& c = conns_.emplace_back();
  c.conn = std::move(conn);
  c.thread = std::jthread([this, &c] { Serve(c); });
}

void XPCServer::ReapConnections() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      // done is set as the thread's last step, so this join returns promptly.
      it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

// CheckPeer runs on each call. The result is nullopt if the signature cannot be read or no role
// requirement matches it.
std::optional<std::string_view> XPCServer::RoleOf(const platform::IpcPeer& peer) const {
  auto info = signing_->CheckPeer(peer);
  if (!info) return std::nullopt;
  for (const auto& [req, role] : role_requirements_) {
    if (req.IsSatisfiedBy(*info)) return role;
  }
  return std::nullopt;
}

void XPCServer::Serve(Connection& c) {
  ScopeExit mark_done([this, &c] {
    std::lock_guard lock(conns_mu_);
    c.done = true;
  });
  platform::IpcConnection& conn = *c.conn;
  auto info = signing_->CheckPeer(conn.Peer());
  // Peers that fail the combined requirement are cancelled before any message is read.
  if (!info || !connection_requirement_.IsSatisfiedBy(*info)) {
    conn.Cancel();
    return;
  }
  // There is no deadline here: Receive ends when the peer closes the connection or the destructor
  // cancels it.
  const base::Context ctx = base::Context::Background();
  for (;;) {
    auto message = conn.Receive(ctx);
    // A message too large to hold carries a request over the limit: it gets
    // no reply, once its sender has passed the check every message gets.
    const bool oversized = !message && base::Is(message.error(), platform::ErrIpcTooLarge);
    if (!message && !oversized) break;  // closed by the peer, or not a message
    // The role is derived again for every message, including an oversized one, rather than cached
    // from the connection check; a peer that loses its role ends the connection.
    const auto role = RoleOf(conn.Peer());
    if (!role) break;
    if (oversized) continue;
    const auto request = message->find("request");
    // A message without a "request" data value ends the connection instead of being answered.
    if (request == message->end() || request->second.type != platform::IpcValue::Type::kData) {
      break;
    }
    auto reply = Request(*role, request->second.bytes);
    if (reply && reply->size() <= kXPCMaxResponseBytes) {
      platform::IpcMessage response;
      response.emplace("response", platform::IpcValue::Data(std::move(*reply)));
      // A reply that cannot be sent means the peer is gone; the next
      // Receive sees that.
      (void)conn.Send(response);
    }
  }
  conn.Cancel();
}

// The gates run in order: the in-flight count for Close, a slot waited for at most kXPCSlotWait,
// then the verifier, the size check and the handler check. Every refusal returns nullopt, meaning
// no reply, and the ScopeExits undo the count and the slot on every return path.
std::optional<std::string> XPCServer::Request(std::string_view role, std::string_view request) {
  {
    std::lock_guard lock(calls_mu_);
    ++calls_;
    if (closed_) {
      // This backing-out path must also notify, because Close may already be waiting for zero.
      if (--calls_ == 0) calls_cv_.notify_all();
      return std::nullopt;
    }
  }
  ScopeExit count_out([this] {
    std::lock_guard lock(calls_mu_);
    if (--calls_ == 0) calls_cv_.notify_all();
  });

  {
    std::unique_lock lock(slots_mu_);
    // wait_for returns false only when it times out with no free slot; the request is then
    // dropped.
    if (!slots_cv_.wait_for(lock, kXPCSlotWait, [this] { return free_slots_ > 0; })) {
      return std::nullopt;
    }
    --free_slots_;
  }
  ScopeExit give_back([this] {
    {
      std::lock_guard lock(slots_mu_);
      ++free_slots_;
    }
    slots_cv_.notify_one();
  });

  // The verifier gets a background context, not the handler's deadline.
  if (verifier_ && !verifier_(base::Context::Background(), role)) return std::nullopt;
  if (request.size() > kXPCMaxRequestBytes || !handler_) return std::nullopt;

  // Each call gets its own kXPCHandlerDeadline, and the context is cancelled on return. This is
  // why the router's ctx-taking HandleEnvelope is used rather than the overload that makes its own
  // deadline.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kXPCHandlerDeadline);
  ScopeExit end_ctx([&cancel] { cancel(); });
  auto reply = handler_(ctx, role, request);
  if (!reply || reply->size() > kXPCMaxResponseBytes) return std::nullopt;
  return reply;
}

// The router is captured by reference, so it must outlive the returned server.
base::Result<std::unique_ptr<XPCServer>> NewXPCServer(std::string_view service_name,
                                                      Verifier verifier, Router& router,
                                                      XPCServerOptions options) {
  return XPCServer::New(
      service_name, std::move(verifier),
      [&router](const base::Context& ctx, std::string_view role, std::string_view request) {
        return router.HandleEnvelope(ctx, role, request);
      },
      std::move(options));
}

}  // namespace parvel::nativeipc
