/*
 * Fixed allow-lists of operation names, one for the core dispatcher and one for each caller role,
 * each answered by an exact, case-sensitive linear search. ValidateIpcRequest uses the core list
 * as the last of its three envelope checks.
 */
#include "internal/contracts/operations.h"

#include <algorithm>
#include <array>

#include "internal/contracts/validate.h"

namespace parvel::contracts {
namespace {

// Order does not affect lookups; the last two names are here but not in the UI list, so the UI
// role may not send them.
constexpr std::array<std::string_view, 18> kIpcOperations = {
    "status.get",
    "onboarding.start",
    "onboarding.status",
    "onboarding.cancel",
    "onboarding.sign_out",
    "onboarding.rebind",
    "onboarding.reassignment_status",
    "connector.refresh",
    "connector.configure.preview",
    "connector.configure.apply",
    "connector.configure.restore",
    "diagnostics.export",
    "settings.get",
    "settings.update",
    "sync.retry",
    "dashboard.open",
    "outcome.pr.record",
    "daemon.stop",
};

// Operations 1 to 16 of the core list, then the router's own five.
constexpr std::array<std::string_view, 21> kNativeUIOperations = {
    "status.get",
    "onboarding.start",
    "onboarding.status",
    "onboarding.cancel",
    "onboarding.sign_out",
    "onboarding.rebind",
    "onboarding.reassignment_status",
    "connector.refresh",
    "connector.configure.preview",
    "connector.configure.apply",
    "connector.configure.restore",
    "diagnostics.export",
    "settings.get",
    "settings.update",
    "sync.retry",
    "dashboard.open",
    "agent.prepare_restart",
    "application.uninstall.prepare",
    "upgrade.status",
    "upgrade.run",
    "updates.check",
};

// The outcome reporter may send only this one name, which is also in the core list.
constexpr std::array<std::string_view, 1> kNativeOutcomeReporterOperations = {"outcome.pr.record"};

// std::find with string_view equality, so matching is exact and case-sensitive; the longest list
// holds 21 entries.
template <size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view operation) {
  return std::find(list.begin(), list.end(), operation) != list.end();
}

}  // namespace

bool IpcOperationKnown(std::string_view operation) { return Contains(kIpcOperations, operation); }

bool NativeUIOperationAllowed(std::string_view operation) {
  return Contains(kNativeUIOperations, operation);
}

bool NativeOutcomeReporterOperationAllowed(std::string_view operation) {
  return Contains(kNativeOutcomeReporterOperations, operation);
}

// These two names are in no list above, so IpcOperationKnown refuses them.
bool NativeMemoryHookOperationAllowed(std::string_view operation) {
  return operation == "memory.hook" || operation == "memory.status";
}

// Checks run in this order and stop at the first failure; each error carries request.request_id as
// given, so an empty id comes back empty.
std::optional<ContractError> ValidateIpcRequest(const IpcRequest& request) {
  if (request.schema_version != kSchemaVersion) return SchemaError("/schema_version", request.request_id);
  if (request.request_id.empty()) return SchemaError("/request_id", request.request_id);
  if (!IpcOperationKnown(request.operation)) return SchemaError("/operation", request.request_id);
  return std::nullopt;
}

}  // namespace parvel::contracts
