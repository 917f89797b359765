/*
 * Parses JSON text into a JsonNode tree through Boost.JSON's basic_parser, and writes such a tree
 * back through JsonWriter. The parser calls NodeBuilder's on_* events in document order. The
 * builder keeps a stack of open containers and one text buffer for strings, keys and numbers that
 * arrive in pieces, and attaches each finished value to the container on top, or makes it the root
 * when the stack is empty. ParseJsonNode caps nesting at kJsonNodeMaxDepth and requires that only
 * JSON white space follows the value. WriteJsonNode walks the tree recursively over the node's
 * variant.
 */
#include "internal/base/json_node.h"

#include <optional>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "internal/base/json_read.h"

namespace parvel::base {
namespace {

namespace json = boost::json;

// Builds the tree from the parser's events. Strings, keys and numbers may
// arrive in parts; text_ collects them.
class NodeBuilder {
 public:
  // basic_parser reads these limits from its handler type; they are set to Boost's own container
  // and string maxima.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Meant for use once after a complete parse, when root_ has been set by the last Add; it moves
  // the tree out.
  JsonNode Release() { return std::move(*root_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return Open<JsonNode::Object>(); }
  bool on_object_end(std::size_t, json::error_code&) { return Close(); }
  bool on_array_begin(json::error_code&) { return Open<JsonNode::Array>(); }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return Append(s); }
  // The last piece is appended before the whole key moves into the top container, and the exchange
  // leaves text_ empty for the next token.
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    Append(s);
    open_.back().key = std::exchange(text_, {});
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return Append(s); }
  // A string value completes the same way as a key, but is added as a node instead of being held
  // as a key.
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    Append(s);
    return Add(JsonNode{std::exchange(text_, {})});
  }
  bool on_number_part(json::string_view s, json::error_code&) { return Append(s); }
  // The parsed number is ignored; only its text, joined with any earlier parts, is kept, so "1.50"
  // is stored as "1.50".
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return Number(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return Number(s); }
  bool on_bool(bool v, json::error_code&) { return Add(JsonNode{v}); }
  bool on_null(json::error_code&) { return Add(JsonNode{}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Container {
    JsonNode node;
    std::string key;  // of the member being read, in an object
  };

  template <typename T>
  bool Open() {
    // emplace_back makes a Container with an empty key and a null node, then the variant is
    // switched to the empty container type.
    open_.emplace_back().node.value.emplace<T>();
    return true;
  }

  bool Append(json::string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool Number(json::string_view s) {
    Append(s);
    return Add(JsonNode{JsonNode::Number{std::exchange(text_, {})}});
  }
  bool Close() {
    // The finished container is popped first, so Add attaches it to its parent, or makes it the
    // root when it was the outermost.
    JsonNode done = std::move(open_.back().node);
    open_.pop_back();
    return Add(std::move(done));
  }
  bool Add(JsonNode v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Container& top = open_.back();
    // Only Open pushes containers, and it pushes only arrays and objects, so when the top is not
    // an array it is an object.
    if (auto* array = top.node.if_array()) {
      array->push_back(std::move(v));
    } else {
      // The key was set by on_key before this value's events. insert_or_assign makes a repeated
      // key replace the earlier value, so {"a":1,"a":2} keeps 2.
      top.node.if_object()->insert_or_assign(std::move(top.key), std::move(v));
    }
    return true;
  }

  // The stack of containers still open, innermost last; it is empty outside the top-level value.
  std::vector<Container> open_;
  std::optional<JsonNode> root_;
  // Collects the pieces of the current string, key or number; it is emptied each time a token
  // completes.
  std::string text_;
};

}  // namespace

Result<JsonNode> ParseJsonNode(std::string_view text) {
  json::parse_options options;
  // With this limit, 512 nested arrays parse and 513 fail, as the tests check.
  options.max_depth = kJsonNodeMaxDepth;
  json::basic_parser<NodeBuilder> parser(options);
  json::error_code ec;
  // false tells the parser the text is the whole input. used is the count of bytes it consumed.
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Data after the value ends as ErrTrailingJSON either way: the parser flags it as extra_data, or
  // it stops early and the check below finds bytes that are not white space.
  if (ec == json::error::extra_data) return Fail(ErrTrailingJSON);
  if (ec) return Fail(Error(fmt::format("json: {}", ec.message())));
  if (!IsJsonWhitespace(text.substr(used))) return Fail(ErrTrailingJSON);
  return parser.handler().Release();
}

void WriteJsonNode(JsonWriter& w, const JsonNode& node) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, JsonNode::Number>) {
          // Raw writes the stored number text unchanged, so 5.0 is not rewritten as 5.
          w.Raw(v.text);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, JsonNode::Array>) {
          w.BeginArray();
          for (const JsonNode& item : v) WriteJsonNode(w, item);
          w.EndArray();
        } else {
          w.BeginObject();
          for (const auto& [key, item] : v) {
            w.Key(key);
            WriteJsonNode(w, item);
          }
          w.EndObject();
        }
      },
      node.value);
}

}  // namespace parvel::base
