/*
 * Routes decoded native requests, by caller role and operation, to callbacks held in config_. It
 * turns every outcome into a Response with either a payload or a code/recovery pair.
 * HandleEnvelope handles raw bytes and gives no reply for input that is oversized or undecodable.
 * Handle validates the request, checks role permission and the uninstall gate, and Dispatch picks
 * a built-in handler by name or forwards to a contract handler. uninstall_prepared_, guarded by
 * uninstall_mu_, is the shared state: after a successful uninstall preparation, the sensitive
 * operations other than the preparation itself are refused.
 */
#include "internal/nativeipc/router.h"

#include <array>
#include <utility>

#include "internal/base/record.h"
#include "internal/contracts/operations.h"
#include "internal/upgrades/version.h"

namespace parvel::nativeipc {
namespace {

// Fixed code/recovery pairs sent to clients. kNoHandler is the pair used when the contract handler
// for a role is not configured.
const Error kIncompatibleVersion{"incompatible_version", "replace_application"};
const Error kNetworkUnavailable{"network_unavailable", "retry"};
const Error kNoHandler{"secure_storage_unavailable", "retry_foreground_setup"};
const Error kUninstallInProgress{"uninstall_in_progress", "retry"};
const Error kUninstallKeychainFailed{"uninstall_legacy_keychain_cleanup_failed", "retry"};
const Error kUninstallConnectorFailed{"uninstall_connector_cleanup_failed", "retry"};
const Error kRestartFailed{"restart_failed", "retry"};

// prepare_restart must return exactly this state, and the reply payload is then fixed.
constexpr std::string_view kRestartReady = "restart_ready";
constexpr std::string_view kRestartReadyPayload = R"({"state":"restart_ready"})";

// Operations refused once an uninstall has been prepared. The preparation itself is included so
// that it serializes with them under the same lock.
bool UninstallSensitive(std::string_view op) {
  return op == "memory.hook" || op == "memory.status" || op == "connector.configure.apply" ||
         op == "connector.configure.restore" || op == "application.uninstall.prepare";
}

// Any role outside the three known ones is allowed nothing.
bool RoleAllowed(std::string_view role, std::string_view op) {
  if (role == kRoleUI) return contracts::NativeUIOperationAllowed(op);
  if (role == kRoleOutcomeReporter) return contracts::NativeOutcomeReporterOperationAllowed(op);
  if (role == kRoleMemoryHook) return contracts::NativeMemoryHookOperationAllowed(op);
  return false;
}

// The payload of "upgrade.run".
struct UpgradeRunRequest {
  std::string source_version;
  std::string target_version;
  bool retry_failed = false;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("source_version", &UpgradeRunRequest::source_version),
                             Member("target_version", &UpgradeRunRequest::target_version),
                             Member("retry_failed", &UpgradeRunRequest::retry_failed));
  }
};

// The payload of "agent.prepare_restart".
struct PrepareRestartRequest {
  std::string agent_version;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("agent_version", &PrepareRestartRequest::agent_version));
  }
};

// The answer of "application.uninstall.prepare".
struct UninstallPrepared {
  bool administrator_cleanup_required = false;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("administrator_cleanup_required",
                                          &UninstallPrepared::administrator_cleanup_required));
  }
};

// Decodes one JSON value into a record, refusing keys outside it and
// anything after the value. Into a record without members it accepts
// exactly an object without members or null.
template <base::HasMemberTable T>
bool decodeObject(std::string_view bytes, T& record) {
  auto value = base::ParseOneJsonValue(bytes);
  return value && base::ReadJson(*value, record, base::UnknownMembers::kRefuse).has_value();
}

// An object without members and nothing else (null refused).
bool EmptyObjectPayload(std::string_view bytes) {
  base::NoMembers none;
  return decodeObject(bytes, none) && base::TrimJsonWhitespace(bytes) != "null";
}

// Only ASCII A-Z change; other bytes, including non-ASCII ones, pass through unchanged.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct LoweredRow {
  std::string_view code;
  std::string_view recovery;
};

// Lowercased contract codes that reach the client unchanged, each paired with its recovery. Lookup
// is a linear scan.
constexpr std::array<LoweredRow, 11> kLoweredRows = {{
    {"revoked", "pair_again"},
    {"unbound", "pair_again"},
    {"device_verification_failed", "pair_again"},
    {"binding_environment_mismatch", "pair_again"},
    {"device_identity_repair_required", "pair_again"},
    {"incompatible_version", "replace_application"},
    {"background_item_disabled", "enable_background_item"},
    {"secure_storage_unavailable", "retry_foreground_setup"},
    {"device_identity_unavailable", "retry_foreground_setup"},
    {"pairing_conflict", "retry"},
    {"network_unavailable", "retry"},
}};

}  // namespace

// A too-large payload maps to network_unavailable/retry. Any other validation failure maps to
// incompatible_version/replace_application.
Error mapError(const base::Error& err) {
  if (base::Is(err, ErrPayloadTooLarge)) return kNetworkUnavailable;
  return kIncompatibleVersion;
}

// An empty view means no match.
std::string_view stableRecovery(std::string_view lowered_code) {
  for (const auto& row : kLoweredRows) {
    if (row.code == lowered_code) return row.recovery;
  }
  return {};
}

// The four configuration codes are matched case-sensitively and kept in upper case. Any other code
// is lowercased and looked up, so "REVOKED" becomes {"revoked","pair_again"}. An unknown code
// becomes network_unavailable/retry.
Error mapContractError(const contracts::ContractError& err) {
  if (err.code == "CONFIG_CONFLICT") return {"CONFIG_CONFLICT", "select_supported_connectors"};
  if (err.code == "CONFIG_CHANGED") return {"CONFIG_CHANGED", "repeat_preview"};
  if (err.code == "PREVIEW_EXPIRED") return {"PREVIEW_EXPIRED", "repeat_preview"};
  if (err.code == "CONFIG_PERMISSION") return {"CONFIG_PERMISSION", "check_permissions"};
  std::string lowered = AsciiLower(err.code);
  if (auto recovery = stableRecovery(lowered); !recovery.empty()) {
    return {std::move(lowered), std::string(recovery)};
  }
  return kNetworkUnavailable;
}

// Checks run in this order: validation, role, uninstall gate, then dispatch. Every reply echoes
// the request id and this service's version.
Response Router::Handle(const base::Context& ctx, std::string_view role, const Request& request) {
  if (auto valid = request.Validate(); !valid) {
    return Response{kProtocolVersion, request.request_id, config_.service_version, {},
                    mapError(valid.error())};
  }
  // A disallowed operation is reported as incompatible_version rather than as a permission error.
  if (!RoleAllowed(role, request.operation)) {
    return Response{kProtocolVersion, request.request_id, config_.service_version, {},
                    kIncompatibleVersion};
  }
  // Without an uninstall preparation nothing can race one, so only then do
  // the sensitive operations take the lock.
  if (config_.prepare_uninstall && UninstallSensitive(request.operation)) {
    // The lock is held through Dispatch. Sensitive operations therefore never overlap an uninstall
    // preparation, and PrepareUninstall sets the flag under it.
    std::lock_guard lock(uninstall_mu_);
    // The preparation itself may run again after succeeding.
    if (uninstall_prepared_ && request.operation != "application.uninstall.prepare") {
      return Response{kProtocolVersion, request.request_id, config_.service_version, {},
                      kUninstallInProgress};
    }
    return Dispatch(ctx, role, request);
  }
  return Dispatch(ctx, role, request);
}

std::optional<std::string> Router::HandleEnvelope(std::string_view role,
                                                  std::string_view request_bytes) {
  // Each call gets its own deadline of kHandlerDeadline. cancel ends the context once the reply
  // exists.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kHandlerDeadline);
  auto reply = HandleEnvelope(ctx, role, request_bytes);
  cancel();
  return reply;
}

std::optional<std::string> Router::HandleEnvelope(const base::Context& ctx, std::string_view role,
                                                  std::string_view request_bytes) {
  // Oversized or undecodable input gets no reply at all, not an error response. The same applies
  // when the encoded reply fails or exceeds kMaxResponseEnvelopeBytes.
  if (request_bytes.size() > kMaxRequestEnvelopeBytes) return std::nullopt;
  auto request = DecodeRequest(request_bytes);
  if (!request) return std::nullopt;
  Response response = Handle(ctx, role, *request);
  auto encoded = EncodeResponse(response);
  if (!encoded || encoded->size() > kMaxResponseEnvelopeBytes) return std::nullopt;
  return std::move(*encoded);
}

// Five operations have built-in handlers. Every other allowed operation goes to ContractOperation.
Response Router::Dispatch(const base::Context& ctx, std::string_view role, const Request& request) {
  const std::string& op = request.operation;
  if (op == "application.uninstall.prepare") return PrepareUninstall(ctx, request);
  if (op == "updates.check") return CheckUpdates(ctx, request);
  if (op == "upgrade.status") return UpgradeStatus(ctx, request);
  if (op == "upgrade.run") return UpgradeRun(ctx, request);
  if (op == "agent.prepare_restart") return PrepareRestart(ctx, role, request);
  return ContractOperation(ctx, role, request);
}

namespace {

// Errors always carry an empty payload.
Response Failure(const Request& request, const std::string& service_version, Error error) {
  return Response{kProtocolVersion, request.request_id, service_version, {}, std::move(error)};
}

// A success whose payload is json, unless it is too large to carry.
Response WithPayload(const Request& request, const std::string& service_version, std::string json) {
  // An oversized result becomes network_unavailable/retry, so EncodeResponse's own size check does
  // not drop the reply.
  if (json.size() > kMaxPayloadBytes) return Failure(request, service_version, kNetworkUnavailable);
  return Response{kProtocolVersion, request.request_id, service_version, std::move(json), std::nullopt};
}

}  // namespace

// Called with uninstall_mu_ held (prepare_uninstall present means the lock
// was taken).
Response Router::PrepareUninstall(const base::Context& ctx, const Request& request) {
  if (!config_.prepare_uninstall || !EmptyObjectPayload(request.payload)) {
    return Failure(request, config_.service_version, kIncompatibleVersion);
  }
  auto required = config_.prepare_uninstall(ctx);
  if (!required) {
    return Failure(request, config_.service_version,
                   base::Is(required.error(), ErrUninstallLegacyKeychain) ? kUninstallKeychainFailed
                                                                          : kUninstallConnectorFailed);
  }
  // Set only after success, so a failed preparation leaves the sensitive operations open.
  uninstall_prepared_ = true;
  return WithPayload(request, config_.service_version, base::ToJson(UninstallPrepared{*required}));
}

// The callback's text is passed through unchanged as the payload. A callback failure becomes
// network_unavailable/retry.
Response Router::CheckUpdates(const base::Context& ctx, const Request& request) {
  if (!config_.check_updates || !EmptyObjectPayload(request.payload)) {
    return Failure(request, config_.service_version, kIncompatibleVersion);
  }
  auto result = config_.check_updates(ctx);
  if (!result) return Failure(request, config_.service_version, kNetworkUnavailable);
  return WithPayload(request, config_.service_version, std::move(*result));
}

// The status callback cannot fail; its result is always serialized into the payload.
Response Router::UpgradeStatus(const base::Context& ctx, const Request& request) {
  // Unlike the two above, null is accepted here.
  base::NoMembers none;
  if (!config_.upgrade_status || !decodeObject(request.payload, none)) {
    return Failure(request, config_.service_version, kIncompatibleVersion);
  }
  return WithPayload(request, config_.service_version, upgrades::ToJson(config_.upgrade_status(ctx)));
}

// Requires a non-empty source and a target equal to this service's own version, both parsing as
// versions. Example: with service version "0.0.67", target "0.0.66" is refused as
// incompatible_version. retry_failed is passed through.
Response Router::UpgradeRun(const base::Context& ctx, const Request& request) {
  UpgradeRunRequest run;
  bool decoded = decodeObject(request.payload, run);
  const std::string& source = run.source_version;
  const std::string& target = run.target_version;
  if (!config_.upgrade_run || !decoded || source.empty() || target != config_.service_version ||
      !upgrades::ParseVersion(source) || !upgrades::ParseVersion(target)) {
    return Failure(request, config_.service_version, kIncompatibleVersion);
  }
  return WithPayload(request, config_.service_version,
                     upgrades::ToJson(config_.upgrade_run(ctx, source, target, run.retry_failed)));
}

Response Router::PrepareRestart(const base::Context& ctx, std::string_view role,
                                const Request& request) {
  PrepareRestartRequest restart;
  // Only the UI role may restart, whatever RoleAllowed permits, and agent_version must be
  // non-empty. The request's protocol version is forwarded to the callback.
  if (!config_.prepare_restart || role != kRoleUI || !decodeObject(request.payload, restart) ||
      restart.agent_version.empty()) {
    return Failure(request, config_.service_version, kIncompatibleVersion);
  }
  auto state = config_.prepare_restart(ctx, restart.agent_version, request.protocol_version);
  // A callback error and any state other than "restart_ready" both become restart_failed/retry.
  if (!state || *state != kRestartReady) return Failure(request, config_.service_version, kRestartFailed);
  return WithPayload(request, config_.service_version, std::string(kRestartReadyPayload));
}

Response Router::ContractOperation(const base::Context& ctx, std::string_view role,
                                   const Request& request) {
  // The memory-hook role is served only by memory_handle. Every other role is served by the
  // daemon, and a missing handler gives kNoHandler.
  const bool memory = role == kRoleMemoryHook;
  if (memory ? !config_.memory_handle : config_.daemon == nullptr) {
    return Failure(request, config_.service_version, kNoHandler);
  }
  // Rewraps the request under the contracts schema version, carrying the id, operation and payload
  // bytes unchanged.
  contracts::IpcRequest inner{.schema_version = contracts::kSchemaVersion,
                              .request_id = request.request_id,
                              .operation = request.operation,
                              .payload = request.payload};
  contracts::IpcResponse answer =
      memory ? config_.memory_handle(ctx, inner) : config_.daemon->HandleContext(ctx, inner);
  // A contract error is translated by mapContractError. A success still passes the payload size
  // check in WithPayload.
  if (answer.error) return Failure(request, config_.service_version, mapContractError(*answer.error));
  return WithPayload(request, config_.service_version, std::move(answer.payload));
}

}  // namespace parvel::nativeipc
