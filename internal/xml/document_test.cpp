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

// Only what a conforming reader reads as one document is read: what
// pugixml would take beside it, or from characters XML excludes, is
// refused, with the options of the property lists and of the feed alike.
TEST(XmlLoadTest, OnlyOneDocumentOfXmlCharactersIsRead) {
  enum Outcome { kRead, kNotOne, kExcluded, kParseError };
  const struct {
    const char* name;
    std::string xml;
    Outcome outcome;
  } cases[] = {
      {"everything in its place",
       "<?xml version='1.0'?>\n<!-- c --><!DOCTYPE a><?pi x?>\n<a/>\n<!-- d --><?pi y?> \t\r\n",
       kRead},
      {"a byte-order mark before the declaration", "\xEF\xBB\xBF<?xml version='1.0'?><a/>", kRead},
      {"a style sheet before the root", "<?xml-stylesheet href='s'?><a/>", kRead},
      {"a document type after the root", "<a/><!DOCTYPE a>", kNotOne},
      {"a second document type", "<!DOCTYPE a><!DOCTYPE a><a/>", kNotOne},
      {"a declaration after the root", "<a/><?xml version='1.0'?>", kNotOne},
      {"a declaration after white space", " <?xml version='1.0'?><a/>", kNotOne},
      {"a declaration after a comment", "<!-- c --><?xml version='1.0'?><a/>", kNotOne},
      {"a declaration after the document type", "<!DOCTYPE a><?xml version='1.0'?><a/>", kNotOne},
      {"a declaration inside the root", "<a><?xml version='1.0'?></a>", kParseError},
      {"a document type inside the root", "<a><!DOCTYPE a></a>", kParseError},
      {"text before the root", "<?xml version='1.0'?>x<a/>", kNotOne},
      {"text after the root", "<a/>x", kNotOne},
      {"CDATA before the root", "<![CDATA[x]]><a/>", kNotOne},
      {"blank CDATA after the root", "<a/><![CDATA[ ]]>", kNotOne},
      {"a second root", "<a/><b/>", kNotOne},
      {"no root", "<?xml version='1.0'?><!-- c -->", kNotOne},
      {"nothing", "", kNotOne},
      {"references to every edge of Char",
       "<a b='&#9;'>&#9;&#xA;&#13;&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;</a>", kRead},
      {"characters at the edges of Char", "<a>\t\n\r \xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD</a>",
       kRead},
      {"a reference to a control", "<a>&#1;</a>", kExcluded},
      {"a reference to the last control", "<a>&#x1F;</a>", kExcluded},
      {"a reference to a control in an attribute", "<a b='x&#8;'/>", kExcluded},
      {"a reference to a surrogate", "<a>&#xD800;</a>", kExcluded},
      {"a reference to the last surrogate", "<a>&#57343;</a>", kExcluded},
      {"a reference to U+FFFE", "<a>&#xFFFE;</a>", kExcluded},
      {"a reference to U+FFFF", "<a>&#65535;</a>", kExcluded},
      {"a reference beside the root", "<a/>&#1;", kExcluded},
      {"a control", "<a>\x01</a>", kExcluded},
      {"a control in an attribute", "<a b='\x1F'/>", kExcluded},
      {"a control in a comment", "<!-- \x0B --><a/>", kExcluded},
      {"a control in CDATA", "<a><![CDATA[\x0C]]></a>", kExcluded},
      {"a surrogate written in UTF-8", "<a>\xED\xA0\x80</a>", kExcluded},
      {"U+FFFE written", "<a>\xEF\xBF\xBE</a>", kExcluded},
      {"U+FFFF written", "<a>\xEF\xBF\xBF</a>", kExcluded},
      {"an overlong form", "<a>\xC0\xAF</a>", kExcluded},
      {"a stray byte", "<a>\x80</a>", kExcluded},
      {"a cut sequence", "<a>\xE2\x82</a>", kExcluded},
      {"a pair in UTF-16", Utf16("<a>") + "\x3D\xD8\x00\xDE"s + Utf16("</a>").substr(2), kRead},
      {"a lone surrogate in UTF-16", Utf16("<a>") + "\x00\xD8"s + Utf16("</a>").substr(2),
       kExcluded},
      {"a trailing surrogate first in UTF-16", Utf16("<a>") + "\x00\xDE\x3D\xD8"s +
       Utf16("</a>").substr(2), kExcluded},
  };
  for (const unsigned options :
       {pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
        pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration |
            pugi::parse_doctype | pugi::parse_ws_pcdata | pugi::parse_fragment,
        pugi::parse_default}) {
    for (const auto& c : cases) {
      pugi::xml_document doc;
      auto loaded = Load(c.xml, options, pugi::encoding_auto, doc);
      if (c.outcome == kRead) {
        EXPECT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Text();
        EXPECT_TRUE(doc.child("a")) << c.name;
        continue;
      }
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(base::Is(loaded.error(), ErrNotOneDocument), c.outcome == kNotOne)
          << c.name << ": " << loaded.error().Text();
      EXPECT_EQ(base::Is(loaded.error(), ErrExcludedCharacter), c.outcome == kExcluded)
          << c.name << ": " << loaded.error().Text();
      EXPECT_FALSE(doc.first_child()) << c.name;
    }
  }
  pugi::xml_document doc;
  ASSERT_TRUE(Load("<a>&#x20AC;&#128512;</a>", pugi::parse_default, pugi::encoding_utf8, doc));
  EXPECT_STREQ(doc.child("a").text().get(), "\u20AC\U0001F600");
}

TEST(XmlLoadTest, OtherFaultsKeepTheParsersDescription) {
  pugi::xml_document doc;
  auto loaded = Load("<a><b></a>", pugi::parse_default, pugi::encoding_utf8, doc);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(base::Is(loaded.error(), ErrNulCharacter));
  EXPECT_EQ(loaded.error().Text(), "Start-end tags mismatch at offset 8");
  // Without expansion a reference is text, never a character; what is
  // written still is one.
  ASSERT_TRUE(Load("<a>&#0;&#1;</a>", pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  EXPECT_STREQ(doc.child("a").text().get(), "&#0;&#1;");
  EXPECT_FALSE(Load("<a>\0</a>"s, pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  EXPECT_FALSE(Load("<a>\1</a>"s, pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  EXPECT_FALSE(Load("<a/>x", pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
}

}  // namespace
}  // namespace parvel::xml
