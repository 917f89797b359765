// A JSON document as a tree that keeps every number as the text it was read
// from, for editors that rewrite a user's file and must not change a value
// they do not own: 1.50 stays 1.50 and 5.0 stays 5.0, where a DOM of doubles
// would write 1.5 and 5.
//
// Objects are maps ordered by the bytes of their keys, so writing a node
// through JsonWriter puts members in byte order; a member repeated in the
// input keeps its last value.
//
//   PARVEL_ASSIGN_OR_RETURN(JsonNode doc, ParseJsonNode(bytes));
//   if (auto* obj = doc.if_object()) (*obj)["k"] = JsonNode::String("v");
//   JsonWriter w("  ");
//   WriteJsonNode(w, doc);
//
// A node is a plain value: copyable, thread-compatible.
#ifndef PARVEL_INTERNAL_BASE_JSON_NODE_H_
#define PARVEL_INTERNAL_BASE_JSON_NODE_H_

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"

namespace parvel::base {

// How deep values may nest (the top-level value is at depth 1).
inline constexpr size_t kJsonNodeMaxDepth = 512;

struct JsonNode {
  // A number, exactly as written in the input.
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  using Array = std::vector<JsonNode>;
  using Object = std::map<std::string, JsonNode, std::less<>>;

  static JsonNode String(std::string s) { return JsonNode{std::move(s)}; }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
  const std::string* if_string() const { return std::get_if<std::string>(&value); }
  const Number* if_number() const { return std::get_if<Number>(&value); }
  const Array* if_array() const { return std::get_if<Array>(&value); }
  Array* if_array() { return std::get_if<Array>(&value); }
  const Object* if_object() const { return std::get_if<Object>(&value); }
  Object* if_object() { return std::get_if<Object>(&value); }

  bool operator==(const JsonNode&) const = default;

  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> value;
};

// Parses exactly one JSON value that white space may surround. Data after
// the value fails with ErrTrailingJSON (json_read.h); a syntax error, invalid
// UTF-8 and nesting deeper than kJsonNodeMaxDepth fail with the parser's
// message.
Result<JsonNode> ParseJsonNode(std::string_view text);

// Writes node: object members in byte order of their keys, numbers as their
// text.
void WriteJsonNode(JsonWriter& w, const JsonNode& node);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_NODE_H_
