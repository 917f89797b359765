/*
 * Parses version text into decimal-string parts and ranks two parsed versions by precedence.
 * parseSemanticVersion first removes build metadata after the one '+', then the pre-release after
 * the first '-', and then demands three dot-separated numbers. Each part is checked with
 * validIdentifiers or AllDigits before it is stored. compareSemanticVersions can therefore rely on
 * digit-only core parts and on numeric identifiers without leading zeros. The two string-level
 * functions at the end parse both texts first and treat a failed parse as invalid.
 */
#include "internal/telemetry/semantic_version.h"

#include <algorithm>

namespace parvel::telemetry {
namespace {

// False on empty text, so an empty part never counts as a number.
bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Splits at every sep; empty parts are kept.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    // When no separator is left the rest of s is taken, so "a." yields "a" and "", and "" yields
    // one empty part.
    parts.push_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Decimal texts without leading zeros: the longer is the greater.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Relies on there being no leading zeros: "10" beats "9" by length alone, and equal lengths fall
  // back to a bytewise compare, so any number of digits works without integer overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  bool a_number = AllDigits(a);
  bool b_number = AllDigits(b);
  if (a_number && b_number) return CompareNumbers(a, b);
  // Numeric identifiers rank below alphanumeric ones, e.g. "1" < "alpha".
  if (a_number != b_number) return a_number ? -1 : 1;
  // Bytewise, so upper case sorts before lower: "B" < "a".
  return Sign(a.compare(b));
}

}  // namespace

bool validIdentifiers(std::string_view value, bool reject_numeric_leading_zero) {
  if (value.empty()) return false;
  for (std::string_view id : Split(value, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), IdentifierChar)) return false;
    // Only all-digit identifiers are held to this rule; "0" alone and "0a" pass.
    if (reject_numeric_leading_zero && id.size() > 1 && id[0] == '0' && AllDigits(id)) {
      return false;
    }
  }
  return true;
}

std::optional<SemanticVersion> parseSemanticVersion(std::string_view value) {
  // At most one '+' is allowed, e.g. "1.2.3+a+b" fails here.
  if (value.empty() || std::count(value.begin(), value.end(), '+') > 1) return std::nullopt;
  std::string_view rest = value;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!validIdentifiers(rest.substr(plus + 1), false)) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  SemanticVersion v;
  // The first '-' starts the pre-release, so later hyphens, as in "1.0.0-alpha-1", stay inside its
  // identifiers.
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view prerelease = rest.substr(dash + 1);
    if (!validIdentifiers(prerelease, true)) return std::nullopt;
    for (std::string_view id : Split(prerelease, '.')) v.prerelease.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = Split(rest, '.');
  if (core.size() != 3) return std::nullopt;
  for (std::string_view part : core) {
    // Rejects "01" but keeps "0"; AllDigits also turns away the empty part in "1..3" and the sign
    // in "1.2.-3".
    if (!AllDigits(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  }
  v.major = core[0];
  v.minor = core[1];
  v.patch = core[2];
  return v;
}

int compareSemanticVersions(const SemanticVersion& left, const SemanticVersion& right) {
  for (auto part : {&SemanticVersion::major, &SemanticVersion::minor, &SemanticVersion::patch}) {
    if (int c = CompareNumbers(left.*part, right.*part); c != 0) return c;
  }
  // A version without a pre-release outranks one with it: "1.0.0" > "1.0.0-rc.1".
  if (left.prerelease.empty() || right.prerelease.empty()) {
    if (left.prerelease.empty() == right.prerelease.empty()) return 0;
    return left.prerelease.empty() ? 1 : -1;
  }
  size_t n = std::min(left.prerelease.size(), right.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifiers(left.prerelease[i], right.prerelease[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list wins: "alpha" < "alpha.1".
  if (left.prerelease.size() == right.prerelease.size()) return 0;
  return left.prerelease.size() < right.prerelease.size() ? -1 : 1;
}

bool ValidSemanticVersion(std::string_view value) {
  return parseSemanticVersion(value).has_value();
}

bool SemanticVersionAtLeast(std::string_view value, std::string_view minimum) {
  std::optional<SemanticVersion> v = parseSemanticVersion(value);
  std::optional<SemanticVersion> m = parseSemanticVersion(minimum);
  return v && m && compareSemanticVersions(*v, *m) >= 0;
}

}  // namespace parvel::telemetry
