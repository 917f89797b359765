// Value equality of parsed JSON for the round-trip checks: numbers compare
// by value whatever form they were written in (1, 1.0E0 and -0 are the
// same value), objects by their members regardless of order.
#ifndef PARVEL_FUZZ_JSON_EQUAL_H_
#define PARVEL_FUZZ_JSON_EQUAL_H_

#include <boost/json/value.hpp>
#include <string_view>

namespace parvel::fuzz {

bool JsonEquivalent(const boost::json::value& a, const boost::json::value& b);
// True when v holds a number no JSON text can carry (the parser reads
// 1e400 as infinity); such a value is not expected to survive writing.
bool HoldsNonFiniteNumber(const boost::json::value& v);
// Both texts parse as one JSON value each and the values are equivalent.
bool JsonTextEquivalent(std::string_view a, std::string_view b);

}  // namespace parvel::fuzz

#endif  // PARVEL_FUZZ_JSON_EQUAL_H_
