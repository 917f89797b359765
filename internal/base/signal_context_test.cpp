/*
 * Checks that raising a watched signal cancels the context, that Stop restores SIG_DFL, and that
 * only one SignalContext can be active while its context still follows its parent.
 */
#include "internal/base/signal_context.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

sighandler_t CurrentHandler(int sig) {
  struct sigaction sa {};
  EXPECT_EQ(::sigaction(sig, nullptr, &sa), 0);
  return sa.sa_handler;
}

TEST(SignalContextTest, FirstSignalCancelsAndStopRestoresDefaults) {
  // Each pass builds a fresh context, which works only because Stop freed the slot in the pass
  // before.
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto sc = SignalContext::Notify(Context::Background(), {SIGINT, SIGTERM});
    ASSERT_TRUE(sc) << sc.error().Text();
    EXPECT_FALSE((*sc)->Ctx().Done());
    ASSERT_EQ(::raise(sig), 0);
    (*sc)->Ctx().Wait();
    EXPECT_TRUE(Is((*sc)->Ctx().Err().error(), ErrCanceled));
    ASSERT_EQ(::raise(sig), 0);  // a second one is absorbed
    (*sc)->Stop();
    EXPECT_EQ(CurrentHandler(SIGINT), SIG_DFL);
    EXPECT_EQ(CurrentHandler(SIGTERM), SIG_DFL);
  }
}

TEST(SignalContextTest, OneAtATimeAndFollowsItsParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto sc = SignalContext::Notify(parent, {SIGTERM});
  ASSERT_TRUE(sc);
  EXPECT_FALSE(SignalContext::Notify(Context::Background(), {SIGTERM}));
  cancel();
  EXPECT_TRUE((*sc)->Ctx().Done());
  // Destroying the first context frees the slot, so the next Notify succeeds.
  sc->reset();
  EXPECT_TRUE(SignalContext::Notify(Context::Background(), {SIGTERM}));
}

}  // namespace
}  // namespace parvel::base
