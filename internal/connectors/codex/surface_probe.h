// The Codex surface probe: whether the desktop app ("ChatGPT.app" or
// "Codex.app") and the command-line program ("codex") are installed and
// running, and at which version. The desktop app's version is that of the
// command-line program it embeds, else the installed program's. Nothing
// fails outward: a failed step leaves a surface not installed or its version
// "unknown". Keeps no state between calls.
#ifndef PARVEL_INTERNAL_CONNECTORS_CODEX_SURFACE_PROBE_H_
#define PARVEL_INTERNAL_CONNECTORS_CODEX_SURFACE_PROBE_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/connectors/lifecycle/surface.h"
#include "internal/connectors/lifecycle/surface_probe.h"

namespace parvel::codex {

inline constexpr std::string_view kBundleIdentifier = "com.openai.codex";

// Fills the defaults of config (lifecycle::WithDefaults).
std::shared_ptr<lifecycle::Probe> NewSurfaceProbe(lifecycle::SurfaceProbeConfig config);

// The last white-space-separated field of the output when it is a semantic
// version, else "".
std::string finalSemanticVersion(std::string_view output);

}  // namespace parvel::codex

#endif  // PARVEL_INTERNAL_CONNECTORS_CODEX_SURFACE_PROBE_H_
