/*
 * Table tests for the value rules of the fact wire format and the service-name lookup. Each table
 * row pairs an input with the expected verdict or canonical parts, so a failure message names the
 * input that went wrong. Between them the rows cover the edges of each rule: byte-length limits,
 * number ranges, letter case, white space and invalid UTF-8.
 */
#include "internal/otelreceiver/safe_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/otelreceiver/service_identity.h"

namespace parvel::otelreceiver {
namespace {

// A null url marks a refused input; repository and number are checked only for accepted ones.
TEST(CanonicalPullRequestURL, Table) {
  struct Case {
    std::string raw;
    const char* url;  // null: refused
    const char* repository = "";
    int64_t number = 0;
  };
  // The first four rows are accepted. The scheme's letter case folds to "https", the query and
  // fragment drop, and the largest int64, 9223372036854775807, passes while one more overflows and
  // is refused. The other rows probe number form, scheme, host case, port, user information,
  // subdomain, path shape, owner characters, percent escapes, trailing space, length limits and a
  // total over 512 bytes.
  const Case cases[] = {
      {"https://github.com/o/r/pull/42", "https://github.com/o/r/pull/42", "o/r", 42},
      {"HTTPS://github.com/o/r/pull/42", "https://github.com/o/r/pull/42", "o/r", 42},
      {"https://github.com/o/r/pull/42?x=1#files", "https://github.com/o/r/pull/42", "o/r", 42},
      {"https://github.com/my-org/repo_name.js/pull/9223372036854775807",
       "https://github.com/my-org/repo_name.js/pull/9223372036854775807", "my-org/repo_name.js",
       9223372036854775807},
      {"https://github.com/o/r/pull/9223372036854775808", nullptr},
      {"https://github.com/o/r/pull/0", nullptr},
      {"https://github.com/o/r/pull/042", nullptr},
      {"http://github.com/o/r/pull/42", nullptr},
      {"https://GitHub.com/o/r/pull/42", nullptr},
      {"https://github.com:443/o/r/pull/42", nullptr},
      {"https://github.com:/o/r/pull/42", nullptr},
      {"https://user@github.com/o/r/pull/42", nullptr},
      {"https://@github.com/o/r/pull/42", nullptr},
      {"https://gist.github.com/o/r/pull/42", nullptr},
      {"https://github.com/o/r/pull/42/files", nullptr},
      {"https://github.com/o/r/pulls/42", nullptr},
      {"https://github.com/-o/r/pull/42", nullptr},
      {"https://github.com/o_x/r/pull/42", nullptr},
      {"https://github.com/%6f/r/pull/42", nullptr},
      {"https://github.com/o/r%2Fx/pull/42", nullptr},
      {"https://github.com/o/r/pull/42 ", nullptr},
      {"https:github.com/o/r/pull/42", nullptr},
      {"/o/r/pull/42", nullptr},
      {"", nullptr},
      {"https://github.com/" + std::string(129, 'o') + "/r/pull/1", nullptr},
      {"https://github.com/" + std::string(128, 'o') + "/" + std::string(127, 'r') + "/pull/1",
       nullptr},
      {"https://github.com/o/r/pull/1#" + std::string(490, 'f'), nullptr},  // over 512 bytes
  };
  // A refused row stops at the EXPECT_FALSE, so the optional is never dereferenced for it.
  for (const auto& c : cases) {
    auto pr = canonicalPullRequestURL(c.raw);
    if (c.url == nullptr) {
      EXPECT_FALSE(pr) << c.raw;
      continue;
    }
    // ASSERT ends the whole test on failure, so the checks below never see an empty optional.
    ASSERT_TRUE(pr) << c.raw;
    EXPECT_EQ(pr->url, c.url);
    EXPECT_EQ(pr->repository, c.repository);
    EXPECT_EQ(pr->number, c.number);
  }
  // The longest repository: 128 + 1 + 126 bytes.
  const std::string longest = std::string(128, 'o') + "/" + std::string(126, 'r');
  // 128 owner bytes, a slash and 126 name bytes, 255 in all, is the top of the repository
  // pattern's range and still accepted.
  auto pr = canonicalPullRequestURL("https://github.com/" + longest + "/pull/7");
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->repository, longest);
  // Ties the literal host in the table above to the host the code accepts.
  EXPECT_EQ(GitHubWebHost(), "github.com");
}

TEST(SafeFactValues, Table) {
  // Markup and non-ASCII letters pass, and exactly 512 bytes passes while 513 fails. Empty,
  // trailing space, a leading no-break space, tab, DEL and the invalid byte 0xFF all fail.
  EXPECT_TRUE(safePRTitle("Fix <b> & co"));
  EXPECT_TRUE(safePRTitle("Größe ändern ✓"));
  EXPECT_TRUE(safePRTitle(std::string(512, 't')));
  EXPECT_FALSE(safePRTitle(std::string(513, 't')));
  EXPECT_FALSE(safePRTitle(""));
  EXPECT_FALSE(safePRTitle("Fix "));
  EXPECT_FALSE(safePRTitle("\u00a0Fix"));  // no-break space is white space
  EXPECT_FALSE(safePRTitle("Fix\tit"));
  EXPECT_FALSE(safePRTitle("Fix\x7fit"));
  EXPECT_FALSE(safePRTitle("Fix \xff"));

  struct UintCase {
    const char* value;
    int bits;
    bool positive;
    bool want;
  };
  // "0" passes only without positive. Each width's maximum passes and one more fails. Leading
  // zero, sign, fraction and empty text fail at any width.
  const UintCase uints[] = {
      {"0", 32, false, true},
      {"0", 64, true, false},
      {"1", 64, true, true},
      {"4294967295", 32, false, true},
      {"4294967296", 32, false, false},
      {"18446744073709551615", 64, true, true},
      {"18446744073709551616", 64, true, false},
      {"01", 32, false, false},
      {"+1", 32, false, false},
      {"1.0", 32, false, false},
      {"", 32, false, false},
  };
  for (const auto& c : uints) {
    EXPECT_EQ(canonicalUint(c.value, c.bits, c.positive), c.want) << c.value << "/" << c.bits;
  }
  // Both int32 bounds pass; "-0", signs, leading zeros, values just outside the range and spaces
  // fail.
  for (const char* v : {"0", "-1", "2147483647", "-2147483648"}) {
    EXPECT_TRUE(canonicalInt32(v)) << v;
  }
  for (const char* v : {"-0", "+1", "01", "2147483648", "-2147483649", "", " 1", "1 "}) {
    EXPECT_FALSE(canonicalInt32(v)) << v;
  }

  // A default AnyValue has no member set and fails like null and an int value. "é" is two bytes of
  // valid UTF-8, inside the 1 to 512 range.
  AnyValue value;
  EXPECT_FALSE(safeToolWireValue(nullptr));
  EXPECT_FALSE(safeToolWireValue(&value));
  value.set_int_value(1);
  EXPECT_FALSE(safeToolWireValue(&value));
  value.set_string_value("");
  EXPECT_FALSE(safeToolWireValue(&value));
  value.set_string_value("é");
  EXPECT_TRUE(safeToolWireValue(&value));
  value.set_string_value(std::string(513, 'x'));
  EXPECT_FALSE(safeToolWireValue(&value));

  // Keys match exactly and in lower case; the product key shares the prefix but is not a fact.
  EXPECT_TRUE(safeToolWireKey("parvel.safe.exit_code"));
  EXPECT_FALSE(safeToolWireKey("parvel.safe.product"));
  EXPECT_FALSE(safeToolWireKey("parvel.safe.Exit_code"));
  EXPECT_FALSE(safeToolWireKey("exit_code"));
}

TEST(ServiceIdentity, RecognisedNames) {
  // Surrounding spaces are trimmed and letter case folded before the lookup.
  auto id = serviceIdentityForName(" Codex_EXEC ");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->connector_id, "codex");
  EXPECT_EQ(id->surface, "cli");
  id = serviceIdentityForName("claude-code-des\u212Atop");  // Kelvin sign folds to k
  ASSERT_TRUE(id);
  EXPECT_EQ(id->provider, "anthropic-claude-code");
  // An inner double space is not collapsed, so the name is not recognised.
  EXPECT_FALSE(serviceIdentityForName("codex  desktop"));
  EXPECT_FALSE(serviceIdentityForName("copilot"));

  AnyValue value;
  value.set_string_value("copilot-chat");
  EXPECT_TRUE(safeRecognizedServiceName(value));
  value.set_string_value("copilot-chat\t");
  EXPECT_FALSE(safeRecognizedServiceName(value));
  value.set_string_value("copilot-chat" + std::string(250, ' '));
  EXPECT_FALSE(safeRecognizedServiceName(value));  // over 256 bytes before trimming
  value.set_int_value(1);
  EXPECT_FALSE(safeRecognizedServiceName(value));
}

}  // namespace
}  // namespace parvel::otelreceiver
