/*
 * Tests the lock's order and exclusion. A waiting writer blocks new readers and runs before a
 * reader that queued behind it. try_lock and try_lock_shared respect both modes. Eight threads
 * that mix both sides never let a writer in while a reader is inside.
 */
#include "internal/base/writer_preferring_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace parvel::base {
namespace {

// Spins (yielding) until cond holds: the tests wait for another thread to
// reach a known blocking point, never for a span of time.
template <typename F>
void Await(F cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(WriterPreferringSharedMutexTest, WaitingWriterGoesBeforeNewReaders) {
  WriterPreferringSharedMutex mu;
  std::mutex log_mu;
  std::vector<std::string> log;
  auto note = [&](std::string s) {
    std::lock_guard lock(log_mu);
    log.push_back(std::move(s));
  };

  mu.lock_shared();  // the first reader, inside
  std::thread writer([&] {
    std::unique_lock lock(mu);
    note("writer");
  });
  // The writer is now blocked in lock() behind the held shared side, and counted as waiting.
  Await([&] { return mu.WaitingWriters() == 1; });
  EXPECT_FALSE(mu.try_lock_shared()) << "a new reader must queue behind the waiting writer";

  std::thread reader([&] {
    std::shared_lock lock(mu);
    note("reader");
  });
  Await([&] { return mu.WaitingReaders() == 1; });
  {
    std::lock_guard lock(log_mu);
    EXPECT_TRUE(log.empty()) << "nobody may pass the reader still inside";
  }
  // The last reader leaving wakes the writer. The writer's unlock finds no other writer and wakes
  // the queued reader, which fixes the logged order.
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader"}));
}

TEST(WriterPreferringSharedMutexTest, ReadersShareAndExcludeWriters) {
  WriterPreferringSharedMutex mu;
  ASSERT_TRUE(mu.try_lock_shared());
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

TEST(WriterPreferringSharedMutexTest, ManyThreadsKeepExclusion) {
  WriterPreferringSharedMutex mu;
  int value = 0;  // written only under the exclusive side
  std::atomic<int> readers_inside{0};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // (i + t) % 10 == 0 holds for 200 of each thread's 2000 rounds, hence 8 * 200 writes.
        if ((i + t) % 10 == 0) {
          std::unique_lock lock(mu);
          // A reader count still raised while the writer holds the lock would mean the two sides
          // overlapped.
          if (readers_inside.load() != 0) broken = true;
          ++value;
        } else {
          std::shared_lock lock(mu);
          readers_inside.fetch_add(1);
          (void)value;
          readers_inside.fetch_sub(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(value, 8 * 200);
}

}  // namespace
}  // namespace parvel::base
