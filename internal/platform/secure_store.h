// Secrets by account name: the service's device key, connector credentials
// and similar small values. Implementations must be safe to call from any
// thread.
#ifndef PARVEL_INTERNAL_PLATFORM_SECURE_STORE_H_
#define PARVEL_INTERNAL_PLATFORM_SECURE_STORE_H_

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace parvel::platform {

inline const base::Error ErrSecureValueNotFound("secure value not found");
inline const base::Error ErrSecureInteraction("secure storage interaction unavailable");
inline const base::Error ErrSecureCancelled("secure storage initialization cancelled");
inline const base::Error ErrSecureDuplicate("secure storage duplicate");
inline const base::Error ErrSecureCorrupt("secure storage value corrupt");

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  virtual base::Status Delete(const base::Context& ctx, std::string_view account) = 0;
  // An absent account fails with ErrSecureValueNotFound.
  virtual base::Result<base::SecretBytes> Get(const base::Context& ctx,
                                              std::string_view account) = 0;
  virtual base::Status Put(const base::Context& ctx, std::string_view account,
                           std::string_view value) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_SECURE_STORE_H_
