#include "internal/xml/document.h"

#include <gtest/gtest.h>

#include <string>

namespace parvel::xml {
namespace {

using namespace std::string_literals;

// The document in UTF-16, little-endian, after a byte-order mark.
std::string Utf16(std::string_view ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Any NUL character, written or referred to where pugixml expands
// references, is refused; what only looks like one is read as pugixml
// reads it.
TEST(XmlLoadTest, NulCharactersAreRefusedInEveryForm) {
  const struct {
    const char* name;
    std::string xml;
    bool nul;
    std::string text;  // of <a> when read
    std::string attribute = "";
  } cases[] = {
      {"plain", "<a b='x'>1.2.3-rc1</a>", false, "1.2.3-rc1", "x"},
      {"decimal reference", "<a>1.2.3&#0;-rc1</a>", true, ""},
      {"more zeros", "<a>1.2.3&#000;-rc1</a>", true, ""},
      {"hex reference", "<a>1.2.3&#x0;-rc1</a>", true, ""},
      {"hex with more zeros", "<a>1.2.3&#x0000;-rc1</a>", true, ""},
      {"decimal wrapping to zero", "<a>&#4294967296;</a>", true, ""},
      {"hex wrapping to zero", "<a>&#x100000000;</a>", true, ""},
      {"past the last code point", "<a>&#x110000;</a>", true, ""},
      {"in an attribute", "<a b='https://x/y&#0;.exe'/>", true, ""},
      {"in text beside the root", "<r/>&#0;", true, ""},
      {"byte after the root", "<a>x</a>\0<a>y</a>"s, true, ""},
      {"byte in text", "<a>1.2\0.3</a>"s, true, ""},
      {"byte in an attribute", "<a b='1\0'/>"s, true, ""},
      {"UTF-16 after the root", Utf16("<a>x</a>") + "\0\0"s + Utf16("<a>y</a>").substr(2), true, ""},
      {"UTF-16 without", Utf16("<a b='z'>x&#10;</a>"), false, "x\n", "z"},
      {"last code point", "<a>&#x10FFFF;&#1114111;</a>", false, "\U0010FFFF\U0010FFFF"},
      {"in CDATA", "<a><![CDATA[&#0;]]></a>", false, "&#0;"},
      {"in a comment", "<a><!-- &#0; -->x</a>", false, "x"},
      {"not a reference: no semicolon", "<a>&#0 x</a>", false, "&#0 x"},
      {"not a reference: capital X", "<a>&#X0;</a>", false, "&#X0;"},
      {"not a reference: no digits", "<a>&#;&#x;</a>", false, "&#;&#x;"},
      {"escaped ampersand", "<a>&amp;#0;</a>", false, "&#0;"},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default | pugi::parse_fragment;
    auto loaded = Load(c.xml, options, pugi::encoding_auto, doc);
    if (c.nul) {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_TRUE(base::Is(loaded.error(), ErrNulCharacter)) << c.name << ": " << loaded.error().Text();
      EXPECT_FALSE(doc.first_child()) << c.name;
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Text();
    EXPECT_EQ(doc.child("a").text().get(), c.text) << c.name;
    EXPECT_EQ(doc.child("a").attribute("b").value(), c.attribute) << c.name;
  }
}

TEST(XmlLoadTest, OtherFaultsKeepTheParsersDescription) {
  pugi::xml_document doc;
  auto loaded = Load("<a><b></a>", pugi::parse_default, pugi::encoding_utf8, doc);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(base::Is(loaded.error(), ErrNulCharacter));
  EXPECT_EQ(loaded.error().Text(), "Start-end tags mismatch at offset 8");
  // Without expansion a reference is text, never a NUL.
  ASSERT_TRUE(Load("<a>&#0;</a>", pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  EXPECT_STREQ(doc.child("a").text().get(), "&#0;");
  EXPECT_FALSE(Load("<a>\0</a>"s, pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
}

}  // namespace
}  // namespace parvel::xml
