#include "internal/base/time_text.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace parvel::base {
namespace {

using std::chrono::days;
using std::chrono::hh_mm_ss;
using std::chrono::nanoseconds;
using std::chrono::year_month_day;

struct Parts {
  year_month_day date;
  hh_mm_ss<nanoseconds> clock;
};

Parts Split(Time t) {
  // In nanosecond counts of their own: the midnight before the earliest
  // Time lies outside the nanosecond range, so t - floor<days>(t) overflows.
  constexpr int64_t kDay = int64_t{86400} * 1'000'000'000;
  const int64_t ns = t.time_since_epoch().count();
  int64_t day = ns / kDay, rest = ns % kDay;
  if (rest < 0) {
    rest += kDay;
    --day;
  }
  return {year_month_day(std::chrono::sys_days(days(day))), hh_mm_ss<nanoseconds>(nanoseconds(rest))};
}

std::string FormatWhole(const Parts& p) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()),
                     p.clock.hours().count(), p.clock.minutes().count(),
                     p.clock.seconds().count());
}

}  // namespace

std::string FormatOutboxTime(Time t) {
  Parts p = Split(t);
  return fmt::format("{}.{:09d}Z", FormatWhole(p), p.clock.subseconds().count());
}

std::string FormatRecordTime(Time t) {
  Parts p = Split(t);
  std::string text = FormatWhole(p);
  if (auto ns = p.clock.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  return text + "Z";
}

std::string FormatSecondsTime(Time t) {
  constexpr Time kFirstWholeSecond = std::chrono::ceil<std::chrono::seconds>(Time::min());
  return FormatWhole(Split(std::max(t, kFirstWholeSecond))) + "Z";
}

nanoseconds TimeBetween(Time from, Time to) {
  const __int128 d = static_cast<__int128>(to.time_since_epoch().count()) - from.time_since_epoch().count();
  if (d > std::numeric_limits<int64_t>::max()) return nanoseconds::max();
  if (d < std::numeric_limits<int64_t>::min()) return nanoseconds::min();
  return nanoseconds(static_cast<int64_t>(d));
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("invalid RFC 3339 time \"{}\"", s)); };
  size_t i = 0;
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  auto expect = [&](char a, char b = '\0') {
    if (i < s.size() && (s[i] == a || (b != '\0' && s[i] == b))) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T', 't') || !digits(2, hour) || !expect(':') || !digits(2, minute) ||
      !expect(':') || !digits(2, second)) {
    return bad();
  }
  int64_t frac_ns = 0;
  if (expect('.')) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0 || n > 9) return bad();
    for (size_t k = 0; k < 9; ++k) {
      frac_ns = frac_ns * 10 + (k < n ? s[start + k] - '0' : 0);
    }
  }
  int offset_minutes = 0;
  if (!expect('Z', 'z')) {
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return bad();
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset_minutes = sign * (oh * 60 + om);
  }
  if (i != s.size()) return bad();
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // A Time counts nanoseconds in 64 bits (the years 1677 to 2262); a time
  // outside that range is refused rather than wrapped around to another.
  const int64_t seconds = int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 +
                          hour * 3600 + minute * 60 + second - int64_t{offset_minutes} * 60;
  const __int128 ns = static_cast<__int128>(seconds) * 1'000'000'000 + frac_ns;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return bad();
  }
  return Time(nanoseconds(static_cast<int64_t>(ns)));
}

}  // namespace parvel::base
