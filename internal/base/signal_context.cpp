/*
 * Turns the first of a set of signals into cancellation of a child context. Notify claims the
 * process-wide pipe slot, starts a watcher thread polling the pipe's read end and a stop eventfd,
 * and then installs OnSignal. The handler records the first signal and writes a byte; the watcher
 * drains the pipe and calls cancel. Stop undoes this in order: default dispositions, release of
 * the slot, a write to the eventfd and a join of the watcher.
 */
#include "internal/base/signal_context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace parvel::base {
namespace {

// The pipe the handler writes to; -1 when no SignalContext is active.
std::atomic<int> g_signal_pipe{-1};
// The first signal that arrived; 0 for none.
std::atomic<int> g_first_signal{0};
// A signal handler may only touch atomics that need no internal lock, or it could deadlock on code
// it interrupted.
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores it");

extern "C" void OnSignal(int sig) {
  // The handler can run between a failing call and that call's errno check, and write may change
  // errno, so errno is put back.
  const int saved = errno;
  int none = 0;
  // Only the exchange from 0 succeeds, so later signals leave the first one recorded.
  g_first_signal.compare_exchange_strong(none, sig, std::memory_order_relaxed);
  const int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    // The pipe is non-blocking. When it is full the write fails without blocking the handler, and
    // the bytes already queued still wake the watcher.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(Context ctx, CancelFunc cancel, std::vector<int> signals,
                             UniqueFd read_end, UniqueFd write_end)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      signals_(std::move(signals)),
      read_end_(std::move(read_end)),
      write_end_(std::move(write_end)) {}

Result<std::unique_ptr<SignalContext>> SignalContext::Notify(const Context& parent,
                                                             std::initializer_list<int> signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("pipe", errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Fail(SysError("eventfd", errno));
  int expected = -1;
  // Only one context can hold the slot. A second Notify fails here, before it installs any
  // handler.
  if (!g_signal_pipe.compare_exchange_strong(expected, write_end.get())) {
    return Fail("a signal context is already active");
  }
  // Reset so that Received reports only signals that arrive for this context.
  g_first_signal.store(0, std::memory_order_relaxed);
  auto [ctx, cancel] = Context::WithCancel(parent);
  std::unique_ptr<SignalContext> sc(new SignalContext(ctx, cancel, signals, std::move(read_end),
                                                      std::move(write_end)));
  sc->stop_ = std::move(stop);
  sc->watcher_ = std::jthread([read = sc->read_end_.get(), stop = sc->stop_.get(), cancel] {
    pollfd fds[2] = {{read, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop event is checked before the pipe, so Stop ends the watcher without cancelling
      // even if a byte is pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char buf[64];
        // Draining every queued byte turns several signals into one wakeup. The read end is
        // non-blocking, so the loop ends once the pipe is empty.
        while (::read(read, buf, sizeof buf) > 0) {
        }
        cancel();
      }
    }
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // With SA_RESTART, interruptible system calls in other code resume after the handler instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      const int err = errno;
      // Stop sets SIG_DFL for every signal in signals_, including those installed before the
      // failure, then frees the slot and joins the watcher.
      sc->Stop();
      return Fail(SysError("sigaction", err));
    }
  }
  return sc;
}

int SignalContext::Received() const { return g_first_signal.load(std::memory_order_relaxed); }

void SignalContext::Stop() {
  if (stopped_) return;
  stopped_ = true;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals_) ::sigaction(sig, &sa, nullptr);
  // Freed only after the defaults are back, so that a following Notify can claim the slot.
  g_signal_pipe.store(-1);
  const uint64_t one = 1;
  // Makes the eventfd readable, which wakes the watcher's poll on fds[1] and ends its loop.
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace parvel::base
