// The native request router: answers one native request for one caller
// role.
//
// The IPC server establishes the caller's role from the peer's code
// signature, never from the message (see caller_role.h), and then calls
// either
//
//   std::optional<std::string> reply = router.HandleEnvelope(role, bytes);
//
// with the raw request envelope (it caps the size, decodes, answers under a
// fresh 5 s deadline and encodes; std::nullopt means "send no reply"), or
// Handle() with a request it decoded itself and a context of its own.
//
// The router enforces the per-role operation allow-lists, serialises the
// uninstall-sensitive operations on one lock, answers the app's update
// check, upgrade status and run, restart preparation and uninstall
// preparation by calling the functions the service's host wires in, and
// hands every other operation, as a contract request, to the core daemon
// or (role "memory_hook") to the memory handler. Every contract error is
// reduced to a small set of native codes with recovery words.
//
// Thread-safe: Handle runs on many request threads at once. Only the
// uninstall-sensitive operations serialise; the wired functions must guard
// themselves.
#ifndef PARVEL_INTERNAL_NATIVEIPC_ROUTER_H_
#define PARVEL_INTERNAL_NATIVEIPC_ROUTER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/contracts/contracts.h"
#include "internal/contracts/handler.h"
#include "internal/nativeipc/caller_role.h"
#include "internal/nativeipc/envelope.h"
#include "internal/upgrades/status.h"

namespace parvel::nativeipc {

// Limits of one request on the way through HandleEnvelope.
inline constexpr size_t kMaxRequestEnvelopeBytes = 131072;
inline constexpr size_t kMaxResponseEnvelopeBytes = 65536;
inline constexpr std::chrono::seconds kHandlerDeadline{5};

// What the router calls. Every member may be absent; each operation answers
// its own error code when its function is missing.
struct RouterConfig {
  // Handler of every request of the role "memory_hook".
  std::function<contracts::IpcResponse(const base::Context&, const contracts::IpcRequest&)>
      memory_handle;
  // The core daemon; not owned, must outlive the router.
  contracts::ContractHandler* daemon = nullptr;
  // The service's version, written into every response.
  std::string service_version;
  // (ctx, agent version, protocol version) → state; "restart_ready" on
  // success.
  std::function<base::Result<std::string>(const base::Context&, std::string_view, uint64_t)>
      prepare_restart;
  std::function<upgrades::Status(const base::Context&)> upgrade_status;
  // (ctx, source version, target version, retry failed).
  std::function<upgrades::Status(const base::Context&, std::string_view, std::string_view, bool)>
      upgrade_run;
  // The update check; answers the check's result record already encoded as
  // JSON (its own writer fixes the bytes).
  std::function<base::Result<std::string>(const base::Context&)> check_updates;
  // → administrator clean-up required. Failing with (or wrapping)
  // ErrUninstallLegacyKeychain is reported apart from other failures.
  std::function<base::Result<bool>(const base::Context&)> prepare_uninstall;
};

class Router {
 public:
  explicit Router(RouterConfig config) : config_(std::move(config)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Answers one request for the role; never fails. The response has
  // protocol version 1, the request's own id and the service version, and
  // either a payload or an error. ctx reaches every wired function
  // unchanged.
  Response Handle(const base::Context& ctx, std::string_view role, const Request& request);

  // The server's whole per-message path above the transport: an envelope
  // over kMaxRequestEnvelopeBytes or one that DecodeRequest refuses gets no
  // reply; otherwise Handle runs under a kHandlerDeadline deadline on a
  // fresh context, and the encoded response is returned unless encoding
  // fails or it exceeds kMaxResponseEnvelopeBytes (then no reply).
  std::optional<std::string> HandleEnvelope(std::string_view role, std::string_view request_bytes);
  // The same under the caller's ctx, for a server that already gives each
  // request its own fresh deadline (XPCServer does).
  std::optional<std::string> HandleEnvelope(const base::Context& ctx, std::string_view role,
                                            std::string_view request_bytes);

 private:
  Response Dispatch(const base::Context& ctx, std::string_view role, const Request& request);
  Response PrepareUninstall(const base::Context& ctx, const Request& request);
  Response CheckUpdates(const base::Context& ctx, const Request& request);
  Response UpgradeStatus(const base::Context& ctx, const Request& request);
  Response UpgradeRun(const base::Context& ctx, const Request& request);
  Response PrepareRestart(const base::Context& ctx, std::string_view role, const Request& request);
  Response ContractOperation(const base::Context& ctx, std::string_view role, const Request& request);

  const RouterConfig config_;
  std::mutex uninstall_mu_;
  bool uninstall_prepared_ = false;  // guarded by uninstall_mu_; never cleared
};

// The native error of a validation failure: "network_unavailable" / "retry"
// for ErrPayloadTooLarge, "incompatible_version" / "replace_application"
// otherwise.
Error mapError(const base::Error& err);
// The native error of a contract error (codes matched exactly or lowered,
// as the mapping table fixes; anything else is "network_unavailable").
Error mapContractError(const contracts::ContractError& err);
// The recovery word of a lowered native code; empty when it has none.
std::string_view stableRecovery(std::string_view lowered_code);

}  // namespace parvel::nativeipc

#endif  // PARVEL_INTERNAL_NATIVEIPC_ROUTER_H_
