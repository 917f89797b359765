// Time texts: every text the formatters write parses back (the record and
// outbox forms to the same instant, the seconds form to the same whole
// second), whether the instant came from a parsed text or from raw bytes.
#include <chrono>
#include <cstring>

#include "fuzz/replay.h"
#include "internal/base/time_text.h"

namespace {

using namespace parvel::base;
using std::chrono::nanoseconds;

void CheckFormats(Time t) {
  auto record = ParseRFC3339(FormatRecordTime(t));
  PARVEL_FUZZ_CHECK(record.has_value() && *record == t);
  auto outbox = ParseRFC3339(FormatOutboxTime(t));
  PARVEL_FUZZ_CHECK(outbox.has_value() && *outbox == t);
  const std::string whole_text = FormatSecondsTime(t);
  auto whole = ParseRFC3339(whole_text);
  PARVEL_FUZZ_CHECK(whole.has_value());
  PARVEL_FUZZ_CHECK(std::chrono::abs(TimeBetween(t, *whole)) < std::chrono::seconds(1));
  PARVEL_FUZZ_CHECK(FormatSecondsTime(*whole) == whole_text);
  // Outbox texts have one width, so they order as the times do.
  PARVEL_FUZZ_CHECK(FormatOutboxTime(t).size() == 30);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto t = ParseRFC3339(input)) CheckFormats(*t);
  if (size >= 16) {
    int64_t a = 0, b = 0;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    const Time ta{nanoseconds(a)}, tb{nanoseconds(b)};
    CheckFormats(ta);
    const nanoseconds d = TimeBetween(ta, tb);
    PARVEL_FUZZ_CHECK((d > nanoseconds::zero()) == (tb > ta));
    PARVEL_FUZZ_CHECK((d == nanoseconds::zero()) == (tb == ta));
    const __int128 exact = static_cast<__int128>(b) - a;
    if (exact >= INT64_MIN && exact <= INT64_MAX) PARVEL_FUZZ_CHECK(d.count() == exact);
  }
  return 0;
}
