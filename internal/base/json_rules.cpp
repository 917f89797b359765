/*
 * Helpers shared by the JSON readers. Whitespace tests cover only the four JSON white-space bytes.
 * Conversions from a boost::json::value to C++ scalars return false on a kind or range mismatch
 * and then leave out unchanged. JsonReadRules supplies the error text and the member-name folding,
 * picking a fixed error in strict mode or a message naming the key or kind otherwise.
 */
#include "internal/base/json_rules.h"

#include <boost/json/kind.hpp>
#include <cmath>

namespace parvel::base {
namespace {

namespace json = boost::json;

// Only space, tab, line feed and carriage return count, as in the JSON grammar.
bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Empty text counts as white space, so nothing after a value is accepted.
bool IsJsonWhitespace(std::string_view text) {
  for (char c : text) {
    if (!IsWs(c)) return false;
  }
  return true;
}

// Text made only of white space trims to an empty view.
std::string_view TrimJsonWhitespace(std::string_view text) {
  while (!text.empty() && IsWs(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWs(text.back())) text.remove_suffix(1);
  return text;
}

bool JsonValueTo(const json::value& v, std::string& out) {
  const json::string* s = v.if_string();
  if (s == nullptr) return false;
  out.assign(s->data(), s->size());
  return true;
}

bool JsonValueTo(const json::value& v, bool& out) {
  const bool* b = v.if_bool();
  if (b == nullptr) return false;
  out = *b;
  return true;
}

bool JsonValueTo(const json::value& v, double& out) {
  // Integer kinds are accepted too and converted to double.
  if (!v.is_number()) return false;
  // A number beyond the double range reads as infinity, which no JSON text
  // could carry on: refused like any value a double cannot hold.
  const double d = v.to_number<double>();
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

// An int64 is taken as it is. A uint64 is taken only within the signed range, so
// 9223372036854775808 fails, and a double kind always fails, so 1.0 is refused.
bool JsonValueTo(const json::value& v, int64_t& out) {
  if (const int64_t* i = v.if_int64()) {
    out = *i;
    return true;
  }
  if (const uint64_t* u = v.if_uint64(); u != nullptr && std::in_range<int64_t>(*u)) {
    out = static_cast<int64_t>(*u);
    return true;
  }
  return false;
}

bool JsonValueTo(const json::value& v, uint64_t& out) {
  if (const uint64_t* u = v.if_uint64()) {
    out = *u;
    return true;
  }
  // A negative int64 such as -1 fails instead of wrapping around.
  if (const int64_t* i = v.if_int64(); i != nullptr && *i >= 0) {
    out = static_cast<uint64_t>(*i);
    return true;
  }
  return false;
}

// Strict rules report a fixed error without the key. Otherwise kIgnore skips the member, and any
// other choice names the key in the message.
Status JsonReadRules::Unknown(std::string_view key) const {
  if (strict_) return Fail(ErrJSONUnknownMember);
  if (unknown_ == UnknownMembers::kIgnore) return Ok();
  return Fail(Error("json: unknown field \"" + std::string(key) + "\""));
}

Status JsonReadRules::TypeError(std::string_view want, const json::value& got) const {
  if (strict_) return Fail(ErrJSONType);
  return Fail(Error("json: cannot read " + std::string(json::to_string(got.kind())) + " into " +
                    std::string(want)));
}

// folded_key is already folded; only name is folded here. A name with any byte of 0x80 or above
// goes through FoldJSONName. An ASCII name is lowered byte by byte, so "Name" matches a folded key
// "name", and lengths must be equal since ASCII folding keeps one byte per character.
bool JsonReadRules::FoldedNameEqual(std::string_view folded_key, std::string_view name) {
  // Member names are ASCII as a rule; they fold without a table.
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return FoldJSONName(name) == folded_key;
  }
  if (folded_key.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (folded_key[i] != c) return false;
  }
  return true;
}

}  // namespace parvel::base
