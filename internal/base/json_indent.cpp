/*
 * Re-indents JSON in one left-to-right scan. IndentJSON first runs ValidJSONUnicode, then Indenter
 * copies each token unchanged into out_ and writes newlines and indentation from the stack of open
 * containers. A Want state says what the next token may be; each step of Run either fails with
 * ErrJSONNotOneValue or consumes input and sets the next state. The grammar is checked during the
 * copy, so output is returned only for text that is exactly one JSON value.
 */
#include "internal/base/json_indent.h"

#include <vector>

#include "internal/base/strict_json.h"

namespace parvel::base {
namespace {

// These four are the only white space JSON allows between tokens.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One pass over the text: a token is checked and copied as it stands, and
// the layout around it follows from the containers open at that point.
class Indenter {
 public:
  // What the next token may be.
  enum class Want { kValue, kValueOrClose, kNameOrClose, kName, kColon, kCommaOrClose, kEnd };

  Indenter(std::string_view text, std::string_view indent) : s_(text), indent_(indent) {
    // Reserves half as much again as the input for the added newlines and indentation.
    out_.reserve(text.size() + text.size() / 2);
  }

  Result<std::string> Run() {
    Want want = Want::kValue;
    for (;;) {
      while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
      // White space is skipped before the end test, so trailing white space is consumed and the
      // final position check passes.
      if (want == Want::kEnd) break;
      // Text that ends while a token is still expected, such as "" or "[1,", fails.
      if (i_ == s_.size()) return Fail(ErrJSONNotOneValue);
      const char c = s_[i_];
      switch (want) {
        case Want::kValueOrClose:
        case Want::kNameOrClose:
          // A closer right after its opener gets no newline, so "[ ]" becomes "[]".
          if (c == (want == Want::kValueOrClose ? ']' : '}')) {
            // An empty container stays on one line.
            open_.pop_back();
            Copy(1);
            want = AfterValue();
            continue;
          }
          // The first member or element starts a new line at the new depth; an object then needs a
          // name, which kName checks.
          NewLine();
          if (want == Want::kNameOrClose) {
            want = Want::kName;
            continue;
          }
          // The first element of an array is checked as any value.
          [[fallthrough]];
        case Want::kValue:
          // Once more than kStrictJSONMaxDepth containers are open no further value is taken,
          // which bounds the indentation any line gets.
          if (open_.size() > kStrictJSONMaxDepth) return Fail(ErrJSONNotOneValue);
          if (c == '{' || c == '[') {
            open_.push_back(c);
            Copy(1);
            want = c == '{' ? Want::kNameOrClose : Want::kValueOrClose;
            continue;
          }
          if (!Scalar()) return Fail(ErrJSONNotOneValue);
          want = AfterValue();
          continue;
        case Want::kName:
          if (c != '"' || !String()) return Fail(ErrJSONNotOneValue);
          want = Want::kColon;
          continue;
        case Want::kColon:
          if (c != ':') return Fail(ErrJSONNotOneValue);
          ++i_;
          // The colon becomes ": " whatever white space surrounded it in the input.
          out_ += ": ";
          want = Want::kValue;
          continue;
        case Want::kCommaOrClose:
          if (c == ',') {
            Copy(1);
            NewLine();
            want = open_.back() == '{' ? Want::kName : Want::kValue;
            continue;
          }
          // The closer must match the innermost opener: "[1}" fails.
          if (c != (open_.back() == '{' ? '}' : ']')) return Fail(ErrJSONNotOneValue);
          open_.pop_back();
          // The container is popped before the newline, so the closer sits at its parent's depth.
          NewLine();
          Copy(1);
          want = AfterValue();
          continue;
        case Want::kEnd:
          break;
      }
    }
    if (i_ != s_.size()) return Fail(ErrJSONNotOneValue);
    return std::move(out_);
  }

 private:
  // A value completed at the top level must end the text.
  Want AfterValue() const { return open_.empty() ? Want::kEnd : Want::kCommaOrClose; }

  void Copy(size_t n) {
    out_.append(s_.substr(i_, n));
    i_ += n;
  }
  void NewLine() {
    out_ += '\n';
    // Each line is indented by its depth times indent.
    for (size_t d = 0; d < open_.size(); ++d) out_ += indent_;
  }

  // A string, a number or a literal at i_, copied.
  bool Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || IsDigit(c)) return Number();
    // Literals match by prefix only: "nullx" copies "null", and the "x" then fails in the next
    // state.
    for (std::string_view literal : {"true", "false", "null"}) {
      if (s_.substr(i_, literal.size()) == literal) {
        Copy(literal.size());
        return true;
      }
    }
    return false;
  }

  // Scans from the opening quote to the closing one and copies the string as it stands. Raw bytes
  // below 0x20 are refused, while bytes from 0x80 up pass here, as IndentJSON has already run
  // ValidJSONUnicode over the text.
  bool String() {
    size_t j = i_ + 1;
    for (;;) {
      if (j >= s_.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (j + 1 >= s_.size()) return false;
        const char e = s_[j + 1];
        if (e == 'u') {
          if (j + 6 > s_.size()) return false;
          for (size_t k = j + 2; k < j + 6; ++k) {
            if (!IsHex(s_[k])) return false;
          }
          j += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
        j += 2;
        continue;
      }
      ++j;
    }
    Copy(j + 1 - i_);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    // A leading zero takes no more digits, so "01" copies "0" and the "1" then fails in the next
    // state; a lone "-" fails at digits().
    size_t j = i_;
    auto digits = [&] {
      const size_t start = j;
      while (j < s_.size() && IsDigit(s_[j])) ++j;
      return j > start;
    };
    if (s_[j] == '-') ++j;
    if (j < s_.size() && s_[j] == '0') {
      ++j;
    } else if (!digits()) {
      return false;
    }
    if (j < s_.size() && s_[j] == '.') {
      ++j;
      if (!digits()) return false;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      ++j;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (!digits()) return false;
    }
    Copy(j - i_);
    return true;
  }

  const std::string_view s_;
  const std::string_view indent_;
  size_t i_ = 0;
  std::string out_;
  std::vector<char> open_;  // '{' or '[' of each open container
};

}  // namespace

// ValidJSONUnicode runs over the whole text first, so Indenter only ever scans text that passed
// it.
Result<std::string> IndentJSON(std::string_view text, std::string_view indent) {
  if (!ValidJSONUnicode(text)) return Fail(ErrJSONNotOneValue);
  return Indenter(text, indent).Run();
}

}  // namespace parvel::base
