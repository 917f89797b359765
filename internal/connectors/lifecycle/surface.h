// The shared vocabulary of connector discovery: the surfaces of the
// assistants, what a probe finds about each, and the interfaces through
// which the lifecycle service (service.h) asks the probes and the
// configuration inspector.
#ifndef PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SURFACE_H_
#define PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SURFACE_H_

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"

namespace parvel::lifecycle {

using contracts::ConnectorSnapshot;

// One surface of one assistant: connector id ("codex", "claude_code",
// "github_copilot"), provider ("openai-codex", "anthropic-claude-code",
// "github-copilot") and surface ("desktop", "cli", "ide", "unknown"). Equal
// when all three texts are equal byte for byte.
struct SurfaceKey {
  std::string connector_id;
  std::string provider;
  std::string surface;
  auto operator<=>(const SurfaceKey&) const = default;
};

// Feature name -> whether the surface has it; an absent name counts as
// false.
using Features = std::map<std::string, bool, std::less<>>;

struct ProbeResult {
  SurfaceKey key;
  bool installed = false;
  bool running = false;
  std::string version;  // "unknown" or empty when no version was found
  Features features;
  bool operator==(const ProbeResult&) const = default;
};

// What a surface's version allows: OTel support word, telemetry and control
// capability levels, configuration mode and a recovery word (may be empty).
struct Capability {
  std::string support;
  std::string telemetry;
  std::string control;
  std::string configure_mode;
  std::string recovery;
  bool operator==(const Capability&) const = default;
};

// Telemetry the receiver accepted for a surface.
struct Evidence {
  SurfaceKey key;
  std::string version;  // may be empty
  base::Time received_at;
  // The configurator cleared a pending restart marker of this connector on
  // this evidence.
  bool restart_marker_cleared = false;
};

// A bearer credential the receiver refused for a surface.
struct AuthFailure {
  SurfaceKey key;
  base::Time failed_at;
};

// Why a scan runs. Only a start-up scan has an effect of its own: the
// periodic loop skips its first scan after one succeeded.
inline constexpr std::string_view kScanStartup = "startup";
inline constexpr std::string_view kScanPeriodic = "periodic";
inline constexpr std::string_view kScanManual = "manual";

// The surfaces of one assistant, found by looking at the machine. The
// lifecycle service runs at most one Discover of a probe at a time, on a
// task of its own, so a probe need not be safe for concurrent calls, but it
// may be called from a different thread each time.
class Probe {
 public:
  virtual ~Probe() = default;
  // The surfaces this probe answers for, in a fixed order.
  virtual std::vector<SurfaceKey> Keys() const = 0;
  // What the probe finds now. An error makes every key of the probe count
  // as failed; a probe should return promptly once ctx ends.
  virtual base::Result<std::vector<ProbeResult>> Discover(const base::Context& ctx) = 0;
};

// Whether the service's managed configuration of a surface is in place.
struct Inspection {
  std::string configuration;  // a configuration state word
  std::string recovery;       // empty when none
};
class ConfigurationInspector {
 public:
  virtual ~ConfigurationInspector() = default;
  virtual Inspection Inspect(const base::Context& ctx, const SurfaceKey& key) = 0;
};

using CapabilityResolver = std::function<Capability(const ProbeResult&)>;

}  // namespace parvel::lifecycle

#endif  // PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SURFACE_H_
