// X displays for tests that run beside each other: xvfb-run -a takes the
// first display without a lock file, and two runs that start at once can
// both take it, the later one failing. A test asks xvfb-run for a display
// this process reserved instead (xvfb-run -n N). Header-only; for tests.
#ifndef PARVEL_TESTS_FAKES_X_DISPLAY_H_
#define PARVEL_TESTS_FAKES_X_DISPLAY_H_

#include <unistd.h>

#include <mutex>
#include <random>
#include <string>

#include "tests/fakes/test_locks.h"

namespace parvel::fakes {

// Test processes reserve from these; xvfb-run -a and Xvfb -displayfd start
// lower.
inline constexpr int kFirstTestDisplay = 200;
inline constexpr int kLastTestDisplay = 399;

// A display number no other test process holds and no X server uses now,
// held by this process until it exits (HoldTestLockFile); each call gives
// another. -1 when none is left.
inline int ReserveXDisplay() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  constexpr int span = kLastTestDisplay - kFirstTestDisplay + 1;
  const int start = static_cast<int>(std::random_device()() % span);
  for (int i = 0; i < span; ++i) {
    const int display = kFirstTestDisplay + (start + i) % span;
    const std::string name = std::to_string(display);
    if (::access(("/tmp/.X" + name + "-lock").c_str(), F_OK) == 0 ||
        ::access(("/tmp/.X11-unix/X" + name).c_str(), F_OK) == 0) {
      continue;  // an X server has it
    }
    // Held already (by another process, or this one from an earlier call):
    // look on.
    if (!HoldTestLockFile("/tmp/parvel-test-display-" + name + ".lock")) continue;
    return display;
  }
  return -1;
}

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_X_DISPLAY_H_
