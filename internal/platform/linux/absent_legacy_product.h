// The earlier product never ran on Linux: nothing here carries its code
// signature (its requirement is anchored in Apple's certificates), and there
// is no login keychain holding its credentials. These realisations find
// nothing and change nothing.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_ABSENT_LEGACY_PRODUCT_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_ABSENT_LEGACY_PRODUCT_H_

#include "internal/platform/legacy_code_check.h"
#include "internal/platform/legacy_keychain.h"
#include "internal/platform/login_keychain.h"

namespace parvel::platform::linux_os {

// No code satisfies the legacy requirement, so nothing is ever proved to be
// the legacy product (and so nothing is ever stopped as one).
class NoLegacyCode final : public LegacyCodeCheck {
 public:
  bool VerifyRunning(int64_t) override { return false; }
  bool VerifyFile(const base::Context&, const std::string&) override { return false; }
};

// Reads nothing (every item is absent) and deletes nothing.
class EmptyLegacyKeychain final : public LegacyKeychain {
 public:
  base::Result<base::SecretBytes> Read(std::string_view service,
                                       std::string_view account) override;
  base::Status DeleteService(std::string_view service) override;
};

// There is no default keychain: storing and repairing fail (-1), reads find
// nothing (1), deleting an absent item succeeds (0).
class NoLoginKeychain final : public LoginKeychain {
 public:
  int Put(std::string_view service, std::string_view account, std::string_view value) override;
  int Get(std::string_view service, std::string_view account, base::SecretBytes* out) override;
  int Delete(std::string_view service, std::string_view account) override;
  int EnsureAccess(std::string_view service,
                   const std::optional<std::string>& keychain_path) override;
};

// The legacy retirement over this machine's user manager (systemd), /proc
// and the code check above.
base::Status RetireLegacyDaemon(const base::Context& ctx);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_ABSENT_LEGACY_PRODUCT_H_
