// A context that ends at the first of some signals (SIGINT, SIGTERM).
//
// While a SignalContext lives, the signals it names no longer have their
// default effect: the first one to arrive cancels Ctx(), later ones are
// absorbed. Destroying it (or Stop) puts back the default dispositions, so a
// signal that arrives afterwards acts as usual again. The handler only writes
// a byte to a pipe; a watcher thread does the cancelling, since cancelling a
// context is not async-signal-safe. At most one SignalContext may exist at a
// time in a process.
#ifndef PARVEL_INTERNAL_BASE_SIGNAL_CONTEXT_H_
#define PARVEL_INTERNAL_BASE_SIGNAL_CONTEXT_H_

#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::base {

class SignalContext {
 public:
  // A child of parent that is cancelled at the first of signals.
  static Result<std::unique_ptr<SignalContext>> Notify(const Context& parent,
                                                       std::initializer_list<int> signals);
  ~SignalContext() { Stop(); }
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  // The first of the signals that arrived, or 0.
  int Received() const;

  // Restores the default dispositions and ends the watcher. The context
  // stays as it is. Idempotent.
  void Stop();

 private:
  SignalContext(Context ctx, CancelFunc cancel, std::vector<int> signals, UniqueFd read_end,
                UniqueFd write_end);

  Context ctx_;
  CancelFunc cancel_;
  std::vector<int> signals_;
  UniqueFd read_end_;
  UniqueFd write_end_;
  UniqueFd stop_;  // eventfd that wakes the watcher to end it
  std::jthread watcher_;
  bool stopped_ = false;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_SIGNAL_CONTEXT_H_
