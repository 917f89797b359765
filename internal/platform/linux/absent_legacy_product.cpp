#include "internal/platform/linux/absent_legacy_product.h"

#include "internal/platform/secure_store.h"

namespace parvel::platform::linux_os {

base::Result<base::SecretBytes> EmptyLegacyKeychain::Read(std::string_view, std::string_view) {
  return base::Fail(ErrSecureValueNotFound);
}

base::Status EmptyLegacyKeychain::DeleteService(std::string_view) {
  return base::Fail(ErrSecureValueNotFound);
}

int NoLoginKeychain::Put(std::string_view, std::string_view, std::string_view) {
  return kLoginKeychainFailed;
}

int NoLoginKeychain::Get(std::string_view service, std::string_view account,
                         base::SecretBytes* out) {
  if (service.empty() || account.empty() || out == nullptr) return kLoginKeychainFailed;
  return kLoginKeychainNotFound;
}

int NoLoginKeychain::Delete(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return kLoginKeychainFailed;
  return kLoginKeychainOk;
}

int NoLoginKeychain::EnsureAccess(std::string_view, const std::optional<std::string>&) {
  return kLoginKeychainFailed;
}

}  // namespace parvel::platform::linux_os
