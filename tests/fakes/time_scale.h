// The pace of a test run: how much longer than usual a test may wait for a
// state to appear.
#ifndef PARVEL_TESTS_FAKES_TIME_SCALE_H_
#define PARVEL_TESTS_FAKES_TIME_SCALE_H_

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace parvel::fakes {

// PARVEL_TEST_TIME_SCALE (at least 1), set for the sanitizer builds, whose
// programs run several times slower. A deadline is only ever an upper bound,
// so a quick machine loses nothing by it.
inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("PARVEL_TEST_TIME_SCALE");
    const double parsed = text == nullptr ? 1.0 : std::strtod(text, nullptr);
    return parsed >= 1.0 ? parsed : 1.0;
  }();
  return scale;
}

// A deadline of limit at this run's pace.
template <typename Duration>
Duration Scaled(Duration limit) {
  return std::chrono::duration_cast<Duration>(limit * TimeScale());
}

// Polls done until it holds or limit (at this run's pace) passes; whether
// it held.
inline bool Await(const std::function<bool()>& done,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(40)) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // What a test waits for works on its own clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_TIME_SCALE_H_
