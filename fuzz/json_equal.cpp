/*
 * Compares parsed boost::json values by meaning rather than by spelling: numbers across int64,
 * uint64 and double storage, arrays in order, objects by members in any order, and other kinds by
 * boost equality. JsonTextEquivalent parses both texts first, and HoldsNonFiniteNumber walks the
 * same tree.
 */
#include "fuzz/json_equal.h"

#include <algorithm>
#include <cmath>

#include "internal/base/json_read.h"

namespace parvel::fuzz {

bool JsonEquivalent(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    // If either side is a double, both compare as doubles, so 1 and 1.0 are equal.
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    // One side is int64, the other uint64: int64 5 equals uint64 5, while int64 -1 never matches
    // any unsigned value.
    const int64_t i = a.is_int64() ? a.get_int64() : b.get_int64();
    const uint64_t u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
    return i >= 0 && static_cast<uint64_t>(i) == u;
  }
  // A number never equals a non-number, such as the string "1".
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!JsonEquivalent(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    // Equal sizes plus every key of x found in y with an equivalent value.
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const boost::json::value* other = y.if_contains(member.key());
      if (other == nullptr || !JsonEquivalent(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool HoldsNonFiniteNumber(const boost::json::value& v) {
  if (v.is_double()) return !std::isfinite(v.get_double());
  if (v.is_array()) {
    const auto& a = v.get_array();
    return std::any_of(a.begin(), a.end(), [](const auto& e) { return HoldsNonFiniteNumber(e); });
  }
  if (v.is_object()) {
    const auto& o = v.get_object();
    return std::any_of(o.begin(), o.end(), [](const auto& m) { return HoldsNonFiniteNumber(m.value()); });
  }
  return false;
}

bool JsonTextEquivalent(std::string_view a, std::string_view b) {
  auto x = base::ParseOneJsonValue(a);
  auto y = base::ParseOneJsonValue(b);
  // Either text failing to parse gives false.
  return x && y && JsonEquivalent(*x, *y);
}

}  // namespace parvel::fuzz
