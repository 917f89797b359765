/*
 * Formats a contract error as one line, adding the pointer only when it is set.
 */
#include "internal/contracts/contracts.h"

namespace parvel::contracts {

std::string ContractError::ErrorText() const {
  if (!json_pointer.empty()) return code + " pointer=" + json_pointer + " request=" + request_id;
  return code + " request=" + request_id;
}

}  // namespace parvel::contracts
