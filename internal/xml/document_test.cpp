/*
 * Exercises Load through tables of documents, each loaded into a fresh pugi::xml_document and then
 * checked in one of two ways: the text and attribute b of its <a> element, or the kind of error
 * and an empty document afterwards. Most tables run under every option set in kParseModes, so each
 * outcome is shown not to depend on pugixml's parse flags. Utf16 and Wide build wide-encoded byte
 * strings, and TextOf gathers an element's text across several nodes. Each case builds its own
 * document, so no case depends on the order of the others.
 */
#include "internal/xml/document.h"

#include <gtest/gtest.h>

#include <string>

namespace parvel::xml {
namespace {

using namespace std::string_literals;

// The parse options the product's readers use: what the loader refuses
// must not depend on them.
constexpr unsigned kParseModes[] = {
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
    pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_declaration |
        pugi::parse_doctype | pugi::parse_ws_pcdata | pugi::parse_fragment,
    pugi::parse_default,
};

// The document in UTF-16, little-endian, after a byte-order mark.
std::string Utf16(std::string_view ascii) {
  // Each character becomes its byte followed by a zero byte, so "a" gives 61 00; this holds only
  // for ASCII input, since a byte above 0x7F would become a unit of its own. Callers that splice
  // pieces use substr(2) to drop the leading mark from all but the first.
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
  // The attribute field defaults to "", and pugixml's value() on a missing attribute is "", so a
  // case without b expects nothing there. The wrapping cases are worked numbers: 4294967296 is
  // 2^32 and 0x100000000 is 2^32, which reduce to 0 in 32-bit arithmetic, so Load must refuse them
  // as NUL.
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
      {"escaped ampersand", "<a>&amp;#0;</a>", false, "&#0;"},
      {"UTF-16 without its byte-order mark", Utf16("<a/>").substr(2), true, ""},
  };
  // One option set is used here, and it includes parse_fragment, in which pugixml itself takes
  // text beside the root; the "beside the root" and "after the root" cases therefore test Load's
  // own checks.
  for (const auto& c : cases) {
    pugi::xml_document doc;
    const unsigned options = pugi::parse_default | pugi::parse_fragment;
    // With encoding_auto, the UTF-16 cases are read as UTF-16 only because of their mark. In the
    // last case the mark is cut off, so the input is read as UTF-8, and the zero byte after each
    // ASCII character counts as a NUL.
    auto loaded = Load(c.xml, options, pugi::encoding_auto, doc);
    if (c.nul) {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_TRUE(base::Is(loaded.error(), ErrNulCharacter)) << c.name << ": " << loaded.error().Text();
      // The header promises that a failed load leaves nothing to read, so an empty first_child()
      // is checked for every refusal.
      EXPECT_FALSE(doc.first_child()) << c.name;
      continue;
    }
    // gtest evaluates a streamed message only when its assertion fails, so loaded.error() is
    // reached here only for a load that failed.
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Text();
    // text().get() is the value of the first text or CDATA child. In "in CDATA" the reference
    // stays literal, because CDATA expands nothing. In "in a comment" the comment node is dropped
    // under these options, leaving "x".
    EXPECT_EQ(doc.child("a").text().get(), c.text) << c.name;
    EXPECT_EQ(doc.child("a").attribute("b").value(), c.attribute) << c.name;
  }
}

// Only what a conforming reader reads as one document is read: what
// pugixml would take beside it, or from characters XML excludes, is
// refused, with the options of the property lists and of the feed alike.
TEST(XmlLoadTest, OnlyOneDocumentOfXmlCharactersIsRead) {
  // kParseError only requires a failure that is neither of the two kinds checked below, such as a
  // declaration or document type inside the root.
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
  // Each case runs under all three option sets, including plain parse_default without
  // parse_fragment, so the same verdict must come out whether or not pugixml would itself keep
  // comments, declarations or text beside the root.
  for (const unsigned options : kParseModes) {
    for (const auto& c : cases) {
      pugi::xml_document doc;
      auto loaded = Load(c.xml, options, pugi::encoding_auto, doc);
      if (c.outcome == kRead) {
        EXPECT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Text();
        // Read cases here check only that <a> exists, since they differ in what surrounds it
        // rather than in its content.
        EXPECT_TRUE(doc.child("a")) << c.name;
        continue;
      }
      ASSERT_FALSE(loaded.has_value()) << c.name;
      // Both EXPECT_EQs compare the error kind with the expected outcome, so a kNotOne case fails
      // if it comes back as an excluded character, and a kParseError case passes only when neither
      // kind matches.
      EXPECT_EQ(base::Is(loaded.error(), ErrNotOneDocument), c.outcome == kNotOne)
          << c.name << ": " << loaded.error().Text();
      EXPECT_EQ(base::Is(loaded.error(), ErrExcludedCharacter), c.outcome == kExcluded)
          << c.name << ": " << loaded.error().Text();
      EXPECT_FALSE(doc.first_child()) << c.name;
    }
  }
  // Outside the table, with encoding_utf8 given explicitly, references above U+FFFF must expand to
  // the full character: 128512 is 0x1F600, and it must come back as the same character written
  // directly.
  pugi::xml_document doc;
  ASSERT_TRUE(Load("<a>&#x20AC;&#128512;</a>", pugi::parse_default, pugi::encoding_utf8, doc));
  EXPECT_STREQ(doc.child("a").text().get(), "\u20AC\U0001F600");
}

// All text of an element, pieces of CDATA included.
std::string TextOf(pugi::xml_node element) {
  // text().get() returns only the first text node. "CDATA ending in brackets" yields two CDATA
  // nodes, "x]]" and ">y", and this joins them into "x]]>y". For a null element, children() is
  // empty and the result is "".
  std::string text;
  for (pugi::xml_node child : element.children()) {
    // Comments and instructions are skipped, so the expected text is the same whether or not the
    // option set keeps them as nodes.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

// What XML's grammar forbids is refused, and so is what this reader does
// not read; the closest documents that XML allows are read as written.
TEST(XmlLoadTest, OnlyWellFormedXmlIsRead) {
  // Failures in this table are told apart only as not well-formed or unsupported; an unsupported
  // document that is also well-formed must not be reported as malformed.
  enum Outcome { kRead, kMalformed, kUnsupported };
  const struct {
    const char* name;
    std::string xml;
    Outcome outcome;
    std::string text = "";  // of <a> when read
    std::string attribute = "";
  } cases[] = {
      {"XML's own entities", "<a b='&lt;&apos;'>&amp;&lt;&gt;&quot;&apos;</a>", kRead, "&<>\"'", "<'"},
      {"character references", "<a b='&#x41;'>&#65;&#x42;&#x000043;</a>", kRead, "ABC", "A"},
      {"an undeclared entity", "<a>&nbsp;</a>", kUnsupported},
      {"an undeclared entity in an attribute", "<a b='&nbsp;'/>", kUnsupported},
      {"an entity an external document type may declare",
       "<!DOCTYPE a SYSTEM 'a.dtd'><a>&nbsp;</a>", kUnsupported},
      {"an entity the internal subset declares", "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
       kUnsupported},
      {"an empty internal subset", "<!DOCTYPE a []><a/>", kUnsupported},
      {"a public document type",
       "<!DOCTYPE a PUBLIC \"-//Example//DTD A 1.0//EN\" 'https://example.com/a.dtd'><a/>", kRead},
      {"a system identifier holding markup", "<!DOCTYPE a SYSTEM \"[x]>\" ><a/>", kRead},
      {"a bare ampersand", "<a>AT&T</a>", kMalformed},
      {"a bare ampersand at the end", "<a>&</a>", kMalformed},
      {"a bare ampersand in an attribute", "<a b='&'/>", kMalformed},
      {"an entity without its semicolon", "<a>&amp</a>", kMalformed},
      {"a reference without its semicolon", "<a>&#65 x</a>", kMalformed},
      {"a reference with a capital X", "<a>&#X41;</a>", kMalformed},
      {"a reference without digits", "<a>&#;</a>", kMalformed},
      {"a hexadecimal reference without digits", "<a>&#x;</a>", kMalformed},
      {"\">\" in an attribute", "<a b='1>2'/>", kRead, "", "1>2"},
      {"\"<\" as a reference in an attribute", "<a b='1&lt;2'/>", kRead, "", "1<2"},
      {"\"<\" in an attribute", "<a b='1<2'/>", kMalformed},
      {"the other quote in an attribute", "<a b=\"'\"/>", kRead, "", "'"},
      {"two attributes", "<a b='1' c='1'/>", kRead, "", "1"},
      {"a repeated attribute", "<a b='1' b='2'/>", kMalformed},
      {"an attribute repeated after another", "<a b='1' c='2' b='1'/>", kMalformed},
      {"a repeated attribute inside", "<a><c d='1' d='1'/></a>", kMalformed},
      {"no white space between attributes", "<a b='1'c='2'/>", kMalformed},
      {"an attribute without quotes", "<a b=1/>", kMalformed},
      {"hyphens in a comment", "<a><!-- - -- - --></a>", kMalformed},
      {"hyphens in a comment beside the root", "<!-- -- --><a/>", kMalformed},
      {"a comment ending in a hyphen", "<a/><!-- ---> ", kMalformed},
      {"single hyphens in a comment", "<a><!---x- - -->y</a>", kRead, "y"},
      {"an empty comment", "<!----><a/>", kRead},
      {"\"]]>\" in text", "<a>x]]>y</a>", kMalformed},
      {"\"]]\" in text", "<a>x]]y]</a>", kRead, "x]]y]"},
      {"\"]]>\" written with a reference", "<a>x]]&gt;y</a>", kRead, "x]]>y"},
      {"\"]]>\" in an attribute", "<a b=']]>'/>", kRead, "", "]]>"},
      {"CDATA ending in brackets", "<a><![CDATA[x]]]]><![CDATA[>y]]></a>", kRead, "x]]>y"},
      {"CDATA holding markup", "<a><![CDATA[<b>&c;]]></a>", kRead, "<b>&c;"},
      {"CDATA not closed", "<a><![CDATA[x]]</a>", kMalformed},
      {"encoding utf-8", "<?xml version='1.0' encoding='utf-8'?><a/>", kRead},
      {"encoding UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", kRead},
      {"encoding Utf-8", "<?xml version='1.0' encoding='Utf-8' standalone='yes' ?><a/>", kRead},
      {"encoding ISO-8859-1", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>", kUnsupported},
      {"encoding UTF-16", "<?xml version='1.0' encoding='UTF-16'?><a/>", kUnsupported},
      {"encoding UTF8", "<?xml version='1.0' encoding='UTF8'?><a/>", kUnsupported},
      {"UTF-8 declared in UTF-16", Utf16("<?xml version='1.0' encoding='UTF-8'?><a/>"), kMalformed},
      {"a declaration in UTF-16", Utf16("<?xml version='1.0'?><a>x</a>"), kRead, "x"},
      {"a declaration without a version", "<?xml encoding='UTF-8'?><a/>", kMalformed},
      {"an empty declaration", "<?xml?><a/>", kMalformed},
      {"version 2.0", "<?xml version='2.0'?><a/>", kMalformed},
      {"version 1.1", "<?xml version='1.1'?><a/>", kRead},
      {"no white space in the declaration", "<?xml version='1.0'encoding='UTF-8'?><a/>", kMalformed},
      {"the declaration out of order", "<?xml version='1.0' standalone='no' encoding='UTF-8'?><a/>",
       kMalformed},
      {"standalone maybe", "<?xml version='1.0' standalone='maybe'?><a/>", kMalformed},
      {"an upper-case declaration", "<?XML version='1.0'?><a/>", kMalformed},
      {"an instruction named xml in another case", "<a><?xMl x?></a>", kMalformed},
      {"an instruction whose name begins with xml", "<a><?xml-x?></a>", kRead},
      {"an instruction without a name", "<a><? x?></a>", kMalformed},
      {"a name that begins with a digit", "<1a/>", kMalformed},
      {"a name that begins with a hyphen", "<a><-b/></a>", kMalformed},
      {"a name holding a multiplication sign", "<a\u00D7b/>", kMalformed},
      {"a name holding a middle dot", "<a\u00B7b/>", kRead},
      {"a name that begins with a middle dot", "<\u00B7a/>", kMalformed},
      {"an attribute name that begins with a digit", "<a 1b='x'/>", kMalformed},
      {"names beyond ASCII", "<\u1200:\U00010000 b.-_9='x'/>", kRead},
      {"no white space after DOCTYPE", "<!DOCTYPEa><a/>", kMalformed},
      {"a system identifier missing", "<!DOCTYPE a SYSTEM><a/>", kMalformed},
      {"a public identifier holding a brace", "<!DOCTYPE a PUBLIC 'a{' 'b'><a/>", kMalformed},
      {"a public identifier without a system one", "<!DOCTYPE a PUBLIC 'a'><a/>", kMalformed},
      {"a lower-case doctype", "<!doctype a><a/>", kMalformed},
      {"end tags with white space", "<a><b></b\n></a\t>", kRead},
      {"a mismatched end tag", "<a><b></a></b>", kMalformed},
      {"an end tag beside the root", "<a/></a>", kMalformed},
      {"an element not closed", "<a><b/>", kMalformed},
      {"a start tag not closed", "<a b='1'", kMalformed},
  };
  // All three option sets again: the verdict on every case, including those inside the root, must
  // not change with parse_comments, parse_pi, parse_doctype or parse_fragment.
  for (const unsigned options : kParseModes) {
    for (const auto& c : cases) {
      pugi::xml_document doc;
      auto loaded = Load(c.xml, options, pugi::encoding_auto, doc);
      if (c.outcome == kRead) {
        // ASSERT stops the test at the first read case that fails, before its expected text is
        // compared against an empty document.
        ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Text();
        EXPECT_EQ(TextOf(doc.child("a")), c.text) << c.name;
        EXPECT_EQ(doc.child("a").attribute("b").value(), c.attribute) << c.name;
        continue;
      }
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(base::Is(loaded.error(), ErrNotWellFormed), c.outcome == kMalformed)
          << c.name << ": " << loaded.error().Text();
      EXPECT_EQ(base::Is(loaded.error(), ErrUnsupported), c.outcome == kUnsupported)
          << c.name << ": " << loaded.error().Text();
      EXPECT_FALSE(doc.first_child()) << c.name;
    }
  }
}

// text in UTF-16 (unit 2) or UTF-32 (unit 4) with its byte-order mark.
std::string Wide(std::u32string_view text, size_t unit, bool big) {
  std::string out;
  // put writes u as unit bytes, most significant byte first when big. For 0xFEFF with unit 2 it
  // writes FE FF big-endian and FF FE little-endian; with unit 4 little-endian it writes FF FE 00
  // 00.
  auto put = [&](uint32_t u) {
    for (size_t k = 0; k < unit; ++k) {
      const size_t shift = 8 * (big ? unit - 1 - k : k);
      out += static_cast<char>((u >> shift) & 0xFF);
    }
  };
  // The mark comes first so that encoding_auto can tell the encoding and byte order apart.
  put(0xFEFF);
  for (const char32_t c : text) {
    // Only UTF-16 needs a pair of surrogates. For 0x1F600: 0x1F600 - 0x10000 = 0xF600, whose top
    // ten bits 0x3D give 0xD83D and whose low ten bits 0x200 give 0xDE00.
    if (unit == 2 && c > 0xFFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

// A document in UTF-16 or UTF-32 reads as the same document in UTF-8.
TEST(XmlLoadTest, WideEncodingsReadAsUtf8Does) {
  // text and utf8 hold the same characters. The reference is written out in both, so the expected
  // text has it expanded next to the character that is written directly.
  const std::u32string text = U"<a b='\u00E9'>\U0001F600&#x20AC;</a>";
  const std::string utf8 = "<a b='\u00E9'>\U0001F600&#x20AC;</a>";
  // The six inputs are plain UTF-8, UTF-8 after its byte-order mark, UTF-16 in both byte orders,
  // and UTF-32 in both byte orders. All of them must give identical strings out.
  for (const std::string& xml : {utf8, "\xEF\xBB\xBF" + utf8, Wide(text, 2, false), Wide(text, 2, true),
                                 Wide(text, 4, false), Wide(text, 4, true)}) {
    pugi::xml_document doc;
    auto loaded = Load(xml, pugi::parse_default, pugi::encoding_auto, doc);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    EXPECT_STREQ(doc.child("a").text().get(), "\U0001F600\u20AC");
    EXPECT_STREQ(doc.child("a").attribute("b").value(), "\u00E9");
  }
}

// The error text is the kind's text, then what is wrong, then the offset. In "<a><b></a>" the end
// tag "</a>" starts at byte 6, after "<a>" (0 to 2) and "<b>" (3 to 5).
TEST(XmlLoadTest, OtherFaultsSayWhatAndWhere) {
  pugi::xml_document doc;
  auto loaded = Load("<a><b></a>", pugi::parse_default, pugi::encoding_utf8, doc);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(base::Is(loaded.error(), ErrNotWellFormed));
  EXPECT_EQ(loaded.error().Text(),
            "XML is not well-formed: an end tag that does not match its start tag at offset 6");
  // Whether references are expanded or not, the document holds them.
  EXPECT_FALSE(Load("<a>&#0;</a>", pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  EXPECT_FALSE(Load("<a>&#1;</a>", pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  // The harmless reference is read and stays literal in the text, which shows that these options
  // really did skip expansion.
  ASSERT_TRUE(Load("<a>&#65;</a>", pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  EXPECT_STREQ(doc.child("a").text().get(), "&#65;");
  // The s suffix keeps the NUL: without it, the string_view would be built from a C string and
  // would stop at "<a>", and the byte would never reach Load.
  EXPECT_FALSE(Load("<a>\0</a>"s, pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  EXPECT_FALSE(Load("<a>\1</a>"s, pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
  // Text after the root is refused under these minimal options as well.
  EXPECT_FALSE(Load("<a/>x", pugi::parse_minimal, pugi::encoding_utf8, doc).has_value());
}

}  // namespace
}  // namespace parvel::xml
