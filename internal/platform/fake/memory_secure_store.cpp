/*
 * Keeps secrets in a map behind one mutex and answers Get, Put and Delete with the real stores'
 * argument checks and with failures that a test injects. Each operation runs its argument check
 * first, so a refused argument is neither counted nor locked. It then counts the call and asks
 * failureLocked for an injected error before it touches the map. A whole-operation failure from
 * SetFailure wins over a per-account one from SetKeyFailure. The foreground subclass waits on its
 * own mutex and condition variable, so a held initialisation never blocks Get, Put or Delete.
 */
#include "internal/platform/fake/memory_secure_store.h"

namespace parvel::platform::fake {

base::Status MemorySecureStore::Delete(const base::Context&, std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  std::lock_guard lock(mu_);
  ++calls_[Op::kDelete];
  if (auto err = failureLocked(Op::kDelete, account)) return base::Fail(*err);
  // Deleting an account that holds nothing succeeds.
  if (auto it = values_.find(account); it != values_.end()) values_.erase(it);
  return base::Ok();
}

base::Result<base::SecretBytes> MemorySecureStore::Get(const base::Context&,
                                                       std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  std::lock_guard lock(mu_);
  ++calls_[Op::kGet];
  if (auto err = failureLocked(Op::kGet, account)) return base::Fail(*err);
  auto it = values_.find(account);
  // A missing account is an error, not an empty secret.
  if (it == values_.end()) return base::Fail(ErrSecureValueNotFound);
  return base::SecretBytes(it->second);
}

base::Status MemorySecureStore::Put(const base::Context&, std::string_view account,
                                    std::string_view value) {
  PARVEL_RETURN_IF_ERROR(CheckSecurePut(account, value));
  std::lock_guard lock(mu_);
  ++calls_[Op::kPut];
  if (auto err = failureLocked(Op::kPut, account)) return base::Fail(*err);
  // A later Put replaces the earlier value.
  values_.insert_or_assign(std::string(account), std::string(value));
  return base::Ok();
}

void MemorySecureStore::SetFailure(Op op, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  if (err) {
    failures_.insert_or_assign(op, *err);
  } else {
    failures_.erase(op);
  }
}

void MemorySecureStore::SetKeyFailure(Op op, std::string_view account,
                                      std::optional<base::Error> err, int times) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(op, std::string(account));
  if (err) {
    key_failures_.insert_or_assign(std::move(key), keyFailure{*err, times});
  } else {
    key_failures_.erase(key);
  }
}

// Caller holds mu_. Example: SetKeyFailure(kGet, "a", e, 2) makes the next two Gets of "a" fail;
// the second drops left from 1 to 0 and erases the entry, so the third succeeds. A times of 0 or
// less leaves left unchanged, and the failure never expires.
std::optional<base::Error> MemorySecureStore::failureLocked(Op op, std::string_view account) {
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  auto it = key_failures_.find(std::make_pair(op, std::string(account)));
  if (it == key_failures_.end()) return std::nullopt;
  // Copied before the erase below, which would destroy the entry it points into.
  base::Error err = it->second.err;
  if (it->second.left > 0 && --it->second.left == 0) key_failures_.erase(it);
  return err;
}

int MemorySecureStore::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<std::string> MemorySecureStore::Value(std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(account);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The call is counted and WaitEntered is woken before the wait, so a test sees the call arrive
// while it is held. init_result_ is read after the wait, so a result set during the hold is the
// one returned.
base::Status MemoryForegroundSecureStore::InitializeForeground(const base::Context&) {
  std::unique_lock lock(init_mu_);
  ++entered_;
  init_cv_.notify_all();
  init_cv_.wait(lock, [&] { return !held_; });
  return init_result_;
}

void MemoryForegroundSecureStore::SetInitializeResult(base::Status result) {
  std::lock_guard lock(init_mu_);
  init_result_ = std::move(result);
}

void MemoryForegroundSecureStore::Hold() {
  std::lock_guard lock(init_mu_);
  held_ = true;
}

void MemoryForegroundSecureStore::Release() {
  std::lock_guard lock(init_mu_);
  held_ = false;
  // notify_all because WaitEntered waits on the same condition variable with another predicate;
  // each waiter rechecks its own.
  init_cv_.notify_all();
}

void MemoryForegroundSecureStore::WaitEntered(int n) const {
  std::unique_lock lock(init_mu_);
  init_cv_.wait(lock, [&] { return entered_ >= n; });
}

int MemoryForegroundSecureStore::InitializeCalls() const {
  std::lock_guard lock(init_mu_);
  return entered_;
}

}  // namespace parvel::platform::fake
