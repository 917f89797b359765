/*
 * Reads and deletes the earlier product's keychain items through a LegacyKeychain. Each call runs
 * under one process-wide mutex. Backend errors narrow to ErrLegacyKeychainUnavailable, while "not
 * found" passes through. ReadLegacyClaudeBearers walks services, then accounts, and checks the
 * context before each read. DeleteLegacyKeychainItems tries every service and then reports the
 * failure it remembered.
 */
#include "internal/platform/legacy_keychain.h"

#include <mutex>

#include "internal/platform/secure_store.h"

namespace parvel::platform {
namespace {

std::mutex legacy_keychain_mu;

base::Result<base::SecretBytes> ReadLegacyKeychainItem(LegacyKeychain& keychain,
                                                       std::string_view service,
                                                       std::string_view account) {
  std::lock_guard lock(legacy_keychain_mu);
  auto value = keychain.Read(service, account);
  if (!value) {
    // Not found goes back unchanged so the caller can skip it; any other error loses its own text.
    if (base::Is(value.error(), ErrSecureValueNotFound)) return value;
    return base::Fail(ErrLegacyKeychainUnavailable);
  }
  // An oversized value is reported as unavailable instead of being returned.
  if (value->size() > kMaxSecureValueBytes) return base::Fail(ErrLegacyKeychainUnavailable);
  return value;
}

base::Status DeleteLegacyKeychainService(LegacyKeychain& keychain, std::string_view service) {
  std::lock_guard lock(legacy_keychain_mu);
  auto st = keychain.DeleteService(service);
  if (!st && !base::Is(st.error(), ErrSecureValueNotFound)) {
    return base::Fail(ErrLegacyKeychainUnavailable);
  }
  return base::Ok();
}

}  // namespace

LegacyBearers ReadLegacyClaudeBearers(const base::Context& ctx, LegacyKeychain& keychain) {
  LegacyBearers out;
  for (std::string_view service : kLegacyKeychainServices) {
    for (std::string_view account : kLegacyClaudeAccounts) {
      if (auto err = ctx.Err(); !err) {
        out.error = err.error();
        return out;
      }
      auto value = ReadLegacyKeychainItem(keychain, service, account);
      if (!value) {
        if (!base::Is(value.error(), ErrSecureValueNotFound)) out.error = value.error();
        continue;
      }
      // An empty value is dropped, not counted as a token.
      if (!value->empty()) out.tokens.push_back(std::move(*value));
    }
  }
  return out;
}

base::Status DeleteLegacyKeychainItems(const base::Context& ctx, LegacyKeychain& keychain) {
  std::optional<base::Error> remembered;
  for (std::string_view service : kLegacyKeychainServices) {
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    // A failure is remembered and the loop goes on, so the other service is still deleted.
    if (auto st = DeleteLegacyKeychainService(keychain, service); !st) remembered = st.error();
  }
  if (remembered) return base::Fail(*remembered);
  return base::Ok();
}

}  // namespace parvel::platform
