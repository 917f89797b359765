#include "app/shell/task.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace parvel::app::shell {
namespace {

using namespace std::chrono_literals;

// Replies that a test hands back when it chooses, from a thread of its own
// when asked to.
struct Replies {
  std::vector<std::function<void(int)>> pending;
  Task<int> Ask() {
    co_return co_await AwaitCompletion<int>([this](auto done) { pending.push_back(done); });
  }
};

struct Owner {
  ManualExecutor executor;
  Replies replies;
  std::vector<std::string> log;
  std::unique_ptr<Lifetime> lifetime = std::make_unique<Lifetime>();

  Task<int> Twice() {
    const int a = co_await replies.Ask();
    const int b = co_await replies.Ask();
    co_return a + b;
  }
  Task<> Run() {
    log.push_back("start");
    const int sum = co_await Twice();
    log.push_back("sum " + std::to_string(sum));
  }
  Task<> Loop() {
    for (int i = 0;; ++i) {
      const bool slept = co_await Sleep(1s);
      const bool cancelled = co_await Cancelled();
      log.push_back("tick " + std::to_string(i) + (slept ? "" : " woken") +
                    (cancelled ? " cancelled" : ""));
      if (!slept || cancelled) co_return;
    }
  }
  RunningTask Spawn(Task<> task) { return shell::Spawn(executor, *lifetime, std::move(task)); }
};

TEST(TaskTest, AwaitsRepliesAndResumesOnTheExecutor) {
  Owner owner;
  RunningTask task = owner.Spawn(owner.Run());
  EXPECT_TRUE(owner.log.empty());  // spawned, not yet run
  owner.executor.RunDue();
  EXPECT_EQ(owner.log, std::vector<std::string>{"start"});
  ASSERT_EQ(owner.replies.pending.size(), 1u);

  // A reply from another thread waits for the main thread.
  std::thread([&] { owner.replies.pending[0](2); }).join();
  EXPECT_EQ(owner.replies.pending.size(), 1u);
  owner.executor.RunDue();
  ASSERT_EQ(owner.replies.pending.size(), 2u);
  // A reply given at once still resumes later; a second call is ignored.
  owner.replies.pending[1](40);
  owner.replies.pending[1](1000);
  EXPECT_TRUE(task.Active());
  owner.executor.RunDue();
  EXPECT_EQ(owner.log, (std::vector<std::string>{"start", "sum 42"}));
  EXPECT_FALSE(task.Active());
  EXPECT_EQ(owner.executor.Pending(), 0u);
}

TEST(TaskTest, SleepsOnTheClockUntilCancelled) {
  Owner owner;
  RunningTask task = owner.Spawn(owner.Loop());
  owner.executor.RunDue();
  owner.executor.Advance(999ms);
  EXPECT_TRUE(owner.log.empty());
  owner.executor.Advance(1ms);
  owner.executor.Advance(1s);
  EXPECT_EQ(owner.log, (std::vector<std::string>{"tick 0", "tick 1"}));
  owner.executor.Advance(500ms);
  task.Cancel();  // wakes the sleep at once, without moving the clock
  owner.executor.RunDue();
  EXPECT_EQ(owner.log, (std::vector<std::string>{"tick 0", "tick 1", "tick 2 woken cancelled"}));
  EXPECT_FALSE(task.Active());
  owner.executor.Advance(10s);
  EXPECT_EQ(owner.log.size(), 3u);

  // Cancelled before it runs: the body still runs, its first sleep answers
  // false at once.
  owner.log.clear();
  RunningTask early = owner.Spawn(owner.Loop());
  early.Cancel();
  owner.executor.RunDue();
  EXPECT_EQ(owner.log, std::vector<std::string>{"tick 0 woken cancelled"});
}

TEST(TaskTest, AGoneOwnerDropsItsTasks) {
  Owner owner;
  RunningTask asking = owner.Spawn(owner.Run());
  RunningTask looping = owner.Spawn(owner.Loop());
  owner.executor.RunDue();
  ASSERT_EQ(owner.replies.pending.size(), 1u);
  owner.lifetime.reset();
  // The reply arrives and the clock moves: nothing runs, and the frames go
  // with the last closure that held them.
  owner.replies.pending[0](1);
  owner.executor.Advance(5s);
  EXPECT_EQ(owner.log, std::vector<std::string>{"start"});
  EXPECT_FALSE(asking.Active());
  EXPECT_FALSE(looping.Active());
  EXPECT_EQ(owner.executor.Pending(), 0u);
}

}  // namespace
}  // namespace parvel::app::shell
