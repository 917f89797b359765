/*
 * Tracks whether the secure store has been prepared and checks that state on every store call.
 * SecureStorage keeps the state under mu_. InitializeForeground moves it from uninitialized or
 * unavailable to initializing, runs the store's foreground preparation outside the lock, then
 * records ready or unavailable and closes a shared Done so that waiting callers wake. Store()
 * returns a GatedSecureStore that keeps its SecureStorage alive and checks Status() on each call
 * before forwarding to the raw store.
 */
#include "internal/serviceapp/secure_storage.h"

namespace parvel::serviceapp {
namespace {

class GatedSecureStore final : public platform::SecureStore {
 public:
  explicit GatedSecureStore(std::shared_ptr<SecureStorage> owner) : owner_(std::move(owner)) {}

  base::Status Delete(const base::Context& ctx, std::string_view account) override {
    PARVEL_ASSIGN_OR_RETURN(platform::SecureStore * store, Ready());
    return store->Delete(ctx, account);
  }
  base::Result<base::SecretBytes> Get(const base::Context& ctx,
                                      std::string_view account) override {
    PARVEL_ASSIGN_OR_RETURN(platform::SecureStore * store, Ready());
    return store->Get(ctx, account);
  }
  base::Status Put(const base::Context& ctx, std::string_view account,
                   std::string_view value) override {
    PARVEL_ASSIGN_OR_RETURN(platform::SecureStore * store, Ready());
    return store->Put(ctx, account, value);
  }

  void SetUnderlying(platform::SecureStore* store) { store_ = store; }

 private:
  // The state is read on every call rather than once, so a store handed out before preparation
  // passes calls through as soon as the state becomes ready. Ready is never left, because
  // InitializeForeground returns early from it.
  base::Result<platform::SecureStore*> Ready() const {
    switch (owner_->Status()) {
      case SecureStorageState::kReady:
        return store_;
      case SecureStorageState::kInitializing:
        return base::Fail(ErrSecureStorageInitializing);
      default:
        // Both kUninitialized and kUnavailable land here, and each call builds a new error that is
        // not ErrSecureStorageInitializing.
        return base::Fail("secure storage unavailable");
    }
  }

  std::shared_ptr<SecureStorage> owner_;
  platform::SecureStore* store_ = nullptr;  // owned by owner_, non-null once ready
};

}  // namespace

std::string_view SecureStorageStateText(SecureStorageState state) {
  switch (state) {
    case SecureStorageState::kUninitialized:
      return "uninitialized";
    case SecureStorageState::kInitializing:
      return "initializing";
    case SecureStorageState::kReady:
      return "ready";
    case SecureStorageState::kUnavailable:
      return "secure_storage_unavailable";
  }
  // This is reached only for a value outside the four enumerators, and it reads as unavailable.
  return "secure_storage_unavailable";
}

std::shared_ptr<SecureStorage> SecureStorage::New(std::shared_ptr<platform::SecureStore> store) {
  // The constructor is private and the object must be owned by a shared_ptr, because Store() calls
  // shared_from_this().
  return std::shared_ptr<SecureStorage>(new SecureStorage(std::move(store)));
}

SecureStorageState SecureStorage::Status() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::shared_ptr<platform::SecureStore> SecureStorage::Store() {
  // The gated store holds a shared_ptr to this object, so the state it checks outlives any
  // SecureStorage handle the caller drops.
  auto gated = std::make_shared<GatedSecureStore>(shared_from_this());
  gated->SetUnderlying(store_.get());
  return gated;
}

SecureStorageState SecureStorage::InitializeForeground(const base::Context& ctx) {
  std::shared_ptr<Done> done;
  {
    std::unique_lock lock(mu_);
    // Once the state is ready, later calls neither rerun preparation nor touch done_.
    if (state_ == SecureStorageState::kReady) return state_;
    if (state_ == SecureStorageState::kInitializing) {
      done = done_;
    } else {
      state_ = SecureStorageState::kInitializing;
      // Each run gets a fresh Done, so a retry after kUnavailable never reuses the closed Done of
      // the earlier run.
      done_ = std::make_shared<Done>();
    }
  }
  if (done) {
    // Another caller's preparation is under way: wait for it or for ctx.
    base::DoneRegistration wake = ctx.OnDone([done] {
      std::lock_guard lock(done->mu);
      done->cv.notify_all();
    });
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->closed || ctx.Done(); });
    // The waiter was woken by its own ctx rather than by the run, so the run is reported as still
    // under way.
    if (!done->closed) return SecureStorageState::kInitializing;
    lock.unlock();
    return Status();
  }

  base::Status attempt = base::Ok();
  if (!store_) {
    attempt = base::Fail("secure store is required");
  } else if (auto* init = dynamic_cast<platform::ForegroundInitializer*>(store_.get())) {
    attempt = init->InitializeForeground(ctx);
  }

  std::lock_guard lock(mu_);
  // A run whose own ctx ended counts as failed, even when the store's preparation succeeded.
  state_ = (attempt && !ctx.Done()) ? SecureStorageState::kReady
                                    : SecureStorageState::kUnavailable;
  {
    // state_ is written before closed is set, while mu_ is still held, so a waiter that sees
    // closed reads this run's outcome through Status().
    std::lock_guard done_lock(done_->mu);
    done_->closed = true;
    done_->cv.notify_all();
  }
  return state_;
}

}  // namespace parvel::serviceapp
