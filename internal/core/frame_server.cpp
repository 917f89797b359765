/*
 * Runs a local frame server: ServeWithHandler accepts connections and gives each one to a free
 * slot, where a thread runs handleConnection. handleConnection issues an auth challenge, checks
 * the signed answer, then reads one request, writes one response, and closes the connection. Each
 * slot's busy flag is shared between the accept loop, which sets it, and the slot's thread, which
 * clears it. Stopping the server's context closes the listener, which ends the accept loop; the
 * loop then joins every slot thread before returning.
 */
#include "internal/core/frame_server.h"

#include <array>
#include <atomic>
#include <thread>

namespace parvel::core {
namespace {

struct ChallengeFrame {
  std::string challenge;
  std::string expires_at;
  std::string kind = "auth.challenge";

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("challenge", &ChallengeFrame::challenge),
                             base::Member("expires_at", &ChallengeFrame::expires_at),
                             base::Member("kind", &ChallengeFrame::kind));
  }
};

// Closes the connection however handleConnection returns.
struct CloseOnExit {
  LocalConnection& connection;
  ~CloseOnExit() { connection.Close(); }
};

// A connection task in one of the server's slots.
struct Slot {
  // Set by the accept loop before the slot's thread starts and cleared by that thread as its last
  // step; the release and acquire orders pair these stores with the loop's load.
  std::atomic<bool> busy{false};
  std::thread thread;
};

}  // namespace

void handleConnection(Daemon& daemon, std::unique_ptr<LocalConnection> connection,
                      LocalAuthenticator& authenticator, const FrameHandler& handler,
                      const base::Context* parent) {
  CloseOnExit close_on_exit{*connection};
  RequestContext ctx(parent ? *parent : base::Context::Background());
  // Fix the login generation and eligibility at arrival, so a telemetry
  // admission taken later for this request fails if the login changed.
  if (const auto& pipeline = daemon.config().pipeline) {
    if (TelemetryGate* gate = pipeline->Authorization()) ctx = gate->CaptureTelemetry(ctx);
  }
  (void)connection->SetDeadline(std::chrono::steady_clock::now() + daemon.config().request_timeout);

  auto challenge = authenticator.IssueChallenge();
  // Every auth failure returns without a response frame; CloseOnExit still closes the connection.
  if (!challenge) return;
  if (!WriteFrame(*connection,
                  ChallengeFrame{challenge->challenge, base::FormatSecondsTime(challenge->expires_at)})) {
    return;
  }
  AuthResponse answer;
  if (!ReadFrame(*connection, answer)) return;
  // The answer must name the exact challenge issued on this connection before its proof is
  // checked.
  if (answer.kind != "auth.response" || answer.challenge != challenge->challenge) return;
  if (!authenticator.Verify(answer.challenge, answer.proof)) return;

  contracts::IpcRequest request;
  if (!ReadFrame(*connection, request)) return;
  // A supplied handler replaces the daemon's own request handling.
  contracts::IpcResponse response = handler ? handler(ctx, request) : daemon.HandleContext(ctx, request);
  (void)WriteFrame(*connection, response);
}

base::Status ServeWithHandler(const base::Context& ctx, Daemon& daemon, LocalTransport& transport,
                              LocalAuthenticator& authenticator, FrameHandler handler) {
  PARVEL_ASSIGN_OR_RETURN(std::unique_ptr<LocalListener> listener, transport.Listen());

  // Stopping: the server's own context ends with ctx or with the daemon's
  // stop signal, and its end closes the listener, which ends Accept.
  auto [serve_ctx, cancel_serve] = base::Context::WithCancel(ctx);
  base::DoneRegistration on_stop = daemon.Done().OnDone(cancel_serve);
  std::thread watcher([&listener, serve_ctx = serve_ctx] {
    serve_ctx.Wait();
    listener->Close();
  });

  std::array<Slot, kFrameServerSlots> slots;
  base::Error accept_failure = ErrListenerClosed;
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) {
      accept_failure = accepted.error();
      break;
    }
    Slot* free_slot = nullptr;
    // Takes the first slot that is not busy.
    for (Slot& slot : slots) {
      if (!slot.busy.load(std::memory_order_acquire)) {
        free_slot = &slot;
        break;
      }
    }
    // With every slot busy, the new connection is closed at once without any frame.
    if (!free_slot) {
      (*accepted)->Close();
      continue;
    }
    // The finished thread of a reused slot must be joined first, since assigning to a joinable
    // std::thread calls std::terminate.
    if (free_slot->thread.joinable()) free_slot->thread.join();
    free_slot->busy.store(true, std::memory_order_release);
    free_slot->thread = std::thread(
        [&daemon, &authenticator, &handler, &ctx, free_slot, connection = *std::move(accepted)]() mutable {
          handleConnection(daemon, std::move(connection), authenticator, handler, &ctx);
          free_slot->busy.store(false, std::memory_order_release);
        });
  }

  // Every connection thread is joined before the server context is cancelled.
  for (Slot& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  // Ends the watcher when the loop stopped for an accept error rather than through cancellation.
  cancel_serve();
  watcher.join();
  on_stop.Reset();
  (void)transport.Cleanup();

  // A closed listener, an ended context or a stopped daemon count as a normal stop; any other
  // accept error is returned.
  if (ctx.Done() || daemon.State() == kStateStopped || base::Is(accept_failure, ErrListenerClosed)) {
    return base::Ok();
  }
  return base::Fail(accept_failure);
}

}  // namespace parvel::core
