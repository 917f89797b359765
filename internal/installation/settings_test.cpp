/*
 * Checks that $HOME is expanded only as a whole word at the start of an install parent, that an
 * app bundle is found from an executable path, and that the root public key file setting is read
 * from the environment before the built-in default.
 */
#include "internal/installation/settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace parvel::installation {
namespace {

TEST(SettingsTest, HomeInTheInstallParent) {
  // HOME is changed process-wide, so its prior value is kept here and put back at the end.
  const char* saved = std::getenv("HOME");
  const std::string home = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("HOME", "/home/dev", 1), 0);
  EXPECT_EQ(ExpandInstallParent("$HOME/Applications"), "/home/dev/Applications");
  EXPECT_EQ(ExpandInstallParent("$HOME"), "/home/dev");
  // $HOMEX is a different word, so it passes through unchanged rather than becoming the home path
  // followed by X.
  EXPECT_EQ(ExpandInstallParent("$HOMEX/Applications"), "$HOMEX/Applications");
  EXPECT_EQ(ExpandInstallParent("/opt/stage"), "/opt/stage");
  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  // An empty HOME makes a $HOME path expand to the empty string rather than to "/Applications",
  // while an absolute path is untouched.
  EXPECT_EQ(ExpandInstallParent("$HOME/Applications"), "");
  EXPECT_EQ(ExpandInstallParent("/opt/stage"), "/opt/stage");
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
}

TEST(SettingsTest, BundleOfAnExecutable) {
  // The bundle is the path up to and including the ".app" directory that holds Contents/MacOS; a
  // path with no such directory gives nullopt.
  EXPECT_EQ(BundleOfExecutable("/A/Parvel Desktop APP.app/Contents/MacOS/Parvel"),
            "/A/Parvel Desktop APP.app");
  EXPECT_EQ(BundleOfExecutable("/usr/bin/Parvel"), std::nullopt);
  auto self = SelfExecutablePath();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_TRUE(self->ends_with("/parvel_installation_test")) << *self;
}

TEST(SettingsTest, RootKeyFromTheEnvironmentFirst) {
  ASSERT_EQ(::unsetenv(std::string(kRootPublicKeyFileSetting).c_str()), 0);
  // With the variable unset, the compiled-in default path is returned.
  EXPECT_EQ(RootPublicKeyFile(), PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE);
  ASSERT_EQ(::setenv(std::string(kRootPublicKeyFileSetting).c_str(), "/keys/root.pub", 1), 0);
  EXPECT_EQ(RootPublicKeyFile(), "/keys/root.pub");
  ASSERT_EQ(::unsetenv(std::string(kRootPublicKeyFileSetting).c_str()), 0);
}

}  // namespace
}  // namespace parvel::installation
