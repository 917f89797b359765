// Text checks shared by the identity records: UTF-8 validity, code-point
// counts, white space (Unicode White_Space, as the peers trim it) and the
// identity patterns, each compiled once.
#ifndef PARVEL_INTERNAL_IDENTITY_TEXT_RULES_H_
#define PARVEL_INTERNAL_IDENTITY_TEXT_RULES_H_

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace parvel::identity {

bool ValidUTF8(std::string_view s);
// Code points of valid UTF-8 text.
size_t CodePointCount(std::string_view s);
// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
inline bool HasSurroundingSpace(std::string_view s) { return TrimSpace(s).size() != s.size(); }
// ASCII letters upper- or lower-cased; other bytes unchanged.
std::string ASCIIUpper(std::string_view s);
std::string ASCIILower(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The validation patterns; each must match the whole text.
const RE2& fingerprintPattern();
const RE2& uuidPattern();
const RE2& grantUUID();
const RE2& grantTimestamp();
const RE2& userCodePattern();
const RE2& secretPattern();
bool Matches(const RE2& pattern, std::string_view s);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_TEXT_RULES_H_
