// Unicode lower-casing of keys, rune by rune with the simple case mapping,
// so that a key spelled with capitals (or with a letter that folds into an
// ASCII one) meets the same allow- and deny-lists as its plain lower-case
// form. Four letters fold into ASCII letters where JSON readers match member
// names (Go's encoding/json among them): the Kelvin sign and the dotted
// capital I, whose lower case is already ASCII, and the long s and the
// dotless i, whose upper case is; the last two are written here as s and i.
#ifndef PARVEL_INTERNAL_BASE_LOWER_CASE_H_
#define PARVEL_INTERNAL_BASE_LOWER_CASE_H_

#include <string>
#include <string_view>

namespace parvel::base {

// text with every code point replaced by its simple lower-case mapping.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLowerUnicode(std::string_view text);

// The plain simple lower-case mapping, as text is lower-cased for people
// (Go's strings.ToLower): the long s and the dotless i stay as they are.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLowerUnicodeSimple(std::string_view text);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_LOWER_CASE_H_
