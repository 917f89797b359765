#include "internal/otelreceiver/credentials.h"

#include <sodium.h>

#include <mutex>

namespace parvel::otelreceiver {
namespace {

// One lock for every credential read, move, deletion and check of the
// service. Not re-entrant: the *Unlocked helpers run with it held.
std::mutex& CredentialLifecycleMu() {
  static std::mutex mu;
  return mu;
}

const CredentialReference* Lookup(std::string_view connector_id) {
  for (const CredentialReference& ref : kCredentialRefs) {
    if (ref.connector_id == connector_id) return &ref;
  }
  return nullptr;
}

base::Result<base::SecretBytes> readCredentialUnlocked(const base::Context& ctx,
                                                       platform::SecureStore* store,
                                                       std::string_view connector_id, bool migrate,
                                                       bool* from_legacy = nullptr) {
  const CredentialReference* ref = Lookup(connector_id);
  if (ref == nullptr || store == nullptr) return base::Fail(platform::ErrSecureValueNotFound);
  auto current = store->Get(ctx, ref->reference);
  if (current) return current;
  if (!base::Is(current.error(), platform::ErrSecureValueNotFound)) return current;
  auto legacy = store->Get(ctx, ref->legacy);
  if (!legacy) return legacy;
  if (from_legacy != nullptr) *from_legacy = true;
  if (migrate && !legacy->empty()) {
    // Best effort: the value authenticates either way, and the next load
    // tries the move again.
    if (store->Put(ctx, ref->reference, legacy->view())) (void)store->Delete(ctx, ref->legacy);
  }
  return legacy;
}

base::Status deleteCredentialUnlocked(const base::Context& ctx, platform::SecureStore* store,
                                      std::string_view connector_id) {
  const CredentialReference* ref = Lookup(connector_id);
  if (ref == nullptr || store == nullptr) return base::Fail(platform::ErrSecureValueNotFound);
  std::optional<base::Error> failed;
  auto note = [&failed](const base::Error& err) {
    failed = failed ? base::Join(*failed, err) : err;
  };
  for (std::string_view key : {ref->reference, ref->legacy}) {
    auto value = store->Get(ctx, key);
    if (!value) {
      if (!base::Is(value.error(), platform::ErrSecureValueNotFound)) note(value.error());
      continue;
    }
    if (auto deleted = store->Delete(ctx, key); !deleted) note(deleted.error());
  }
  if (failed) return base::Fail(*failed);
  return base::Ok();
}

// Equal length and equal bytes, looking at every byte whatever the first
// difference (libsodium's comparison, which the compiler cannot cut short).
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view CredentialRef(std::string_view connector_id) {
  const CredentialReference* ref = Lookup(connector_id);
  return ref != nullptr ? ref->reference : std::string_view();
}

base::Result<base::SecretBytes> ReadCredential(const base::Context& ctx,
                                               platform::SecureStore* store,
                                               std::string_view connector_id) {
  std::lock_guard lock(CredentialLifecycleMu());
  return readCredentialUnlocked(ctx, store, connector_id, false);
}

base::Result<base::SecretBytes> LoadCredential(const base::Context& ctx,
                                               platform::SecureStore* store,
                                               std::string_view connector_id) {
  std::lock_guard lock(CredentialLifecycleMu());
  return readCredentialUnlocked(ctx, store, connector_id, true);
}

base::Status DeleteCredential(const base::Context& ctx, platform::SecureStore* store,
                              std::string_view connector_id) {
  std::lock_guard lock(CredentialLifecycleMu());
  return deleteCredentialUnlocked(ctx, store, connector_id);
}

std::optional<std::string> SecureTokenVerifier::Verify(const base::Context& ctx,
                                                       std::string_view token) {
  if (!store_ || token.empty()) return std::nullopt;
  std::lock_guard lock(CredentialLifecycleMu());
  for (const CredentialReference& ref : kCredentialRefs) {
    bool from_legacy = false;
    auto value = readCredentialUnlocked(ctx, store_.get(), ref.connector_id, false, &from_legacy);
    if (!value || value->empty()) continue;
    if (!ConstantTimeEqual(token, value->view())) continue;
    // A legacy credential that just authenticated moves to its current key
    // (read again: a new credential may have been stored meanwhile).
    if (from_legacy) (void)readCredentialUnlocked(ctx, store_.get(), ref.connector_id, true);
    return std::string(ref.connector_id);
  }
  return std::nullopt;
}

bool SecureTokenVerifier::HasCredential(const base::Context& ctx, std::string_view connector_id) {
  auto value = ReadCredential(ctx, store_.get(), connector_id);
  return value && !value->empty();
}

std::unique_ptr<SecureTokenVerifier> NewSecureTokenVerifier(
    std::shared_ptr<platform::SecureStore> store) {
  return std::make_unique<SecureTokenVerifier>(std::move(store));
}

}  // namespace parvel::otelreceiver
