// Whether code is the earlier product's own: signed by the team with the
// daemon's identifier (requirement kLegacyCodeRequirement). Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_LEGACY_CODE_CHECK_H_
#define PARVEL_INTERNAL_PLATFORM_LEGACY_CODE_CHECK_H_

#include <cstdint>
#include <string>

#include "internal/base/context.h"

namespace parvel::platform {

inline constexpr char kLegacyCodeRequirement[] =
    "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and identifier "
    "\"com.parvel.daemon\"";

class LegacyCodeCheck {
 public:
  virtual ~LegacyCodeCheck() = default;
  // The code running as pid satisfies the requirement.
  virtual bool VerifyRunning(int64_t pid) = 0;
  // The executable file satisfies the requirement.
  virtual bool VerifyFile(const base::Context& ctx, const std::string& path) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_LEGACY_CODE_CHECK_H_
