// The feed's reading. The first byte picks the case: any bytes are read or
// refused without harm, and a feed read held no NUL (which would have cut a
// text or the document short) and gives only texts of characters that XML
// allows; or the rest gives what a feed written here holds beside its root
// and in its items' texts, which must read back exactly, unless XML or the
// feed's rule excludes any of it, when the feed must be refused.
#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/replay.h"
#include "fuzz/xml_chars.h"
#include "internal/updates/appcast.h"

namespace {

using parvel::fuzz::AllXmlChars;
using parvel::fuzz::DecodeAt;
using parvel::fuzz::Decoded;
using parvel::fuzz::IsXmlChar;
using parvel::updates::AppcastItem;
using parvel::updates::ParseAppcast;

// text written as character data (or an attribute value): markup
// characters as entities; controls and surrogates as character
// references, which read back as the character where XML allows it (tab,
// line feed and carriage return kept as they are); everything else as it
// is, bytes that are no UTF-8 too. allowed turns false when text holds a
// character XML excludes or bytes that are none.
std::string Write(std::string_view text, bool& allowed) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const Decoded d = DecodeAt(text, at);
    if (d.bytes == 0) {
      allowed = false;
      out += text[at++];
      continue;
    }
    allowed = allowed && IsXmlChar(d.c);
    if (d.c == '&') {
      out += "&amp;";
    } else if (d.c == '<') {
      out += "&lt;";
    } else if (d.c == '>') {
      out += "&gt;";
    } else if (d.c == '"') {
      out += "&quot;";
    } else if (d.c < 0x20 || (d.c >= 0xD800 && d.c <= 0xDFFF)) {
      out += (d.c & 1) ? fmt::format("&#x{:X};", d.c) : fmt::format("&#{};", d.c);
    } else {
      out.append(text.substr(at, d.bytes));
    }
    at += d.bytes;
  }
  return out;
}

void ReadAny(std::string_view input) {
  auto items = ParseAppcast(input);
  if (!items) return;
  PARVEL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  for (const AppcastItem& item : *items) {
    PARVEL_FUZZ_CHECK(AllXmlChars(item.space));
    for (const auto* texts : {&item.channels, &item.versions, &item.display_versions,
                              &item.hardware_requirements}) {
      for (const std::string& text : *texts) PARVEL_FUZZ_CHECK(AllXmlChars(text));
    }
    for (const auto& enclosure : item.enclosures) {
      PARVEL_FUZZ_CHECK(AllXmlChars(enclosure.space));
      for (const auto& a : enclosure.attributes) {
        PARVEL_FUZZ_CHECK(AllXmlChars(a.name.space) && AllXmlChars(a.name.local) &&
                          AllXmlChars(a.value));
      }
    }
  }
}

// What may stand beside the root, each piece where XML puts it: a
// declaration only at the very start, one document type before the root,
// comments, processing instructions and white space before it, only
// comments and white space after it (the feed's own rule), text and CDATA
// nowhere.
struct Piece {
  std::string_view text;
  bool first_only, once, before, after;
};
constexpr Piece kPieces[] = {
    {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", true, false, true, false},
    {"<!DOCTYPE rss>", false, true, true, false},
    {"<!-- c -->", false, false, true, true},
    {"<?pi x?>", false, false, true, false},
    {" \r\n\t", false, false, true, true},
    {"x", false, false, false, false},
    {"<![CDATA[ ]]>", false, false, false, false},
};

// The rest split at NUL: the first part's bytes each pick a piece and its
// side of the root (the byte's value, and its value over the number of
// pieces, even before); then, three texts an item, each item's channel,
// version and enclosure URL.
void Written(std::string_view input) {
  constexpr std::string_view kNamespace = "https://parvel.com/xml-namespaces/appcast";
  std::vector<std::string> texts;
  for (size_t start = 0;;) {
    const size_t end = input.find('\0', start);
    texts.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  constexpr size_t kKinds = std::size(kPieces);
  std::string before, after;
  bool allowed = true;
  size_t once_seen = 0;
  for (const unsigned char b : texts[0]) {
    const Piece& piece = kPieces[b % kKinds];
    const bool is_before = (b / kKinds) % 2 == 0;
    allowed = allowed && (is_before ? piece.before : piece.after) &&
              (!piece.first_only || before.empty()) && (!piece.once || once_seen++ == 0);
    (is_before ? before : after) += piece.text;
  }
  std::string feed = before + fmt::format("<rss version=\"2.0\" xmlns:sparkle=\"{}\">\n<channel>\n",
                                          kNamespace);
  const size_t count = (texts.size() - 1) / 3;
  auto text = [&](size_t item, size_t field) -> const std::string& {
    return texts[1 + 3 * item + field];
  };
  for (size_t i = 0; i < count; ++i) {
    feed += "<item><sparkle:channel>" + Write(text(i, 0), allowed) +
            "</sparkle:channel><sparkle:version>" + Write(text(i, 1), allowed) +
            "</sparkle:version><enclosure url=\"" + Write(text(i, 2), allowed) + "\"/></item>\n";
  }
  feed += "</channel>\n</rss>" + after;

  auto items = ParseAppcast(feed);
  PARVEL_FUZZ_CHECK(items.has_value() == allowed);
  if (!items) return;
  PARVEL_FUZZ_CHECK(items->size() == count);
  for (size_t i = 0; i < count; ++i) {
    const AppcastItem& item = (*items)[i];
    PARVEL_FUZZ_CHECK(item.space.empty());
    PARVEL_FUZZ_CHECK(item.channels == std::vector<std::string>{text(i, 0)});
    PARVEL_FUZZ_CHECK(item.versions == std::vector<std::string>{text(i, 1)});
    PARVEL_FUZZ_CHECK(item.display_versions.empty() && item.hardware_requirements.empty());
    PARVEL_FUZZ_CHECK(!item.delta && !item.information_only);
    PARVEL_FUZZ_CHECK(item.enclosures.size() == 1);
    const auto& enclosure = item.enclosures[0];
    PARVEL_FUZZ_CHECK(enclosure.space.empty() && enclosure.attributes.size() == 1);
    PARVEL_FUZZ_CHECK(enclosure.attributes[0].name == (parvel::updates::XMLName{"", "url"}));
    PARVEL_FUZZ_CHECK(enclosure.attributes[0].value == text(i, 2));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr parvel::fuzz::Reader kReaders[] = {ReadAny, Written};
  parvel::fuzz::RunPicked(data, size, kReaders);
  return 0;
}
