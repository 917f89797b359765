// Re-indenting JSON text as it stands, without reading it into values:
// members, their order, the text of numbers and the escapes of strings come
// out byte for byte as they came in. Only the white space between tokens
// changes, the way Go's json.Indent lays it out with no line prefix: a line
// per member or element, each nesting level indented by `indent`, ": "
// after a member name, "{}" and "[]" for empty containers. White space
// around the value is dropped.
//
// Pure and thread-safe.
#ifndef PARVEL_INTERNAL_BASE_JSON_INDENT_H_
#define PARVEL_INTERNAL_BASE_JSON_INDENT_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::base {

// The text, re-indented. Fails with ErrJSONNotOneValue unless text is
// exactly one JSON value in valid UTF-8 whose \u escapes are well formed
// (ValidJSONUnicode), nested no deeper than kStrictJSONMaxDepth (the
// indentation of deeper text would grow with the square of its size).
Result<std::string> IndentJSON(std::string_view text, std::string_view indent);

inline const Error ErrJSONNotOneValue("json: not one JSON value");

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_INDENT_H_
