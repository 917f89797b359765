// The time texts the service writes and reads, always UTC RFC 3339.
//
// Outbox time has exactly nine fractional digits and "Z", so every text has
// the same width and comparing texts orders them in time (SQL compares them
// directly). Record time drops trailing fractional zeros, and the point when
// the fraction is zero.
#ifndef PARVEL_INTERNAL_BASE_TIME_TEXT_H_
#define PARVEL_INTERNAL_BASE_TIME_TEXT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::base {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time stands for "not given"; it is the Unix epoch.
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

inline Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
}

// 2025-01-02T03:04:05.000000000Z
std::string FormatOutboxTime(Time t);
// 2025-01-02T03:04:05.5Z, 2025-01-02T03:04:05Z
std::string FormatRecordTime(Time t);
// 2025-01-02T03:04:05Z: whole seconds, the fraction dropped. In the first
// second of the range, whose whole second lies before the earliest Time,
// the first whole second after it is written, so that ParseRFC3339 reads
// every text written here.
std::string FormatSecondsTime(Time t);

// The time from `from` to `to` (negative when `to` is earlier), saturated
// at the bounds of nanoseconds instead of wrapping: two instants 584 years
// apart never come out as close.
std::chrono::nanoseconds TimeBetween(Time from, Time to);

// Parses RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9
// digits, then "Z" or a numeric offset "+HH:MM"/"-HH:MM". "T" and "Z" may be
// lower case, as RFC 3339 allows.
Result<Time> ParseRFC3339(std::string_view text);

// Parses a duration text as Go's time.ParseDuration does: an optional sign,
// then one or more decimal numbers (a fraction allowed), each followed by a
// unit "ns", "us" (or "µs"), "ms", "s", "m" or "h": "250ms", "1.5s",
// "1h30m". "0" alone needs no unit. A text that does not fit 64 bits of
// nanoseconds is refused.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_TIME_TEXT_H_
