#include "internal/base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/shortest_double.h"
#include "internal/base/utf8.h"

namespace parvel::base {

namespace {

// Counts what AppendJsonString would append, through the same code.
struct ByteCount {
  size_t n = 0;
  void operator+=(char) { ++n; }
  void operator+=(const char* text) { n += std::char_traits<char>::length(text); }
  void append(std::string_view, size_t, size_t count) { n += count; }
  void append(std::string_view text) { n += text.size(); }
};

// The end of the run of bytes from i on that need no escaping, sixteen bytes
// at a time until a block holds one that might (the byte walk then decides).
size_t PlainBlocksEnd(std::string_view s, size_t i, bool escape_html) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  // Signed bytes: those from 0x80 up are negative, so one comparison finds
  // them and the control bytes together.
  const __m128i below_space = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i care = _mm_cmplt_epi8(v, below_space);
    care = _mm_or_si128(care, _mm_cmpeq_epi8(v, quote));
    care = _mm_or_si128(care, _mm_cmpeq_epi8(v, backslash));
    if (escape_html) {
      care = _mm_or_si128(care, _mm_cmpeq_epi8(v, lt));
      care = _mm_or_si128(care, _mm_cmpeq_epi8(v, gt));
      care = _mm_or_si128(care, _mm_cmpeq_epi8(v, amp));
    }
    if (_mm_movemask_epi8(care) != 0) break;
  }
#endif
  return i;
}

// The end of the run of bytes from i on that are written as they are.
size_t PlainEnd(std::string_view s, size_t i, bool escape_html) {
  // The bytes that are written as they are: with and without the HTML ones.
  static constexpr auto kPlain = [] {
    std::array<std::array<bool, 256>, 2> plain{};
    for (int b = 0x20; b < 0x80; ++b) {
      const bool special = b == '"' || b == '\\';
      const bool html = b == '<' || b == '>' || b == '&';
      plain[0][b] = !special;
      plain[1][b] = !special && !html;
    }
    return plain;
  }();
  const std::array<bool, 256>& is_plain = kPlain[escape_html ? 1 : 0];
  size_t plain = PlainBlocksEnd(s, i, escape_html);
  while (plain < s.size() && is_plain[static_cast<unsigned char>(s[plain])]) ++plain;
  return plain;
}

template <typename Out>
void WriteJsonString(Out& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of bytes written as they are go in one append.
    const size_t plain = PlainEnd(s, i, escape_html);
    out.append(s, i, plain - i);
    i = plain;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  WriteJsonString(out, s, escape_html);
}

size_t JsonPlainLength(std::string_view s, bool escape_html) { return PlainEnd(s, 0, escape_html); }

size_t JsonStringLength(std::string_view s, bool escape_html) {
  ByteCount count;
  WriteJsonString(count, s, escape_html);
  return count.n;
}

void JsonWriter::NewLine() {
  out_ += '\n';
  for (size_t k = 0; k < stack_.size(); ++k) out_ += indent_;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (!indent_.empty()) NewLine();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && !indent_.empty()) NewLine();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && !indent_.empty()) NewLine();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  // JSON has no infinity or NaN; null keeps the document readable.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  AppendShortestDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

}  // namespace parvel::base
