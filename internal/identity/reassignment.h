// Whether a revoked device may be paired again: the reply of the control
// plane's reassignment-status call, and the client that asks it.
#ifndef PARVEL_INTERNAL_IDENTITY_REASSIGNMENT_H_
#define PARVEL_INTERNAL_IDENTITY_REASSIGNMENT_H_

#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/identity/binding.h"

namespace parvel::identity {

struct ReassignmentStatus {
  std::string State;
  bool ReassignmentAllowed = false;
  bool operator==(const ReassignmentStatus&) const = default;
};

class ReassignmentStatusClient {
 public:
  virtual ~ReassignmentStatusClient() = default;
  // Asks in the name of binding, signing with device_key.
  virtual base::Result<identity::ReassignmentStatus> ReassignmentStatus(const base::Context& ctx,
                                                                        const ActiveBinding& binding,
                                                                        const base::SecretBytes& device_key) = 0;
};

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_REASSIGNMENT_H_
