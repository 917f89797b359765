/*
 * Argument checks and the catch-all error shared by SecureStore implementations.
 */
#include "internal/platform/secure_store.h"

namespace parvel::platform {

base::Status CheckSecureAccount(std::string_view account) {
  if (account.empty()) return base::Fail("secure account is required");
  return base::Ok();
}

base::Status CheckSecurePut(std::string_view account, std::string_view value) {
  if (account.empty() || value.empty()) {
    return base::Fail("secure account and value are required");
  }
  // The limit is inclusive: a value of exactly 65536 bytes passes, and one of 65537 fails.
  if (value.size() > kMaxSecureValueBytes) return base::Fail(ErrSecureValueTooLarge);
  return base::Ok();
}

// The cause is kept inside the new error, while the outer text stays fixed.
base::Error SecureOperationFailed(const base::Error& cause) {
  return base::WrapText(cause, "secure storage operation failed");
}

}  // namespace parvel::platform
