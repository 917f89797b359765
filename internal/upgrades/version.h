// Product versions: exactly three dot-separated decimal numbers without
// leading zeros ("0.0.67", "10.0.0"), ordered part by part.
#ifndef PARVEL_INTERNAL_UPGRADES_VERSION_H_
#define PARVEL_INTERNAL_UPGRADES_VERSION_H_

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::upgrades {

inline const base::Error ErrInvalidVersion("invalid version");

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;

  // True when this version is lower than other.
  bool Less(const Version& other) const { return *this < other; }
  // "major.minor.patch" in decimal.
  std::string String() const;

  auto operator<=>(const Version&) const = default;
};

// Accepts exactly three parts, each "0" or a run of digits 0-9 without a
// leading zero that fits 64 bits; anything else fails with ErrInvalidVersion.
base::Result<Version> ParseVersion(std::string_view text);

}  // namespace parvel::upgrades

#endif  // PARVEL_INTERNAL_UPGRADES_VERSION_H_
