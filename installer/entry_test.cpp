#include "installer/entry.h"

#include <gtest/gtest.h>

#include "installer/install_error.h"
#include "installer/litter.h"

namespace parvel::installer {
namespace {

TEST(OperandsTest, ParseAsTheCopyAcceptsThem) {
  struct Case {
    const char* text;
    std::optional<uint64_t> as_unsigned;
    std::optional<int32_t> as_signed;
  };
  const Case cases[] = {
      {"7", 7, 7},
      {"+7", 7, 7},
      {"-0", 0, 0},
      {"-1", std::nullopt, -1},
      {"-3", std::nullopt, -3},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {" 7", std::nullopt, std::nullopt},
      {"7 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648u, std::nullopt},
      {"-2147483648", std::nullopt, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseUnsignedOperand(c.text), c.as_unsigned);
    EXPECT_EQ(ParseSignedOperand(c.text), c.as_signed);
  }
}

TEST(InstallErrorTest, EachCaseHasItsTextAndOthersReadAsToolFailed) {
  EXPECT_EQ(AlertText(ErrSource),
            "Open Install Parvel directly from the mounted Parvel disk image.");
  EXPECT_EQ(AlertText(ErrConflict),
            "Parvel couldn't safely replace the app already in Applications. Close Parvel and "
            "check that the existing app is a genuine copy of Parvel.");
  EXPECT_EQ(AlertText(base::Wrap(ErrUpdateInProgress, "lock")),
            "A background update is in progress. Wait for it to finish, then try again.");
  EXPECT_EQ(AlertText(ErrUpdateRecoveryRequired),
            "An unfinished or unverified background update is protecting the installed app. "
            "Open Parvel to complete recovery, then try again. If recovery cannot finish, "
            "contact support.");
  EXPECT_EQ(AlertText(ErrToolFailed),
            "Check that you have permission to install apps in Applications, then try again.");
  EXPECT_EQ(AlertText(base::Error("mkdir: permission denied")), AlertText(ErrToolFailed));
}

TEST(UuidTextTest, AcceptsOnlyTheHyphenatedForm) {
  EXPECT_TRUE(IsUuidText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  EXPECT_TRUE(IsUuidText("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  EXPECT_FALSE(IsUuidText("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", /*upper_only=*/true));
  EXPECT_FALSE(IsUuidText("0F1E2D3C4B5A-6978-8796-A5B4C3D2E1F0-"));
  EXPECT_FALSE(IsUuidText("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG"));
  EXPECT_FALSE(IsUuidText("not-a-uuid"));
}

}  // namespace
}  // namespace parvel::installer
