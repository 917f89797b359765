// The launch environment: the variables the user's service manager gives to
// the programs it starts. Implementations check keys and values the same
// way (ValidLaunchEnvironmentKey/Value) and report every failure of the
// underlying command as ErrLaunchEnvironmentCommand, without its text.
// Safe from any thread; concurrent writers of one key race, the last wins.
#ifndef PARVEL_INTERNAL_PLATFORM_LAUNCH_ENVIRONMENT_H_
#define PARVEL_INTERNAL_PLATFORM_LAUNCH_ENVIRONMENT_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::platform {

inline const base::Error ErrInvalidLaunchEnvironmentKey("invalid launch environment key");
inline const base::Error ErrInvalidLaunchEnvironmentValue("invalid launch environment value");
inline const base::Error ErrLaunchEnvironmentCommand("launch environment command failed");

inline constexpr size_t kMaxLaunchEnvironmentValueBytes = 8192;

class LaunchEnvironment {
 public:
  virtual ~LaunchEnvironment() = default;
  // The value, or nullopt when the variable is not set (a variable set to
  // the empty text reads as not set).
  virtual base::Result<std::optional<std::string>> Lookup(const base::Context& ctx,
                                                          std::string_view key) = 0;
  virtual base::Status Set(const base::Context& ctx, std::string_view key,
                           std::string_view value) = 0;
  virtual base::Status Unset(const base::Context& ctx, std::string_view key) = 0;
};

// Non-empty, only A-Z, 0-9 and underscore.
bool ValidLaunchEnvironmentKey(std::string_view key);
// At most 8,192 bytes, no NUL, carriage return or line feed.
bool ValidLaunchEnvironmentValue(std::string_view value);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_LAUNCH_ENVIRONMENT_H_
