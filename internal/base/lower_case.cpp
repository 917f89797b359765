/*
 * Lower-cases UTF-8 text in one pass: ASCII runs are mapped by hand, and other code points are
 * decoded by utf8proc and given its simple lower case. The two public functions differ only in
 * whether the long s and the dotless i fold into ASCII.
 */
#include "internal/base/lower_case.h"

#include <utf8proc.h>

namespace parvel::base {
namespace {

std::string Lower(std::string_view text, bool fold_into_ascii) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // the common case: a run of ASCII needs no table
      utf8proc_ssize_t run = 1;
      while (run < left && p[run] < 0x80) ++run;
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(run));
      for (utf8proc_ssize_t i = 0; i < run; ++i) {
        out[at + i] = static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + ('a' - 'A') : p[i]);
      }
      p += run;
      left -= run;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An undecodable byte becomes U+FFFD and decoding resumes at the next byte, so one bad byte
    // yields three output bytes and the output can outgrow the reserve.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    } else if (fold_into_ascii && cp == 0x017F) {  // LATIN SMALL LETTER LONG S
      cp = 's';
    } else if (fold_into_ascii && cp == 0x0131) {  // LATIN SMALL LETTER DOTLESS I
      cp = 'i';
    } else {
      cp = utf8proc_tolower(cp);
    }
    // Four bytes hold the longest UTF-8 encoding.
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::string ToLowerUnicode(std::string_view text) { return Lower(text, true); }

std::string ToLowerUnicodeSimple(std::string_view text) { return Lower(text, false); }

}  // namespace parvel::base
