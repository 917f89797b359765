// An in-memory secure store for tests, with the argument checks and errors
// of the real stores and failures that a test injects per operation.
// Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_SECURE_STORE_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_SECURE_STORE_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/secure_store.h"

namespace parvel::platform::fake {

class MemorySecureStore : public SecureStore {
 public:
  enum class Op { kGet, kPut, kDelete };

  base::Status Delete(const base::Context& ctx, std::string_view account) override;
  base::Result<base::SecretBytes> Get(const base::Context& ctx, std::string_view account) override;
  base::Status Put(const base::Context& ctx, std::string_view account,
                   std::string_view value) override;

  // Every later call of op fails with err (until cleared with nullopt).
  void SetFailure(Op op, std::optional<base::Error> err);
  // Calls of op on one account fail with err: every later one, or with
  // times > 0 only the next times calls (cleared with nullopt).
  void SetKeyFailure(Op op, std::string_view account, std::optional<base::Error> err,
                     int times = 0);
  // Number of calls that got past the argument checks.
  int Calls(Op op) const;
  // The stored value, for assertions.
  std::optional<std::string> Value(std::string_view account) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
  std::map<Op, base::Error> failures_;
  struct keyFailure {
    base::Error err;
    int left;  // 0: every call
  };
  std::map<std::pair<Op, std::string>, keyFailure> key_failures_;
  // The injected failure of this call, if any (under mu_).
  std::optional<base::Error> failureLocked(Op op, std::string_view account);
  std::map<Op, int> calls_;
};

// The same store with a foreground preparation whose outcome a test sets
// and whose start it can hold until it releases it.
class MemoryForegroundSecureStore : public MemorySecureStore, public ForegroundInitializer {
 public:
  base::Status InitializeForeground(const base::Context& ctx) override;

  void SetInitializeResult(base::Status result);
  // While held, InitializeForeground blocks until Release() (or its
  // context ends, which it ignores: the real preparation does too).
  void Hold();
  void Release();
  // Blocks until InitializeForeground has been entered n times.
  void WaitEntered(int n) const;
  int InitializeCalls() const;

 private:
  mutable std::mutex init_mu_;
  mutable std::condition_variable init_cv_;
  base::Status init_result_;
  bool held_ = false;
  int entered_ = 0;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_MEMORY_SECURE_STORE_H_
