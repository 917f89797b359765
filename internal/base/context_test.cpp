#include "internal/base/context.h"

#include <atomic>
#include <cstdlib>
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
  auto reg = ctx.OnDone([&] {
    called = true;
    called.notify_all();
  });
  auto slept = ctx.Sleep(10s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), ErrDeadlineExceeded));
  EXPECT_EQ(slept.error().Text(), "context deadline exceeded");
  // Callbacks run on the thread that ends the context, maybe after the
  // sleeper woke.
  called.wait(false);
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

// A callback may own the last handle to a child of the context it is
// registered on; letting go of it unregisters the child from that same
// context, which must not happen under the context's lock.
TEST(ContextTest, CallbackMayOwnLastHandleOfAChild) {
  {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    DoneRegistration reg;
    {
      auto [child, cancel_child] = Context::WithCancel(parent);
      reg = parent.OnDone([child] { EXPECT_TRUE(child.Done()); });
    }
    cancel();  // runs the callback, then drops the child
  }
  {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    DoneRegistration reg;
    {
      auto [child, cancel_child] = Context::WithCancel(parent);
      reg = parent.OnDone([child] {});
    }
    reg.Reset();  // drops the callback, and with it the child
    cancel();
  }
}

// A shutdown watchdog may end the process from a deadline callback, which
// runs on the deadline thread: exit must not wait for that thread.
void ExitFromDeadlineCallback() {
  auto timed = Context::WithTimeout(Context::Background(), 1ms);
  auto reg = timed.first.OnDone([] { std::exit(7); });
  Context::Background().Wait();
}

TEST(ContextDeathTest, ExitFromDeadlineCallback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitFromDeadlineCallback(), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace parvel::base
