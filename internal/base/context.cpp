#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace parvel::base {
namespace detail {

// A context's place in the deadline timer: its deadline and a tie-breaker.
struct TimerKey {
  Context::Clock::time_point when;
  uint64_t seq;
};
// Drops the timer's entry of a context that ended or went away, so that
// contexts cancelled long before their deadline do not pile up in it.
void ForgetDeadline(const TimerKey& key);

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once when the context ends
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run by End(), if any
  std::thread::id running_thread;
  std::condition_variable callback_done;
  DoneRegistration parent_registration;
  std::optional<TimerKey> timer_key;  // while the deadline timer holds it

  ~ContextState() {
    if (timer_key) ForgetDeadline(*timer_key);
  }

  // Ends the context with err; the first call wins.
  void End(const Error& why) {
    std::optional<TimerKey> timed;
    {
      std::unique_lock lock(mu);
      if (err) return;
      err = why;
      timed = std::exchange(timer_key, std::nullopt);
      cv.notify_all();
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        auto fn = std::move(it->second);
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        callbacks.erase(it);
        lock.unlock();
        fn();
        // What the callback captured may hold the last handle of a child,
        // whose end unregisters it from this very context: let go unlocked.
        fn = nullptr;
        lock.lock();
        running_id = 0;
        callback_done.notify_all();
      }
    }
    // Not under mu: the timer takes its own lock first, then a context's.
    if (timed) ForgetDeadline(*timed);
  }
};

namespace {

// Ends contexts whose deadline passes, so that OnDone callbacks and waiters
// learn of it without polling. One thread for the whole process, started on
// first use and never stopped: threads that outlive main, static destructors
// and exit() itself (even from a callback on this thread) may still meet a
// deadline, so the timer is never destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* const timer = new DeadlineTimer;
    return *timer;
  }

  void Add(Context::Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    std::lock_guard lock(mu_);
    const TimerKey key{when, seq_++};
    {
      std::lock_guard state_lock(state->mu);
      if (state->err) return;  // ended meanwhile: nothing to wait for
      state->timer_key = key;
    }
    // The thread sleeps until the earliest entry: only a new earliest one
    // needs to wake it (a wake per context would cost every request a
    // thread switch).
    const bool earliest = entries_.empty() || when < entries_.begin()->when;
    entries_.insert({key.when, key.seq, state});
    if (earliest) cv_.notify_all();
  }

  void Remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    // Only a weak handle goes: no context's end or destruction runs here.
    entries_.erase(Entry{key.when, key.seq, {}});
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    uint64_t seq;
    std::weak_ptr<ContextState> state;
    bool operator<(const Entry& o) const {
      return when != o.when ? when < o.when : seq < o.seq;
    }
  };

  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Context::Clock::now() < first->when) {
        // A copy: the wait reads the time again after it wakes, when Remove
        // may have freed the entry.
        const Context::Clock::time_point when = first->when;
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = first->state.lock();
      entries_.erase(first);
      if (state) {
        lock.unlock();
        state->End(ErrDeadlineExceeded);
        state.reset();  // may be the last handle; its end must not run under mu_
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Entry> entries_;
  uint64_t seq_ = 0;
};

}  // namespace

void ForgetDeadline(const TimerKey& key) { DeadlineTimer::Get().Remove(key); }

size_t PendingDeadlines() { return DeadlineTimer::Get().Size(); }

}  // namespace detail

using detail::ContextState;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  auto state = state_.lock();
  if (state && id_ != 0) {
    // Destroyed after the lock is released, like the callbacks End runs.
    std::function<void()> unregistered;
    std::unique_lock lock(state->mu);
    if (auto it = state->callbacks.find(id_); it != state->callbacks.end()) {
      unregistered = std::move(it->second);
      state->callbacks.erase(it);
    }
    // Wait for a running call to finish, unless it is this very thread
    // unregistering from inside the callback.
    state->callback_done.wait(lock, [&] {
      return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
    });
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> background = std::make_shared<ContextState>();
  return Context(background);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<ContextState>();
  {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
  }
  std::weak_ptr<ContextState> weak = state;
  state->parent_registration = parent.OnDone([weak, weak_parent = std::weak_ptr<ContextState>(parent.state_)] {
    if (auto s = weak.lock()) {
      std::optional<Error> why;
      if (auto parent_state = weak_parent.lock()) {
        std::lock_guard lock(parent_state->mu);
        why = parent_state->err;
      }
      s->End(why.value_or(ErrCanceled));
    }
  });
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(ErrCanceled);
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool own = false;
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
      ctx.state_->deadline = deadline;
      own = true;
    }
  }
  if (own) {
    if (Clock::now() >= deadline) {
      ctx.state_->End(ErrDeadlineExceeded);
    } else {
      detail::DeadlineTimer::Get().Add(deadline, ctx.state_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

Status Context::Err() const {
  std::lock_guard lock(state_->mu);
  if (state_->err) return Fail(*state_->err);
  return Ok();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::WaitUntil(Clock::time_point when) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, when, [&] { return state_->err.has_value(); });
}

Status Context::Sleep(Clock::duration d) const {
  if (WaitFor(d)) return Err();
  return Ok();
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  fn();
  return DoneRegistration();
}

}  // namespace parvel::base
