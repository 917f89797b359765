// The strict JSON reader of peer replies and stored records: what it accepts
// keeps every rule it promises (valid Unicode, no member name twice after
// lower-casing, nesting at most 64 deep), the records read from it match
// their names, and its written form is accepted again as the same value.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fuzz/json_equal.h"
#include "fuzz/replay.h"
#include "internal/base/json_value_write.h"
#include "internal/base/json_writer.h"
#include "internal/base/strict_json.h"

namespace {

using namespace parvel::base;

const Error kRefused("refused");

// Checks the rules on the decoded value; returns the depth below v.
int CheckRules(const boost::json::value& v) {
  int depth = 0;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) depth = std::max(depth, 1 + CheckRules(e));
  } else if (v.is_object()) {
    std::set<std::string> folded;
    std::vector<std::string_view> names;
    for (const auto& m : v.get_object()) {
      PARVEL_FUZZ_CHECK(folded.insert(FoldJSONName(m.key())).second);
      names.push_back(m.key());
      depth = std::max(depth, 1 + CheckRules(m.value()));
    }
    // A record of exactly its own names reads every member.
    auto rec = JSONRecord::Read(v, names);
    PARVEL_FUZZ_CHECK(rec.has_value());
    for (std::string_view name : names) {
      const boost::json::value* member = rec->Get(name);
      PARVEL_FUZZ_CHECK(member != nullptr);
      std::string s;
      int64_t i = 0;
      uint64_t u = 0;
      bool b = false;
      PARVEL_FUZZ_CHECK(rec->String(name, s).has_value() == (member->is_string() || member->is_null()));
      if (rec->Int64(name, i)) PARVEL_FUZZ_CHECK(member->is_null() || member->get_int64() == i);
      if (rec->Uint64(name, u)) PARVEL_FUZZ_CHECK(member->is_null() || member->to_number<uint64_t>() == u);
      PARVEL_FUZZ_CHECK(rec->Bool(name, b).has_value() == (member->is_bool() || member->is_null()));
    }
    PARVEL_FUZZ_CHECK(HasExactMembers(v, names) ==
                      std::none_of(names.begin(), names.end(),
                                   [&](std::string_view n) { return v.get_object().at(n).is_null(); }));
  }
  return depth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = DecodeStrictJSON(input, kRefused);
  if (!value) return 0;
  PARVEL_FUZZ_CHECK(ValidJSONUnicode(input));
  PARVEL_FUZZ_CHECK(CheckRules(*value) <= kStrictJSONMaxDepth);

  JsonWriter w;
  WriteJsonValue(w, *value);
  const std::string written = std::move(w).Take();
  auto again = DecodeStrictJSON(written, kRefused);
  PARVEL_FUZZ_CHECK(again.has_value());
  if (!parvel::fuzz::HoldsNonFiniteNumber(*value))
    PARVEL_FUZZ_CHECK(parvel::fuzz::JsonEquivalent(*value, *again));
  return 0;
}
