// Contexts: cancellation and deadlines that flow from a caller to the work it
// starts.
//
// A Context is a cheap handle to shared state; copies see the same state. A
// context ends when it is cancelled, when its deadline passes, or when its
// parent ends; once ended it stays ended and Err() names why ("context
// canceled" or "context deadline exceeded", compared by identity with
// ErrCanceled and ErrDeadlineExceeded). Blocking work polls Done(), waits
// with Wait()/Sleep(), or registers a callback with OnDone() to interrupt a
// system call or a library. All members are thread-safe.
#ifndef PARVEL_INTERNAL_BASE_CONTEXT_H_
#define PARVEL_INTERNAL_BASE_CONTEXT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace parvel::base {

inline const Error ErrCanceled("context canceled");
inline const Error ErrDeadlineExceeded("context deadline exceeded");

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextState;
// Contexts whose deadline the process's deadline timer waits for; a context
// leaves it when it ends or goes away. For tests.
size_t PendingDeadlines();
}  // namespace detail

// Keeps an OnDone callback registered; destroying it unregisters the
// callback and waits until a running call of it has returned.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that ends when cancel() is called or the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends at the deadline (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    Clock::duration timeout);

  bool Done() const;
  // Why the context ended, or success while it has not.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitUntil(Clock::time_point when) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // The interruptible pause: success after d, or Err() when the context ends
  // first.
  Status Sleep(Clock::duration d) const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). fn runs on the thread that ends the context and must not
  // block for long.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_CONTEXT_H_
