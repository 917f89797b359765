/*
 * Reports the desktop app and the command-line program as two surfaces, each starting from a
 * not-installed result that the probe fills in. The app is found through the shared application
 * lookup by bundle name and identifier, with its process names checked separately. The program is
 * looked up on the search path, then through a running process when lookups fail, and its version
 * comes from running it with --version. Every outside dependency comes from the config, and each
 * Discover call builds both results afresh.
 */
#include "internal/connectors/claude_code/surface_probe.h"

#include "internal/base/files.h"
#include "internal/platform/process_inspector.h"
#include "internal/telemetry/semantic_version.h"

namespace parvel::claude_code {
namespace {

using lifecycle::ProbeResult;
using lifecycle::SurfaceKey;

const SurfaceKey kDesktopKey{"claude_code", "anthropic-claude-code", "desktop"};
const SurfaceKey kCLIKey{"claude_code", "anthropic-claude-code", "cli"};

class SurfaceProbe final : public lifecycle::Probe {
 public:
  explicit SurfaceProbe(lifecycle::SurfaceProbeConfig config) : config_(std::move(config)) {}

  // Discover returns its results in this same order, desktop first.
  std::vector<SurfaceKey> Keys() const override { return {kDesktopKey, kCLIKey}; }

  base::Result<std::vector<ProbeResult>> Discover(const base::Context& ctx) override {
    return std::vector<ProbeResult>{probeDesktop(ctx), probeCLI(ctx)};
  }

 private:
  ProbeResult probeDesktop(const base::Context& ctx) const {
    ProbeResult result = lifecycle::NotInstalledResult(kDesktopKey);
    if (auto app = lifecycle::FindApplication(
            ctx, config_, lifecycle::ApplicationDefaults(home(), {"Claude.app"}),
            {"Claude.app", "claude.app"}, kBundleIdentifier)) {
      result.installed = true;
      // Only this exact text stands for no version; anything else is judged
      // by the capability rules.
      if (app->metadata.version != "version unknown") result.version = app->metadata.version;
    }
    // Asked even when no bundle is found, so the app can show as running while not installed.
    result.running = config_.processes->Running(ctx, {"Claude", "claude"});
    return result;
  }

  ProbeResult probeCLI(const base::Context& ctx) const {
    ProbeResult result = lifecycle::NotInstalledResult(kCLIKey);
    // The bare name first, then the per-user install path when home is not empty.
    std::vector<std::string> candidates{"claude"};
    if (!home().empty()) candidates.push_back(base::JoinPath(home(), ".local/bin/claude"));
    std::string found;
    bool last_failed = false;
    for (const auto& name : candidates) {
      auto path = config_.look_path(name);
      last_failed = !path;
      // Only an absolute result is taken; a relative one moves on to the next candidate.
      if (path && path->starts_with('/')) {
        found = *std::move(path);
        break;
      }
    }
    // A program the lookup cannot see (installed elsewhere) may still run.
    std::optional<bool> running;
    // last_failed means the final lookup failed rather than returned a relative path; only then is
    // the process table asked, and only when the processes object can report executables.
    if (found.empty() && last_failed) {
      if (auto* inspector =
              dynamic_cast<platform::RunningExecutableInspector*>(config_.processes.get())) {
        if (auto path = inspector->RunningExecutable(ctx, {"claude"})) {
          found = *std::move(path);
          running = true;
        }
      }
    }
    // Either source must end in a file named exactly claude; /usr/bin/claude-2.1.5 leaves the
    // surface not installed and is never run.
    if (found.empty() || lifecycle::LastPathElement(found) != "claude") return result;
    result.installed = true;
    // A program found through the process table is running by definition.
    result.running = running ? *running : config_.processes->Running(ctx, {"claude"});
    if (auto output = config_.run_version(ctx, found, {"--version"})) {
      result.version = parseClaudeVersion(*output);
    }
    return result;
  }

  // config_.home is dereferenced without a check, so it must hold a value, though that may be
  // empty.
  const std::string& home() const { return *config_.home; }

  const lifecycle::SurfaceProbeConfig config_;
};

}  // namespace

std::shared_ptr<lifecycle::Probe> NewSurfaceProbe(lifecycle::SurfaceProbeConfig config) {
  return std::make_shared<SurfaceProbe>(lifecycle::WithDefaults(std::move(config)));
}

std::string parseClaudeVersion(std::string_view output) {
  const std::string_view trimmed = lifecycle::TrimSpace(output);
  // With no white space left, find_first_of gives npos and the whole trimmed text is the field.
  const std::string_view first = trimmed.substr(0, trimmed.find_first_of(" \t\n\r\v\f"));
  return telemetry::ValidSemanticVersion(first) ? std::string(first) : "unknown";
}

}  // namespace parvel::claude_code
