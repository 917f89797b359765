// Secrets by account name: the service's device key, connector credentials
// and similar small values. Implementations must be safe to call from any
// thread.
#ifndef PARVEL_INTERNAL_PLATFORM_SECURE_STORE_H_
#define PARVEL_INTERNAL_PLATFORM_SECURE_STORE_H_

#include <cstddef>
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
inline const base::Error ErrSecureValueTooLarge("secure storage value too large");

// The largest value a store keeps.
inline constexpr size_t kMaxSecureValueBytes = 65536;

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

// Optional on a store: a one-time preparation, run while a user could still
// answer a system prompt, after which every call works without one. A store
// that does not offer it needs no preparation.
class ForegroundInitializer {
 public:
  virtual ~ForegroundInitializer() = default;
  virtual base::Status InitializeForeground(const base::Context& ctx) = 0;
};

// Optional on a store: a cheap token that changes whenever the value of an
// account may have changed (written, replaced, deleted, its folder moved or
// its permissions changed), so that a caller may keep a value it read and
// read again only on a change. The token says nothing of the value itself.
// A store that cannot tell does not offer it.
class ChangeStamps {
 public:
  virtual ~ChangeStamps() = default;
  virtual base::Result<std::string> ChangeStamp(const base::Context& ctx,
                                                std::string_view account) = 0;
  // The same token in two parts: what every account shares (the store's
  // folders) and what is the account's own, so that a caller looking at
  // several accounts at once takes the shared part once. The two together
  // change whenever ChangeStamp does. By default nothing is shared.
  virtual base::Result<std::string> SharedStamp(const base::Context&) { return std::string(); }
  virtual base::Result<std::string> AccountStamp(const base::Context& ctx,
                                                 std::string_view account) {
    return ChangeStamp(ctx, account);
  }
};

// The argument checks every store makes before it touches its storage:
// "secure account is required" for an empty account (Get, Delete);
// "secure account and value are required" and ErrSecureValueTooLarge (Put).
base::Status CheckSecureAccount(std::string_view account);
base::Status CheckSecurePut(std::string_view account, std::string_view value);

// The store's catch-all failure: a new error each time with the fixed text
// "secure storage operation failed", wrapping its cause for diagnostics.
base::Error SecureOperationFailed(const base::Error& cause);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_SECURE_STORE_H_
