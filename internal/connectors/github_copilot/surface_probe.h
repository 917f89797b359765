// The GitHub Copilot surface probe: the one surface "ide", VS Code with the
// GitHub Copilot Chat extension. Installed when a trusted Copilot Chat
// manifest is found; its version is the highest among the user's extension
// folder ("~/.vscode/extensions"), the extension shipped inside each VS
// Code installation and each installation's portable extension folder. It
// reports the two features the capability rules need: whether the
// extension declares "github.copilot.chat.otel.enabled", and whether an
// installed VS Code is at least 1.115.0.
//
// VS Code is looked for where it is installed on Linux ("/usr/share/code",
// "/snap/code/current/usr/share/code", "/opt/visual-studio-code",
// "~/Applications/VSCode-linux-x64" and "-arm64"), then as an application
// bundle. In a VS Code folder the shipped extension is
// "resources/app/extensions/copilot" and the portable folder "data/extensions";
// in a bundle they are "Contents/Resources/app/extensions/copilot" and
// "data/extensions" beside the bundle. No folder below an installation or
// extension folder may be a symbolic link.
//
// Every failure is local and silent. Keeps no state between calls.
#ifndef PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_SURFACE_PROBE_H_
#define PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_SURFACE_PROBE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connectors/lifecycle/surface.h"
#include "internal/connectors/lifecycle/surface_probe.h"

namespace parvel::github_copilot {

inline constexpr std::string_view kVSCodeIdentifier = "com.microsoft.VSCode";
inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr size_t kManifestsPerFolder = 32;

// Paths matching a file-name pattern, in byte order.
using GlobFunc = std::function<base::Result<std::vector<std::string>>(const std::string& pattern)>;

struct SurfaceProbeConfig {
  // Home, app_paths, read_application_metadata and processes as for the
  // other probes; look_path and run_version are not used.
  lifecycle::SurfaceProbeConfig common;
  GlobFunc glob;  // default: Glob
};

std::shared_ptr<lifecycle::Probe> NewSurfaceProbe(SurfaceProbeConfig config);

// The standard file-name pattern match (glob(3)), answers sorted by bytes;
// no match is an empty answer.
base::Result<std::vector<std::string>> Glob(const std::string& pattern);

struct SurfaceDiscovery {
  bool installed = false;
  std::string version;
  lifecycle::Features features;
  bool operator==(const SurfaceDiscovery&) const = default;
};

struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string String() const;
  auto operator<=>(const Semver&) const = default;
};

// Exactly three "."-separated decimal numbers without leading zeros (but
// "0"), each within a signed 64-bit integer; no pre-release or build part.
std::optional<Semver> parseSemver(std::string_view text);

// "1.115.0.0" -> "1.115.0": four parts ending in ".0" lose the last; any
// other text stays.
std::string normalizeWindowsVersion(std::string_view version);

struct Manifest {
  std::string version;
  lifecycle::Features features;  // the OTel setting, true or false
};
using ManifestReader = std::function<std::optional<Manifest>(const std::string& path)>;

// A Copilot Chat manifest: a regular file (no link) of at most 1 MiB, JSON
// with "name" "copilot-chat", "publisher" "GitHub" and a version.
std::optional<Manifest> readExtensionManifest(const std::string& path);

// candidate when it is installed at a version parseSemver accepts and
// current is not, or is strictly lower; else current.
SurfaceDiscovery higherCopilotChatDiscovery(SurfaceDiscovery current, SurfaceDiscovery candidate);

// The best Copilot Chat among the first 32 "github.copilot-chat-*" folders
// of an extension folder.
SurfaceDiscovery discoverIDEAtExtensionRoot(const base::Context& ctx, const std::string& folder,
                                            const GlobFunc& glob, const ManifestReader& reader);

}  // namespace parvel::github_copilot

#endif  // PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_SURFACE_PROBE_H_
