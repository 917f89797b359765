// The one call through which a contract request reaches the service's core:
// the native router hands every operation it does not answer itself to a
// ContractHandler (the core daemon), under the caller's context.
#ifndef PARVEL_INTERNAL_CONTRACTS_HANDLER_H_
#define PARVEL_INTERNAL_CONTRACTS_HANDLER_H_

#include "internal/base/context.h"
#include "internal/contracts/contracts.h"

namespace parvel::contracts {

class ContractHandler {
 public:
  virtual ~ContractHandler() = default;
  // Answers one contract request; never fails (every failure is a response
  // with an error). Called from many threads at once.
  virtual IpcResponse HandleContext(const base::Context& ctx, const IpcRequest& request) = 0;
};

}  // namespace parvel::contracts

#endif  // PARVEL_INTERNAL_CONTRACTS_HANDLER_H_
