// Driving the tray from an end-to-end test: parvel-tray-driver under Xvfb,
// and what it showed (its JSON lines on standard output).
#ifndef PARVEL_TESTS_E2E_TRAY_DRIVING_H_
#define PARVEL_TESTS_E2E_TRAY_DRIVING_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/child.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/x_display.h"

namespace parvel::e2e {

// xvfb-run's arguments for the driver with these options and steps, on a
// display of this test's own; each step may take up to a minute at this
// run's pace.
inline std::vector<std::string> DriverArguments(std::vector<std::string> args) {
  const auto step = std::chrono::duration_cast<std::chrono::seconds>(Scaled(60s));
  const int display = fakes::ReserveXDisplay();
  EXPECT_GE(display, 0) << "no free X display";
  args.insert(args.begin(), {"-n", std::to_string(display), PARVEL_TRAY_DRIVER, "--timeout",
                             std::to_string(step.count())});
  return args;
}

// The environment entry that keeps a sanitizer build's tray quiet about
// leaks in the libraries it loads (Qt, D-Bus, fontconfig), not ours.
inline std::string TrayLsanOptions() {
  return std::string("LSAN_OPTIONS=suppressions=") + PARVEL_TRAY_LSAN_SUPPRESSIONS +
         ":print_suppressions=0";
}

// How long a test waits for what the driver shows: a step may take up to a
// minute under load.
inline constexpr std::chrono::seconds kDriverPace{90};

// Waits until the driver has shown text.
inline bool Shows(Child& driver, const std::string& text) {
  return Await(
      [&] { return driver.Stdout().find(text) != std::string::npos; }, kDriverPace);
}

// What a failed step leaves to read: the driver's complaint and the last
// thing it saw.
inline std::string Seen(Child& driver) {
  std::string shown = driver.Stdout();
  while (shown.ends_with('\n')) shown.pop_back();
  const size_t at = shown.rfind('\n');
  return driver.Stderr() + "last shown: " + (at == std::string::npos ? shown : shown.substr(at + 1));
}

// The driver ends with every step done.
inline void ExpectDone(Child& driver) {
  const std::optional<int> status = driver.Wait(120s);
  ASSERT_TRUE(status) << driver.Stderr();
  EXPECT_EQ(*status, 0) << Seen(driver);
}

// Every "buttons":[...] that a window with text in its title or texts has
// shown, in the order the driver wrote them.
inline std::vector<std::string> ButtonsShownWith(Child& driver, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(driver.Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    boost::system::error_code ec;
    const boost::json::value shown = boost::json::parse(line, ec);
    if (ec || !shown.is_object() || !shown.as_object().contains("windows")) continue;
    for (const boost::json::value& window : shown.at("windows").as_array()) {
      bool has = window.at("title").as_string().find(text) != boost::json::string::npos;
      for (const boost::json::value& t : window.at("texts").as_array()) {
        has = has || t.as_string().find(text) != boost::json::string::npos;
      }
      if (has) found.push_back("\"buttons\":" + boost::json::serialize(window.at("buttons")));
    }
  }
  return found;
}

// Waits until a window with text shows exactly these buttons. A screen's
// buttons change while the app works (one is disabled while its action
// runs), so a test names the state it expects and waits for it, rather than
// reading whichever line it happened to catch last.
inline ::testing::AssertionResult ShowsButtons(Child& driver, const std::string& text,
                                               const std::string& buttons) {
  const auto shown = [&] {
    const std::vector<std::string> seen = ButtonsShownWith(driver, text);
    return std::find(seen.begin(), seen.end(), buttons) != seen.end();
  };
  if (Await(shown, kDriverPace)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "no window with \"" << text << "\" showed " << buttons
         << "; it showed: " << ::testing::PrintToString(ButtonsShownWith(driver, text));
}

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_TRAY_DRIVING_H_
