// Unicode lower-casing of keys, rune by rune with the simple case mapping,
// so that a key spelled with capitals (or with a letter such as the Kelvin
// sign that folds into an ASCII one) meets the same allow- and deny-lists as
// its plain lower-case form.
#ifndef PARVEL_INTERNAL_BASE_LOWER_CASE_H_
#define PARVEL_INTERNAL_BASE_LOWER_CASE_H_

#include <string>
#include <string_view>

namespace parvel::base {

// text with every code point replaced by its simple lower-case mapping.
// Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLowerUnicode(std::string_view text);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_LOWER_CASE_H_
