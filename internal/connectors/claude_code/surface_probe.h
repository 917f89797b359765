// The Claude Code surface probe: whether the desktop app ("Claude.app") and
// the command-line program ("claude") are installed and running, and at
// which version. Nothing fails outward: a failed step leaves a surface not
// installed or its version "unknown". Keeps no state between calls.
#ifndef PARVEL_INTERNAL_CONNECTORS_CLAUDE_CODE_SURFACE_PROBE_H_
#define PARVEL_INTERNAL_CONNECTORS_CLAUDE_CODE_SURFACE_PROBE_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/connectors/lifecycle/surface.h"
#include "internal/connectors/lifecycle/surface_probe.h"

namespace parvel::claude_code {

inline constexpr std::string_view kBundleIdentifier = "com.anthropic.claudefordesktop";

// Fills the defaults of config (lifecycle::WithDefaults).
std::shared_ptr<lifecycle::Probe> NewSurfaceProbe(lifecycle::SurfaceProbeConfig config);

// The first white-space-separated field of the trimmed output when it is a
// semantic version, else "unknown".
std::string parseClaudeVersion(std::string_view output);

}  // namespace parvel::claude_code

#endif  // PARVEL_INTERNAL_CONNECTORS_CLAUDE_CODE_SURFACE_PROBE_H_
