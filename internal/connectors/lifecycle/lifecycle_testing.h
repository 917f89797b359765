// What the lifecycle tests share: a fixed time, the surface keys they use
// and installed probe results.
#ifndef PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_LIFECYCLE_TESTING_H_
#define PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_LIFECYCLE_TESTING_H_

#include <chrono>
#include <string>

#include "internal/connectors/lifecycle/surface.h"

namespace parvel::lifecycle::testing {

// 2025-03-04T00:00:00Z.
inline const base::Time kT0 =
    base::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4).time_since_epoch());

// The first value of each key is spelled as the hook editor's connector ids: "codex",
// "claude_code" and "github_copilot". Desktop and CLI keys share it.
inline const SurfaceKey kCodexDesktop{"codex", "openai-codex", "desktop"};
inline const SurfaceKey kCodexCLI{"codex", "openai-codex", "cli"};
inline const SurfaceKey kClaudeDesktop{"claude_code", "anthropic-claude-code", "desktop"};
inline const SurfaceKey kClaudeCLI{"claude_code", "anthropic-claude-code", "cli"};
inline const SurfaceKey kCopilot{"github_copilot", "github-copilot", "ide"};

// A probe result with installed set and the given version and features. Every other field keeps
// its default. features is taken by value and moved, so callers may pass a temporary.
inline ProbeResult Installed(const SurfaceKey& key, const std::string& version,
                             Features features = {}) {
  ProbeResult r;
  r.key = key;
  r.installed = true;
  r.version = version;
  r.features = std::move(features);
  return r;
}

}  // namespace parvel::lifecycle::testing

#endif  // PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_LIFECYCLE_TESTING_H_
