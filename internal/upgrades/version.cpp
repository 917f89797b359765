/*
 * Parses and prints three-part versions: ParseVersion splits the text at dots and hands each part
 * to ParsePart, which allows digits only, no leading zero and values that fit 64 bits.
 */
#include "internal/upgrades/version.h"

#include <limits>

namespace parvel::upgrades {
namespace {

bool ParsePart(std::string_view part, uint64_t& out) {
  // "0" passes, "01" fails, and an empty part from "1..0" fails.
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: with value 1844674407370955161, digit 5 gives exactly 2^64-1,
    // while digit 6 fails because value exceeds (2^64-1-6)/10.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

std::string Version::String() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

base::Result<Version> ParseVersion(std::string_view text) {
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return base::Fail(ErrInvalidVersion);
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (!ParsePart(part, parts[i])) return base::Fail(ErrInvalidVersion);
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace parvel::upgrades
