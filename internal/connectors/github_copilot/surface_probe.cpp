/*
 * Detects whether the chat extension is installed for the editor, at which version, and whether
 * its manifest declares the telemetry setting. Discover gathers candidates from the user's
 * extension folder under home, the extension bundled inside each recognised editor installation,
 * and that installation's portable data/extensions folder. Each candidate's package.json is
 * checked without following links, read within a size limit and accepted only with the expected
 * name and publisher and a strict x.y.z version; higherCopilotChatDiscovery keeps the highest. It
 * also flags support when any recognised installation reaches a minimum editor version, and looks
 * for a running process only when something was found.
 */
#include "internal/connectors/github_copilot/surface_probe.h"

#include <glob.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/record.h"
#include "internal/connectors/lifecycle/rules.h"
#include "internal/telemetry/semantic_version.h"

namespace parvel::github_copilot {
namespace {

using lifecycle::ProbeResult;
using lifecycle::SurfaceKey;

const SurfaceKey kIDEKey{"github_copilot", "github-copilot", "ide"};
// Extension folder names must start with this and have something after it.
constexpr std::string_view kExtensionPrefix = "github.copilot-chat-";
// Compared with each installation's version after normalizeWindowsVersion.
constexpr std::string_view kMinimumVSCode = "1.115.0";

// The names of the settings a "properties" object declares.
struct PropertyNames {
  // Adapter for the member table: the set is written as an object of null-valued keys and read
  // back from any object's keys.
  static void Write(base::JsonWriter& w, const std::set<std::string, std::less<>>& names) {
    w.BeginObject();
    for (const auto& name : names) w.Key(name).Null();
    w.EndObject();
  }
  static base::Status Read(const boost::json::value& in, std::set<std::string, std::less<>>& out,
                           const base::JsonReadRules& rules) {
    // A null properties value reads as no settings rather than an error.
    if (in.is_null()) {
      out.clear();
      return base::Ok();
    }
    const boost::json::object* object = in.if_object();
    if (object == nullptr) return rules.TypeError("object", in);
    out.clear();
    // Only the keys are kept; each key's value is ignored.
    for (const auto& item : *object) out.emplace(item.key());
    return base::Ok();
  }
  static bool Empty(const std::set<std::string, std::less<>>& names) { return names.empty(); }
};

// One entry of "contributes" / "configuration".
struct ConfigurationEntry {
  std::set<std::string, std::less<>> properties;
  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("properties", &ConfigurationEntry::properties, PropertyNames{}));
  }
};

struct Contributes {
  // Kept as raw text because it may be either shape; configurationDeclaresProperty decides which.
  std::string configuration;  // one object or an array of them, as JSON text
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("configuration", &Contributes::configuration,
                                          base::kRawJson, base::kOmitEmpty));
  }
};

// The members of an extension's "package.json" read here.
struct ExtensionManifest {
  std::string name;
  std::string publisher;
  std::string version;
  Contributes contributes;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("name", &ExtensionManifest::name),
                             Member("publisher", &ExtensionManifest::publisher),
                             Member("version", &ExtensionManifest::version),
                             Member("contributes", &ExtensionManifest::contributes));
  }
};

// Whether the configuration, one entry or an array of them, declares the
// setting; false when it is neither.
bool configurationDeclaresProperty(std::string_view configuration, std::string_view setting) {
  if (configuration.empty()) return false;
  auto value = base::ParseOneJsonValue(configuration);
  if (!value) return false;
  ConfigurationEntry one;
  // Tried first as one object; if that read fails, for example because the value is an array, it
  // is tried as an array.
  if (base::ReadJson(*value, one, base::UnknownMembers::kIgnore)) {
    return one.properties.contains(setting);
  }
  const boost::json::array* many = value->if_array();
  if (many == nullptr) return false;
  bool declared = false;
  for (const auto& item : *many) {
    ConfigurationEntry entry;
    // One malformed element makes the whole answer false, even if another element declares the
    // setting.
    if (!base::ReadJson(item, entry, base::UnknownMembers::kIgnore)) return false;
    declared = declared || entry.properties.contains(setting);
  }
  return declared;
}

bool isBundle(const std::string& application) { return application.ends_with(".app"); }

// path is exactly folder / "github.copilot-chat-<something>" / "package.json".
bool pathWithinExtensionRoot(const std::string& folder, const std::string& path) {
  const std::string cleaned = base::CleanPath(path);
  if (lifecycle::LastPathElement(cleaned) != "package.json") return false;
  const std::string extension = base::ParentDir(cleaned);
  const std::string_view name = lifecycle::LastPathElement(extension);
  // Example: with folder /h/ext, /h/ext/github.copilot-chat-x/package.json passes, while a name
  // that is only the prefix, or a deeper or shallower path, fails.
  return base::ParentDir(extension) == base::CleanPath(folder) &&
         name.starts_with(kExtensionPrefix) && name.size() > kExtensionPrefix.size();
}

bool trustedExtensionManifest(const std::string& folder, const std::string& path) {
  // Each level from the folder's parent down to the manifest is checked without following links,
  // so a link anywhere in that chain drops the candidate.
  return base::IsDirNoFollow(base::ParentDir(folder)) && base::IsDirNoFollow(folder) &&
         base::IsDirNoFollow(base::ParentDir(path)) && base::IsRegularFileNoFollow(path);
}

// The Copilot Chat extension shipped inside a VS Code installation.
SurfaceDiscovery discoverBundledIDE(const base::Context& ctx, const std::string& application) {
  // An ended context or a missing installation is nothing found, never an error.
  if (ctx.Done() || !base::IsDirNoFollow(application)) return {};
  // A .app bundle keeps its resources under Contents/Resources, other installations under
  // resources.
  const std::vector<std::string_view> inside =
      isBundle(application)
          ? std::vector<std::string_view>{"Contents", "Resources", "app", "extensions", "copilot"}
          : std::vector<std::string_view>{"resources", "app", "extensions", "copilot"};
  std::string dir = application;
  for (std::string_view element : inside) {
    dir = base::JoinPath(dir, element);
    if (!base::IsDirNoFollow(dir)) return {};
  }
  const std::string path = base::JoinPath(dir, "package.json");
  if (!base::IsRegularFileNoFollow(path)) return {};
  auto manifest = readExtensionManifest(path);
  // The version must parse as x.y.z here; readExtensionManifest only requires it to be non-empty.
  if (!manifest || !parseSemver(manifest->version)) return {};
  return SurfaceDiscovery{true, manifest->version, manifest->features};
}

// The portable extension folder of a VS Code installation.
std::string portableExtensionFolder(const std::string& application) {
  // For a bundle the data folder sits beside the .app; otherwise it is inside the installation.
  const std::string base = isBundle(application) ? base::ParentDir(application) : application;
  return base::JoinPath(base::JoinPath(base, "data"), "extensions");
}

class SurfaceProbe final : public lifecycle::Probe {
 public:
  explicit SurfaceProbe(SurfaceProbeConfig config) : config_(std::move(config)) {}

  std::vector<SurfaceKey> Keys() const override { return {kIDEKey}; }

  base::Result<std::vector<ProbeResult>> Discover(const base::Context& ctx) override {
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    const lifecycle::SurfaceProbeConfig& common = config_.common;
    // An empty home skips the user extension folder and the home-based default locations.
    const std::string& home = *common.home;
    SurfaceDiscovery best;
    if (!home.empty()) {
      best = discoverIDEAtExtensionRoot(ctx, base::JoinPath(home, ".vscode/extensions"),
                                        config_.glob, readExtensionManifest);
    }
    bool vscode_supported = false;
    for (const auto& app : lifecycle::applicationCandidates(defaultApplications(home),
                                                            common.app_paths, kAcceptedNames)) {
      auto metadata = common.read_application_metadata(ctx, app);
      // Only installations whose metadata identifier matches are searched; a candidate without
      // metadata is skipped.
      if (!metadata || metadata->identifier != kVSCodeIdentifier) continue;
      best = higherCopilotChatDiscovery(std::move(best), discoverBundledIDE(ctx, app));
      SurfaceDiscovery portable = discoverIDEAtExtensionRoot(ctx, portableExtensionFolder(app),
                                                             config_.glob, readExtensionManifest);
      if (portable.installed) {
        best = higherCopilotChatDiscovery(std::move(best), std::move(portable));
      }
      vscode_supported =
          vscode_supported || telemetry::SemanticVersionAtLeast(
                                  normalizeWindowsVersion(metadata->version), kMinimumVSCode);
    }
    // Set only when true; otherwise the feature is absent rather than false.
    if (vscode_supported) {
      best.features.insert_or_assign(std::string(lifecycle::kFeatureVSCodeSupported), true);
    }

    ProbeResult result;
    result.key = kIDEKey;
    result.installed = best.installed;
    // Nothing found leaves the version empty, which is reported as unknown.
    result.version = best.version.empty() ? "unknown" : best.version;
    result.features = std::move(best.features);
    // The process check runs only when something is installed.
    result.running = result.installed && common.processes->Running(ctx, {"Code", "code"});
    return std::vector<ProbeResult>{std::move(result)};
  }

 private:
  // Names an application candidate may have, passed to applicationCandidates with the default and
  // configured paths.
  inline static const std::vector<std::string> kAcceptedNames = {
      "code", "visual-studio-code", "VSCode-linux-x64", "VSCode-linux-arm64",
      "Visual Studio Code.app"};

  // VS Code where Linux packages and archives put it, then as a bundle.
  static std::vector<std::string> defaultApplications(const std::string& home) {
    std::vector<std::string> paths{"/usr/share/code", "/snap/code/current/usr/share/code",
                                   "/opt/visual-studio-code"};
    if (!home.empty()) {
      paths.push_back(base::JoinPath(home, "Applications/VSCode-linux-x64"));
      paths.push_back(base::JoinPath(home, "Applications/VSCode-linux-arm64"));
    }
    for (auto& bundle : lifecycle::ApplicationDefaults(home, {"Visual Studio Code.app"})) {
      paths.push_back(std::move(bundle));
    }
    return paths;
  }

  const SurfaceProbeConfig config_;
};

}  // namespace

std::shared_ptr<lifecycle::Probe> NewSurfaceProbe(SurfaceProbeConfig config) {
  // A supplied glob is kept; otherwise Glob is used.
  config.common = lifecycle::WithDefaults(std::move(config.common));
  if (!config.glob) config.glob = Glob;
  return std::make_shared<SurfaceProbe>(std::move(config));
}

base::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t found{};
  // GLOB_NOSORT, then an explicit sort below, so results come back in byte order.
  const int rc = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found);
  std::vector<std::string> paths;
  if (rc == 0) paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  ::globfree(&found);
  // No match is an empty list; any other glob failure is an error. The glob results are freed
  // before either return.
  if (rc != 0 && rc != GLOB_NOMATCH) return base::Fail("glob " + pattern + ": failed");
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string Semver::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::optional<Semver> parseSemver(std::string_view text) {
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (part.size() > 1 && part.front() == '0')) {
      // Leading zeros, signs and empty parts are refused: "01.2.3" and "1..3" both fail.
      return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // A part too large for int64_t fails here.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    text.remove_prefix(std::min(dot + 1, text.size()));
  }
  return Semver{parts[0], parts[1], parts[2]};
}

std::string normalizeWindowsVersion(std::string_view version) {
  if (std::count(version.begin(), version.end(), '.') == 3 && version.ends_with(".0")) {
    return std::string(version.substr(0, version.size() - 2));
  }
  return std::string(version);
}

std::optional<Manifest> readExtensionManifest(const std::string& path) {
  if (!base::IsRegularFileNoFollow(path)) return std::nullopt;
  auto text = base::ReadRegularFile(path, kManifestLimit);
  if (!text) return std::nullopt;
  auto manifest = base::FromJson<ExtensionManifest>(*text);
  // Name and publisher must match exactly; the version is only required to be non-empty here and
  // is parsed by callers.
  if (!manifest || manifest->version.empty() || manifest->name != "copilot-chat" ||
      manifest->publisher != "GitHub") {
    return std::nullopt;
  }
  Manifest out;
  out.version = manifest->version;
  // The feature records whether the configuration declares a setting whose name is that same
  // constant.
  out.features.emplace(lifecycle::kFeatureCopilotOTel,
                       configurationDeclaresProperty(manifest->contributes.configuration,
                                                     lifecycle::kFeatureCopilotOTel));
  return out;
}

SurfaceDiscovery higherCopilotChatDiscovery(SurfaceDiscovery current, SurfaceDiscovery candidate) {
  // A candidate that is not installed, or whose version does not parse, never replaces current.
  if (!candidate.installed) return current;
  const auto next = parseSemver(candidate.version);
  if (!next) return current;
  const auto have = current.installed ? parseSemver(current.version) : std::nullopt;
  // Ties keep current: with both at 1.2.3 the earlier discovery stays. A current without a
  // parsable version is replaced by any parsable candidate.
  return !have || *next > *have ? candidate : current;
}

SurfaceDiscovery discoverIDEAtExtensionRoot(const base::Context& ctx, const std::string& folder,
                                            const GlobFunc& glob, const ManifestReader& reader) {
  // A missing glob or reader, an empty folder or an ended context is nothing found.
  if (folder.empty() || !glob || !reader || ctx.Done()) return {};
  auto matches = glob(
      base::JoinPath(base::JoinPath(folder, std::string(kExtensionPrefix) + "*"), "package.json"));
  // A glob failure is treated as nothing found, not as an error.
  if (!matches) return {};
  std::vector<std::string> paths = *std::move(matches);
  // A bounded amount of reading, however many old versions the folder holds.
  if (paths.size() > kManifestsPerFolder) paths.resize(kManifestsPerFolder);
  // Kept entries are put in byte order, so among equal versions the first path in that order wins.
  std::sort(paths.begin(), paths.end());
  std::optional<std::pair<Semver, Manifest>> best;
  for (const auto& path : paths) {
    // Cancellation part way returns nothing found, discarding any best so far.
    if (ctx.Done()) return {};
    // The path and link checks are repeated because glob matches only a text pattern and the chain
    // may hold links.
    if (!pathWithinExtensionRoot(folder, path) || !trustedExtensionManifest(folder, path)) continue;
    auto manifest = reader(path);
    if (!manifest) continue;
    auto version = parseSemver(manifest->version);
    // Only a strictly higher version replaces best.
    if (!version || (best && !(*version > best->first))) continue;
    best.emplace(*version, *std::move(manifest));
  }
  if (!best) return {};
  return SurfaceDiscovery{true, best->first.String(), std::move(best->second.features)};
}

}  // namespace parvel::github_copilot
