/*
 * Checks an XML document in layers before pugixml builds it. Load resolves the byte encoding,
 * refuses any NUL unit, converts the bytes to UTF-8 without a byte-order mark and refuses
 * characters XML excludes. It then runs Grammar, a single forward pass over XML 1.x
 * well-formedness that also turns away internal subsets, declared encodings other than UTF-8, and
 * entity references other than XML's five. Only text that passes all of these reaches pugixml,
 * which is always told it is UTF-8. The document is reset first and again on a parser failure, so
 * it holds nothing when Load fails.
 */
#include "internal/xml/document.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/base/utf8.h"

namespace parvel::xml {
namespace {

using namespace std::string_view_literals;

constexpr uint32_t kLastCodePoint = 0x10FFFF;

// The encoding the bytes are read in: the caller's, with the native byte
// orders made explicit; for encoding_auto the one a byte-order mark names
// (UTF-32's first, as their marks begin like UTF-16's), UTF-8 without one.
pugi::xml_encoding Resolve(std::string_view bytes, pugi::xml_encoding given) {
  // Evaluated at compile time; the encodings without a stated order mean the machine's own.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  switch (given) {
    case pugi::encoding_utf16:
      return kLittle ? pugi::encoding_utf16_le : pugi::encoding_utf16_be;
    case pugi::encoding_utf32:
    case pugi::encoding_wchar:  // 32 bits wide here
      return kLittle ? pugi::encoding_utf32_le : pugi::encoding_utf32_be;
    case pugi::encoding_auto:
      break;
    default:
      return given;
  }
  if (bytes.starts_with("\0\0\xFE\xFF"sv)) return pugi::encoding_utf32_be;
  if (bytes.starts_with("\xFF\xFE\0\0"sv)) return pugi::encoding_utf32_le;
  if (bytes.starts_with("\xFE\xFF"sv)) return pugi::encoding_utf16_be;
  if (bytes.starts_with("\xFF\xFE"sv)) return pugi::encoding_utf16_le;
  // No byte-order mark means UTF-8, even for UTF-16 bytes.
  return pugi::encoding_utf8;
}

// The bytes of one character unit in a resolved encoding.
size_t UnitSize(pugi::xml_encoding encoding) {
  switch (encoding) {
    case pugi::encoding_utf16_le:
    case pugi::encoding_utf16_be:
      return 2;
    case pugi::encoding_utf32_le:
    case pugi::encoding_utf32_be:
      return 4;
    default:
      return 1;
  }
}

// Whether a whole unit of the encoding is zero: U+0000 in UTF-8, Latin-1,
// UTF-16 and UTF-32 alike.
bool HoldsNul(std::string_view bytes, pugi::xml_encoding encoding) {
  const size_t unit = UnitSize(encoding);
  // A single-byte encoding has a NUL at any zero byte. Wider units are checked only at unit
  // boundaries, so UTF-16LE 'A' (41 00) is no NUL, while 00 00 at an even offset is. A trailing
  // partial unit is left for AsUtf8 to refuse.
  if (unit == 1) return bytes.find('\0') != std::string_view::npos;
  for (size_t at = 0; at + unit <= bytes.size(); at += unit) {
    if (std::all_of(bytes.begin() + at, bytes.begin() + at + unit, [](char c) { return c == 0; })) {
      return true;
    }
  }
  return false;
}

// The document as UTF-8, without the byte-order mark of its encoding: the
// bytes themselves when they are UTF-8, else written into storage. Fails
// with ErrExcludedCharacter on units that are no character (a surrogate not
// in a pair, a number past the last code point, a cut unit).
base::Result<std::string_view> AsUtf8(std::string_view bytes, pugi::xml_encoding encoding,
                                      std::string& storage) {
  // UTF-8 is returned as a view of the caller's bytes without copying; AllChars checks it
  // afterwards.
  if (encoding == pugi::encoding_utf8) return base::SplitByteOrderMark(bytes).text;
  const size_t unit = UnitSize(encoding);
  const bool big = encoding == pugi::encoding_utf16_be || encoding == pugi::encoding_utf32_be;
  // E.g. 5 bytes of UTF-16 end in a cut unit.
  if (bytes.size() % unit != 0) return base::Fail(ErrExcludedCharacter);
  auto read = [&](size_t at) {
    uint32_t value = 0;
    for (size_t k = 0; k < unit; ++k) {
      // Big-endian reads the unit's bytes first to last, little-endian last to first: UTF-16LE 41
      // 00 reads as 0x0041.
      const auto byte = static_cast<unsigned char>(bytes[at + (big ? k : unit - 1 - k)]);
      value = value << 8 | byte;
    }
    return value;
  };
  storage.clear();
  storage.reserve(bytes.size());
  // A mark is skipped only at the start of a multi-byte encoding. A single byte is taken as the
  // code point itself, e.g. 0xE9 gives U+00E9, written C3 A9.
  size_t at = unit > 1 && !bytes.empty() && read(0) == 0xFEFF ? unit : 0;
  for (; at < bytes.size(); at += unit) {
    uint32_t c = read(at);
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. Otherwise c stays a surrogate and fails below.
    if (unit == 2 && c >= 0xD800 && c <= 0xDBFF && at + 4 <= bytes.size()) {
      const uint32_t low = read(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
    }
    if (c > kLastCodePoint || (c >= 0xD800 && c <= 0xDFFF)) return base::Fail(ErrExcludedCharacter);
    utf8proc_uint8_t buf[4];
    // Returns the number of bytes written, 1 to 4.
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    storage.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return std::string_view(storage);
}

// XML's Char production.
bool IsChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= kLastCodePoint);
}

// Whether UTF-8 text is all well-formed characters that XML allows.
bool AllChars(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    // Printable ASCII, the common case, needs no sequence decoding.
    if (const auto byte = static_cast<unsigned char>(text[at]); byte >= 0x20 && byte < 0x80) {
      ++at;
      continue;
    }
    const size_t n = base::Utf8SequenceLength(text, at);
    // A length of 0 ends the check as not well-formed.
    if (n == 0) return false;
    const auto lead = static_cast<unsigned char>(text[at]);
    // Surrogates are no well-formed sequence; of the rest, U+FFFE and
    // U+FFFF, written EF BF BE and EF BF BF, and controls are excluded.
    if (n == 1 && !IsChar(lead)) return false;
    if (n == 3 && text.substr(at, 2) == "\xEF\xBF" &&
        static_cast<unsigned char>(text[at + 2]) >= 0xBE) {
      return false;
    }
    at += n;
  }
  return true;
}

// The character at text[at] of well-formed UTF-8, and its length.
uint32_t CharAt(std::string_view text, size_t at, size_t& length) {
  // ASCII is returned directly; longer sequences go through utf8proc_iterate, whose return value
  // is the sequence length. In Load the text has already passed AllChars.
  if (const auto byte = static_cast<unsigned char>(text[at]); byte < 0x80) {
    length = 1;
    return byte;
  }
  utf8proc_int32_t c = 0;
  length = static_cast<size_t>(
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                       static_cast<utf8proc_ssize_t>(text.size() - at), &c));
  return static_cast<uint32_t>(c);
}

// XML's NameStartChar and NameChar.
bool IsNameStartChar(uint32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
bool IsNameChar(uint32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // ASCII-only folding, and lengths must match: "Xml" equals "xml", "utf-8" equals "UTF-8".
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// -1 ends the digit loop in Reference; letters count only in hexadecimal.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// VersionNum: "1." and digits.
bool IsVersion(std::string_view v) {
  // "1.0" and "1.10" pass; "1." and "2.0" fail.
  return v.size() > 2 && v.starts_with("1.") &&
         std::ranges::all_of(v.substr(2), [](char c) { return c >= '0' && c <= '9'; });
}

// PubidChar*.
bool IsPublicId(std::string_view id) {
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           " \r\n-'()+,./:=?;!*#@$_%"sv.find(c) != std::string_view::npos;
  });
}

// XML's grammar over a document of characters that XML allows, as UTF-8
// without a byte-order mark: Document() gives the first fault, or none.
// Every kind of fault but the character ones says what and where.
class Grammar {
 public:
  // utf8 tells whether the bytes were UTF-8 before conversion; XmlDeclaration checks it against a
  // declared encoding.
  Grammar(std::string_view text, bool utf8) : s_(text), utf8_(utf8) {}

  base::Status Document() {
    // Only at offset 0, and only when no name character follows, so "<?xml-x?>" is read as a
    // processing instruction.
    if (At("<?xml") && !NameCharAt(at_ + 5)) {
      at_ += 5;
      PARVEL_RETURN_IF_ERROR(XmlDeclaration());
    }
    // These flags allow one root, and at most one document type, which must come before it.
    bool root = false, doctype = false;
    while (!AtEnd()) {
      // Kept so a fault points at the start of the offending construct, not at where reading
      // stopped.
      const size_t start = at_;
      if (Space()) continue;
      if (Skip("<!--")) {
        PARVEL_RETURN_IF_ERROR(Comment());
      } else if (Skip("<?")) {
        PARVEL_RETURN_IF_ERROR(ProcessingInstruction(true));
      } else if (Skip("<!DOCTYPE")) {
        if (root || doctype) {
          return Fault(ErrNotOneDocument, "a document type not before the root", start);
        }
        doctype = true;
        PARVEL_RETURN_IF_ERROR(DocumentType());
      } else if (At("<![CDATA[")) {
        return Fault(ErrNotOneDocument, "CDATA beside the root", start);
      } else if (At("</") || At("<!")) {
        return Malformed("markup that is no element, comment or document type");
      } else if (At("<")) {
        if (root) return Fault(ErrNotOneDocument, "a second root element", start);
        root = true;
        PARVEL_RETURN_IF_ERROR(Element());
      } else {
        // What a reference in it refers to comes first: a NUL or an
        // excluded character is that, wherever it stands.
        PARVEL_RETURN_IF_ERROR(CharacterData());
        return Fault(ErrNotOneDocument, "text beside the root", start);
      }
    }
    // An empty or comment-only document reaches here, with the offset at the end of the text.
    if (!root) return Fault(ErrNotOneDocument, "no root element", at_);
    return base::Ok();
  }

 private:
  bool AtEnd() const { return at_ >= s_.size(); }
  bool At(std::string_view prefix) const { return s_.substr(at_).starts_with(prefix); }
  bool Skip(std::string_view prefix) {
    if (!At(prefix)) return false;
    at_ += prefix.size();
    return true;
  }
  // S?: whether there was any.
  bool Space() {
    const size_t start = at_;
    while (!AtEnd() && IsSpace(s_[at_])) ++at_;
    return at_ > start;
  }
  bool NameCharAt(size_t at) const {
    size_t length;
    return at < s_.size() && IsNameChar(CharAt(s_, at, length));
  }

  std::unexpected<base::Error> Fault(const base::Error& kind, std::string_view what,
                                     size_t at) const {
    // The message reads "<kind text>: <what> at offset <n>", where n counts bytes of the UTF-8
    // text, not of the original bytes when they were converted.
    return base::Fail(
        base::WrapText(kind, fmt::format("{}: {} at offset {}", kind.Text(), what, at)));
  }
  std::unexpected<base::Error> Malformed(std::string_view what, size_t at) const {
    return Fault(ErrNotWellFormed, what, at);
  }
  std::unexpected<base::Error> Malformed(std::string_view what) const {
    return Malformed(what, at_);
  }

  base::Status Expect(std::string_view what) {
    if (!Skip(what)) return Malformed(fmt::format("\"{}\" expected", what));
    return base::Ok();
  }

  base::Result<std::string_view> Name() {
    const size_t start = at_;
    size_t length;
    // The first character must be a NameStartChar: "a1" is a name, "1a" is not. Each step advances
    // by the character's UTF-8 length.
    if (AtEnd() || !IsNameStartChar(CharAt(s_, at_, length))) return Malformed("a name expected");
    do {
      at_ += length;
    } while (!AtEnd() && IsNameChar(CharAt(s_, at_, length)));
    return s_.substr(start, at_ - start);
  }

  base::Status Equals() {
    Space();
    PARVEL_RETURN_IF_ERROR(Expect("="));
    Space();
    return base::Ok();
  }

  // A value in quotes or apostrophes, as written.
  base::Result<std::string_view> Literal() {
    if (AtEnd() || (s_[at_] != '"' && s_[at_] != '\'')) return Malformed("a quoted value expected");
    // No escaping: the value ends at the next quote of the same kind, and its contents are checked
    // only by callers.
    const size_t close = s_.find(s_[at_], at_ + 1);
    if (close == std::string_view::npos) return Malformed("a quoted value not closed");
    const std::string_view value = s_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    return value;
  }

  // At "&": a character reference, or a reference to one of XML's own
  // entities, the only ones this reader knows.
  base::Status Reference() {
    const size_t start = at_;
    // "&#x" is tried first, since "&#" is a prefix of it.
    const bool hex = Skip("&#x");
    if (hex || Skip("&#")) {
      uint32_t value = 0;
      const size_t first_digit = at_;
      for (int d; !AtEnd() && (d = DigitValue(s_[at_], hex)) >= 0; ++at_) {
        // The clamp keeps value at most 0x110000, so value * 16 + 15 still fits 32 bits;
        // "&#x110000000;" stays 0x110000 and fails as ErrNulCharacter.
        value = std::min<uint32_t>(value * (hex ? 16 : 10) + static_cast<uint32_t>(d),
                                   kLastCodePoint + 1);
      }
      // "&#;" and "&#65" without ';' both fail here.
      if (at_ == first_digit || !Skip(";")) {
        return Malformed("an \"&\" that begins no reference", start);
      }
      // Past the last code point names no character; read modulo 2^32, as
      // pugixml does, it could even come out as a NUL.
      if (value == 0 || value > kLastCodePoint) return base::Fail(ErrNulCharacter);
      // E.g. "&#1;" is excluded, and "&#x9;" passes.
      if (!IsChar(value)) return base::Fail(ErrExcludedCharacter);
      return base::Ok();
    }
    ++at_;
    const auto name = Name();
    if (!name || !Skip(";")) return Malformed("an \"&\" that begins no reference", start);
    for (std::string_view own : {"amp", "lt", "gt", "quot", "apos"}) {
      // Only amp, lt, gt, quot and apos pass; "&nbsp;" is ErrUnsupported, since no document type
      // here can define it.
      if (*name == own) return base::Ok();
    }
    return Fault(ErrUnsupported, "a reference to an entity that is not XML's own", start);
  }

  // Text up to the next "<".
  base::Status CharacterData() {
    const size_t start = at_;
    // The view starts at 0, so its offsets are offsets into s_; it ends at the next '<' or at the
    // end.
    const std::string_view text = s_.substr(0, std::min(s_.find('<', at_), s_.size()));
    // Reference moves at_ past each reference, so the next search starts after it.
    for (size_t amp; (amp = text.find('&', at_)) != std::string_view::npos;) {
      at_ = amp;
      PARVEL_RETURN_IF_ERROR(Reference());
    }
    // Searched from the start of this run only, after its references passed.
    if (const size_t close = text.find("]]>", start); close != std::string_view::npos) {
      return Malformed("\"]]>\" in text", close);
    }
    // Leaves at_ on the '<' or at the end.
    at_ = text.size();
    return base::Ok();
  }

  base::Status AttributeValue() {
    if (AtEnd() || (s_[at_] != '"' && s_[at_] != '\'')) return Malformed("a quoted value expected");
    // Stops at its own quote, '<' or '&'; the other kind of quote may appear inside.
    const char stops[] = {s_[at_], '<', '&'};
    ++at_;
    for (;;) {
      const size_t stop = s_.find_first_of(std::string_view(stops, 3), at_);
      if (stop == std::string_view::npos) return Malformed("an attribute value not closed");
      at_ = stop;
      if (s_[at_] == stops[0]) break;
      if (s_[at_] == '<') return Malformed("\"<\" in an attribute value");
      PARVEL_RETURN_IF_ERROR(Reference());
    }
    ++at_;
    return base::Ok();
  }

  // After "<!--".
  base::Status Comment() {
    const size_t start = at_ - 4;
    // The first "--" must close the comment: "<!-- a -- b -->" fails at the first "--". A "--" at
    // the very end, with no room for '>', counts as not closed.
    const size_t dashes = s_.find("--", at_);
    if (dashes == std::string_view::npos || dashes + 2 == s_.size()) {
      return Malformed("a comment not closed", start);
    }
    if (s_[dashes + 2] != '>') return Malformed("\"--\" inside a comment", dashes);
    at_ = dashes + 3;
    return base::Ok();
  }

  // After "<![CDATA[".
  base::Status Cdata() {
    const size_t close = s_.find("]]>", at_);
    // at_ - 9 points back at "<![CDATA[".
    if (close == std::string_view::npos) return Malformed("a CDATA section not closed", at_ - 9);
    at_ = close + 3;
    return base::Ok();
  }

  // After "<?"; top when it stands beside the root.
  base::Status ProcessingInstruction(bool top) {
    const size_t start = at_ - 2;
    PARVEL_ASSIGN_OR_RETURN(const std::string_view target, Name());
    // Case-insensitive: only an exact "xml" beside the root is a misplaced declaration; "XML", or
    // any case inside the root, is malformed.
    if (EqualsIgnoringCase(target, "xml")) {
      if (top && target == "xml") {
        return Fault(ErrNotOneDocument, "a declaration not at the start", start);
      }
      return Malformed("a processing instruction named \"xml\"", start);
    }
    // A target with no data, e.g. "<?pi?>".
    if (Skip("?>")) return base::Ok();
    if (!Space()) return Malformed("white space expected after the target");
    const size_t close = s_.find("?>", at_);
    if (close == std::string_view::npos) {
      return Malformed("a processing instruction not closed", start);
    }
    at_ = close + 2;
    return base::Ok();
  }

  // After "<?xml".
  base::Status XmlDeclaration() {
    // version must come first, after at least one space.
    if (!Space() || !Skip("version")) return Malformed("a declaration without a version");
    PARVEL_RETURN_IF_ERROR(Equals());
    PARVEL_ASSIGN_OR_RETURN(const std::string_view version, Literal());
    if (!IsVersion(version)) return Malformed("a version other than 1.x");
    // encoding and standalone each need space before them and may appear only in this order.
    bool space = Space();
    if (space && At("encoding")) {
      const size_t start = at_;
      at_ += 8;
      PARVEL_RETURN_IF_ERROR(Equals());
      PARVEL_ASSIGN_OR_RETURN(const std::string_view name, Literal());
      // Any other name is ErrUnsupported; UTF-8 declared on converted UTF-16 bytes is malformed
      // instead.
      if (!EqualsIgnoringCase(name, "UTF-8")) {
        return Fault(ErrUnsupported, "an encoding other than UTF-8", start);
      }
      if (!utf8_) return Malformed("UTF-8 declared for a document in another encoding", start);
      space = Space();
    }
    if (space && Skip("standalone")) {
      PARVEL_RETURN_IF_ERROR(Equals());
      PARVEL_ASSIGN_OR_RETURN(const std::string_view standalone, Literal());
      if (standalone != "yes" && standalone != "no") {
        return Malformed("standalone neither yes nor no");
      }
      Space();
    }
    return Expect("?>");
  }

  // After "<!DOCTYPE": a name and an external identifier, never fetched.
  base::Status DocumentType() {
    if (!Space()) return Malformed("white space expected after \"<!DOCTYPE\"");
    PARVEL_RETURN_IF_ERROR(Name());
    // Both identifiers are optional: PUBLIC takes two literals, SYSTEM one. Neither is fetched.
    if (Space() && (At("SYSTEM") || At("PUBLIC"))) {
      const bool public_id = Skip("PUBLIC");
      if (!public_id) Skip("SYSTEM");
      if (!Space()) return Malformed("white space expected before an identifier");
      if (public_id) {
        PARVEL_ASSIGN_OR_RETURN(const std::string_view id, Literal());
        if (!IsPublicId(id)) return Malformed("a public identifier with characters it cannot hold");
        if (!Space()) return Malformed("white space expected before the system identifier");
      }
      PARVEL_RETURN_IF_ERROR(Literal());
      Space();
    }
    // An internal subset is refused, so no entities can be declared.
    if (At("[")) return Fault(ErrUnsupported, "a document type with an internal subset", at_);
    return Expect(">");
  }

  // After "<"; an element left open goes onto open.
  base::Status StartTag(std::vector<std::string_view>& open) {
    const size_t start = at_ - 1;
    PARVEL_ASSIGN_OR_RETURN(const std::string_view name, Name());
    // Reused for each start tag; the names are views into s_.
    attributes_.clear();
    for (;;) {
      const bool space = Space();
      if (Skip("/>")) break;
      if (Skip(">")) {
        open.push_back(name);
        break;
      }
      if (AtEnd()) return Malformed("a start tag not closed", start);
      if (!space) return Malformed("white space expected before an attribute");
      PARVEL_ASSIGN_OR_RETURN(const std::string_view attribute, Name());
      PARVEL_RETURN_IF_ERROR(Equals());
      PARVEL_RETURN_IF_ERROR(AttributeValue());
      attributes_.push_back(attribute);
    }
    // Sorting puts equal names side by side, so a="1" a="2" fails; names compare byte for byte.
    std::ranges::sort(attributes_);
    if (std::ranges::adjacent_find(attributes_) != attributes_.end()) {
      return Malformed("an attribute repeated", start);
    }
    return base::Ok();
  }

  // After "</".
  base::Status EndTag(std::vector<std::string_view>& open) {
    const size_t start = at_ - 2;
    PARVEL_ASSIGN_OR_RETURN(const std::string_view name, Name());
    // open is never empty here, since Element reads only while it holds a name.
    if (name != open.back()) {
      return Malformed("an end tag that does not match its start tag", start);
    }
    open.pop_back();
    Space();
    return Expect(">");
  }

  // At the root's "<": it and everything inside it.
  base::Status Element() {
    const size_t start = at_++;
    // An explicit stack of open names, not recursion, so nesting depth does not grow the call
    // stack.
    std::vector<std::string_view> open;
    PARVEL_RETURN_IF_ERROR(StartTag(open));
    // Ends when the root's end tag pops the last name; "<a/>" pushes nothing and skips the loop.
    while (!open.empty()) {
      if (AtEnd()) return Malformed("an element not closed", start);
      if (Skip("</")) {
        PARVEL_RETURN_IF_ERROR(EndTag(open));
      } else if (Skip("<!--")) {
        PARVEL_RETURN_IF_ERROR(Comment());
      } else if (Skip("<![CDATA[")) {
        PARVEL_RETURN_IF_ERROR(Cdata());
      } else if (Skip("<?")) {
        PARVEL_RETURN_IF_ERROR(ProcessingInstruction(false));
      } else if (Skip("<")) {
        PARVEL_RETURN_IF_ERROR(StartTag(open));
      } else {
        PARVEL_RETURN_IF_ERROR(CharacterData());
      }
    }
    return base::Ok();
  }

  std::string_view s_;
  bool utf8_;
  size_t at_ = 0;
  std::vector<std::string_view> attributes_;  // of the start tag being read
};

base::Error ParseError(const pugi::xml_parse_result& result) {
  // pugixml's description and its offset into the UTF-8 text.
  return base::Error(std::string(result.description()) + " at offset " +
                     std::to_string(result.offset));
}

}  // namespace

base::Status Load(std::string_view bytes, unsigned options, pugi::xml_encoding encoding,
                  pugi::xml_document& doc) {
  // Cleared first, so every early failure leaves it empty.
  doc.reset();
  const pugi::xml_encoding resolved = Resolve(bytes, encoding);
  // A NUL comes first, whatever else is wrong: nothing after it might
  // have been seen.
  if (HoldsNul(bytes, resolved)) return base::Fail(ErrNulCharacter);
  // Holds the converted text; text may point into it, so it must live until load_buffer has read
  // it.
  std::string storage;
  PARVEL_ASSIGN_OR_RETURN(const std::string_view text, AsUtf8(bytes, resolved, storage));
  if (!AllChars(text)) return base::Fail(ErrExcludedCharacter);
  // Gets true only when the bytes were UTF-8 to begin with, for the declared-encoding check.
  PARVEL_RETURN_IF_ERROR(Grammar(text, resolved == pugi::encoding_utf8).Document());
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    // Reset so no partial tree is left behind.
    doc.reset();
    return base::Fail(ParseError(parsed));
  }
  return base::Ok();
}

}  // namespace parvel::xml
