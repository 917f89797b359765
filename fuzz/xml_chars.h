// XML's rule for characters, as the XML harnesses judge what a reader
// gives: written here from the production, apart from the readers' code.
#ifndef PARVEL_FUZZ_XML_CHARS_H_
#define PARVEL_FUZZ_XML_CHARS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace parvel::fuzz {

// XML's Char production.
inline bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The character at text[at] read as UTF-8, surrogates included, and the
// bytes it takes; 0 bytes where none starts (a stray, cut or overlong
// sequence, or one past U+10FFFF).
struct Decoded {
  uint32_t c = 0;
  size_t bytes = 0;
};
inline Decoded DecodeAt(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  size_t n = 0;
  uint32_t c = 0, least = 0;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, c = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, c = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (at + n > text.size()) return {};
  for (size_t k = 1; k < n; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {};
    c = c << 6 | (next & 0x3F);
  }
  if (c < least || c > 0x10FFFF) return {};
  return {c, n};
}

// Whether text is UTF-8 of characters XML allows, surrogates excluded.
inline bool AllXmlChars(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Decoded d = DecodeAt(text, at);
    if (d.bytes == 0 || !IsXmlChar(d.c)) return false;
    at += d.bytes;
  }
  return true;
}

}  // namespace parvel::fuzz

#endif  // PARVEL_FUZZ_XML_CHARS_H_
