/*
 * Checks that Parse keeps top-level strings, marks other values, refuses malformed lists, and maps
 * an executable to its Info.plist.
 */
#include "internal/platform/linux/info_plist.h"

#include <gtest/gtest.h>

namespace parvel::platform::linux_os {
namespace {

TEST(InfoPlistTest, ReadsTopLevelStrings) {
  // The DOCTYPE names an external DTD; parsing succeeds without fetching it.
  auto plist = InfoPlist::Parse(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.parvel.app.agent</string>
  <key>ParvelDistribution</key>
  <integer>1</integer>
  <key>Nested</key>
  <dict><key>Inner</key><string>x</string></dict>
  <key>Empty</key>
  <string></string>
</dict>
</plist>)");
  ASSERT_TRUE(plist) << plist.error().Text();
  EXPECT_EQ(plist->String("CFBundleIdentifier"), "com.parvel.app.agent");
  // The integer key is present but yields no string.
  EXPECT_TRUE(plist->Has("ParvelDistribution"));
  EXPECT_EQ(plist->String("ParvelDistribution"), std::nullopt);  // not a string
  // "Inner" lives in a nested dict and is never read.
  EXPECT_EQ(plist->String("Inner"), std::nullopt);                // not top level
  EXPECT_EQ(plist->String("Empty"), "");
  EXPECT_EQ(plist->String("Missing"), std::nullopt);
}

TEST(InfoPlistTest, RefusesWhatIsNotAPropertyList) {
  // In turn: no XML, an unclosed element, no dict, a value before any key, and a key with no
  // value.
  for (const char* xml : {"", "<plist>", "<plist><array/></plist>",
                          "<plist><dict><string>x</string></dict></plist>",
                          "<plist><dict><key>k</key></dict></plist>"}) {
    SCOPED_TRACE(xml);
    EXPECT_FALSE(InfoPlist::Parse(xml));
  }
}

TEST(InfoPlistTest, PathOfTheBundleInfo) {
  EXPECT_EQ(InfoPlistPathFor("/A/S.app/Contents/MacOS/S"), "/A/S.app/Contents/Info.plist");
  // Not under Contents/MacOS, so no bundle.
  EXPECT_EQ(InfoPlistPathFor("/usr/bin/S"), std::nullopt);
}

}  // namespace
}  // namespace parvel::platform::linux_os
