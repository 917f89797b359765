#include "internal/platform/fake/memory_secure_store.h"

namespace parvel::platform::fake {

base::Status MemorySecureStore::Delete(const base::Context&, std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  std::lock_guard lock(mu_);
  ++calls_[Op::kDelete];
  if (auto it = failures_.find(Op::kDelete); it != failures_.end()) return base::Fail(it->second);
  if (auto it = values_.find(account); it != values_.end()) values_.erase(it);
  return base::Ok();
}

base::Result<base::SecretBytes> MemorySecureStore::Get(const base::Context&,
                                                       std::string_view account) {
  PARVEL_RETURN_IF_ERROR(CheckSecureAccount(account));
  std::lock_guard lock(mu_);
  ++calls_[Op::kGet];
  if (auto it = failures_.find(Op::kGet); it != failures_.end()) return base::Fail(it->second);
  auto it = values_.find(account);
  if (it == values_.end()) return base::Fail(ErrSecureValueNotFound);
  return base::SecretBytes(it->second);
}

base::Status MemorySecureStore::Put(const base::Context&, std::string_view account,
                                    std::string_view value) {
  PARVEL_RETURN_IF_ERROR(CheckSecurePut(account, value));
  std::lock_guard lock(mu_);
  ++calls_[Op::kPut];
  if (auto it = failures_.find(Op::kPut); it != failures_.end()) return base::Fail(it->second);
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
