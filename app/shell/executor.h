// The main thread's executor: the one place where the app's tasks run. A
// task is a function run once on the main thread after a delay, measured on
// the steady clock; its handle cancels it. Tasks that belong to an object
// hold it weakly (Lifetime) and do nothing once it is gone. Work finished
// on another thread (a service call) comes back through PostFromAnyThread;
// coroutines over this executor are in task.h.
#ifndef PARVEL_APP_SHELL_EXECUTOR_H_
#define PARVEL_APP_SHELL_EXECUTOR_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace parvel::app::shell {

// Cancels its task when Cancel is called; dropping the handle does not.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}

  void Cancel() {
    if (cancelled_) *cancelled_ = true;
    cancelled_.reset();
  }
  bool Active() const { return cancelled_ && !*cancelled_; }

 private:
  std::shared_ptr<bool> cancelled_;
};

class Executor {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Executor() = default;
  virtual Clock::time_point Now() const = 0;
  // Runs task on the main thread once delay has passed, unless cancelled
  // first. Never runs it before returning.
  virtual TaskHandle Schedule(Clock::duration delay, std::function<void()> task) = 0;
  TaskHandle Post(std::function<void()> task) {
    return Schedule(Clock::duration::zero(), std::move(task));
  }
  // Runs task on the main thread soon, after the tasks already due. The
  // one member that may be called from any thread.
  virtual void PostFromAnyThread(std::function<void()> task) = 0;
};

// A weak hold on an object for the tasks it starts: Guard wraps a task so
// that it runs only while the owner's Lifetime lives.
class Lifetime {
 public:
  Lifetime() : token_(std::make_shared<char>()) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

  std::function<void()> Guard(std::function<void()> task) const {
    return [weak = Weak(), task = std::move(task)] {
      if (weak.lock()) task();
    };
  }
  // Guard for a task that takes arguments.
  template <typename F>
  auto Bind(F task) const {
    return [weak = Weak(), task = std::move(task)](auto&&... args) {
      if (weak.lock()) task(std::forward<decltype(args)>(args)...);
    };
  }
  // Expires when the owner goes.
  std::weak_ptr<const void> Weak() const { return token_; }

 private:
  std::shared_ptr<char> token_;
};

// An executor whose clock moves only when told: for tests. Work posted
// from another thread waits until the clock is next moved or RunDue runs.
class ManualExecutor final : public Executor {
 public:
  Clock::time_point Now() const override { return now_; }
  TaskHandle Schedule(Clock::duration delay, std::function<void()> task) override {
    auto cancelled = std::make_shared<bool>(false);
    tasks_.emplace(std::make_pair(now_ + std::max(delay, Clock::duration::zero()), next_++),
                   Entry{std::move(task), cancelled});
    return TaskHandle(cancelled);
  }
  void PostFromAnyThread(std::function<void()> task) override {
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(std::move(task));
    }
    inbox_cv_.notify_all();
  }
  // Waits up to timeout for work posted from another thread; true when
  // some is waiting (the next Advance or RunDue runs it).
  bool WaitForPosted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(inbox_mu_);
    return inbox_cv_.wait_for(lock, timeout, [this] { return !inbox_.empty(); });
  }

  // Runs, in order of due time, every task due up to now + d, moving the
  // clock to each; then sets the clock to now + d. Returns how many ran.
  int Advance(Clock::duration d) {
    const Clock::time_point until = now_ + d;
    int ran = 0;
    while (TakeInbox(), !tasks_.empty() && tasks_.begin()->first.first <= until) {
      auto node = tasks_.extract(tasks_.begin());
      now_ = node.key().first;
      if (!*node.mapped().cancelled) {
        node.mapped().task();
        ++ran;
      }
    }
    now_ = until;
    return ran;
  }
  int RunDue() { return Advance(Clock::duration::zero()); }
  // Tasks waiting that were not cancelled.
  size_t Pending() {
    TakeInbox();
    size_t n = 0;
    for (const auto& [key, entry] : tasks_) n += *entry.cancelled ? 0 : 1;
    return n;
  }

 private:
  struct Entry {
    std::function<void()> task;
    std::shared_ptr<bool> cancelled;
  };
  // Work posted from other threads becomes due now.
  void TakeInbox() {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lock(inbox_mu_);
      posted.swap(inbox_);
    }
    for (auto& task : posted) Schedule(Clock::duration::zero(), std::move(task));
  }

  Clock::time_point now_{};
  uint64_t next_ = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> tasks_;
  std::mutex inbox_mu_;
  std::condition_variable inbox_cv_;
  std::vector<std::function<void()>> inbox_;
};


// The executor of a process without an event loop (a command-line mode of
// the app): tasks run on the thread that calls RunUntil, on the real steady
// clock, and only inside that call.
class BlockingExecutor final : public Executor {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  TaskHandle Schedule(Clock::duration delay, std::function<void()> task) override {
    auto cancelled = std::make_shared<bool>(false);
    std::lock_guard lock(mu_);
    tasks_.emplace(std::make_pair(Clock::now() + std::max(delay, Clock::duration::zero()), next_++),
                   Entry{std::move(task), cancelled});
    cv_.notify_all();
    return TaskHandle(cancelled);
  }
  void PostFromAnyThread(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.emplace(std::make_pair(Clock::time_point::min(), next_++),
                   Entry{std::move(task), std::make_shared<bool>(false)});
    cv_.notify_all();
  }
  // Runs tasks as they fall due until done() holds (checked before each
  // task), waiting for work that other threads post meanwhile.
  void RunUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    while (!done()) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = tasks_.begin()->first.first;
      if (due > Clock::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto node = tasks_.extract(tasks_.begin());
      lock.unlock();
      if (!*node.mapped().cancelled) node.mapped().task();
      lock.lock();
    }
  }

 private:
  struct Entry {
    std::function<void()> task;
    std::shared_ptr<bool> cancelled;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, Entry> tasks_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_EXECUTOR_H_
