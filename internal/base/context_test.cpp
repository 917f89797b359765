#include "internal/base/context.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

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

// The timer thread is woken only for a new earliest deadline; a later one
// added while it sleeps must still end its context, and after the earlier.
TEST(ContextTest, LaterDeadlineAddedWhileTimerSleepsStillFires) {
  auto [first, c1] = Context::WithTimeout(Context::Background(), 50ms);
  auto [second, c2] = Context::WithTimeout(Context::Background(), 100ms);
  auto [third, c3] = Context::WithTimeout(Context::Background(), 100ms);
  std::atomic<bool> first_done_before_second{false};
  auto reg = second.OnDone([&, first = first] { first_done_before_second = first.Done(); });
  second.Wait();
  third.Wait();
  EXPECT_TRUE(first.Done());
  EXPECT_TRUE(first_done_before_second);
  EXPECT_TRUE(Is(second.Err().error(), ErrDeadlineExceeded));
  EXPECT_GE(Context::Clock::now(), *second.Deadline());
}

// Contexts that end before their deadline, or are dropped, leave the
// timer at once instead of waiting there until the deadline.
TEST(ContextTest, EndedContextsLeaveTheDeadlineTimer) {
  const size_t before = detail::PendingDeadlines();
  std::vector<CancelFunc> cancels;
  {
    std::vector<Context> held;
    for (int i = 0; i < 100; ++i) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
      held.push_back(ctx);
      cancels.push_back(cancel);
    }
    EXPECT_GE(detail::PendingDeadlines(), before + 100);
    for (int i = 0; i < 50; ++i) cancels[i]();
  }
  // Other tests of this binary may hold deadlines of their own, but none
  // of these hundred.
  EXPECT_LE(detail::PendingDeadlines(), before);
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
