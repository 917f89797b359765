/*
 * Start and Stop change the lifecycle state under the exclusive lock, and Current reads it under
 * the shared lock.
 */
#include "internal/core/status.h"

#include <mutex>

namespace parvel::core {

void State::Start() {
  std::unique_lock lock(mu_);
  // From stopped or stopping, the state goes straight to running.
  if (current_ != kStateRunning && current_ != kStateStarting) current_ = kStateRunning;
}

void State::Stop() {
  std::unique_lock lock(mu_);
  if (current_ != kStateStopped && current_ != kStateStopping) current_ = kStateStopped;
}

LifecycleState State::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

}  // namespace parvel::core
