#include "internal/base/json_read.h"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <iterator>

namespace parvel::base {
namespace {

namespace json = boost::json;

Status TypeError(std::string_view want, const json::value& got) {
  return JsonReadRules::Go(UnknownMembers::kRefuse).TypeError(want, got);
}

// Reads one scalar member under Go's rules: null leaves it as it was.
template <typename T>
JsonMemberReader Scalar(T& out) {
  return [&out](const json::value& v) -> Status {
    if (v.is_null() || JsonValueTo(v, out)) return Ok();
    return TypeError(JsonKindName<T>(), v);
  };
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

template <typename Members>
Status ReadObject(const json::value& value, const Members& members, UnknownMembers unknown) {
  const JsonReadRules rules = JsonReadRules::Go(unknown);
  if (value.is_null()) return Ok();
  if (!value.is_object()) return rules.TypeError("object", value);
  auto name = [&members](size_t i) { return std::data(members)[i].key; };
  for (const auto& [key, member_value] : value.get_object()) {
    const size_t i = rules.Match(key, std::size(members), name);
    if (i == std::size(members)) {
      PARVEL_RETURN_IF_ERROR(rules.Unknown(key));
      continue;
    }
    PARVEL_RETURN_IF_ERROR(std::data(members)[i].read(member_value));
  }
  return Ok();
}

}  // namespace

Result<json::value> ParseOneJsonValue(std::string_view text) {
  json::parser parser;
  boost::system::error_code ec;
  size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec) return Fail(Error("json: " + ec.message()));
  if (!IsJsonWhitespace(text.substr(used))) return Fail(ErrTrailingJSON);
  return parser.release();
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

JsonMemberReader JsonString(std::string& out) { return Scalar(out); }
JsonMemberReader JsonBool(bool& out) { return Scalar(out); }
JsonMemberReader JsonUint(uint64_t& out) { return Scalar(out); }
JsonMemberReader JsonUint32(uint32_t& out) { return Scalar(out); }
JsonMemberReader JsonInt(int64_t& out) { return Scalar(out); }
JsonMemberReader JsonDouble(double& out) { return Scalar(out); }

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
    out = json::serialize(v);
    return Ok();
  };
}

}  // namespace parvel::base
