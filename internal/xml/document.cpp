#include "internal/xml/document.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace parvel::xml {
namespace {

constexpr uint64_t kLastCodePoint = 0x10FFFF;

// The bytes of one character unit in the encoding pugixml found.
size_t UnitSize(pugi::xml_encoding encoding) {
  switch (encoding) {
    case pugi::encoding_utf16:
    case pugi::encoding_utf16_le:
    case pugi::encoding_utf16_be:
      return 2;
    case pugi::encoding_utf32:
    case pugi::encoding_utf32_le:
    case pugi::encoding_utf32_be:
    case pugi::encoding_wchar:
      return 4;
    default:
      return 1;
  }
}

// Whether a whole unit of the encoding is zero: U+0000 in UTF-8, Latin-1,
// UTF-16 and UTF-32 alike.
bool HoldsNul(std::string_view bytes, pugi::xml_encoding encoding) {
  const size_t unit = UnitSize(encoding);
  for (size_t at = 0; at + unit <= bytes.size(); at += unit) {
    if (std::all_of(bytes.begin() + at, bytes.begin() + at + unit, [](char c) { return c == 0; })) {
      return true;
    }
  }
  return false;
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether unexpanded text holds a reference that pugixml would expand to
// U+0000. It expands "&#" digits ";" and "&#x" hex digits ";" (anything
// else stays text as written) and reads the number modulo 2^32, so a number
// past the last code point may come out as zero too: it names no character
// and is refused with it.
bool RefersToNul(std::string_view text) {
  for (size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 2)) {
    size_t i = at + 2;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    const size_t first_digit = i;
    uint64_t value = 0;
    for (int d; i < text.size() && (d = DigitValue(text[i], hex)) >= 0; ++i) {
      value = std::min(value * (hex ? 16 : 10) + static_cast<uint64_t>(d), kLastCodePoint + 1);
    }
    if (i == first_digit || i == text.size() || text[i] != ';') continue;
    if (value == 0 || value > kLastCodePoint) return true;
  }
  return false;
}

// Whether any text or attribute value below node, read with references
// unexpanded, refers to U+0000. Comments, CDATA, processing instructions
// and the document type are never expanded.
bool TreeRefersToNul(const pugi::xml_node& node) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    if (RefersToNul(a.value())) return true;
  }
  const pugi::xml_node_type type = node.type();
  if ((type == pugi::node_pcdata || type == pugi::node_element) && RefersToNul(node.value())) {
    return true;
  }
  for (const pugi::xml_node& child : node.children()) {
    if (TreeRefersToNul(child)) return true;
  }
  return false;
}

base::Error ParseError(const pugi::xml_parse_result& result) {
  return base::Error(std::string(result.description()) + " at offset " +
                     std::to_string(result.offset));
}

}  // namespace

base::Status Load(std::string_view bytes, unsigned options, pugi::xml_encoding encoding,
                  pugi::xml_document& doc) {
  // A first pass with references left as written shows where the document
  // has them, and which encoding pugixml reads it in; the second builds the
  // tree the caller reads, references expanded by pugixml itself. Without
  // expansion the first pass is that tree.
  const bool expands = (options & pugi::parse_escapes) != 0;
  pugi::xml_document unexpanded;
  pugi::xml_document& first = expands ? unexpanded : doc;
  auto fail = [&](base::Error err) {
    doc.reset();
    return base::Fail(std::move(err));
  };
  const pugi::xml_parse_result scanned =
      first.load_buffer(bytes.data(), bytes.size(), options & ~pugi::parse_escapes, encoding);
  if (HoldsNul(bytes, scanned.encoding)) return fail(ErrNulCharacter);
  if (!scanned) return fail(ParseError(scanned));
  if (!expands) return base::Ok();
  if (TreeRefersToNul(unexpanded)) return fail(ErrNulCharacter);
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), options, encoding);
  if (!parsed) return fail(ParseError(parsed));
  return base::Ok();
}

}  // namespace parvel::xml
