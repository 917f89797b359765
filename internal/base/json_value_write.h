// Writes a parsed JSON value (a Boost.JSON DOM) through JsonWriter with the
// members of every object in ascending byte order of their keys, the order
// in which Go writes a map, so that free-form maps come out the same bytes
// whatever order they were built or parsed in.
#ifndef PARVEL_INTERNAL_BASE_JSON_VALUE_WRITE_H_
#define PARVEL_INTERNAL_BASE_JSON_VALUE_WRITE_H_

#include <boost/json/value.hpp>

#include "internal/base/json_writer.h"

namespace parvel::base {

// Non-finite doubles, which JSON cannot carry, are written as null.
void WriteJsonValue(JsonWriter& w, const boost::json::value& v);
void WriteJsonObject(JsonWriter& w, const boost::json::object& o);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_VALUE_WRITE_H_
