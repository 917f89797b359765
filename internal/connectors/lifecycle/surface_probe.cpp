/*
 * Shared helpers for connector surface probes: filling unset configuration with system defaults,
 * building the not-installed result, and choosing application bundles to inspect. FindApplication
 * walks applicationCandidates in order, reading each candidate's metadata, and returns the first
 * whose identifier matches.
 */
#include "internal/connectors/lifecycle/surface_probe.h"

#include <unistd.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/platform/linux/proc_process_inspector.h"

namespace parvel::lifecycle {

SurfaceProbeConfig WithDefaults(SurfaceProbeConfig config) {
  // home is filled first because the default look_path is built from it; a home set to empty text
  // stays empty.
  if (!config.home) config.home = UserHome();
  if (!config.look_path) config.look_path = ExecutableSearch(*config.home);
  if (!config.run_version) config.run_version = RunVersion;
  if (!config.read_application_metadata) config.read_application_metadata = ReadApplicationMetadata;
  if (!config.processes) {
    // Processes are inspected through /proc for the service's effective user id.
    config.processes = std::make_shared<platform::linux_os::ProcProcessInspector>(::geteuid());
  }
  return config;
}

ProbeResult NotInstalledResult(const SurfaceKey& key) {
  ProbeResult result;
  result.key = key;
  // installed and running stay false from ProbeResult's defaults.
  result.version = "unknown";
  return result;
}

std::vector<std::string> ApplicationDefaults(const std::string& home,
                                             const std::vector<std::string>& bundles) {
  std::vector<std::string> paths;
  for (const auto& bundle : bundles) paths.push_back(base::JoinPath("/Applications", bundle));
  // With no home only the system "/Applications" paths are listed, each bundle there coming before
  // any in the home folder.
  if (!home.empty()) {
    for (const auto& bundle : bundles) {
      paths.push_back(base::JoinPath(base::JoinPath(home, "Applications"), bundle));
    }
  }
  return paths;
}

std::optional<FoundApplication> FindApplication(const base::Context& ctx,
                                                const SurfaceProbeConfig& config,
                                                const std::vector<std::string>& defaults,
                                                const std::vector<std::string>& accepted,
                                                std::string_view identifier) {
  for (const auto& app : applicationCandidates(defaults, config.app_paths, accepted)) {
    auto metadata = config.read_application_metadata(ctx, app);
    // A candidate whose metadata cannot be read or names another identifier is skipped, not
    // treated as an error.
    if (metadata && metadata->identifier == identifier) {
      return FoundApplication{app, *std::move(metadata)};
    }
  }
  return std::nullopt;
}

std::vector<std::string> applicationCandidates(const std::vector<std::string>& defaults,
                                               const std::vector<std::string>& app_paths,
                                               const std::vector<std::string>& accepted) {
  std::vector<std::string> kept;
  auto consider = [&](const std::string& path) {
    if (path.empty()) return;
    // Both the accepted-name check and the duplicate check use the cleaned path, so spellings that
    // clean to the same path are kept once.
    std::string cleaned = base::CleanPath(path);
    const std::string_view name = LastPathElement(cleaned);
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) return;
    if (std::find(kept.begin(), kept.end(), cleaned) == kept.end()) {
      kept.push_back(std::move(cleaned));
    }
  };
  // defaults go in before app_paths, so a path in both keeps its earlier, default position.
  for (const auto& path : defaults) consider(path);
  for (const auto& path : app_paths) consider(path);
  return kept;
}

}  // namespace parvel::lifecycle
