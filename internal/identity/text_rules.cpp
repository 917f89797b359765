/*
 * Text checks behind the identity records. ValidUTF8 skips ASCII eight bytes at a time and hands
 * every other byte to utf8proc. CodePointCount and TrimSpace share the same Decode helper, which
 * counts a malformed byte as a single unit that is not space. TrimSpace trims ASCII ends without
 * decoding and scans the whole text only when a non-ASCII byte is left at either end. The patterns
 * are function-local statics, compiled on first use with error logging off, and Matches requires
 * the whole text to match.
 */
#include "internal/identity/text_rules.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace parvel::identity {
namespace {

// A word masked with this is zero only when all eight bytes are below 0x80.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

bool IsSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The code point at s[i] and its length; invalid bytes count as one
// non-space unit.
utf8proc_int32_t Decode(std::string_view s, size_t i, size_t& len) {
  // -1 marks an invalid sequence; IsSpace(-1) is false, so TrimSpace keeps such bytes.
  utf8proc_int32_t c = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  // An invalid sequence advances one byte, so every loop makes progress even on garbage.
  len = n > 0 ? static_cast<size_t>(n) : 1;
  return n > 0 ? c : -1;
}

RE2::Options Opts() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII need no decoding: eight bytes at a time.
    uint64_t word;
    // memcpy avoids an unaligned read. For example, in "abcdefgh" followed by two non-ASCII bytes,
    // the first word is skipped; fewer than eight bytes remain, so the loop falls through to
    // decode at index 8.
    while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & kHighBits) == 0)) {
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (Decode(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    Decode(s, i, len);
    i += len;
  }
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  // ASCII ends, the usual case, need no decoding.
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  while (!s.empty() && ascii(s.front()) && IsSpace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && ascii(s.back()) && IsSpace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  // Both ends are now non-space ASCII, so nothing more can be trimmed.
  if (s.empty() || (ascii(s.front()) && ascii(s.back()))) return s;
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool space = IsSpace(Decode(s, i, len));
    if (!space) {
      // begin is set only at the first non-space unit, and end moves past each later one;
      // malformed bytes count as non-space.
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // Text made only of space leaves begin at size and end at 0, which gives an empty view.
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string ASCIIUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The size check comes first, so unequal lengths return without allocating.
  return a.size() == b.size() && ASCIILower(a) == ASCIILower(b);
}

const RE2& fingerprintPattern() {
  static const RE2 re("^sha256:[0-9a-f]{64}$", Opts());
  return re;
}
const RE2& uuidPattern() {
  static const RE2 re(
      "^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$", Opts());
  return re;
}
// Case-insensitive UUID with a version digit from 1 to 8 and a variant from 8, 9, a or b; the
// all-zero and all-f forms are also accepted.
const RE2& grantUUID() {
  static const RE2 re(
      "(?i)^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
      "|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$",
      Opts());
  return re;
}
const RE2& grantTimestamp() {
  static const RE2 re(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,3})?(?:Z|[+-](?:[01]\d|2[0-3]):[0-5]\d)$)",
      Opts());
  return re;
}
const RE2& userCodePattern() {
  // Two groups of five characters, drawn from digits and capital letters other than I, L, O and U.
  static const RE2 re("^[0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}$", Opts());
  return re;
}
const RE2& secretPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{43}$", Opts());
  return re;
}

// FullMatch anchors at both ends, as do the patterns themselves.
bool Matches(const RE2& pattern, std::string_view s) { return RE2::FullMatch(s, pattern); }

}  // namespace parvel::identity
