#include "app/screens/onboarding_status.h"

#include <gtest/gtest.h>

namespace parvel::app::screens {
namespace {

TEST(OnboardingStatusTest, DecodesAsTheServiceSendsIt) {
  auto minimal =
      DecodeOnboardingStatusProjection(R"({"login_state":"signed_out","state":"signed_out"})");
  ASSERT_TRUE(minimal) << minimal.error().Text();
  EXPECT_EQ(*minimal, SignedOutProjection());
  EXPECT_FALSE(minimal->reassignment_allowed);

  auto full = DecodeOnboardingStatusProjection(
      R"({"login_state":"enabled","state":"bound","reassignment_allowed":null,"user_code":"",)"
      R"("organization_name":"Example Org","user_display_name":null,"can_switch_organization":true})");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_FALSE(full->reassignment_allowed);
  EXPECT_EQ(full->user_code, "");  // present, though empty
  EXPECT_EQ(full->organization_name, "Example Org");
  EXPECT_FALSE(full->user_display_name);
  EXPECT_EQ(EncodeOnboardingStatusProjection(*full),
            R"({"login_state":"enabled","state":"bound","reassignment_allowed":false,)"
            R"("user_code":"","organization_name":"Example Org"})");

  for (const char* bad :
       {R"({"login_state":"enabled"})", R"({"state":"bound"})",
        R"({"login_state":"enabled","state":null})",
        R"({"login_state":"enabled","state":"bound","reassignment_allowed":"yes"})",
        R"({"login_state":"enabled","state":"bound","user_code":7})",
        R"({"Login_State":"enabled","state":"bound"})", "[]", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeOnboardingStatusProjection(bad));
  }
}

}  // namespace
}  // namespace parvel::app::screens
