/*
 * Checks that Wait returns at once on a zero count and, after Add(4), only once each of four
 * worker threads has called Done.
 */
#include "internal/base/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace parvel::base {
namespace {

TEST(WaitGroupTest, WaitReturnsOnceEveryAddIsDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> done{0};
  std::vector<std::jthread> workers;
  // The count is added before the threads start, so Wait cannot see zero too early.
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
}  // namespace parvel::base
