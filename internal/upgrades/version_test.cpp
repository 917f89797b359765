/*
 * Checks that ParseVersion accepts only strict three-part versions and fails with
 * ErrInvalidVersion otherwise, that Version orders part by part, and that Status JSON omits empty
 * members.
 */
#include "internal/upgrades/version.h"

#include <gtest/gtest.h>

#include "internal/upgrades/status.h"

namespace parvel::upgrades {
namespace {

TEST(VersionTest, ParsesOnlyStrictThreePartVersions) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // 18446744073709551615 is 2^64-1 and fits; one more overflows, and surrounding space, signs or a
  // newline fail.
  const Case cases[] = {
      {"0.0.67", true},  {"10.0.0", true},     {"18446744073709551615.0.1", true},
      {"01.0.0", false}, {"1.0", false},       {"1.0.0.0", false},
      {"1.0.-1", false}, {"1.0.0 ", false},    {" 1.0.0", false},
      {"1..0", false},   {"1.0.", false},      {"18446744073709551616.0.0", false},
      {"", false},       {"1.+2.3", false},    {"1.2.3\n", false},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      // An accepted text prints back unchanged, so parsing normalizes nothing.
      EXPECT_EQ(v->String(), c.text);
    } else {
      EXPECT_TRUE(base::Is(v.error(), ErrInvalidVersion));
    }
  }
}

TEST(VersionTest, OrdersPartByPart) {
  auto v = [](std::string_view t) { return *ParseVersion(t); };
  // Numbers compare as numbers, not as text: 9 is below 10 though '9' sorts after '1'.
  EXPECT_TRUE(v("0.0.9").Less(v("0.0.10")));
  EXPECT_TRUE(v("0.9.99").Less(v("1.0.0")));
  EXPECT_FALSE(v("1.2.3").Less(v("1.2.3")));
  EXPECT_FALSE(v("2.0.0").Less(v("1.99.99")));
}

TEST(StatusTest, OmitsEmptyMembers) {
  Status idle;
  idle.state = "idle";
  // Only state is written when every other member is empty.
  EXPECT_EQ(ToJson(idle), R"({"state":"idle"})");
  Status failed{"copilot-settings", "0.0.66", "0.0.67", "failed", "", "state_unavailable",
                "replace_application"};
  EXPECT_EQ(ToJson(failed),
            R"({"migration_id":"copilot-settings","source_version":"0.0.66","target_version":"0.0.67",)"
            R"("state":"failed","reason":"state_unavailable","recovery":"replace_application"})");
}

}  // namespace
}  // namespace parvel::upgrades
