// The contract operations and which caller role may send which.
//
// The lists are fixed at build time and never change; the functions are safe
// to call from any thread. Names compare exactly (letter case matters).
#ifndef PARVEL_INTERNAL_CONTRACTS_OPERATIONS_H_
#define PARVEL_INTERNAL_CONTRACTS_OPERATIONS_H_

#include <optional>
#include <string_view>

#include "internal/contracts/contracts.h"

namespace parvel::contracts {

// True for the eighteen operations the core dispatcher accepts.
bool IpcOperationKnown(std::string_view operation);

// The menu-bar app (role "ui"): sixteen core operations and the five the
// native router answers itself.
bool NativeUIOperationAllowed(std::string_view operation);
// The outcome reporter (role "outcome_reporter"): "outcome.pr.record".
bool NativeOutcomeReporterOperationAllowed(std::string_view operation);
// The memory-hook program (role "memory_hook"): "memory.hook", "memory.status".
bool NativeMemoryHookOperationAllowed(std::string_view operation);

// The envelope check of the core dispatcher: schema version 1, a request id,
// a known operation. The first failure is answered as a "SCHEMA_INVALID"
// error pointing at the member, with the request's own request id.
std::optional<ContractError> ValidateIpcRequest(const IpcRequest& request);

}  // namespace parvel::contracts

#endif  // PARVEL_INTERNAL_CONTRACTS_OPERATIONS_H_
