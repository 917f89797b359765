// Coroutines on the main thread's executor, for the models' conversations
// with the service. A Task<T> is a coroutine that runs on the main thread
// and suspends only where it awaits: another Task (run at once, as part of
// the same task), a reply that another thread delivers (AwaitCompletion,
// resumed on the main thread), a Sleep on the executor's clock, or
// Cancelled().
//
// Spawn starts a Task as a task of its own, soon, on the executor, held
// weakly by an owner (a Lifetime): whenever it would resume after its owner
// has gone, it is dropped instead, its coroutine frames destroyed without
// running further. The RunningTask handle cancels it: a pending Sleep wakes
// at once and answers false, Cancelled() answers true from then on, and
// nothing else is interrupted (an awaited reply still arrives). Dropping the
// handle neither cancels nor ends the task.
//
// With a ManualExecutor the whole life of a task is deterministic: it runs
// only inside Advance or RunDue, and a reply delivered from a test resumes
// it at the next of those.
//
// Main thread only, except the completion that AwaitCompletion hands out,
// which may be called once from any thread. Coroutine bodies must not throw.
#ifndef PARVEL_APP_SHELL_TASK_H_
#define PARVEL_APP_SHELL_TASK_H_

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/shell/executor.h"

namespace parvel::app::shell {

namespace detail {

struct SpawnAccess;

// What the coroutines of one spawned task share: where they run, who owns
// them, whether they were cancelled. Destroying it destroys the task's
// frames; only the main thread does, through the closures that hold it
// while the task waits.
class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  TaskState(Executor& executor, std::weak_ptr<const void> owner)
      : executor_(executor), owner_(std::move(owner)) {}
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;
  ~TaskState() {
    if (root_) root_.destroy();
  }

  Executor& executor() const { return executor_; }
  bool OwnerAlive() const { return !owner_.expired(); }
  // Continues the coroutine h of this task, unless its owner has gone.
  void Resume(std::coroutine_handle<> h) const {
    if (OwnerAlive()) h.resume();
  }
  bool Finished() const { return root_ && root_.done(); }

  bool cancelled = false;
  // Wakes the sleep the task waits in; empty when it waits in none.
  std::function<void()> wake;

 private:
  friend struct SpawnAccess;
  Executor& executor_;
  std::weak_ptr<const void> owner_;
  std::coroutine_handle<> root_;
};

struct PromiseBase {
  TaskState* state = nullptr;
  // The coroutine that awaits this one; none for a spawned task.
  std::coroutine_handle<> continuation;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      const std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  void return_value(T v) { value.emplace(std::move(v)); }
};
template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
};

}  // namespace detail

// A coroutine that starts when it is awaited or spawned.
template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().state = parent.promise().state;
      h.promise().continuation = parent;
      return h;
    }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) return std::move(*h.promise().value);
    }
  };
  // Runs this task as part of the awaiting one, to its end.
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  friend struct detail::SpawnAccess;
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

// A handle of a spawned task.
class RunningTask {
 public:
  RunningTask() = default;
  explicit RunningTask(std::weak_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Marks the task cancelled and wakes the sleep it waits in.
  void Cancel() {
    if (auto state = state_.lock()) {
      state->cancelled = true;
      if (auto wake = std::exchange(state->wake, nullptr)) wake();
    }
    state_.reset();
  }
  // Neither finished, dropped nor cancelled.
  bool Active() const {
    auto state = state_.lock();
    return state && !state->cancelled && !state->Finished();
  }

 private:
  std::weak_ptr<detail::TaskState> state_;
};

namespace detail {
struct SpawnAccess {
  static RunningTask Spawn(Executor& executor, const Lifetime& owner, Task<> task) {
    auto state = std::make_shared<TaskState>(executor, owner.Weak());
    const std::coroutine_handle<> root = std::exchange(task.h_, {});
    Task<>::Handle::from_address(root.address()).promise().state = state.get();
    state->root_ = root;
    executor.Post([state, root] { state->Resume(root); });
    return RunningTask(state);
  }
};
}  // namespace detail

// Starts task on the executor, soon, as a task of its own held weakly by
// owner.
inline RunningTask Spawn(Executor& executor, const Lifetime& owner, Task<> task) {
  return detail::SpawnAccess::Spawn(executor, owner, std::move(task));
}

// co_await Sleep(d): true after d on the executor's clock; false at once,
// or as soon as the task is cancelled.
class Sleep {
 public:
  explicit Sleep(Executor::Clock::duration duration) : duration_(duration) {}

  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) {
    detail::TaskState* state = h.promise().state;
    if (state->cancelled) return false;
    auto ended = std::make_shared<bool>(false);
    TaskHandle timer =
        state->executor().Schedule(duration_, [this, h, ended, strong = state->shared_from_this()] {
          if (std::exchange(*ended, true)) return;
          strong->wake = nullptr;
          slept_ = true;
          strong->Resume(h);
        });
    state->wake = [h, state, ended, timer]() mutable {
      if (std::exchange(*ended, true)) return;
      timer.Cancel();
      state->executor().Post([h, strong = state->shared_from_this()] { strong->Resume(h); });
    };
    return true;
  }
  bool await_resume() const noexcept { return slept_; }

 private:
  Executor::Clock::duration duration_;
  bool slept_ = false;
};

// co_await Cancelled(): whether the running task was cancelled; never
// suspends.
class Cancelled {
 public:
  bool await_ready() const noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    cancelled_ = h.promise().state->cancelled;
    return false;
  }
  bool await_resume() const noexcept { return cancelled_; }

 private:
  bool cancelled_ = false;
};

// co_await AwaitCompletion<T>(start): calls start with a completion and
// answers the T that the completion is then called with, once, on any
// thread (also at once, inside start); the task resumes on the main thread.
// Later calls of the completion are ignored.
template <typename T>
class AwaitCompletion {
 public:
  using Completion = std::function<void(T)>;

  explicit AwaitCompletion(std::function<void(Completion)> start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto slot = std::make_shared<Slot>();
    slot->state = h.promise().state->shared_from_this();
    Executor* executor = &slot->state->executor();
    // Not kept in the frame once called: what it holds (the client that
    // keeps the completion) must not keep the frame alive in turn.
    const std::function<void(Completion)> start = std::exchange(start_, nullptr);
    start([slot, executor, h, this](T value) {
      {
        std::lock_guard lock(slot->mu);
        if (std::exchange(slot->answered, true)) return;
      }
      executor->PostFromAnyThread([slot, h, this, value = std::move(value)]() mutable {
        // Taken on the main thread, so the task ends there too.
        const std::shared_ptr<detail::TaskState> state = std::exchange(slot->state, nullptr);
        if (!state || !state->OwnerAlive()) return;
        result_.emplace(std::move(value));
        h.resume();
      });
    });
  }
  T await_resume() { return std::move(*result_); }

 private:
  struct Slot {
    std::mutex mu;
    bool answered = false;
    // Held until the reply is back on the main thread.
    std::shared_ptr<detail::TaskState> state;
  };
  std::function<void(Completion)> start_;
  std::optional<T> result_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_TASK_H_
