#include "internal/identity/text_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace parvel::identity {
namespace {

// ASCII is skipped in words of eight bytes: a fault must be found wherever
// it falls against those words, and a valid sequence must not be split.
TEST(TextRulesTest, ValidUTF8FindsFaultsAfterAsciiRuns) {
  const struct {
    std::string tail;
    bool valid;
  } cases[] = {
      {"", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},         // four bytes
      {"\xff", false},                     // never a UTF-8 byte
      {"\xc3", false},                     // cut short at the end
      {"\xc0\xaf", false},                 // overlong
      {"\xed\xa0\x80", false},             // a surrogate
      {"\x80", false},                     // a lone continuation byte
      {"\xc3\xa9" "abcdefgh\xa9", false},  // valid, then a fault after a run
  };
  for (size_t run = 0; run <= 17; ++run) {
    for (const auto& c : cases) {
      const std::string text = std::string(run, 'a') + c.tail;
      EXPECT_EQ(ValidUTF8(text), c.valid) << "run " << run << " tail " << c.tail.size();
    }
  }
}

// The ends are trimmed of Unicode white space, ASCII or not; bytes that are
// not UTF-8 are kept.
TEST(TextRulesTest, TrimSpaceTrimsUnicodeSpaceAtEitherEnd) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  claude code \n", "claude code"},
      {"\xc2\xa0" "codex\xc2\x85", "codex"},          // NO-BREAK SPACE, NEXT LINE
      {"\xe2\x80\x83 codex", "codex"},               // EM SPACE, then ASCII
      {" codex \xe3\x80\x80", "codex"},              // IDEOGRAPHIC SPACE last
      {" caf\xc3\xa9 ", "caf\xc3\xa9"},
      {" \xff ", "\xff"},
      {"\xc2", "\xc2"},                               // cut short: kept
      {"a\xc2\xa0\xc2\xa0" "b", "a\xc2\xa0\xc2\xa0" "b"},  // inside: kept
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace parvel::identity
