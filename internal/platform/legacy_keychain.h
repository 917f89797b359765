// The earlier product's credentials, kept in the user's login keychain under
// two services, and the clean-up that uninstalling does with them.
//
// All calls to a LegacyKeychain made through these functions run one at a
// time (a process-wide lock), since the keychain's interaction setting is
// process-wide.
#ifndef PARVEL_INTERNAL_PLATFORM_LEGACY_KEYCHAIN_H_
#define PARVEL_INTERNAL_PLATFORM_LEGACY_KEYCHAIN_H_

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace parvel::platform {

inline const base::Error ErrLegacyKeychainUnavailable("legacy Keychain unavailable");

inline constexpr std::array<std::string_view, 2> kLegacyKeychainServices = {
    "com.parvel.daemon", "com.parvel.daemon.dev"};
inline constexpr std::array<std::string_view, 2> kLegacyClaudeAccounts = {
    "parvel/otel/claude_code/bearer", "parvel.otel.credential.claude_code"};

class LegacyKeychain {
 public:
  virtual ~LegacyKeychain() = default;
  // One item's value; ErrSecureValueNotFound when there is none.
  virtual base::Result<base::SecretBytes> Read(std::string_view service,
                                               std::string_view account) = 0;
  // Deletes every item of service; ErrSecureValueNotFound when there is none.
  virtual base::Status DeleteService(std::string_view service) = 0;
};

// The tokens found, and an error that may come with them: the context's
// error when it ended during the reads, else ErrLegacyKeychainUnavailable
// when any read failed other than "not found".
struct LegacyBearers {
  std::vector<base::SecretBytes> tokens;
  std::optional<base::Error> error;
};

// Reads the two Claude accounts of both services (four reads, in order).
LegacyBearers ReadLegacyClaudeBearers(const base::Context& ctx, LegacyKeychain& keychain);

// Deletes the items of both services; "not found" counts as success; a
// failure of one service does not stop the other.
base::Status DeleteLegacyKeychainItems(const base::Context& ctx, LegacyKeychain& keychain);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_LEGACY_KEYCHAIN_H_
