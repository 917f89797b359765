// The ingest grant: a short-lived token the control plane issues with every
// confirmation and policy sync, sent unchanged with every upload. This
// checks its form and claims against the binding and the authorization it
// came with; the device authorization keeps the checked grant in memory
// only (see its IngestGrant, IngestContext and RejectIngestGrant).
//
// The token's signature is not verified: the service holds no key of the
// issuer. Pure and thread-safe.
#ifndef PARVEL_INTERNAL_IDENTITY_INGEST_GRANT_H_
#define PARVEL_INTERNAL_IDENTITY_INGEST_GRANT_H_

#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_authorization.h"

namespace parvel::identity {

inline constexpr size_t kMaxGrantTokenChars = 8192;

// Every refusal is ErrIngestGrant, naming no claim.
base::Result<IngestGrant> ParseIngestGrant(std::string_view token, base::Time now, const ActiveBinding& binding,
                                           const Authorization& authorization);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_INGEST_GRANT_H_
