/*
 * Tests the secure-storage gate over in-memory fake stores. The cases cover how gated calls fail
 * before and after a failed preparation, that a later call retries, and that a ready state is not
 * prepared again. They also cover stores without preparation, null stores, and concurrent or
 * cancelled callers sharing one run. The concurrency tests use the fake's Hold, WaitEntered and
 * Release to keep one preparation under way while other callers arrive.
 */
#include "internal/serviceapp/secure_storage.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/fake/memory_secure_store.h"

namespace parvel::serviceapp {
namespace {

using platform::fake::MemoryForegroundSecureStore;
using platform::fake::MemorySecureStore;
using State = SecureStorageState;

const base::Context kCtx = base::Context::Background();

TEST(SecureStorageTest, GateFollowsTheState) {
  auto store = std::make_shared<MemoryForegroundSecureStore>();
  auto storage = SecureStorage::New(store);
  auto gated = storage->Store();

  EXPECT_EQ(storage->Status(), State::kUninitialized);
  // Before any preparation the state is kUninitialized, which the gate reports as unavailable
  // rather than as initializing.
  auto before = gated->Get(kCtx, "k");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "secure storage unavailable");
  EXPECT_FALSE(base::Is(before.error(), ErrSecureStorageInitializing));
  EXPECT_EQ(gated->Put(kCtx, "k", "v").error().Text(), "secure storage unavailable");
  EXPECT_EQ(gated->Delete(kCtx, "k").error().Text(), "secure storage unavailable");
  // The refused calls never reach the underlying store.
  EXPECT_EQ(store->Calls(MemorySecureStore::Op::kPut), 0);

  store->SetInitializeResult(base::Fail(platform::ErrSecureCancelled));
  // A failed preparation comes back as a state, not an error, and the gate keeps refusing calls.
  EXPECT_EQ(storage->InitializeForeground(kCtx), State::kUnavailable);
  EXPECT_EQ(SecureStorageStateText(storage->Status()), "secure_storage_unavailable");
  EXPECT_EQ(gated->Put(kCtx, "k", "v").error().Text(), "secure storage unavailable");

  // A later attempt runs the preparation again.
  store->SetInitializeResult(base::Ok());
  EXPECT_EQ(storage->InitializeForeground(kCtx), State::kReady);
  // There have been two runs so far: the failed one and this successful one.
  EXPECT_EQ(store->InitializeCalls(), 2);
  EXPECT_EQ(storage->InitializeForeground(kCtx), State::kReady);
  // Once the state is ready, InitializeForeground returns at once without a third run.
  EXPECT_EQ(store->InitializeCalls(), 2);

  ASSERT_TRUE(gated->Put(kCtx, "k", "v"));
  EXPECT_EQ(gated->Get(kCtx, "k")->view(), "v");
  ASSERT_TRUE(gated->Delete(kCtx, "k"));
  // The underlying store's errors pass unchanged.
  EXPECT_TRUE(base::Is(gated->Get(kCtx, "k").error(), platform::ErrSecureValueNotFound));
}

TEST(SecureStorageTest, StoresWithoutPreparationAndMissingStores) {
  auto plain = SecureStorage::New(std::make_shared<MemorySecureStore>());
  // MemorySecureStore offers no foreground preparation, so the first call is ready straight away.
  EXPECT_EQ(plain->InitializeForeground(kCtx), State::kReady);
  EXPECT_TRUE(plain->Store()->Put(kCtx, "k", "v"));

  auto none = SecureStorage::New(nullptr);
  // A null store makes the run fail, and the gate then refuses calls with the unavailable error.
  EXPECT_EQ(none->InitializeForeground(kCtx), State::kUnavailable);
  EXPECT_EQ(none->Store()->Get(kCtx, "k").error().Text(), "secure storage unavailable");
}

TEST(SecureStorageTest, ConcurrentCallersShareOnePreparation) {
  auto store = std::make_shared<MemoryForegroundSecureStore>();
  auto storage = SecureStorage::New(store);
  store->Hold();
  auto first = std::async(std::launch::async, [&] { return storage->InitializeForeground(kCtx); });
  store->WaitEntered(1);

  // While the held run is under way, the gate fails with ErrSecureStorageInitializing, which
  // base::Is tells apart from the unavailable error.
  EXPECT_EQ(storage->Status(), State::kInitializing);
  EXPECT_TRUE(base::Is(storage->Store()->Get(kCtx, "k").error(), ErrSecureStorageInitializing));

  // A caller whose context ends while it waits gets "initializing" back.
  auto [short_ctx, cancel] = base::Context::WithCancel(kCtx);
  // Whether this caller starts waiting before or after cancel(), its ctx is done and the run is
  // still held, so it returns kInitializing.
  auto impatient = std::async(std::launch::async,
                              [&, c = short_ctx] { return storage->InitializeForeground(c); });
  // If this caller arrives while the run is held, it waits for that run. If it arrives later, it
  // finds kReady. Either way it returns kReady.
  auto second = std::async(std::launch::async, [&] { return storage->InitializeForeground(kCtx); });
  cancel();
  EXPECT_EQ(impatient.get(), State::kInitializing);

  store->Release();
  EXPECT_EQ(first.get(), State::kReady);
  EXPECT_EQ(second.get(), State::kReady);
  // The waiting callers added no runs of their own.
  EXPECT_EQ(store->InitializeCalls(), 1);
}

TEST(SecureStorageTest, PreparationWhoseContextEndsCountsAsFailed) {
  auto store = std::make_shared<MemoryForegroundSecureStore>();
  auto storage = SecureStorage::New(store);
  store->Hold();
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  auto run = std::async(std::launch::async,
                        [&, c = ctx] { return storage->InitializeForeground(c); });
  store->WaitEntered(1);
  // The context ends while the preparation is still held, so whatever the released preparation
  // returns, the run records kUnavailable.
  cancel();
  store->Release();
  EXPECT_EQ(run.get(), State::kUnavailable);
}

}  // namespace
}  // namespace parvel::serviceapp
