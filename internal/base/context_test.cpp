#include "internal/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  auto [child2, cancel2] = Context::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(Is(child2.Err().error(), ErrCanceled));
  EXPECT_EQ(child2.Err().error().Text(), "context canceled");
}

TEST(ContextTest, DeadlineEndsWaitersAndCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<bool> called{false};
  auto reg = ctx.OnDone([&] { called = true; });
  auto slept = ctx.Sleep(10s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded));
  EXPECT_EQ(slept.error().Text(), "context deadline exceeded");
  // Waiters wake when the context ends; its callbacks run right after, on the
  // ending thread, so the callback is awaited rather than assumed done.
  while (!called) std::this_thread::yield();
  // A child of an expired context is already ended with the parent's reason.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 1h);
  auto [child, c2] = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(ContextTest, SleepCompletesAndCancelWakesOtherThread) {
  EXPECT_TRUE(Context::Background().Sleep(1ms));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread t([&, cancel = cancel] { cancel(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool called = false;
  { auto reg = ctx.OnDone([&] { called = true; }); }
  cancel();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace parvel::base
