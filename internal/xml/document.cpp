#include "internal/xml/document.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/utf8.h"

namespace parvel::xml {
namespace {

constexpr uint64_t kLastCodePoint = 0x10FFFF;

// What the first pass keeps: every node a document can hold, where it
// stands, with references as written.
constexpr unsigned kScanOptions = pugi::parse_cdata | pugi::parse_comments | pugi::parse_pi |
                                  pugi::parse_declaration | pugi::parse_doctype |
                                  pugi::parse_ws_pcdata | pugi::parse_fragment;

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

// Whether UTF-16 bytes hold a surrogate that is not half of a pair, which
// pugixml drops without a word.
bool HoldsLoneSurrogate(std::string_view bytes, pugi::xml_encoding encoding) {
  if (encoding != pugi::encoding_utf16_le && encoding != pugi::encoding_utf16_be) return false;
  const bool le = encoding == pugi::encoding_utf16_le;
  auto unit = [&](size_t at) {
    const auto first = static_cast<unsigned char>(bytes[at]);
    const auto second = static_cast<unsigned char>(bytes[at + 1]);
    return le ? first | second << 8 : first << 8 | second;
  };
  for (size_t at = 0; at + 2 <= bytes.size(); at += 2) {
    const int u = unit(at);
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (at + 4 > bytes.size() || unit(at + 2) < 0xDC00 || unit(at + 2) > 0xDFFF) return true;
      at += 2;
    }
  }
  return false;
}

// XML's Char production.
bool IsChar(uint64_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= kLastCodePoint);
}

// Whether text, as pugixml keeps it (UTF-8), is all well-formed characters
// that XML allows.
bool AllChars(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = base::Utf8SequenceLength(text, at);
    if (n == 0) return false;
    const auto lead = static_cast<unsigned char>(text[at]);
    // Surrogates are no well-formed sequence; of the rest, U+FFFE and
    // U+FFFF, written EF BF BE and EF BF BF, and controls are excluded.
    if (n == 1 && !IsChar(lead)) return false;
    if (n == 3 && text.substr(at, 2) == "\xEF\xBF" && static_cast<unsigned char>(text[at + 2]) >= 0xBE) {
      return false;
    }
    at += n;
  }
  return true;
}

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The fault of the first reference in unexpanded text that pugixml would
// expand to a character XML excludes. It expands "&#" digits ";" and "&#x"
// hex digits ";" (anything else stays text as written) and reads the number
// modulo 2^32, so a number past the last code point may come out as zero
// too: it names no character and is refused as U+0000 is.
std::optional<base::Error> ReferenceFault(std::string_view text) {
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
    if (value == 0 || value > kLastCodePoint) return ErrNulCharacter;
    if (!IsChar(value)) return ErrExcludedCharacter;
  }
  return std::nullopt;
}

// The first character fault of a tree read with references unexpanded: a
// character XML excludes in any name or value, or, where references are
// expanded (text and attribute values), referred to. Comments, CDATA,
// processing instructions and the document type are never expanded.
class CharacterCheck : public pugi::xml_tree_walker {
 public:
  explicit CharacterCheck(bool expands) : expands_(expands) {}
  bool for_each(pugi::xml_node& node) override {
    for (const pugi::xml_attribute& a : node.attributes()) {
      if (!Check(a.name(), false) || !Check(a.value(), expands_)) return false;
    }
    const pugi::xml_node_type type = node.type();
    const bool expanded = expands_ && (type == pugi::node_pcdata || type == pugi::node_element);
    return Check(node.name(), false) && Check(node.value(), expanded);
  }
  std::optional<base::Error> fault;

 private:
  bool Check(std::string_view text, bool expanded) {
    if (expanded) fault = ReferenceFault(text);
    if (!fault && !AllChars(text)) fault = ErrExcludedCharacter;
    return !fault;
  }
  bool expands_;
};

base::Error NotOneDocument(std::string_view why) {
  return base::WrapText(ErrNotOneDocument,
                        std::string(ErrNotOneDocument.Text()) + ": " + std::string(why));
}

bool XmlSpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether what stands at the top of the tree makes one document.
base::Status CheckTopLevel(const pugi::xml_document& doc) {
  bool root = false, doctype = false;
  for (const pugi::xml_node& node : doc.children()) {
    switch (node.type()) {
      case pugi::node_declaration:
        if (node != doc.first_child()) return base::Fail(NotOneDocument("a declaration not at the start"));
        break;
      case pugi::node_doctype:
        if (root || doctype) return base::Fail(NotOneDocument("a document type not before the root"));
        doctype = true;
        break;
      case pugi::node_element:
        if (root) return base::Fail(NotOneDocument("a second root element"));
        root = true;
        break;
      case pugi::node_pcdata:
        if (!XmlSpace(node.value())) return base::Fail(NotOneDocument("text beside the root"));
        break;
      case pugi::node_cdata:
        return base::Fail(NotOneDocument("CDATA beside the root"));
      default:  // comments and processing instructions
        break;
    }
  }
  if (!root) return base::Fail(NotOneDocument("no root element"));
  return base::Ok();
}

base::Error ParseError(const pugi::xml_parse_result& result) {
  return base::Error(std::string(result.description()) + " at offset " +
                     std::to_string(result.offset));
}

}  // namespace

base::Status Load(std::string_view bytes, unsigned options, pugi::xml_encoding encoding,
                  pugi::xml_document& doc) {
  // A first pass keeps every node where it stands and references as
  // written, which shows what the document holds and where, and which
  // encoding pugixml reads it in; the second builds the tree the caller
  // reads, with the caller's options.
  auto fail = [&](base::Error err) {
    doc.reset();
    return base::Fail(std::move(err));
  };
  pugi::xml_document scan;
  const pugi::xml_parse_result scanned =
      scan.load_buffer(bytes.data(), bytes.size(), kScanOptions, encoding);
  if (HoldsNul(bytes, scanned.encoding)) return fail(ErrNulCharacter);
  if (!scanned) return fail(ParseError(scanned));
  if (HoldsLoneSurrogate(bytes, scanned.encoding)) return fail(ErrExcludedCharacter);
  CharacterCheck characters((options & pugi::parse_escapes) != 0);
  scan.traverse(characters);
  if (characters.fault) return fail(*characters.fault);
  if (auto top = CheckTopLevel(scan); !top) return fail(top.error());
  const pugi::xml_parse_result parsed =
      doc.load_buffer(bytes.data(), bytes.size(), options, encoding);
  if (!parsed) return fail(ParseError(parsed));
  return base::Ok();
}

}  // namespace parvel::xml
