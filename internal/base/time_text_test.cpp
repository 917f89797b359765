/*
 * Checks the time texts against fixed examples: the three formats, the ordering of outbox texts,
 * RFC 3339 parsing at both ends of the nanosecond range, round trips of formatted texts at those
 * ends, saturation in TimeBetween, and duration parsing. Parsed times are compared through
 * FormatRecordTime, so each expected text shows the instant in UTC.
 */
#include "internal/base/time_text.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace parvel::base {
namespace {

using namespace std::chrono;

// Dereferences the result without a check, so it is given only texts that parse.
Time At(std::string_view text) { return *ParseRFC3339(text); }

TEST(TimeTextTest, Formats) {
  Time t = At("2025-01-02T03:04:05Z");
  EXPECT_EQ(FormatOutboxTime(t), "2025-01-02T03:04:05.000000000Z");
  EXPECT_EQ(FormatRecordTime(t), "2025-01-02T03:04:05Z");
  EXPECT_EQ(FormatRecordTime(t + 500ms), "2025-01-02T03:04:05.5Z");
  // A fraction of 1 ns keeps all nine digits, since only trailing zeros are dropped.
  EXPECT_EQ(FormatRecordTime(t + 1ns), "2025-01-02T03:04:05.000000001Z");
  EXPECT_EQ(FormatOutboxTime(t + 123456789ns), "2025-01-02T03:04:05.123456789Z");
  // 999 ms is truncated, not rounded up to the next second.
  EXPECT_EQ(FormatSecondsTime(t + 999ms), "2025-01-02T03:04:05Z");
}

TEST(TimeTextTest, OutboxTextsOrderLikeTimes) {
  Time a = At("2025-01-02T03:04:05.9Z");
  Time b = At("2025-01-02T03:04:06Z");
  EXPECT_LT(FormatOutboxTime(a), FormatOutboxTime(b));
}

TEST(TimeTextTest, Parses) {
  struct Case {
    const char* text;
    // nullptr marks a text that ParseRFC3339 must refuse.
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02t03:04:05.25z", "2025-01-02T03:04:05.25Z"},
      {"2025-01-02T03:04:05.123456789+02:00", "2025-01-02T01:04:05.123456789Z"},
      {"2025-01-01T23:30:00-01:00", "2025-01-02T00:30:00Z"},
      {"2025-01-02T03:04:05.1234567891Z", nullptr},
      {"2025-01-02T03:04:05.Z", nullptr},
      {"2025-02-30T03:04:05Z", nullptr},
      {"2025-01-02 03:04:05Z", nullptr},
      {"2025-01-02T03:04:05", nullptr},
      {"2025-01-02T24:00:00Z", nullptr},
      {"2025-01-02T03:04:05Z ", nullptr},
      // The range of a nanosecond count: its ends, and past them (a "never"
      // such as 9999-12-31 must not wrap around to some other time).
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"2262-04-12T01:00:00+02:00", "2262-04-11T23:00:00Z"},
      {"9999-12-31T23:59:59Z", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
  };
  // The boundary cases are INT64_MAX and INT64_MIN nanoseconds from 1970. The "+02:00" case near
  // the top lies in range only once its offset is applied.
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    if (c.utc == nullptr) {
      EXPECT_FALSE(r) << c.text;
    } else {
      // ASSERT ends the test before *r is read from a failed result.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(FormatRecordTime(*r), c.utc) << c.text;
    }
  }
}

// Every text the formatters write reads back, at the ends of the range too:
// the whole second of the earliest time lies before the range.
TEST(TimeTextTest, FormattedTextsParse) {
  // Time::min() + 854775807ns is the last nanosecond before the range's first whole second, and 1
  // ns before 1970 takes the negative-remainder path in Split.
  for (Time t : {Time::min(), Time::min() + 854775807ns, Time::max(), At("1970-01-01T00:00:00Z") - 1ns}) {
    for (const std::string& text : {FormatOutboxTime(t), FormatRecordTime(t), FormatSecondsTime(t)}) {
      EXPECT_TRUE(ParseRFC3339(text)) << text;
    }
  }
  // The earliest Time is 00:12:43.145224192, whose whole second lies outside the range, so
  // 00:12:44 is written instead.
  EXPECT_EQ(FormatSecondsTime(Time::min()), "1677-09-21T00:12:44Z");
  // 854775808 ns after the earliest Time is exactly 00:12:44, so the text is the same.
  EXPECT_EQ(FormatSecondsTime(Time::min() + 854775808ns), "1677-09-21T00:12:44Z");
  // One nanosecond before 1970 falls on the previous day.
  EXPECT_EQ(FormatSecondsTime(At("1970-01-01T00:00:00Z") - 1ns), "1969-12-31T23:59:59Z");
}

TEST(TimeTextTest, TimeBetweenSaturates) {
  EXPECT_EQ(TimeBetween(At("2025-01-02T03:04:05Z"), At("2025-01-02T03:05:05Z")), 60s);
  EXPECT_EQ(TimeBetween(At("2025-01-02T03:05:05Z"), At("2025-01-02T03:04:05Z")), -60s);
  // These instants are about 584 years apart, more than a signed 64-bit nanosecond count spans in
  // either direction.
  EXPECT_EQ(TimeBetween(At("1678-01-01T00:00:00Z"), At("2262-01-01T00:00:00Z")), nanoseconds::max());
  EXPECT_EQ(TimeBetween(At("2262-01-01T00:00:00Z"), At("1678-01-01T00:00:00Z")), nanoseconds::min());
}

TEST(TimeTextTest, ParsesDurations) {
  // std::nullopt marks a text that must be refused; the extreme cases are INT64_MAX and INT64_MIN
  // nanoseconds, and one more than INT64_MAX is refused.
  const std::map<std::string, std::optional<nanoseconds>> cases = {
      {"250ms", 250ms},
      {"2s", 2s},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h30m", 90min},
      {"1m0.5s", 60500ms},
      {"10us", 10us},
      {"10\u00b5s", 10us},
      {"10\u03bcs", 10us},
      {"7ns", 7ns},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"+3s", 3s},
      {"-3s", -3s},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {"1S", std::nullopt},
      {"1 s", std::nullopt},
      {" 1s", std::nullopt},
      {"1s ", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    if (want) {
      // On failure the error text is printed, and ASSERT keeps *got from being read.
      ASSERT_TRUE(got) << text << ": " << got.error().Text();
      EXPECT_EQ(*got, *want) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
}

}  // namespace
}  // namespace parvel::base
