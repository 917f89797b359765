// The per-user launch agents that an app bundle carries: each is described
// by a property list in the bundle's "Contents/Library/LaunchAgents" folder
// and is registered with the system by that list's file name, as
// "com.parvel.app.agent.plist" names the service's agent.
//
// Register makes the system start the agent's program as the list says
// (now, at every login, again after it ends, or at an interval);
// Unregister stops it and forgets it, and succeeds for an agent that is not
// registered. Failures carry an ErrorDomain (domain_error.h). Status reads
// only files and starts no process. Implementations are safe from any
// thread; Register and Unregister may block for seconds.
#ifndef PARVEL_INTERNAL_PLATFORM_LAUNCH_AGENTS_H_
#define PARVEL_INTERNAL_PLATFORM_LAUNCH_AGENTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::platform {

inline constexpr std::string_view kServiceAgentPlistName = "com.parvel.app.agent.plist";
inline constexpr std::string_view kUpdaterAgentPlistName = "com.parvel.app.updater.plist";
inline constexpr std::string_view kLaunchAgentsFolder = "Contents/Library/LaunchAgents";

// The registration status of an agent, numbered as the system numbers it.
enum class LaunchAgentStatus : int32_t {
  kNotRegistered = 0,
  kEnabled = 1,
  // Registered, but the user keeps it from running (on Linux: masked).
  kRequiresApproval = 2,
  // The bundle carries no property list of that name.
  kNotFound = 3,
};

class LaunchAgents {
 public:
  virtual ~LaunchAgents() = default;

  virtual LaunchAgentStatus Status(const std::string& bundle, std::string_view plist_name) = 0;
  virtual base::Status Register(const base::Context& ctx, const std::string& bundle,
                                std::string_view plist_name) = 0;
  virtual base::Status Unregister(const base::Context& ctx, const std::string& bundle,
                                  std::string_view plist_name) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_LAUNCH_AGENTS_H_
