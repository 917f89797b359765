/*
 * Checks both validators on accepted and rejected text, including the exact error text that each
 * rejection carries.
 */
#include "internal/platform/system_info.h"

#include <gtest/gtest.h>

namespace parvel::platform {
namespace {

TEST(SystemInfoTest, HardwareUUIDForm) {
  EXPECT_EQ(*ValidateHardwareUUID(" 3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n"),
            "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  // Rejected forms: empty, no hyphens, a non-hex 'g', one digit short (35 characters), and an
  // underscore where a hyphen belongs.
  for (std::string_view bad : {"", "3d1219c7c4c5404aaa1f6d2a48adfda4",
                               "3d1219c7-c4c5-404a-aa1f-6d2a48adfdag",
                               "3d1219c7-c4c5-404a-aa1f-6d2a48adfda",
                               "3d1219c7-c4c5-404a-aa1f_6d2a48adfda4"}) {
    auto got = ValidateHardwareUUID(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidMacHardwareUUID));
    EXPECT_EQ(got.error().Text(), "invalid macOS IOPlatformUUID");
  }
}

TEST(SystemInfoTest, ValueLimits) {
  EXPECT_EQ(*SystemValue("  12\n"), "12");
  EXPECT_TRUE(SystemValue(std::string(64, 'a')));
  EXPECT_TRUE(SystemValue(std::string(32, 'a'), 32));
  // Rejected: empty, white space only (empty once trimmed), and one byte over each limit, 65 over
  // 64 and 33 over 32.
  for (auto [text, max] : {std::pair<std::string, size_t>{"", 64}, {" \n", 64},
                           {std::string(65, 'a'), 64}, {std::string(33, 'a'), 32}}) {
    auto got = SystemValue(text, max);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "invalid macOS system information");
  }
}

}  // namespace
}  // namespace parvel::platform
