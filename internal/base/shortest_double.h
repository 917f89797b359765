// The one text of a double used wherever a number leaves the service as
// JSON: the shortest decimal that reads back as the same double, written
// plainly from 1e-6 up to below 1e21 and with an exponent otherwise
// ("1e-7", "2.5e-7", "1e+21"), exactly as Go's encoding/json and
// JavaScript's JSON.stringify write it. Thread-safe.
#ifndef PARVEL_INTERNAL_BASE_SHORTEST_DOUBLE_H_
#define PARVEL_INTERNAL_BASE_SHORTEST_DOUBLE_H_

#include <string>

namespace parvel::base {

// v must be finite (JSON has no text for infinity or NaN). Negative zero is
// "-0", as Go writes it.
void AppendShortestDouble(std::string& out, double v);
std::string ShortestDouble(double v);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_SHORTEST_DOUBLE_H_
