// The secure-storage gate: prepares the secure store once and lets the rest
// of the service use it only while that preparation has succeeded.
//
// The service builds one SecureStorage over its store, runs
// InitializeForeground once at start-up, and hands out Store(): a store that
// passes calls through while the state is "ready" and refuses them
// otherwise. A failed preparation is a state, not an error: the parts that
// need secrets fail through the gate. Thread-safe; the lock is never held
// while the underlying store works.
#ifndef PARVEL_INTERNAL_SERVICEAPP_SECURE_STORAGE_H_
#define PARVEL_INTERNAL_SERVICEAPP_SECURE_STORAGE_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/secure_store.h"

namespace parvel::serviceapp {

enum class SecureStorageState { kUninitialized, kInitializing, kReady, kUnavailable };

// "uninitialized", "initializing", "ready", "secure_storage_unavailable".
std::string_view SecureStorageStateText(SecureStorageState state);

inline const base::Error ErrSecureStorageInitializing("secure storage is initializing");

class SecureStorage : public std::enable_shared_from_this<SecureStorage> {
 public:
  // store may be null: preparing then fails.
  static std::shared_ptr<SecureStorage> New(std::shared_ptr<platform::SecureStore> store);

  // Runs the store's foreground preparation (when it offers one) unless it
  // already succeeded; concurrent callers share one run. A caller whose ctx
  // ends while another caller's run is under way gets kInitializing; a run
  // whose own ctx ended before it finished counts as failed.
  SecureStorageState InitializeForeground(const base::Context& ctx);
  SecureStorageState Status() const;

  // The gated store: while "initializing" calls fail with
  // ErrSecureStorageInitializing, while "uninitialized" or unavailable with
  // a new "secure storage unavailable" error; while "ready" they are the
  // underlying store's.
  std::shared_ptr<platform::SecureStore> Store();

 private:
  // Closed when a preparation finishes; waiters hold it by shared_ptr.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };

  explicit SecureStorage(std::shared_ptr<platform::SecureStore> store)
      : store_(std::move(store)) {}

  const std::shared_ptr<platform::SecureStore> store_;
  mutable std::mutex mu_;
  SecureStorageState state_ = SecureStorageState::kUninitialized;  // guarded by mu_
  std::shared_ptr<Done> done_;                                      // guarded by mu_
};

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_SECURE_STORAGE_H_
