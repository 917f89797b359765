// The one check of UTF-8 sequences that the JSON writer and the strict JSON
// reader share, and the byte-order mark that the editors of users' text
// files set aside.
#ifndef PARVEL_INTERNAL_BASE_UTF8_H_
#define PARVEL_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <string_view>

namespace parvel::base {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is
// none (an overlong form, a surrogate, a code point past U+10FFFF, a cut or
// stray byte). i must be below s.size().
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

// Whether all of s is well-formed UTF-8.
inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// U+FEFF as UTF-8: the mark some editors put at the start of a text file.
// TOML readers, and VS Code reading its settings, skip it there.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// A text file split into its leading byte-order mark (empty when it has
// none) and the text after it. An editor reads text and writes the mark
// back, byte for byte, in front of what it makes of text.
struct MarkedText {
  std::string_view mark;
  std::string_view text;
};
inline MarkedText SplitByteOrderMark(std::string_view content) {
  const size_t n = content.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
  return {content.substr(0, n), content.substr(n)};
}

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_UTF8_H_
