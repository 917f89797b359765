// A counter of running work that one can wait on reaching zero.
//
//   wg.Add(1);
//   std::jthread t([&] { ...; wg.Done(); });
//   wg.Wait();  // until every Add has its Done
//
// Thread-safe. The count must not go below zero.
#ifndef PARVEL_INTERNAL_BASE_WAIT_GROUP_H_
#define PARVEL_INTERNAL_BASE_WAIT_GROUP_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace parvel::base {

class WaitGroup {
 public:
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ == 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return count_ == 0; });
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_WAIT_GROUP_H_
