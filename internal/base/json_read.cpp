#include "internal/base/json_read.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <iterator>

#include "internal/base/json_value_builder.h"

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

namespace {

// Parses text with parser, which must be fresh or reset.
Status ParseWith(json::basic_parser<JsonValueBuilder>& parser, std::string_view text) {
  json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec == json::error::extra_data) return Fail(ErrTrailingJSON);
  if (ec) return Fail(WrapText(ErrJSONSyntax, "json: " + ec.message()));
  if (!IsJsonWhitespace(text.substr(std::min(used, text.size())))) return Fail(ErrTrailingJSON);
  return Ok();
}

}  // namespace

Result<json::value> ParseOneJsonValue(std::string_view text) {
  json::basic_parser<JsonValueBuilder> parser{json::parse_options{}};
  PARVEL_RETURN_IF_ERROR(ParseWith(parser, text));
  return parser.handler().Release();
}

struct JsonValueParser::State {
  // Most documents fit the buffer; larger ones take blocks from the heap,
  // given back at the next Parse.
  unsigned char buffer[16 << 10];
  json::monotonic_resource arena{buffer, sizeof buffer};
  json::basic_parser<JsonValueBuilder> parser{json::parse_options{}};
  // Allocated in the arena (moving it anywhere else would copy it).
  std::optional<json::value> value;
};

JsonValueParser::JsonValueParser() : state_(std::make_unique<State>()) {
  state_->parser.handler().UseStorage(json::storage_ptr(&state_->arena));
}

JsonValueParser::~JsonValueParser() = default;

Result<const json::value*> JsonValueParser::Parse(std::string_view text) {
  // Nothing may point into the arena once it is released.
  state_->value.reset();
  state_->parser.handler().Clear();
  state_->arena.release();
  state_->parser.reset();
  PARVEL_RETURN_IF_ERROR(ParseWith(state_->parser, text));
  return &state_->value.emplace(state_->parser.handler().Release());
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
JsonMemberReader JsonDouble(double& out) {
  return [&out](const json::value& v) -> Status {
    if (HoldsNonFiniteNumber(v)) return Fail(ErrJSONNumberRange);
    return Scalar(out)(v);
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
