#include "internal/base/json_read.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <limits>

#include "internal/base/json_value_builder.h"

namespace parvel::base {
namespace {

namespace json = boost::json;

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Status TypeError(std::string_view want, const json::value& got) {
  return Fail(Error(std::string("json: cannot read ") + std::string(json::to_string(got.kind())) +
                    " into " + std::string(want)));
}

// Folds one code point of key for comparison with an ASCII name: ASCII
// letters to lower case, the Kelvin sign to k and the long s to s. Returns
// the number of bytes consumed, or 0 when the next code point cannot match
// any ASCII character.
size_t FoldNext(std::string_view key, size_t i, char& folded) {
  unsigned char c = static_cast<unsigned char>(key[i]);
  if (c < 0x80) {
    folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    return 1;
  }
  if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
    folded = 'k';
    return 3;
  }
  if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
    folded = 's';
    return 2;
  }
  return 0;
}

// The parser reads a number beyond the double range as infinity (1e400);
// written back, that is not JSON.
bool HoldsNonFiniteNumber(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HoldsNonFiniteNumber(e)) return true;
      }
      return false;
    case json::kind::object:
      for (const auto& m : v.get_object()) {
        if (HoldsNonFiniteNumber(m.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

template <typename Members>
Status ReadObject(const json::value& value, const Members& members, UnknownMembers unknown) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return TypeError("object", value);
  for (const auto& [key, member_value] : value.get_object()) {
    const JsonMember* match = nullptr;
    for (const auto& m : members) {
      if (m.key == key) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& m : members) {
        if (JsonKeyFoldEqual(key, m.key)) {
          match = &m;
          break;
        }
      }
    }
    if (match == nullptr) {
      if (unknown == UnknownMembers::kIgnore) continue;
      return Fail(Error("json: unknown field \"" + std::string(key) + "\""));
    }
    if (auto st = match->read(member_value); !st) return st;
  }
  return Ok();
}

}  // namespace

Result<json::value> ParseOneJsonValue(std::string_view text) {
  json::basic_parser<JsonValueBuilder> parser{json::parse_options{}};
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == json::error::extra_data) return Fail(ErrTrailingJSON);
  if (ec) return Fail(Error("json: " + ec.message()));
  if (!IsJsonWhitespace(text.substr(std::min(used, text.size())))) return Fail(ErrTrailingJSON);
  return parser.handler().Release();
}

bool IsJsonWhitespace(std::string_view text) {
  for (char c : text) {
    if (!IsWs(c)) return false;
  }
  return true;
}

std::string_view TrimJsonWhitespace(std::string_view text) {
  while (!text.empty() && IsWs(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWs(text.back())) text.remove_suffix(1);
  return text;
}

bool JsonKeyFoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char a;
    size_t used = FoldNext(key, i, a);
    if (used == 0) return false;
    char b = name[j];
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
    i += used;
    ++j;
  }
  return i == key.size() && j == name.size();
}

Status ReadJsonObject(const json::value& value, std::initializer_list<JsonMember> members,
                      UnknownMembers unknown) {
  return ReadObject(value, members, unknown);
}

Status ReadJsonObject(const json::value& value, const std::vector<JsonMember>& members,
                      UnknownMembers unknown) {
  return ReadObject(value, members, unknown);
}

JsonMemberReader JsonString(std::string& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) return Ok();
    if (!v.is_string()) return TypeError("string", v);
    out.assign(v.get_string().data(), v.get_string().size());
    return Ok();
  };
}

JsonMemberReader JsonBool(bool& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) return Ok();
    if (!v.is_bool()) return TypeError("bool", v);
    out = v.get_bool();
    return Ok();
  };
}

JsonMemberReader JsonUint(uint64_t& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) return Ok();
    if (v.is_uint64()) {
      out = v.get_uint64();
      return Ok();
    }
    if (v.is_int64() && v.get_int64() >= 0) {
      out = static_cast<uint64_t>(v.get_int64());
      return Ok();
    }
    return TypeError("unsigned integer", v);
  };
}

JsonMemberReader JsonUint32(uint32_t& out) {
  return [&out](const json::value& v) -> Status {
    uint64_t wide = out;
    if (auto st = JsonUint(wide)(v); !st) return st;
    if (wide > std::numeric_limits<uint32_t>::max()) return TypeError("unsigned 32-bit integer", v);
    out = static_cast<uint32_t>(wide);
    return Ok();
  };
}

JsonMemberReader JsonInt(int64_t& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) return Ok();
    if (v.is_int64()) {
      out = v.get_int64();
      return Ok();
    }
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get_uint64());
      return Ok();
    }
    return TypeError("integer", v);
  };
}

JsonMemberReader JsonDouble(double& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) return Ok();
    if (!v.is_number()) return TypeError("number", v);
    if (HoldsNonFiniteNumber(v)) return Fail(ErrJSONNumberRange);
    out = v.to_number<double>();
    return Ok();
  };
}

JsonMemberReader JsonStringList(std::optional<std::vector<std::string>>& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) {
      out.reset();
      return Ok();
    }
    if (!v.is_array()) return TypeError("array", v);
    std::vector<std::string> list;
    list.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) {
      if (!item.is_string()) return TypeError("string", item);
      list.emplace_back(item.get_string().data(), item.get_string().size());
    }
    out = std::move(list);
    return Ok();
  };
}

JsonMemberReader JsonStringMap(std::map<std::string, std::string>& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null()) {
      out.clear();
      return Ok();
    }
    if (!v.is_object()) return TypeError("object", v);
    std::map<std::string, std::string> map;
    for (const auto& [key, item] : v.get_object()) {
      if (!item.is_string()) return TypeError("string", item);
      map[std::string(key)] = std::string(item.get_string().data(), item.get_string().size());
    }
    out = std::move(map);
    return Ok();
  };
}

JsonMemberReader JsonRaw(std::string& out) {
  return [&out](const json::value& v) -> Status {
    if (HoldsNonFiniteNumber(v)) return Fail(ErrJSONNumberRange);
    out = json::serialize(v);
    return Ok();
  };
}

}  // namespace parvel::base
