/*
 * Formats a finite double as JSON number text. Scientific to_chars gives the shortest digits that
 * read back as v, plus a decimal exponent. These are laid out with an exponent below 1e-6 or from
 * 1e21, and otherwise as a plain decimal, padded with zeros or split by a point.
 */
#include "internal/base/shortest_double.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace parvel::base {

void AppendShortestDouble(std::string& out, double v) {
  // The shortest digits come from to_chars' scientific form; its fixed form
  // would write the exact value of a large double ("...868928") where JSON
  // writers pad the shortest digits with zeros ("...900000").
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  // Negative zero prints as "-0e+00", so the sign is kept and the result is "-0".
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits;
  digits += text[0];
  // For "2.5e-07", e is 3, so digits becomes "25". For "1e-07", e is 1 and there is no point to
  // skip.
  if (e > 1) digits.append(text.substr(2, e - 2));  // after "d."
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the '+' that to_chars writes for
  // exponents of zero or more must go first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  double magnitude = std::fabs(v);
  // Zero is below 1e-6 but stays plain: its exponent is 0 and its digits are "0".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  int n = static_cast<int>(digits.size());
  if (exponent < 0) {
    // 0.0125 has digits "125" and exponent -2, giving "0.", one zero, then "125".
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
  } else if (n <= exponent + 1) {
    out.append(digits).append(static_cast<size_t>(exponent + 1 - n), '0');
  } else {
    // 123.45 (digits "12345", exponent 2) splits after exponent + 1 = 3 digits.
    out.append(digits, 0, static_cast<size_t>(exponent + 1))
        .append(".")
        .append(digits, static_cast<size_t>(exponent + 1));
  }
}

std::string ShortestDouble(double v) {
  std::string out;
  AppendShortestDouble(out, v);
  return out;
}

}  // namespace parvel::base
