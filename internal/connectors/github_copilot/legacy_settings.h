// The legacy VS Code settings migrator. An earlier version of the service
// configured Copilot Chat through a marked block of six settings in VS
// Code's user "settings.json" and kept a backup of the file beside it
// ("settings.json.parvel.backup", or an empty
// "settings.json.parvel.backup.absent" when there was no file). The service
// now uses the launch environment (environment.h); the upgrade migration
// removes the block once, through this migrator:
//
//   // parvel:github-copilot-otel:start
//   "github.copilot.chat.otel.enabled": true,
//   ... the other five ...
//   // parvel:github-copilot-otel:end
//
// Inspect tells the state of the settings and backup files; Remove takes
// the block out (rewriting "settings.json" crash-safely, keeping its mode
// and every other byte) and deletes the backup. Every check fails closed:
// links, foreign owners, unexpected modes, files over 1 MiB, a second
// marker, a block with other values or members, a backup that still holds
// a legacy setting, and both backups at once stop the migration with one
// of the two errors and change nothing.
//
// Keeps no state between calls; the files are its state. Safe to call from
// several threads, though two removals race as any two writers would (the
// compare before the rename catches the loser).
#ifndef PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_LEGACY_SETTINGS_H_
#define PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_LEGACY_SETTINGS_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::github_copilot {

// The settings or backup files are not as the service left them.
inline const base::Error ErrLegacySettingsConflict("legacy VS Code settings conflict");
// A file cannot be read or written safely.
inline const base::Error ErrLegacySettingsPermission("legacy VS Code settings unavailable");

using LegacySettingsState = uint8_t;
// Nothing to migrate.
inline constexpr LegacySettingsState LegacySettingsNone = 0;
// A valid block with its backup file: removable.
inline constexpr LegacySettingsState LegacySettingsManaged = 1;
// Only the backup file is left.
inline constexpr LegacySettingsState LegacySettingsCleanupPending = 2;

inline constexpr std::string_view kLegacyStartMarker = "// parvel:github-copilot-otel:start";
inline constexpr std::string_view kLegacyEndMarker = "// parvel:github-copilot-otel:end";
inline constexpr std::string_view kLegacyBackupSuffix = ".parvel.backup";
inline constexpr std::string_view kLegacyAbsentSuffix = ".parvel.backup.absent";

// What a removal did: whether files changed, and its error (both can be
// set: the settings file was rewritten but the backup could not be
// deleted).
struct LegacyRemoval {
  bool removed = false;
  base::Status status;
};

class LegacySettingsMigrator {
 public:
  virtual ~LegacySettingsMigrator() = default;
  virtual base::Result<LegacySettingsState> Inspect(const base::Context& ctx) = 0;
  // expected: the state (1 or 2) the caller last saw; any other state found
  // now is ErrLegacySettingsConflict.
  virtual LegacyRemoval Remove(const base::Context& ctx, LegacySettingsState expected) = 0;
};

class legacySettingsMigrator final : public LegacySettingsMigrator {
 public:
  // configHome: as for vscodeSettingsProbe (settings_probe.h).
  explicit legacySettingsMigrator(std::string configHome) : configHome_(std::move(configHome)) {}

  base::Result<LegacySettingsState> Inspect(const base::Context& ctx) override;
  LegacyRemoval Remove(const base::Context& ctx, LegacySettingsState expected) override;

  // The primary "settings.json", or nullopt without a VS Code user folder.
  base::Result<std::optional<std::string>> primaryPath(const base::Context& ctx) const;

 private:
  const std::string configHome_;
};

// The pieces, for their own tests.

// Where the block is in text: [begin, end) from the start marker's first
// byte to the end marker's last, nullopt when neither marker occurs;
// ErrLegacySettingsConflict for any other combination.
struct legacyBounds {
  size_t begin = 0;
  size_t end = 0;
};
base::Result<std::optional<legacyBounds>> legacyMarkerBounds(std::string_view text);
// The block holds exactly the six legacy settings with their managed values.
bool validLegacyBlock(std::string_view block);
// text without the block, its indentation and the comma that joined it to
// its neighbours; callers validate the result.
base::Result<std::string> removeLegacyBlock(std::string_view text);
// A settings object with none of the six legacy settings; otherwise
// ErrLegacySettingsConflict.
base::Status validateLegacySettingsRemainder(std::string_view text);

// A file as the checks saw it.
struct legacyFileState {
  bool exists = false;
  mode_t mode = 0;  // permission bits
};
// Missing, or a regular file of the real user, at most 1 MiB, that its
// owner may read and write and that grants no execute and no group or other
// write; ErrLegacySettingsPermission otherwise.
base::Result<legacyFileState> legacySettingsFileState(const std::string& path);
// Missing, or a regular file of the real user, at most 1 MiB, mode 0600.
base::Result<legacyFileState> legacyPrivateFileState(const std::string& path);
// Crash-safe replacement of the settings file holding exactly expected by
// next, with the file's mode. removed: the new content is in place (a
// failing folder sync after the rename still returns its error).
LegacyRemoval writeLegacySettings(const std::string& path, std::string_view expected,
                                  std::string_view next);

}  // namespace parvel::github_copilot

#endif  // PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_LEGACY_SETTINGS_H_
