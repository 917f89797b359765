/*
 * Checks ShortestDouble against a table of expected texts, running each one through JsonWriter's
 * Double as well so the two cannot differ. It also checks that, for random bit patterns, every
 * finite double's text parses back to the identical bits.
 */
#include "internal/base/shortest_double.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "internal/base/json_writer.h"

namespace parvel::base {
namespace {

TEST(ShortestDouble, WritesAsGoAndJavaScriptJson) {
  struct Case {
    double value;
    const char* want;
  };
  // The cases straddle both switch points of the notation. 0.000001 is plain while the next double
  // below it takes an exponent; 1e20 and the largest double under 1e21 are plain while 1e21 is
  // not.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {-3, "-3"},
      {0.1, "0.1"},
      {0.0125, "0.0125"},
      {0.00001, "0.00001"},
      {0.000001, "0.000001"},  // the smallest plain magnitude
      {9.999999999999997e-7, "9.999999999999997e-7"},  // the double below 1e-6,
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {-2.5e-7, "-2.5e-7"},
      {0.7999999999999999, "0.7999999999999999"},
      {123456789012345.67, "123456789012345.67"},
      {9007199254740991.0, "9007199254740991"},  // 2^53 - 1
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},  // not "...868928"
      {1152921504606846976.0, "1152921504606847000"},        // 2^60
      {-1e20, "-100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortestDouble(c.value), c.want) << c.want;
    EXPECT_EQ(JsonWriter().Double(c.value).str(), c.want) << c.want;
  }
}

// Whatever the double, its text reads back as the very same double.
TEST(ShortestDouble, ReadsBackExactly) {
  // A fixed seed makes the 20000 draws the same on every run, so a failure repeats.
  std::mt19937_64 rng(14);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits include infinities and NaNs, which have no JSON text and are skipped.
    if (!std::isfinite(v)) continue;
    std::string text = ShortestDouble(v);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    ASSERT_EQ(end, text.data() + text.size()) << text;
    // Bits are compared rather than values because -0 == 0 holds, and a sign lost on reading would
    // otherwise pass.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

}  // namespace
}  // namespace parvel::base
