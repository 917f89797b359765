// Checks of the records that cross the contract: every connector snapshot
// passes ValidateConnectorSnapshot before it is stored or shown.
#ifndef PARVEL_INTERNAL_CONTRACTS_VALIDATE_H_
#define PARVEL_INTERNAL_CONTRACTS_VALIDATE_H_

#include <optional>
#include <string_view>

#include "internal/contracts/contracts.h"

namespace parvel::contracts {

// The "SCHEMA_INVALID" error for the member at pointer, no recovery word.
ContractError SchemaError(std::string_view pointer, std::string_view request_id);

// The first fault of the snapshot, in a fixed order, as a "SCHEMA_INVALID"
// error with the pointer of the faulty member ("/" for the required
// members); nothing when the snapshot is valid.
std::optional<ContractError> ValidateConnectorSnapshot(const ConnectorSnapshot& snapshot);

// Both levels must be capability levels; empty is refused.
std::optional<ContractError> ValidateConnectorCapability(const ConnectorCapability& capability);

}  // namespace parvel::contracts

#endif  // PARVEL_INTERNAL_CONTRACTS_VALIDATE_H_
