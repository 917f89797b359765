/*
 * Checks which texts parse, how parsed versions rank, and the at-least check built on both.
 */
#include "internal/telemetry/semantic_version.h"

#include <gtest/gtest.h>

namespace parvel::telemetry {
namespace {

TEST(SemanticVersion, Validity) {
  // Includes a major number far beyond any integer type, which must still parse because the parts
  // are kept as text.
  for (const char* v : {"1.2.3", "1.2.3-rc.1+build.007", "0.0.0", "10.20.30", "1.0.0-alpha-1",
                        "1.0.0-0.3.7", "1.0.0+001", "99999999999999999999999.0.0"}) {
    EXPECT_TRUE(ValidSemanticVersion(v)) << v;
  }
  // Each text breaks one rule: the part count, a leading zero, a stray prefix or white space, an
  // empty or malformed pre-release or build part, or a second '+'.
  for (const char* v : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01",
                        "1.2.3+a+b", "1.2.3+", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a.", " 1.2.3",
                        "1.2.3\n", "1..3", "1.2.-3", "1.2.x", "-1.2.3"}) {
    EXPECT_FALSE(ValidSemanticVersion(v)) << v;
  }
  auto v = parseSemanticVersion("1.2.3-rc.1+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, "1");
  EXPECT_EQ(v->patch, "3");
  // The build part "build.007" is dropped, leaving only the two pre-release identifiers.
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
}

TEST(SemanticVersion, Precedence) {
  struct Case {
    const char* left;
    const char* right;
    int want;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},
      {"2.1.0-beta", "2.1.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.2.3+x", "1.2.3", 0},
      {"1.2.3-a+x", "1.2.3-a+y", 0},
      {"10000000000000000000000.0.0", "9999999999999999999999.0.0", 1},
      {"1.0.0-B", "1.0.0-a", -1},  // bytewise: upper case first
  };
  for (const auto& c : cases) {
    auto l = parseSemanticVersion(c.left);
    auto r = parseSemanticVersion(c.right);
    ASSERT_TRUE(l && r) << c.left << " " << c.right;
    EXPECT_EQ(compareSemanticVersions(*l, *r), c.want) << c.left << " vs " << c.right;
    // Swapping the operands must negate the result, so each case also checks antisymmetry.
    EXPECT_EQ(compareSemanticVersions(*r, *l), -c.want) << c.right << " vs " << c.left;
  }
}

TEST(SemanticVersion, AtLeast) {
  EXPECT_TRUE(SemanticVersionAtLeast("1.10.0", "1.9.9"));
  EXPECT_TRUE(SemanticVersionAtLeast("2.1.0", "2.1.0"));
  EXPECT_FALSE(SemanticVersionAtLeast("2.1.0-beta", "2.1.0"));
  // Equal texts still give false when neither of them parses.
  EXPECT_FALSE(SemanticVersionAtLeast("1.2", "1.2"));
  EXPECT_FALSE(SemanticVersionAtLeast("1.2.3", "1.2"));
  EXPECT_FALSE(SemanticVersionAtLeast("garbage", "0.0.0"));
}

}  // namespace
}  // namespace parvel::telemetry
