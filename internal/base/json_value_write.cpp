/*
 * Writes a Boost.JSON DOM through JsonWriter. WriteJsonValue recurses into arrays and objects, and
 * hands each object to WriteJsonObject, which sorts the members by the bytes of their keys before
 * writing them, so that equal documents give equal output whatever order their members were in.
 */
#include "internal/base/json_value_write.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cmath>
#include <string_view>
#include <vector>

namespace parvel::base {

void WriteJsonObject(JsonWriter& w, const boost::json::object& o) {
  // Pointers to the members are sorted rather than the members themselves, so no key or value is
  // copied; {"b":1,"a":2} comes out as {"a":2,"b":1}.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  w.BeginObject();
  for (const auto* kv : members) {
    w.Key(kv->key());
    WriteJsonValue(w, kv->value());
  }
  w.EndObject();
}

void WriteJsonValue(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_:
      if (std::isfinite(v.get_double())) {
        w.Double(v.get_double());
      } else {
        w.Null();
      }
      break;
    case boost::json::kind::string: w.String(v.get_string()); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteJsonValue(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object: WriteJsonObject(w, v.get_object()); break;
  }
}

}  // namespace parvel::base
