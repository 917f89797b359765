// Semantic versions (major.minor.patch with optional pre-release and build
// parts, Semantic Versioning 2.0.0): parsing and precedence, for judging
// the versions of the assistants that the connectors find.
//
// Numbers are compared as decimal texts, so parts of any length compare
// correctly. Pure functions; safe for any number of callers.
#ifndef PARVEL_INTERNAL_TELEMETRY_SEMANTIC_VERSION_H_
#define PARVEL_INTERNAL_TELEMETRY_SEMANTIC_VERSION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvel::telemetry {

// The build metadata is checked when parsing and then dropped: it plays no
// part in precedence.
struct SemanticVersion {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> prerelease;
};

std::optional<SemanticVersion> parseSemanticVersion(std::string_view value);

// Dot-separated, non-empty identifiers of ASCII letters, digits and "-";
// with reject_numeric_leading_zero an all-digit identifier longer than one
// character may not begin with "0".
bool validIdentifiers(std::string_view value, bool reject_numeric_leading_zero);

// -1, 0 or 1 as left has lower, equal or higher precedence than right.
int compareSemanticVersions(const SemanticVersion& left, const SemanticVersion& right);

bool ValidSemanticVersion(std::string_view value);

// False when either text does not parse, even when the two are equal.
bool SemanticVersionAtLeast(std::string_view value, std::string_view minimum);

}  // namespace parvel::telemetry

#endif  // PARVEL_INTERNAL_TELEMETRY_SEMANTIC_VERSION_H_
