/*
 * Exercises ParsePlist, ReadPlist and the three conversion helpers with gtest. Plist wraps a body
 * in an XML declaration, a DOCTYPE and a <plist> element, like a written property list. One large
 * dictionary checks that each kind is read and never blurred into another. A table of malformed
 * inputs must each fail. A row table checks ConvertsToTrue, ExactInteger and IntegerTypeCode
 * against the same value.
 */
#include "internal/platform/linux/plist.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

using namespace std::chrono;

// The result ends with a newline after </plist>, so text appended to it stands beside <plist>, as
// several refusal cases need.
std::string Plist(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)") +
         std::string(body) + "</plist>\n";
}

// One dictionary holds every kind, including text with entities and CDATA, an empty string, and
// integers with spaces or a sign, so every value is checked after a single parse.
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
</dict>)"));
  // ASSERT stops the test before the dereferences below when parsing fails, and prints the error.
  ASSERT_TRUE(plist) << plist.error().Text();
  ASSERT_EQ(plist->Kind(), PlistKind::kDictionary);
  EXPECT_EQ(*plist->FindString("CFBundleIdentifier"), "com.parvel.app");
  // Entities are expanded, the CDATA section is kept literally, and the spaces at both ends
  // survive, unlike the spaces around -42 below.
  EXPECT_EQ(*plist->FindString("Spaced"), "  a & b\u2019 <c>  ");
  EXPECT_EQ(*plist->FindString("Empty"), "");
  EXPECT_EQ(plist->Find("Count")->AsInteger(), -42);
  EXPECT_EQ(plist->Find("Plus")->AsInteger(), 7);
  // The largest int64 is accepted; one more is among the refused cases.
  EXPECT_EQ(plist->Find("Big")->AsInteger(), INT64_MAX);
  // An integer 1, a real 1 and true are three different things.
  EXPECT_EQ(plist->Find("One")->AsBoolean(), std::nullopt);
  EXPECT_EQ(plist->Find("One")->AsReal(), std::nullopt);
  // <real>1</real> stays a real, so AsInteger gives nothing.
  EXPECT_EQ(plist->Find("Whole")->AsInteger(), std::nullopt);
  EXPECT_EQ(plist->Find("Whole")->AsReal(), 1.0);
  EXPECT_EQ(plist->Find("Ratio")->AsReal(), 0.5);
  EXPECT_EQ(plist->Find("On")->AsBoolean(), true);
  EXPECT_EQ(plist->Find("Off")->AsBoolean(), false);
  EXPECT_EQ(plist->Find("On")->AsInteger(), std::nullopt);
  EXPECT_EQ(plist->Find("When")->AsDate(), sys_days(2024y / February / 29) + 23h + 59min + 58s);
  // The expected string is built with length 4 because its first byte is NUL, which would end a
  // plain literal.
  EXPECT_EQ(*plist->Find("Bytes")->AsData(), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(plist->Find("Bytes")->AsString(), nullptr);
  const PlistValue::Array* list = plist->Find("List")->AsArray();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], PlistValue("x"));
  EXPECT_EQ((*list)[1], PlistValue(int64_t{2}));
  // An empty array compares equal through the defaulted ==, which compares the variants.
  EXPECT_EQ((*list)[2], PlistValue(PlistValue::Array{}));
  EXPECT_EQ(*plist->Find("Nested")->FindString("Inner"), "y");
  EXPECT_EQ(plist->FindString("Inner"), nullptr);  // not at the top level
  EXPECT_EQ(plist->Find("Missing"), nullptr);
  EXPECT_EQ(plist->Find("List")->Find("x"), nullptr);  // not a dictionary
}

// Comments, a processing instruction and newlines beside <plist> are accepted, and the top value
// may be of any kind, not only a dictionary.
TEST(PlistTest, TopLevelOfAnyKind) {
  auto list = ParsePlist("<!-- c --><plist><array><true/></array></plist>\n<?pi x?><!-- d -->\n");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Kind(), PlistKind::kArray);
  auto text = ParsePlist("<plist>\n  <string>s</string>\n</plist>");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text->AsString(), "s");
}

TEST(PlistTest, RefusesWhatIsNotAnXmlPropertyList) {
  // 300 nested levels go past the 256 that ReadValue allows.
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<array>";
  for (int i = 0; i < 300; ++i) deep += "</array>";
  // Every case must fail: they range from input that is not XML at all, through misplaced text and
  // keys, to leaf values that do not read as their kind.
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
      // A NUL, written or referred to, would cut a text or the document
      // short; whatever stands beside <plist> is refused as well.
      Plist("<dict><key>CFBundleVersion&#0;-dev</key><string>1</string></dict>"),
      Plist("<string>1.2.3&#0;-beta</string>"),
      Plist("<string>1.2.3&#x00;-beta</string>"),
      Plist("<dict><key>CFBundleVersion</key><string>1.2.3</string></dict>") +
          std::string("\0", 1) + Plist("<dict/>"),
      "<plist><true/></plist><plist><false/></plist>",
      Plist("<true/>") + "text",
      Plist("<true/>") + "<![CDATA[ ]]>",
      // Nor is what conforming readers refuse read: a declaration or
      // document type out of place, or a character XML excludes.
      Plist("<true/>") + "<!DOCTYPE plist>",
      Plist("<true/>") + "<?xml version=\"1.0\"?>",
      Plist("<dict><?xml version=\"1.0\"?><key>k</key><string>v</string></dict>"),
      "<?xml version=\"1.0\"?>text<plist><true/></plist>",
      Plist("<string>1.2&#1;</string>"),
      Plist("<string>&#xD800;</string>"),
      Plist("<dict><key>&#xFFFF;</key><string>v</string></dict>"),
      Plist("<string>1.2\x01</string>"),
      Plist("<string>1.2&nbsp;</string>"),
      // A key given twice in one dictionary: which value counts would be a
      // guess.
      Plist("<dict><key>CFBundleVersion</key><string>1</string>"
            "<key>CFBundleVersion</key><string>2</string></dict>"),
      Plist("<dict><key>k</key><dict><key>a</key><true/><key>b</key><true/><key>a</key><true/></dict>"
            "</dict>"),
  };
  // SCOPED_TRACE labels a failure with the first 80 characters of its case.
  for (const std::string& xml : cases) {
    SCOPED_TRACE(xml.substr(0, 80));
    EXPECT_FALSE(ParsePlist(xml));
  }
}

// Keys compare by exact case, and duplicates are checked per dictionary, so "k" may appear both at
// the top and inside "d".
TEST(PlistTest, AKeyMayRecurInAnotherDictionaryOrCase) {
  auto plist = ParsePlist(Plist(
      "<dict><key>k</key><string>1</string><key>K</key><string>2</string>"
      "<key>d</key><dict><key>k</key><string>3</string></dict></dict>"));
  ASSERT_TRUE(plist) << plist.error().Text();
  EXPECT_EQ(*plist->FindString("k"), "1");
  EXPECT_EQ(*plist->FindString("K"), "2");
  EXPECT_EQ(*plist->Find("d")->FindString("k"), "3");
}

// A written file reads back, while a symbolic link to that same file is refused, so the failure
// comes from the link and not the contents. A missing file's error still counts as not-exist.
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

// The reader's conversions: what counts as true, as an exact integer, and
// as a number stored with an integer type code.
TEST(PlistTest, ConversionsOfBooleansAndNumbers) {
  // Each row gives a value and what ConvertsToTrue, ExactInteger and IntegerTypeCode should return
  // for it, so the three are compared on one input.
  const struct {
    const char* name;
    PlistValue value;
    bool is_true;
    std::optional<int64_t> exact;
    std::optional<int64_t> integer;
  } cases[] = {
      {"true", PlistValue(true), true, 1, std::nullopt},
      {"false", PlistValue(false), false, 0, std::nullopt},
      {"integer 1", PlistValue(int64_t{1}), true, 1, 1},
      {"integer 2", PlistValue(int64_t{2}), false, 2, 2},
      {"integer 0", PlistValue(int64_t{0}), false, 0, 0},
      {"real 1.0", PlistValue(1.0), true, 1, std::nullopt},
      {"real 0.0", PlistValue(0.0), false, 0, std::nullopt},
      {"real -0.0", PlistValue(-0.0), false, 0, std::nullopt},
      {"real 0.5", PlistValue(0.5), false, std::nullopt, std::nullopt},
      {"real 900.0", PlistValue(900.0), false, 900, std::nullopt},
      {"real 2^63", PlistValue(9223372036854775808.0), false, std::nullopt, std::nullopt},
      {"real -2^63", PlistValue(-9223372036854775808.0), false, INT64_MIN, std::nullopt},
      {"real infinity", PlistValue(HUGE_VAL), false, std::nullopt, std::nullopt},
      {"real NaN", PlistValue(std::nan("")), false, std::nullopt, std::nullopt},
      {"text 1", PlistValue("1"), false, std::nullopt, std::nullopt},
      {"text YES", PlistValue("YES"), false, std::nullopt, std::nullopt},
  };
  // Rows to note: -2^63 converts exactly to INT64_MIN while 2^63 is out of range. NaN and infinity
  // convert to nothing. true gives 1 from ExactInteger but nothing from IntegerTypeCode.
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertsToTrue(&c.value), c.is_true) << c.name;
    EXPECT_EQ(ExactInteger(&c.value), c.exact) << c.name;
    EXPECT_EQ(IntegerTypeCode(&c.value), c.integer) << c.name;
  }
  // A null pointer, as Find returns for a missing key, gives false and nullopt.
  EXPECT_FALSE(ConvertsToTrue(nullptr));
  EXPECT_EQ(ExactInteger(nullptr), std::nullopt);
  EXPECT_EQ(IntegerTypeCode(nullptr), std::nullopt);
}

}  // namespace
}  // namespace parvel::platform::linux_os
