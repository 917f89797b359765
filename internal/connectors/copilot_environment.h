// What restore, start-up reconciliation and the legacy settings migration
// need of GitHub Copilot's launch-environment controller and of the legacy
// VS Code settings migrator: a seam, shaped like those two, for the
// controller and the migrator to be plugged into. Until they are, the
// configurator's CopilotEnvironment stays null and Copilot is neither
// restored nor reconciled ("CONFIG_PERMISSION").
#ifndef PARVEL_INTERNAL_CONNECTORS_COPILOT_ENVIRONMENT_H_
#define PARVEL_INTERNAL_CONNECTORS_COPILOT_ENVIRONMENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::connectors {

// Why the service's values are not in place.
inline constexpr std::string_view kCopilotEnvironmentConflict = "environment_conflict";
inline constexpr std::string_view kCopilotEnvironmentUnavailable = "environment_unavailable";

struct copilotInspection {
  bool configured = false;
  std::string reason;  // when not configured
};

class copilotEnvironment {
 public:
  virtual ~copilotEnvironment() = default;
  // configured: the service's values for endpoint and bearer are in place
  // and its own.
  virtual copilotInspection Inspect(const base::Context& ctx, std::string_view endpoint,
                                    std::string_view bearer) = 0;
  // Puts the user's earlier values back; nothing when the service set none.
  // An error that is ErrConfigConflict: the user's configuration is in the
  // way.
  virtual base::Status Restore(const base::Context& ctx, std::string_view endpoint,
                               std::string_view bearer) = 0;
};

// The states of the legacy VS Code settings block.
using legacyCopilotState = uint8_t;
inline constexpr legacyCopilotState kLegacyCopilotNone = 0;            // nothing to migrate
inline constexpr legacyCopilotState kLegacyCopilotManaged = 1;         // the block is present
inline constexpr legacyCopilotState kLegacyCopilotCleanupPending = 2;  // only its side file

// Whether files changed, and the error (both may be set).
struct legacyCopilotRemoval {
  bool removed = false;
  base::Status status;
};

class legacyCopilotSettings {
 public:
  virtual ~legacyCopilotSettings() = default;
  virtual base::Result<legacyCopilotState> Inspect(const base::Context& ctx) = 0;
  // expected: the state last seen; any other state found now fails.
  virtual legacyCopilotRemoval Remove(const base::Context& ctx, legacyCopilotState expected) = 0;
};

}  // namespace parvel::connectors

#endif  // PARVEL_INTERNAL_CONNECTORS_COPILOT_ENVIRONMENT_H_
