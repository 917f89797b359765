#include "internal/platform/linux/plist.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

using namespace std::chrono;

std::string Plist(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)") +
         std::string(body) + "</plist>\n";
}

TEST(PlistTest, EveryTypeKeepsItsKind) {
  auto plist = ParsePlist(Plist(R"(
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.parvel.app</string>
  <key>Spaced</key>
  <string>  a &amp; b&#x2019; <![CDATA[<c>]]>  </string>
  <key>Empty</key>
  <string/>
  <key>Count</key>
  <integer> -42 </integer>
  <key>Plus</key>
  <integer>+7</integer>
  <key>Big</key>
  <integer>9223372036854775807</integer>
  <key>One</key>
  <integer>1</integer>
  <key>Ratio</key>
  <real>0.5</real>
  <key>Whole</key>
  <real>1</real>
  <key>On</key>
  <true/>
  <key>Off</key>
  <false/>
  <key>When</key>
  <date>2024-02-29T23:59:58Z</date>
  <key>Bytes</key>
  <data>
    AAEC
    /w==
  </data>
  <key>List</key>
  <array><string>x</string><integer>2</integer><array/></array>
  <key>Nested</key>
  <dict><key>Inner</key><string>y</string></dict>
  <key>Repeated</key>
  <string>first</string>
  <key>Repeated</key>
  <string>last</string>
</dict>)"));
  ASSERT_TRUE(plist) << plist.error().Text();
  ASSERT_EQ(plist->Kind(), PlistKind::kDictionary);
  EXPECT_EQ(*plist->FindString("CFBundleIdentifier"), "com.parvel.app");
  EXPECT_EQ(*plist->FindString("Spaced"), "  a & b\u2019 <c>  ");
  EXPECT_EQ(*plist->FindString("Empty"), "");
  EXPECT_EQ(plist->Find("Count")->AsInteger(), -42);
  EXPECT_EQ(plist->Find("Plus")->AsInteger(), 7);
  EXPECT_EQ(plist->Find("Big")->AsInteger(), INT64_MAX);
  // An integer 1, a real 1 and true are three different things.
  EXPECT_EQ(plist->Find("One")->AsBoolean(), std::nullopt);
  EXPECT_EQ(plist->Find("One")->AsReal(), std::nullopt);
  EXPECT_EQ(plist->Find("Whole")->AsInteger(), std::nullopt);
  EXPECT_EQ(plist->Find("Whole")->AsReal(), 1.0);
  EXPECT_EQ(plist->Find("Ratio")->AsReal(), 0.5);
  EXPECT_EQ(plist->Find("On")->AsBoolean(), true);
  EXPECT_EQ(plist->Find("Off")->AsBoolean(), false);
  EXPECT_EQ(plist->Find("On")->AsInteger(), std::nullopt);
  EXPECT_EQ(plist->Find("When")->AsDate(), sys_days(2024y / February / 29) + 23h + 59min + 58s);
  EXPECT_EQ(*plist->Find("Bytes")->AsData(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(plist->Find("Bytes")->AsString(), nullptr);
  const PlistValue::Array* list = plist->Find("List")->AsArray();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], PlistValue("x"));
  EXPECT_EQ((*list)[1], PlistValue(int64_t{2}));
  EXPECT_EQ((*list)[2], PlistValue(PlistValue::Array{}));
  EXPECT_EQ(*plist->Find("Nested")->FindString("Inner"), "y");
  EXPECT_EQ(plist->FindString("Inner"), nullptr);  // not at the top level
  EXPECT_EQ(*plist->FindString("Repeated"), "last");
  EXPECT_EQ(plist->Find("Missing"), nullptr);
  EXPECT_EQ(plist->Find("List")->Find("x"), nullptr);  // not a dictionary
}

TEST(PlistTest, TopLevelOfAnyKind) {
  auto list = ParsePlist("<plist><array><true/></array></plist>");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Kind(), PlistKind::kArray);
  auto text = ParsePlist("<plist>\n  <string>s</string>\n</plist>");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text->AsString(), "s");
}

TEST(PlistTest, RefusesWhatIsNotAnXmlPropertyList) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<array>";
  for (int i = 0; i < 300; ++i) deep += "</array>";
  const std::string cases[] = {
      "",
      "bplist00\x01\x02",
      "<plist>",
      "<dict/>",
      "<plist></plist>",
      "<plist><dict/><dict/></plist>",
      "<plist>text<dict/></plist>",
      "<plist><dict><string>x</string></dict></plist>",
      "<plist><dict><key>k</key></dict></plist>",
      "<plist><dict><key>k</key>stray<string>v</string></dict></plist>",
      "<plist><dict><key>k<b/></key><string>v</string></dict></plist>",
      "<plist><integer>1.5</integer></plist>",
      "<plist><integer>0x10</integer></plist>",
      "<plist><integer></integer></plist>",
      "<plist><integer>9223372036854775808</integer></plist>",
      "<plist><integer>+-1</integer></plist>",
      "<plist><real>one</real></plist>",
      "<plist><true>yes</true></plist>",
      "<plist><date>2024-02-30T00:00:00Z</date></plist>",
      "<plist><date>2024-01-01T00:00:00+01:00</date></plist>",
      "<plist><date>2024-01-01 00:00:00Z</date></plist>",
      "<plist><data>not base64!</data></plist>",
      "<plist><set/></plist>",
      "<plist>" + deep + "</plist>",
  };
  for (const std::string& xml : cases) {
    SCOPED_TRACE(xml.substr(0, 80));
    EXPECT_FALSE(ParsePlist(xml));
  }
}

TEST(PlistTest, ReadsAFileButNotThroughALink) {
  auto dir = base::MakeTempDir("parvel-plist");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/Info.plist";
  ASSERT_TRUE(base::WriteFileAtomic(path, Plist("<dict><key>A</key><string>b</string></dict>")));
  auto read = ReadPlist(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read->FindString("A"), "b");
  ASSERT_EQ(::symlink(path.c_str(), (*dir + "/link.plist").c_str()), 0);
  EXPECT_FALSE(ReadPlist(*dir + "/link.plist"));
  auto missing = ReadPlist(*dir + "/missing.plist");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  ASSERT_TRUE(base::RemoveAll(*dir));
}

}  // namespace
}  // namespace parvel::platform::linux_os
