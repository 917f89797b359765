/*
 * Converts between Time, a count of nanoseconds since 1970, and text. Split turns the count into a
 * calendar date and a time of day by floor division. FormatWhole writes the fixed
 * "YYYY-MM-DDTHH:MM:SS" part through PutDigits, and the three formatters differ only in the
 * fraction they add before "Z". ParseRFC3339 walks the text with a cursor shared by two small
 * lambdas and checks the result against the 64-bit range in 128-bit arithmetic. ParseDuration
 * reads Go-style duration text one number and unit at a time, and TimeBetween subtracts with
 * saturation.
 */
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
  // Division in C++ truncates toward zero, so a time before 1970 leaves a negative remainder, and
  // stepping one day back turns it into a floor. For ns = -1 this gives day 0 and rest -1, then
  // day -1 and rest kDay - 1, which is 1969-12-31T23:59:59.999999999.
  if (rest < 0) {
    rest += kDay;
    --day;
  }
  return {year_month_day(std::chrono::sys_days(days(day))), hh_mm_ss<nanoseconds>(nanoseconds(rest))};
}

// Writes v as exactly width digits, zero-filled, ending before end.
void PutDigits(char* end, uint64_t v, int width) {
  // Digits are written from the right, lowest first, so PutDigits(end, 7, 2) writes "07"; a value
  // with more digits than width keeps only its low digits.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS": every Time (nanoseconds from 1970) lies within
// the years 1677 to 2262.
std::string FormatWhole(const Parts& p) {
  const int year = static_cast<int>(p.date.year());
  std::string text = "0000-00-00T00:00:00";
  char* s = text.data();
  // Each end pointer is one past the field's last digit: the year fills offsets 0 to 3, the month
  // 5 to 6, the day 8 to 9, and the clock fields 11 to 12, 14 to 15 and 17 to 18, leaving the
  // template's separators in place.
  PutDigits(s + 4, static_cast<uint64_t>(year), 4);
  PutDigits(s + 7, static_cast<unsigned>(p.date.month()), 2);
  PutDigits(s + 10, static_cast<unsigned>(p.date.day()), 2);
  PutDigits(s + 13, static_cast<uint64_t>(p.clock.hours().count()), 2);
  PutDigits(s + 16, static_cast<uint64_t>(p.clock.minutes().count()), 2);
  PutDigits(s + 19, static_cast<uint64_t>(p.clock.seconds().count()), 2);
  return text;
}

}  // namespace

std::string FormatOutboxTime(Time t) {
  Parts p = Split(t);
  std::string text = FormatWhole(p);
  const size_t whole = text.size();
  // Makes room for '.', nine digits and 'Z'; the digits end just before the 'Z'. For 123456789 ns
  // past the second the text ends ".123456789Z", and for none it ends ".000000000Z".
  text.resize(whole + 11);
  text[whole] = '.';
  text.back() = 'Z';
  PutDigits(text.data() + whole + 10, static_cast<uint64_t>(p.clock.subseconds().count()), 9);
  return text;
}

std::string FormatRecordTime(Time t) {
  Parts p = Split(t);
  std::string text = FormatWhole(p);
  // Only a nonzero fraction reaches here, so find_last_not_of always finds a digit. For 500000000
  // ns, "{:09d}" gives "500000000", which trims to "5"; for 1 ns nothing is trimmed.
  if (auto ns = p.clock.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  return text + "Z";
}

std::string FormatSecondsTime(Time t) {
  // std::max lifts only times in the partial first second of the range up to this value; every
  // other time keeps its date and clock, and FormatWhole drops its fraction without rounding.
  constexpr Time kFirstWholeSecond = std::chrono::ceil<std::chrono::seconds>(Time::min());
  return FormatWhole(Split(std::max(t, kFirstWholeSecond))) + "Z";
}

nanoseconds TimeBetween(Time from, Time to) {
  // The difference of two 64-bit counts can need 65 bits, so it is taken in __int128 and then
  // clamped to the nanoseconds bounds.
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
    // The fraction is padded on the right to nine digits, so "25" becomes 250000000 ns.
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
    // The offset is subtracted to reach UTC: "03:04:05+02:00" gives 01:04:05Z, and
    // "23:30:00-01:00" gives 00:30:00 of the next day.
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
  // Days times 86400 fits in 64 bits for any four-digit year, but the product with 1e9 may not:
  // 9999-12-31 is about 2.5e11 seconds, or 2.5e20 ns. The product is formed in 128 bits before the
  // range check.
  const __int128 ns = static_cast<__int128>(seconds) * 1'000'000'000 + frac_ns;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max()) {
    return bad();
  }
  return Time(nanoseconds(static_cast<int64_t>(ns)));
}

namespace {

struct DurationUnit {
  std::string_view name;
  uint64_t ns;
};
constexpr DurationUnit kDurationUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<nanoseconds> ParseDuration(std::string_view text) {
  const auto bad = [&] {
    return Fail(Error("time: invalid duration \"" + std::string(text) + "\""));
  };
  // 2^63 is the size of the most negative result; a positive result must stay below it, which is
  // checked after the loop.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return bad();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return bad();
    // The whole part; more than 64 bits of it is an overflow.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kLimit - 1) / 10) return bad();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return bad();
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);
    // The fraction; digits beyond what 64 bits hold are dropped.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        // Once another digit would pass 2^63, full is set and the remaining digits are consumed
        // but ignored; scale counts only the digits kept.
        if (full || fraction > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          full = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      s.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return bad();
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !IsDigit(s[unit_end])) ++unit_end;
    const std::string_view name = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    const DurationUnit* unit = nullptr;
    for (const DurationUnit& u : kDurationUnits) {
      if (u.name == name) unit = &u;
    }
    if (unit == nullptr) return bad();
    if (whole > kLimit / unit->ns) return bad();
    uint64_t value = whole * unit->ns;
    // Example "1.5s": whole 1, fraction 5, scale 10 and unit 1e9 give 1e9 plus 5 * (1e9 / 10),
    // that is 1.5e9 ns.
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->ns) / scale));
      if (value > kLimit) return bad();
    }
    total += value;
    if (total > kLimit) return bad();
  }
  // total may equal 2^63 here, and 0 - total turns that into INT64_MIN, so
  // "-2562047h47m16.854775808s" is accepted; the same size without the sign is refused by the next
  // check.
  if (negative) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return bad();
  return nanoseconds(static_cast<int64_t>(total));
}

}  // namespace parvel::base
