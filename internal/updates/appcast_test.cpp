/*
 * Tests the three appcast functions: strict base64 decoding of fixed sizes, footer verification
 * with generated signing keys, and XML parsing with namespace resolution. Signed bodies are built
 * with the fake feed helpers. Parsing cases use Doc, which wraps item markup in a declaration, a
 * comment and an rss element that binds the prefix s to the extension namespace.
 */
#include "internal/updates/appcast.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/updates/release_feed.h"
#include "tests/fakes/release_feed.h"

namespace parvel::updates {
namespace {

TEST(DecodeAppcastBase64Test, StrictAndOfTheExactSize) {
  // Padded texts of the right lengths for 32 and 64 bytes, the base for the cases below.
  const std::string key32 = std::string(43, 'A') + "=";
  const std::string sig64 = std::string(86, 'A') + "==";
  // Each case gives the text, the byte count asked for and whether decoding must succeed. Texts of
  // 43 or 45 characters and mismatched sizes fail the length rule. 44 unpadded characters pass it
  // but decode to 33 bytes.
  const struct {
    std::string text;
    size_t size;
    bool ok;
  } cases[] = {
      {key32, 32, true},
      {sig64, 64, true},
      {std::string(43, 'A'), 32, false},         // padding left out
      {std::string(44, 'A'), 32, false},         // 33 bytes
      {std::string(42, 'A') + "B=", 32, false},  // trailing bits not zero
      {std::string(42, 'A') + "E=", 32, true},
      {std::string(42, 'A') + "-=", 32, false},  // URL alphabet
      {key32 + "\n", 32, false},
      {key32, 64, false},
      {sig64, 32, false},
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeAppcastBase64(c.text, c.size);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.text;
    // Only a successful decode has a size to check, and that size must be the one asked for.
    if (decoded) {
      EXPECT_EQ(decoded->size(), c.size);
    }
  }
}

class SignedFeedTest : public ::testing::Test {
 protected:
  // One key is generated for the whole suite and shared by every test in it; a static raw pointer
  // holds it because the suite hooks are static.
  static void SetUpTestSuite() {
    auto key = fakes::FeedKey::Generate();
    ASSERT_TRUE(key) << key.error().Text();
    key_ = new fakes::FeedKey(std::move(*key));
  }
  static void TearDownTestSuite() {
    // Reset to null after deleting, so no later use can see a freed key.
    delete key_;
    key_ = nullptr;
  }
  static fakes::FeedKey* key_;
};
fakes::FeedKey* SignedFeedTest::key_ = nullptr;

TEST_F(SignedFeedTest, FooterMustBeWholeExactAndVerified) {
  const std::string xml = "<rss><channel></channel></rss>\n";
  auto signature = key_->Sign(xml);
  ASSERT_TRUE(signature) << signature.error().Text();
  // The footer for this key's signature over exactly the bytes of xml; the cases below vary the
  // body around it.
  const std::string footer = fakes::AppcastFooter(*signature, xml.size());
  auto other_key = fakes::FeedKey::Generate();
  ASSERT_TRUE(other_key);
  auto other_signature = other_key->Sign(xml);
  ASSERT_TRUE(other_signature);

  std::string altered = xml;
  // Changes one byte of the signed text while the footer still carries the original signature.
  altered[1] = 'R';
  std::string footer_without_newline = footer;
  // Drops the footer's trailing line feed, which the pattern allows.
  footer_without_newline.pop_back();
  std::string crlf_footer = footer;
  // Puts a carriage return before the line feed that ends the signature line; the pattern accepts
  // only bare line feeds.
  crlf_footer.replace(crlf_footer.find("\nlength"), 1, "\r\n");

  // The length with a leading zero passes because from_chars reads it as the same number. The last
  // footer with a wrong length fails even with a valid one before it, since only the last marker
  // counts. A second line feed or a trailing space breaks the full match.
  const struct {
    const char* name;
    std::string body;
    bool verified;
  } cases[] = {
      {"valid", xml + footer, true},
      {"valid without the final line feed", xml + footer_without_newline, true},
      {"a second final line feed", xml + footer + "\n", false},
      {"length one less than the offset", xml + fakes::AppcastFooter(*signature, xml.size() - 1),
       false},
      {"length with a leading zero",
       xml + fakes::AppcastFooter(*signature, xml.size())
                 .replace(footer.find("length: ") + 8, 0, "0"),
       true},
      {"one altered byte before the footer", altered + footer, false},
      {"signed by another key", xml + fakes::AppcastFooter(*other_signature, xml.size()), false},
      {"no footer", xml, false},
      {"white space after the footer", xml + footer + " ", false},
      {"a carriage return in the footer", xml + crlf_footer, false},
      {"an earlier valid footer, the last one invalid",
       xml + footer + fakes::AppcastFooter(*signature, xml.size() + footer.size() + 1), false},
      {"marker word in another letter case",
       xml + std::string(footer).replace(5, 18, "APPCAST-SIGNATURES"), false},
  };
  // Each body must verify or not as listed, and a verified payload must be exactly the signed xml.
  for (const auto& c : cases) {
    const auto payload = VerifiedAppcastPayload(key_->PublicKey(), c.body);
    EXPECT_EQ(payload.has_value(), c.verified) << c.name;
    if (payload) {
      EXPECT_EQ(*payload, xml) << c.name;
    }
  }
  // The payload ends where the last footer begins, even when the signed
  // bytes hold a footer of their own.
  const std::string inner = xml + footer;
  // Signs all of xml plus its footer, so the outer footer's length is inner.size().
  auto outer_signature = key_->Sign(inner);
  ASSERT_TRUE(outer_signature);
  const std::string outer = inner + fakes::AppcastFooter(*outer_signature, inner.size());
  const auto nested = VerifiedAppcastPayload(key_->PublicKey(), outer);
  ASSERT_TRUE(nested);
  // rfind picks the outer marker, so the inner footer comes back as part of the payload.
  EXPECT_EQ(*nested, inner);
}

constexpr char kNS[] = "https://parvel.com/xml-namespaces/appcast";

// after goes behind the closing rss tag, which lets cases put content after the root; its default
// is one line feed.
std::string Doc(const std::string& items, const std::string& after = "\n") {
  return std::string("<?xml version=\"1.0\"?>\n<!-- feed -->\n<rss xmlns:s=\"") + kNS +
         "\"><channel>" + items + "</channel></rss>" + after;
}

TEST(ParseAppcastTest, DocumentShape) {
  // Each case must parse or fail as a whole. A document type before the root passes because the
  // root search skips every non-element node. After the root, only comments and blank text are
  // allowed.
  const struct {
    const char* name;
    std::string xml;
    bool ok;
  } cases[] = {
      {"plain", Doc(""), true},
      {"comments and white space after the root", Doc("", "\n<!-- c -->\r\n\t<!-- d -->"), true},
      {"text after the root", Doc("", "x"), false},
      {"an element after the root", Doc("", "<rss/>"), false},
      {"a processing instruction after the root", Doc("", "<?pi x?>"), false},
      {"CDATA text after the root", Doc("", "<![CDATA[x]]>"), false},
      // What conforming readers refuse is refused too.
      {"text before the root", "<?xml version=\"1.0\"?>\nx<rss><channel/></rss>", false},
      {"CDATA before the root", "<![CDATA[x]]><rss><channel/></rss>", false},
      {"a document type before the root", "<!DOCTYPE rss>\n<rss><channel/></rss>", true},
      {"a document type after the root", Doc("", "<!DOCTYPE rss>"), false},
      {"a declaration after the root", Doc("", "<?xml version=\"1.0\"?>"), false},
      {"a declaration inside the root", Doc("<?xml version=\"1.0\"?>"), false},
      {"a version with a reference to a control",
       Doc("<item><s:version>1.2.3&#1;</s:version></item>"), false},
      {"a version with a reference to a surrogate",
       Doc("<item><s:version>1.2.3&#xD800;</s:version></item>"), false},
      {"a version with a control", Doc("<item><s:version>1.2.3\x1B</s:version></item>"), false},
      {"an attribute twice under one name", Doc("<item><enclosure url=\"a\" url=\"a\"/></item>"),
       false},
      {"a reference to an undeclared entity", Doc("<item><s:version>1&nbsp;</s:version></item>"),
       false},
      // A NUL would end pugixml's reading of the document or of a text.
      {"a NUL byte after the root, a second root behind it", Doc("", std::string("\0<rss/>", 7)),
       false},
      {"a NUL byte after the root, text behind it", Doc("", std::string("\0text", 5)), false},
      {"a version cut by a reference to U+0000",
       Doc("<item><s:version>1.2.3&#0;-rc1</s:version></item>"), false},
      {"an enclosure URL cut the same way",
       Doc("<item><enclosure url=\"https://x/P.dmg&#x00;/../Q.dmg\"/></item>"), false},
      {"root not rss", "<feed><channel/></feed>", false},
      {"root in a namespace", "<rss xmlns=\"urn:x\"><channel/></rss>", false},
      {"prefixed root", "<a:rss xmlns:a=\"urn:x\"><channel/></a:rss>", false},
      {"default namespace undone on the root", "<rss xmlns=\"\"><channel/></rss>", true},
      {"no channel", "<rss></rss>", false},
      {"two channels", "<rss><channel/><channel/></rss>", false},
      {"channel in a namespace", "<rss><s:channel xmlns:s=\"urn:x\"/></rss>", false},
      {"channel beside a namespaced channel", "<rss><channel/><s:channel xmlns:s=\"urn:x\"/></rss>",
       false},
      {"not well formed", "<rss><channel></rss>", false},
      {"empty", "", false},
      {"unclosed tag", Doc("", "<"), false},
  };
  // Only success or failure is checked here; contents are tested below. The NUL cases use an
  // explicit length so that the byte reaches ParseAppcast and does not end the C string.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAppcast(c.xml).has_value(), c.ok) << c.name;
  }
}

TEST(ParseAppcastTest, NamesResolveThroughTheDeclarationsInScope) {
  const std::string xml = Doc(
      // Extension elements under the document's prefix, a prefix of the
      // item's own, and the default namespace of the element itself.
      "<item><s:channel>prod</s:channel><u:version xmlns:u=\"" + std::string(kNS) +
      "\">1.4.0</u:version><hardwareRequirements xmlns=\"" + kNS +
      "\">amd64</hardwareRequirements>"
      "<enclosure url=\"u\" s:edSignature=\"e\" xml:lang=\"en\" t:x=\"1\"/></item>"
      // A prefix that nothing declares stays as written; a redeclared prefix
      // names the new namespace inside.
      "<item><p:channel>prod</p:channel><s:version xmlns:s=\"urn:other\">1.5.0</s:version>"
      "<s:version>1.5.1<!-- split -->.<![CDATA[2]]><x>9</x></s:version></item>"
      // An item in a namespace is still an item; the check skips it.
      "<n:item xmlns:n=\"urn:n\"><n:enclosure/></n:item>");
  auto items = ParseAppcast(xml);
  ASSERT_TRUE(items) << items.error().Text();
  // The namespaced item counts as an item too, giving three.
  ASSERT_EQ(items->size(), 3u);

  const AppcastItem& first = (*items)[0];
  EXPECT_EQ(first.space, "");
  EXPECT_EQ(first.channels, std::vector<std::string>{"prod"});
  EXPECT_EQ(first.versions, std::vector<std::string>{"1.4.0"});
  EXPECT_EQ(first.hardware_requirements, std::vector<std::string>{"amd64"});
  ASSERT_EQ(first.enclosures.size(), 1u);
  const auto& attrs = first.enclosures[0].attributes;
  ASSERT_EQ(attrs.size(), 4u);
  // Traced through Resolve: url has no prefix and so no namespace, s is bound to kNS, xml is
  // fixed, and t is unbound and kept as "t".
  EXPECT_EQ(attrs[0].name, (XMLName{"", "url"}));
  EXPECT_EQ(attrs[1].name, (XMLName{kNS, "edSignature"}));
  EXPECT_EQ(attrs[2].name, (XMLName{"http://www.w3.org/XML/1998/namespace", "lang"}));
  EXPECT_EQ(attrs[3].name, (XMLName{"t", "x"}));

  const AppcastItem& second = (*items)[1];
  // p is unbound, so p:channel resolves to space "p" and is no extension element. The s:version
  // that redeclares s is skipped, so only the later one gives a version.
  EXPECT_TRUE(second.channels.empty());
  // Only the element's own text: comments split it, CDATA joins it, a child
  // element's text is not part of it.
  EXPECT_EQ(second.versions, std::vector<std::string>{"1.5.1.2"});

  // ReadItem stores the item's resolved namespace, and the enclosure keeps its own.
  EXPECT_EQ((*items)[2].space, "urn:n");
  ASSERT_EQ((*items)[2].enclosures.size(), 1u);
  EXPECT_EQ((*items)[2].enclosures[0].space, "urn:n");
}

TEST(ParseAppcastTest, DisplayVersionAndTheDeltaAndInformationMarkers) {
  // Marks gets each marker's own text. An empty element and "true" set the flag, while " false "
  // and "0" do not. The unprefixed delta lies outside the extension namespace and is ignored.
  const std::string xml = Doc(
      "<item><s:displayVersion>1.0.6</s:displayVersion><s:delta/></item>"
      "<item><s:informationOnly>true</s:informationOnly></item>"
      // A marker that says no, and one outside the namespace, mark nothing.
      "<item><s:delta> false </s:delta><s:informationOnly>0</s:informationOnly>"
      "<delta/></item>");
  auto items = ParseAppcast(xml);
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].display_versions, std::vector<std::string>{"1.0.6"});
  EXPECT_TRUE((*items)[0].delta);
  EXPECT_FALSE((*items)[0].information_only);
  EXPECT_FALSE((*items)[1].delta);
  EXPECT_TRUE((*items)[1].information_only);
  EXPECT_FALSE((*items)[2].delta);
  EXPECT_FALSE((*items)[2].information_only);
}

TEST(ParseAppcastTest, ARepeatedAttributeStaysForTheEnclosureToRefuse) {
  // The same (namespace, name) under two prefixes is one attribute twice;
  // the document as a whole still parses.
  auto items = ParseAppcast(Doc("<item><enclosure xmlns:t=\"" + std::string(kNS) +
                                "\" s:edSignature=\"a\" t:edSignature=\"b\"/></item>"));
  // The attributes are xmlns:t, s:edSignature and t:edSignature. Both signature names resolve to
  // the extension namespace, so the last two compare equal, yet parsing still succeeds.
  ASSERT_TRUE(items);
  const auto& attrs = (*items)[0].enclosures[0].attributes;
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[1].name, attrs[2].name);
}

}  // namespace
}  // namespace parvel::updates
