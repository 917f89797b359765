// What the surface probes of the assistants share: their configuration and
// the list of application candidates they look at. Each connector's probe
// (claude_code, codex, github_copilot) fills the defaults with
// WithDefaults; the service gives only the home folder and the metadata
// reader.
#ifndef PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SURFACE_PROBE_H_
#define PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SURFACE_PROBE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/connectors/lifecycle/metadata.h"
#include "internal/connectors/lifecycle/surface.h"
#include "internal/platform/process_inspector.h"

namespace parvel::lifecycle {

using RunVersionFunc = std::function<base::Result<std::string>(
    const base::Context&, const std::string& executable, const std::vector<std::string>& args)>;
using ReadMetadataFunc = std::function<std::optional<ApplicationMetadata>(
    const base::Context&, const std::string& application)>;

struct SurfaceProbeConfig {
  // The user's home folder; unset: UserHome(). An empty text means none.
  std::optional<std::string> home;
  // Further application paths to try after the connector's own.
  std::vector<std::string> app_paths;
  LookPathFunc look_path;                      // default: ExecutableSearch(home)
  RunVersionFunc run_version;                  // default: RunVersion
  ReadMetadataFunc read_application_metadata;  // default: ReadApplicationMetadata
  // Default: /proc for the service's effective user.
  std::shared_ptr<platform::ProcessInspector> processes;
};

// config with every field that is not given filled.
SurfaceProbeConfig WithDefaults(SurfaceProbeConfig config);

// A surface found nowhere: not installed, not running, version "unknown".
ProbeResult NotInstalledResult(const SurfaceKey& key);

// The application bundles named bundles in the system's "/Applications",
// then in the "Applications" folder of home (when home is not empty).
std::vector<std::string> ApplicationDefaults(const std::string& home,
                                             const std::vector<std::string>& bundles);

// The applications to look at, in order: defaults (the connector's own
// places, already joined with the home folder where they belong), then
// app_paths; only paths whose last element is one of accepted (exact, with
// case) are kept, cleaned, each once.
std::vector<std::string> applicationCandidates(const std::vector<std::string>& defaults,
                                               const std::vector<std::string>& app_paths,
                                               const std::vector<std::string>& accepted);

struct FoundApplication {
  std::string path;
  ApplicationMetadata metadata;
};

// The first of applicationCandidates(defaults, config.app_paths, accepted)
// whose metadata reads and names identifier.
std::optional<FoundApplication> FindApplication(const base::Context& ctx,
                                                const SurfaceProbeConfig& config,
                                                const std::vector<std::string>& defaults,
                                                const std::vector<std::string>& accepted,
                                                std::string_view identifier);

}  // namespace parvel::lifecycle

#endif  // PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_SURFACE_PROBE_H_
