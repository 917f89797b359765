#include "internal/otelreceiver/credentials.h"

#include <algorithm>
#include <map>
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

// Whether a and b are equal, looking at every byte of the longer of the
// two whatever their lengths and the first difference, so that the time
// tells neither where a guess goes wrong nor how long a credential is.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  volatile unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    differ = differ | static_cast<unsigned char>(x ^ y);
  }
  return differ == 0;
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

// The store as the verifier reads it: values kept with the change stamp
// taken before they were read. Used only under the credential lock. Within
// one pass (one bearer check) the folders' part of the stamps is taken once;
// a write through this store takes it again.
class SecureTokenVerifier::CachingStore final : public platform::SecureStore {
 public:
  explicit CachingStore(platform::SecureStore* store)
      : store_(store), stamps_(dynamic_cast<platform::ChangeStamps*>(store)) {}

  // The reads between these share the folders' stamp.
  void BeginPass() { in_pass_ = true; }
  void EndPass() {
    in_pass_ = false;
    shared_.reset();
  }

  base::Result<base::SecretBytes> Get(const base::Context& ctx,
                                      std::string_view account) override {
    if (stamps_ == nullptr) return store_->Get(ctx, account);
    const std::string key(account);
    auto stamp = Stamp(ctx, account);
    if (!stamp) {
      entries_.erase(key);
      return store_->Get(ctx, account);
    }
    if (auto it = entries_.find(key); it != entries_.end() && it->second.stamp == *stamp) {
      if (!it->second.value) return base::Fail(platform::ErrSecureValueNotFound);
      return base::SecretBytes(it->second.value->view());
    }
    auto value = store_->Get(ctx, account);
    if (value) {
      entries_[key] = Cached{std::move(*stamp), base::SecretBytes(value->view())};
    } else if (base::Is(value.error(), platform::ErrSecureValueNotFound)) {
      entries_[key] = Cached{std::move(*stamp), std::nullopt};
    } else {
      entries_.erase(key);  // a failing read is tried again next time
    }
    return value;
  }
  base::Status Put(const base::Context& ctx, std::string_view account,
                   std::string_view value) override {
    entries_.erase(std::string(account));
    shared_.reset();
    return store_->Put(ctx, account, value);
  }
  base::Status Delete(const base::Context& ctx, std::string_view account) override {
    entries_.erase(std::string(account));
    shared_.reset();
    return store_->Delete(ctx, account);
  }

 private:
  base::Result<std::string> Stamp(const base::Context& ctx, std::string_view account) {
    if (!shared_ || !in_pass_) {
      auto shared = stamps_->SharedStamp(ctx);
      if (!shared) return base::Fail(shared.error());
      shared_ = std::move(*shared);
    }
    PARVEL_ASSIGN_OR_RETURN(std::string own, stamps_->AccountStamp(ctx, account));
    return *shared_ + own;
  }

  platform::SecureStore* store_;
  platform::ChangeStamps* stamps_;
  std::map<std::string, Cached> entries_;
  bool in_pass_ = false;
  std::optional<std::string> shared_;
};

// One bearer check's reads, sharing the folders' stamp.
class SecureTokenVerifier::Pass {
 public:
  explicit Pass(CachingStore* cache) : cache_(cache) { cache_->BeginPass(); }
  ~Pass() { cache_->EndPass(); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

 private:
  CachingStore* cache_;
};

SecureTokenVerifier::SecureTokenVerifier(std::shared_ptr<platform::SecureStore> store)
    : store_(std::move(store)),
      cache_(store_ ? std::make_unique<CachingStore>(store_.get()) : nullptr) {}

SecureTokenVerifier::~SecureTokenVerifier() = default;

std::optional<std::string> SecureTokenVerifier::Verify(const base::Context& ctx,
                                                       std::string_view token) {
  if (!store_ || token.empty()) return std::nullopt;
  std::lock_guard lock(CredentialLifecycleMu());
  Pass pass(cache_.get());
  const CredentialReference* matched = nullptr;
  bool matched_legacy = false;
  // Every row is compared, so the time does not tell which one matched.
  for (const CredentialReference& ref : kCredentialRefs) {
    bool from_legacy = false;
    auto value = readCredentialUnlocked(ctx, cache_.get(), ref.connector_id, false, &from_legacy);
    const bool equal = value && !value->empty() && ConstantTimeEqual(token, value->view());
    if (equal && matched == nullptr) {
      matched = &ref;
      matched_legacy = from_legacy;
    }
  }
  if (matched == nullptr) return std::nullopt;
  // A legacy credential that just authenticated moves to its current key
  // (read again: a new credential may have been stored meanwhile).
  if (matched_legacy) (void)readCredentialUnlocked(ctx, cache_.get(), matched->connector_id, true);
  return std::string(matched->connector_id);
}

bool SecureTokenVerifier::HasCredential(const base::Context& ctx, std::string_view connector_id) {
  if (!store_) return false;
  std::lock_guard lock(CredentialLifecycleMu());
  Pass pass(cache_.get());
  auto value = readCredentialUnlocked(ctx, cache_.get(), connector_id, false);
  return value && !value->empty();
}

std::unique_ptr<SecureTokenVerifier> NewSecureTokenVerifier(
    std::shared_ptr<platform::SecureStore> store) {
  return std::make_unique<SecureTokenVerifier>(std::move(store));
}

}  // namespace parvel::otelreceiver
