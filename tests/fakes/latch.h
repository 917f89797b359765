// A one-shot gate for tests: Wait blocks until Open, which may come any
// number of times.
#ifndef PARVEL_TESTS_FAKES_LATCH_H_
#define PARVEL_TESTS_FAKES_LATCH_H_

#include <condition_variable>
#include <mutex>

namespace parvel::fakes {

class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_LATCH_H_
