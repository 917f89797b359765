// The VS Code settings probe: whether the user's own VS Code settings route
// Copilot Chat's telemetry elsewhere (to a file, the console or OTLP/gRPC),
// which would make the launch-environment variables of the environment
// controller (environment.h) ineffective.
//
// VS Code keeps its user settings in "Code/User" under the user
// configuration folder ($XDG_CONFIG_HOME when absolute, else ~/.config):
// "settings.json" there, and "settings.json" in each folder of
// "Code/User/profiles". The configuration folder itself is not examined (as
// the home folder is not); "Code", "User", "profiles" and every profile
// folder must be real folders, every settings file a regular file of at
// most 1 MiB, none of them a symbolic link. The files are JSON with
// comments and trailing commas.
//
// The probe answers one of three things, and its callers rely on the
// difference: a conflict reason (the user's settings are in the way), an
// error (the settings cannot be examined safely; one of the fixed errors
// below, or the context's), or neither. A VS Code without a user folder is
// no conflict. Keeps no state; safe to call from several threads at once.
#ifndef PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_SETTINGS_PROBE_H_
#define PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_SETTINGS_PROBE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::github_copilot {

// A folder or file cannot be examined.
inline const base::Error ErrCannotInspectVSCodeSettings("cannot inspect VS Code settings");
// A file cannot be opened or read.
inline const base::Error ErrCannotReadVSCodeSettings("cannot read VS Code settings");
// A symbolic link, a wrong kind of entry or an oversized file.
inline const base::Error errUnsafeVSCodeSettings("unsafe VS Code settings path");
// Not a JSON object after sanitising.
inline const base::Error ErrInvalidVSCodeSettings("invalid VS Code settings");
inline const base::Error ErrInvalidVSCodeSettingsEncoding("invalid VS Code settings encoding");
// A string or block comment left open.
inline const base::Error ErrUnterminatedVSCodeSettings("unterminated VS Code settings JSONC");

inline constexpr std::string_view kCopilotExporterConflict = "copilot_exporter_conflict";
inline constexpr std::string_view kExporterTypeSetting = "github.copilot.chat.otel.exporterType";
inline constexpr std::string_view kOutfileSetting = "github.copilot.chat.otel.outfile";

inline constexpr size_t kMaxVSCodeSettingsBytes = 1048576;
inline constexpr size_t kMaxVSCodeProfiles = 64;

class SettingsProbe {
 public:
  virtual ~SettingsProbe() = default;
  // The conflict reason, empty when there is none.
  virtual base::Result<std::string> Conflict(const base::Context& ctx) = 0;
};

class LegacySettingsMigrator;

// The folder VS Code's "Code/User" lives in for a user whose home is home:
// $XDG_CONFIG_HOME of this process when it is absolute, else home/.config;
// empty when home is empty and there is no such variable.
std::string VSCodeConfigHome(std::string_view home);

class vscodeSettingsProbe final : public SettingsProbe {
 public:
  // legacy may be null. With a migrator, the primary settings file is left
  // out while it holds the removable legacy block (legacy_settings.h): that
  // block is the service's own earlier configuration.
  explicit vscodeSettingsProbe(std::string configHome,
                               std::shared_ptr<LegacySettingsMigrator> legacy = nullptr)
      : configHome_(std::move(configHome)), legacy_(std::move(legacy)) {}

  base::Result<std::string> Conflict(const base::Context& ctx) override;

 private:
  const std::string configHome_;
  const std::shared_ptr<LegacySettingsMigrator> legacy_;
};

// The pieces, shared with the legacy settings migrator.
//
// The "Code/User" folder under configHome, or nullopt when a level is
// missing; each level must pass safeSettingsDirectory.
base::Result<std::optional<std::string>> trustedVSCodeUserDirectory(const base::Context& ctx,
                                                                    std::string_view configHome);
// Without following a final link: true for a folder, false when missing,
// errUnsafeVSCodeSettings for anything else, ErrCannotInspectVSCodeSettings
// when it cannot be looked at.
base::Result<bool> safeSettingsDirectory(const std::string& path);
// The same for a regular file of at most 1 MiB.
base::Result<bool> safeSettingsFilePath(const std::string& path);
// The content of a file that passes safeSettingsFilePath, nullopt when it
// is missing; a file that grew past 1 MiB since the check is
// errUnsafeVSCodeSettings.
base::Result<std::optional<std::string>> safeSettingsFile(const std::string& path);
// The profile settings files of a user folder, at most 64, in folder-name
// byte order.
base::Result<std::vector<std::string>> profileSettingsPaths(const base::Context& ctx,
                                                            const std::string& userDir);
// The conflict reason of one settings file's content, empty for none.
base::Result<std::string> settingsConflict(std::string_view content);
// JSON with comments made plain JSON of the same length: comments, trailing
// commas and a leading byte-order mark become spaces, so byte positions
// still match the input.
base::Result<std::string> sanitizeJSONC(std::string_view bytes);

}  // namespace parvel::github_copilot

#endif  // PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_SETTINGS_PROBE_H_
