// The tolerant JSON reader (Go's member rules): one value per input; a
// record of every member kind read under both unknown-member rules writes
// back as JSON that reads to the same record; parsed values write out in
// the map order and read back as the same value.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/json_equal.h"
#include "fuzz/replay.h"
#include "internal/base/json_read.h"
#include "internal/base/json_value_write.h"
#include "internal/base/json_writer.h"
#include "internal/base/record.h"

namespace {

using namespace parvel::base;

struct Record {
  std::string text;
  bool flag = false;
  uint64_t count = 0;
  uint32_t small = 0;
  int64_t signed_count = 0;
  double number = 0;
  std::optional<std::vector<std::string>> list;
  std::map<std::string, std::string> map;
  std::string raw;

  static constexpr auto JsonMembers() {
    return MemberTable(Member("text", &Record::text), Member("flag", &Record::flag),
                       Member("count", &Record::count), Member("small", &Record::small),
                       Member("signed", &Record::signed_count), Member("number", &Record::number),
                       Member("list", &Record::list), Member("map", &Record::map),
                       Member("raw", &Record::raw, kRawJson, kOmitEmpty));
  }

  Status Read(const boost::json::value& v, UnknownMembers unknown) {
    return ReadJson(v, *this, unknown);
  }
  std::string Write() const { return ToJson(*this); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = ParseOneJsonValue(input);
  if (!value) return 0;
  PARVEL_FUZZ_CHECK(!TrimJsonWhitespace(input).empty());

  // A parsed value writes out (sorted members) as JSON of the same value.
  JsonWriter w;
  WriteJsonValue(w, *value);
  const std::string written = std::move(w).Take();
  auto reread = ParseOneJsonValue(written);
  PARVEL_FUZZ_CHECK(reread.has_value());
  if (!parvel::fuzz::HoldsNonFiniteNumber(*value)) PARVEL_FUZZ_CHECK(parvel::fuzz::JsonEquivalent(*value, *reread));

  for (UnknownMembers unknown : {UnknownMembers::kIgnore, UnknownMembers::kRefuse}) {
    Record first;
    if (!first.Read(*value, unknown)) continue;
    const std::string text = first.Write();
    auto parsed = ParseOneJsonValue(text);
    PARVEL_FUZZ_CHECK(parsed.has_value());
    Record second;
    PARVEL_FUZZ_CHECK(second.Read(*parsed, UnknownMembers::kRefuse).has_value());
    PARVEL_FUZZ_CHECK(parvel::fuzz::JsonTextEquivalent(text, second.Write()));
  }
  return 0;
}
