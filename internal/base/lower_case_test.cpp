#include "internal/base/lower_case.h"

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

TEST(LowerCaseTest, LettersThatFoldIntoASCII) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Secret", "secret"},
      {"\xC5\xBF" "ecret", "secret"},           // U+017F LONG S
      {"credent\xC4\xB1" "al", "credential"},   // U+0131 DOTLESS I
      {"CREDENT\xC4\xB0" "AL", "credential"},   // U+0130 CAPITAL I WITH DOT ABOVE
      {"\xE2\x84\xAA" "ey", "key"},             // U+212A KELVIN SIGN
      {"\xC3\x84pfel", "\xC3\xA4pfel"},         // other letters keep their own lower case
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},       // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}

TEST(LowerCaseTest, SimpleMappingKeepsLettersThatAreAlreadyLowerCase) {
  EXPECT_EQ(ToLowerUnicodeSimple("\xC5\xBF" "ELECT"), "\xC5\xBF" "elect");  // U+017F stays
  EXPECT_EQ(ToLowerUnicodeSimple("\xC4\xB1" "D"), "\xC4\xB1" "d");          // U+0131 stays
  EXPECT_EQ(ToLowerUnicodeSimple("USE \xC3\x84pfel"), "use \xC3\xA4pfel");
  EXPECT_EQ(ToLowerUnicodeSimple("\xE7\xBB\x91\xE5\xAE\x9A"), "\xE7\xBB\x91\xE5\xAE\x9A");
}

}  // namespace
}  // namespace parvel::base
