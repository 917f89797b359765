/*
 * Reports whether the Codex desktop app and the command-line program are installed and running,
 * and at which version, as two results in a fixed order: desktop first, command line second.
 * Discover runs the desktop probe and then the command-line probe, and may copy the command line's
 * version onto the desktop result. Every outside step is reached through the config: finding the
 * application, looking up a path, running a program with --version, and the process table. A
 * version counts only when the last field of a program's output passes
 * telemetry::ValidSemanticVersion.
 */
#include "internal/connectors/codex/surface_probe.h"

#include "internal/base/files.h"
#include "internal/telemetry/semantic_version.h"

namespace parvel::codex {
namespace {

using lifecycle::ProbeResult;
using lifecycle::SurfaceKey;

const SurfaceKey kDesktopKey{"codex", "openai-codex", "desktop"};
const SurfaceKey kCLIKey{"codex", "openai-codex", "cli"};

// Whether the walk from executable up to application meets only real
// folders (no symbolic link) and ends at a regular file. The application
// folder itself was checked by the metadata reader.
bool trustedEmbeddedExecutable(const std::string& application, const std::string& executable) {
  if (!base::IsRegularFileNoFollow(executable)) return false;
  for (std::string dir = base::ParentDir(executable); dir != application;
       dir = base::ParentDir(dir)) {
    // Ends the walk once the path has climbed to a length no longer than the application's without
    // meeting it, so an executable outside the application fails the check.
    if (dir.size() <= application.size() || !base::IsDirNoFollow(dir)) return false;
  }
  return true;
}

class SurfaceProbe final : public lifecycle::Probe {
 public:
  explicit SurfaceProbe(lifecycle::SurfaceProbeConfig config) : config_(std::move(config)) {}

  std::vector<SurfaceKey> Keys() const override { return {kDesktopKey, kCLIKey}; }

  base::Result<std::vector<ProbeResult>> Discover(const base::Context& ctx) override {
    ProbeResult desktop = probeDesktop(ctx);
    ProbeResult cli = probeCLI(ctx);
    // The desktop app borrows the command line's version only when the app is installed, no
    // embedded program gave a valid version (so it holds "unknown"), and the command line's
    // version is valid. For example, "unknown" and "0.101.0" give the desktop "0.101.0".
    if (desktop.installed && !telemetry::ValidSemanticVersion(desktop.version) &&
        telemetry::ValidSemanticVersion(cli.version)) {
      desktop.version = cli.version;
    }
    return std::vector<ProbeResult>{std::move(desktop), std::move(cli)};
  }

 private:
  ProbeResult probeDesktop(const base::Context& ctx) const {
    ProbeResult result = lifecycle::NotInstalledResult(kDesktopKey);
    const std::vector<std::string> bundles{"ChatGPT.app", "Codex.app"};
    if (auto app = lifecycle::FindApplication(ctx, config_,
                                              lifecycle::ApplicationDefaults(home(), bundles),
                                              bundles, kBundleIdentifier)) {
      result.installed = true;
      result.version = embeddedProducerVersion(ctx, app->path);
    }
    // Asked whether or not the app was found, so a running app can be reported even when it is not
    // installed.
    result.running = config_.processes->Running(ctx, {"ChatGPT", "Codex", "codex-app-server"});
    return result;
  }

  // The version of the command-line program inside the app.
  std::string embeddedProducerVersion(const base::Context& ctx, const std::string& app) const {
    // Tried in this order; the first path that passes the walk check and answers a valid version
    // wins, and a failing path falls through to the next.
    for (const char* inside : {"Contents/Resources/codex",
                               "Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"}) {
      const std::string executable = base::CleanPath(base::JoinPath(app, inside));
      if (!trustedEmbeddedExecutable(app, executable)) continue;
      auto output = config_.run_version(ctx, executable, {"--version"});
      if (!output) continue;
      if (std::string version = finalSemanticVersion(*output); !version.empty()) return version;
    }
    return "unknown";
  }

  ProbeResult probeCLI(const base::Context& ctx) const {
    ProbeResult result = lifecycle::NotInstalledResult(kCLIKey);
    auto found = config_.look_path("codex");
    // Only an absolute path counts as installed; a missing or relative result leaves the default
    // not-installed result.
    if (!found || !found->starts_with('/')) return result;
    result.installed = true;
    result.running = config_.processes->Running(ctx, {"codex"});
    // A failed run or an output without a valid final version keeps the version that
    // NotInstalledResult set.
    if (auto output = config_.run_version(ctx, *found, {"--version"})) {
      if (std::string version = finalSemanticVersion(*output); !version.empty()) {
        result.version = std::move(version);
      }
    }
    return result;
  }

  // Dereferences config_.home unchecked, so the config must carry a home.
  const std::string& home() const { return *config_.home; }

  const lifecycle::SurfaceProbeConfig config_;
};

}  // namespace

std::shared_ptr<lifecycle::Probe> NewSurfaceProbe(lifecycle::SurfaceProbeConfig config) {
  return std::make_shared<SurfaceProbe>(lifecycle::WithDefaults(std::move(config)));
}

std::string finalSemanticVersion(std::string_view output) {
  const std::string_view trimmed = lifecycle::TrimSpace(output);
  // Cuts at the last white-space character, so earlier lines such as warnings are ignored:
  // "WARNING: x\ncodex-cli 0.172.0\n" is trimmed, cut after the final space, and gives "0.172.0",
  // while "codex-cli 0.101.0 (nightly)" gives "(nightly)", which fails and yields "".
  const size_t space = trimmed.find_last_of(" \t\n\r\v\f");
  const std::string_view last =
      space == std::string_view::npos ? trimmed : trimmed.substr(space + 1);
  return telemetry::ValidSemanticVersion(last) ? std::string(last) : "";
}

}  // namespace parvel::codex
