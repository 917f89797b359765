// The connector configurator: the service's one authority over the managed
// telemetry configuration of Codex, Claude Code and GitHub Copilot.
//
// The app configures the assistants in two requests: Preview reads each
// selected connector's files and answers what would be written, with a
// preview id; Apply writes exactly that, through the managed file
// transaction (transaction.h), and only while every file is still byte for
// byte as previewed. An apply leaves per connector: the rendered files with
// a backup beside each, the connector's bearer credential, the configured
// target record, ownership evidence of the side files it created, and a
// restart marker that says the assistant must be restarted until its first
// telemetry arrives (RecordConnectorEvidence). Inspect answers the lifecycle
// service's scans with the configuration state of a surface.
//
// Restore takes one assistant back to its configuration from before the
// service changed it and forgets the service's state for it. At uninstall,
// CleanupForUninstall strips whatever the service can prove its own from
// the user's Codex and Claude Code files (keeping everything else), and
// ManagedParvelSettingsPresent says whether system-wide files still mention
// the service. At start, ReconcileOwned re-points the configuration that
// provably is the service's own and untouched at the current endpoint.
//
// Connector order everywhere: "codex", "claude_code", "github_copilot".
// GitHub Copilot has no file: its telemetry settings are variables of the
// user's launch environment, which the launch-environment controller
// (github_copilot/environment.h) sets, checks and restores. Codex or Claude
// Code files that hold the service's own configuration for another
// endpoint prove that Copilot values pointing there are the service's too,
// so that the controller takes them over (the hand-off) instead of
// refusing them as the user's.
//
// Thread-safe. mu_ guards only the preview maps. applyMu_ serialises every
// change of managed state: each per-connector apply for its whole run (not
// Apply as a whole, so two applies interleave connector by connector), each
// restore and uninstall clean-up, and the clearing of restart markers by
// telemetry evidence. Preview and
// Inspect read files and the secure store without it; apply's own re-checks
// catch what changed in between. Nothing here is persisted by the
// configurator itself: previews live in memory and are lost on restart.
//
// The lower-case members are the pieces the configurator is built from,
// public so that their own tests can reach them; other packages use only
// the interfaces.
#ifndef PARVEL_INTERNAL_CONNECTORS_CONFIGURATOR_H_
#define PARVEL_INTERNAL_CONNECTORS_CONFIGURATOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/secret.h"
#include "internal/base/time_text.h"
#include "internal/connectors/errors.h"
#include "internal/connectors/github_copilot/environment.h"
#include "internal/connectors/github_copilot/legacy_settings.h"
#include "internal/connectors/hookconfig/hookconfig.h"
#include "internal/connectors/lifecycle/surface.h"
#include "internal/connectors/transaction.h"
#include "internal/contracts/contracts.h"
#include "internal/core/interfaces.h"
#include "internal/platform/legacy_keychain.h"
#include "internal/platform/secure_store.h"

namespace parvel::connectors {

inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kClaudeCode = "claude_code";
inline constexpr std::string_view kGitHubCopilot = "github_copilot";

// The bearer a preview renders with before apply makes the real one.
inline constexpr std::string_view kGeneratedDuringApply = "<generated-during-apply>";

// How long a preview may be applied, and how long its id is then still
// answered as expired; at most this many expired ids are remembered.
inline constexpr std::chrono::seconds kPreviewLifetime{600};
inline constexpr size_t kMaxExpiredPreviews = 256;

// A restart marker is valid from 30 days before now to 300 s after now;
// it is at most 512 bytes.
inline constexpr std::chrono::seconds kMarkerMaxAge{2592000};
inline constexpr std::chrono::seconds kMarkerMaxAhead{300};
inline constexpr size_t kMaxMarkerBytes = 512;

// Secure-store key prefixes of the connectors' records, followed by the
// connector id.
inline constexpr std::string_view kRestartMarkerPrefix = "parvel.connector.restart-required.";
inline constexpr std::string_view kOwnershipPrefix = "parvel.connector.configured-backups.";
inline constexpr std::string_view kConfiguredTargetPrefix = "parvel.connector.configured-target.";
inline constexpr std::string_view kHookModePrefix = "parvel.connector.configured-hooks.";

// What the service gives the configurator when it starts.
struct Config {
  // Its answer at render time is the prompt-capture flag written for Codex
  // and Claude Code; absent: false.
  std::function<bool()> PromptAvailable;
  // May be null: then nothing can be configured.
  std::shared_ptr<platform::SecureStore> SecureStore;
  // Copilot's launch-environment controller; may be null: then Copilot
  // cannot be configured. With the hand-off operations
  // (EnvironmentHandoffController) Copilot may also take over values that
  // the service's Codex or Claude Code configuration proves its own.
  std::shared_ptr<github_copilot::EnvironmentController> CopilotEnvironment;
  // "http://127.0.0.1:<port>", the loopback receiver.
  std::string ReceiverEndpoint;
  // Codex's "config.toml" and Claude Code's "settings.json"; empty: unknown.
  std::string CodexPath;
  std::string ClaudePath;
  // Absent: the system clock.
  std::function<base::Time()> Now;
  // The lifecycle service's current snapshots; absent: nothing is known of
  // the surfaces, and every requested connector is previewed.
  std::function<std::vector<contracts::ConnectorSnapshot>()> SurfaceSnapshots;
  // Tests replace the file primitives; absent: newFileTransaction().
  std::optional<fileTransaction> Transaction;
  // The system-wide files that only an administrator can edit, read at
  // uninstall: Claude Code's managed settings and Codex's hooks and
  // configuration.
  std::string ClaudeManagedSettingsPath = "/etc/claude-code/managed-settings.json";
  std::string CodexSystemHooksPath = "/etc/codex/hooks.json";
  std::string CodexSystemConfigPath = "/etc/codex/config.toml";
};

// A per-connector result and, for a failure, the error it carries.
struct ConnectorOutcome {
  contracts::ConnectorConfigureResult result;
  base::Status status;
};

// Whether something changed, and the failure that may come with it.
struct ChangeOutcome {
  bool changed = false;
  base::Status status;
};

// Whether the system-wide files still mention the service; a file that
// could not be read or understood is the error (both may be given).
struct ManagedSettingsPresence {
  bool present = false;
  base::Status status;
};

// The earlier product's Claude Code bearers, which may still prove a
// settings file the service's own at uninstall.
using LegacyBearerReader = std::function<platform::LegacyBearers(const base::Context&)>;

// One managed file of a connector. The functions close over the
// connector's handler, the endpoint and the bearer the list was built for.
struct managedTarget {
  std::string Role;  // "telemetry" (Codex config.toml), "hook" (Codex
                     // hooks.json), "settings"
  std::string Path;
  // The content apply writes; absent in the restore list.
  std::function<base::Result<std::string>(std::string_view current)> Render;
  // The content without the service's settings (flag: nothing left).
  std::function<hookconfig::EditResult(std::string_view current)> Remove;
  // The file is already as the service wants it.
  std::function<bool(std::string_view current)> Managed;
};

// A list of targets, and the error that cut it short (the list may still
// hold the targets found before it).
struct targetList {
  std::vector<managedTarget> targets;
  std::optional<base::Error> err;
};

// What is configured for one connector.
struct connectorHandler {
  std::string mode;  // "write" or "monitor_only"
  std::vector<std::string> dataCategories;
  contracts::ConnectorCapability capability;
  std::vector<std::string> settings;  // display text, shown as it stands
  // New bytes for current, bound to endpoint and bearer; absent for Copilot.
  std::function<base::Result<std::string>(std::string_view current, std::string_view endpoint,
                                          std::string_view bearer)>
      render;
  std::function<bool(std::string_view current, std::string_view endpoint, std::string_view bearer)>
      managed;
};

// One target as a preview read it.
struct previewTarget {
  managedTarget target;
  targetState state;
  std::string original;
};

struct previewRecord {
  std::map<std::string, std::vector<previewTarget>> targets;
  std::map<std::string, std::string> conflicts;  // the words apply fails with at once
  std::vector<std::string> connectorIDs;         // those with a change, in connector order
  std::map<std::string, std::vector<std::string>> surfaces;
  std::map<std::string, std::string> handoffProofs;  // connector -> endpoint of its managed block
  std::string copilotHandoffEndpoint;
  std::vector<std::string> copilotHandoffConnectors;
  std::string endpoint;
  base::Time expiresAt{};
};

// One planned write of an apply.
struct managedWrite {
  managedTarget target;
  targetState state;    // as previewed; the file must still be so
  targetState applied;  // after writing: exists, digest of rendered
  std::string original;
  std::string rendered;
};

// Evidence that a side file is the one the service created.
struct managedMarkerEvidence {
  std::string kind;    // "backup", "absent", "handoff", "development"
  std::string digest;  // lower-case hex SHA-256 of the side file
  int64_t size = 0;
  int64_t modified_nano = 0;
  std::string applied_digest;  // hex SHA-256 a hand-off write put into the file

  bool operator==(const managedMarkerEvidence&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = managedMarkerEvidence;
    return base::MemberTable(Member("kind", &R::kind), Member("digest", &R::digest),
                             Member("size", &R::size), Member("modified_nano", &R::modified_nano),
                             Member("applied_digest", &R::applied_digest, base::kOmitEmpty));
  }
};
using ownershipRecord = std::map<std::string, managedMarkerEvidence>;  // role -> evidence

// A side file read for its evidence.
struct sideFile {
  std::string bytes;
  managedMarkerEvidence evidence;
};

// A connector's bearer credential, and whether this call created it.
struct connectorToken {
  base::SecretBytes value;
  bool created = false;
};

// A restart marker as read: present only when valid.
struct restartMarker {
  base::Time createdAt{};
  bool present = false;
};

// A restart marker's stored bytes, to be put back after a failed apply.
struct markerSnapshot {
  std::string bytes;
  bool present = false;
};

class Configurator final : public core::ConnectorConfigurator,
                           public lifecycle::ConfigurationInspector {
 public:
  explicit Configurator(Config config);

  // --- the service's interfaces -------------------------------------------

  // What would be written for the requested connectors. Fails only for
  // invalid ids and a failing random source; a connector's problems are its
  // change's conflict and recovery words.
  base::Result<contracts::ConnectorConfigurePreview> Preview(
      const base::Context& ctx,
      const contracts::ConnectorConfigurePreviewRequest& request) override;
  // Applies a stored preview to the requested connectors (all of them among
  // the preview's). Fails only for invalid ids, ErrPreviewExpired, an
  // unknown preview and a selection outside it; a connector that fails is a
  // result with status "failed" and a recovery word.
  base::Result<contracts::ConnectorConfigureApplyResponse> Apply(
      const base::Context& ctx, const contracts::ConnectorConfigureApplyRequest& request) override;
  // Takes one connector back to its configuration from before the service
  // changed it (RestoreConnector); a failure is returned as its error, made
  // recognisable as the named error of its recovery word.
  base::Result<contracts::ConnectorConfigureResult> Restore(
      const base::Context& ctx, const contracts::ConnectorRestoreRequest& request) override;
  // The restore itself: {id, "restored"} (with "verify_configuration_
  // persistence" when a clean-up step failed), or {id, "failed", word}
  // with its error. With "if_configured" a connector of which the service
  // holds nothing is "restored" at once.
  ConnectorOutcome RestoreConnector(const base::Context& ctx,
                                    const contracts::ConnectorRestoreRequest& request);

  // Uninstall: strips the service's telemetry settings (only where proven
  // its own), its legacy quota hook, the memory-hook program's hooks and the
  // memory default from the connector's default files ("codex" or
  // "claude_code"), deletes the side files whose evidence holds and the
  // connector's secure-store values. {id, "restored"}, or {id, "failed",
  // recoveryFor(error)} with the error; a failed clean-up keeps what it
  // already rewrote and can be run again.
  ConnectorOutcome CleanupForUninstall(const base::Context& ctx, std::string_view connector_id,
                                       const LegacyBearerReader& legacyClaudeBearers);
  // Whether the system-wide files still hold the service's hooks, its Codex
  // block or the memory default line. Takes no lock; only reads.
  ManagedSettingsPresence ManagedParvelSettingsPresent() const;

  // Start-up: re-applies, for the current endpoint, the configuration of
  // each connector that provably is the service's own and untouched since
  // it was written. The errors are joined, each as "<id>: <error>".
  ChangeOutcome ReconcileOwned(const base::Context& ctx);
  // The upgrade migration of Copilot from the legacy VS Code settings block
  // to the launch environment: the environment is brought in place through
  // a second configurator over migration (whose settings check knows the
  // block), then the block goes. Changed: the environment or the settings.
  ChangeOutcome MigrateLegacyCopilotSettings(
      const base::Context& ctx, github_copilot::LegacySettingsMigrator* legacy,
      std::shared_ptr<github_copilot::EnvironmentController> migration);
  // The configuration state of a surface: "configured",
  // "needs_configuration", "conflict" or "unknown", with a recovery word.
  // Never fails.
  lifecycle::Inspection Inspect(const base::Context& ctx,
                                const lifecycle::SurfaceKey& key) override;

  // Telemetry of a connector arrived at received: clears its restart
  // marker when the marker is older; true when it did. Waits for an apply
  // of any connector in progress.
  bool RecordConnectorEvidence(const base::Context& ctx, std::string_view connector_id,
                               base::Time received);
  void RecordCopilotEvidence(const base::Context& ctx, base::Time received);

  // Re-applies the Copilot environment the service owns for the current
  // endpoint and the stored Copilot credential; nothing without a
  // credential. ErrConfigConflict when the user's configuration is in the
  // way, ErrConfigPermission for any other failure.
  base::Status ReconcileCopilot(const base::Context& ctx);

  // --- the pieces ---------------------------------------------------------

  // Connectors and their handlers.
  const connectorHandler* handler(std::string_view connector_id) const;
  // A sorted copy of ids; ErrConfigConflict for an empty list, an unknown or
  // a repeated id.
  static base::Result<std::vector<std::string>> validateConnectorIDs(
      const std::vector<std::string>& ids);
  // n bytes of the system's cryptographic random source, base64url without
  // padding.
  static base::Result<std::string> randomString(size_t n);

  // The connector's bearer credential, created and stored when missing.
  base::Result<connectorToken> token(const base::Context& ctx, std::string_view connector_id);
  // Deletes the credential; up to three attempts.
  base::Status deleteToken(const base::Context& ctx, std::string_view connector_id);

  // Managed targets.
  targetList managedTargets(std::string_view connector_id, const std::string& primary_path,
                            std::string_view endpoint, std::string_view bearer) const;
  base::Result<std::vector<managedTarget>> semanticRestoreTargets(std::string_view connector_id,
                                                                  const std::string& primary_path,
                                                                  std::string_view endpoint,
                                                                  std::string_view bearer) const;
  static base::Result<std::string> normalizedTarget(std::string_view path);
  // true when this call stored the record.
  base::Result<bool> storeConfiguredTarget(const base::Context& ctx, std::string_view connector_id,
                                           std::string_view path);
  struct restoreTargetResult {
    std::string path;
    bool stored = false;
  };
  base::Result<restoreTargetResult> restoreTarget(const base::Context& ctx,
                                                  std::string_view connector_id);
  base::Status clearConfiguredTarget(const base::Context& ctx, std::string_view connector_id);

  // Restart markers; every failure is ErrConfigPermission.
  base::Status writeRestartMarker(const base::Context& ctx, std::string_view connector_id,
                                  base::Time at);
  base::Result<markerSnapshot> snapshotRestartMarker(const base::Context& ctx,
                                                     std::string_view connector_id);
  base::Status restoreRestartMarker(const base::Context& ctx, std::string_view connector_id,
                                    const markerSnapshot& snapshot);
  base::Status clearRestartMarker(const base::Context& ctx, std::string_view connector_id);
  // A marker outside the validity window reads as absent, so that a marker
  // left by a clock step or a month without telemetry never holds the
  // connector in a permission failure; the next apply replaces it and
  // evidence deletes it. A marker that cannot be read or decoded fails.
  base::Result<restartMarker> readRestartMarker(const base::Context& ctx,
                                                std::string_view connector_id);
  static bool validRestartMarkerTime(base::Time at, base::Time now);

  // Ownership evidence.
  base::Result<ownershipRecord> managedMarkerOwnership(const base::Context& ctx,
                                                       std::string_view connector_id);
  static base::Result<sideFile> readMarker(const std::string& path, std::string_view kind);
  // A missing file is (false, no error).
  static base::Result<bool> markerEvidenceMatches(const std::string& path,
                                                  const managedMarkerEvidence& wanted);
  static std::string digestData(std::string_view bytes);
  base::Result<bool> hasLegacyPromptHookMode(const base::Context& ctx,
                                             std::string_view connector_id);

  // Restore.
  base::Result<bool> hasConfiguredState(const base::Context& ctx, std::string_view connector_id);
  ConnectorOutcome restoreCopilot(const base::Context& ctx);
  // The semantic restore of a connector in legacy prompt-hook mode, and its
  // steps over a given target list: each file exactly restored from a side
  // file whose evidence holds or stripped of the service's settings, all
  // undone on any failure; then the bearer and the records go.
  ConnectorOutcome restoreManagedTargets(const base::Context& ctx, std::string_view connector_id);
  ConnectorOutcome semanticRestore(const base::Context& ctx, std::string_view connector_id,
                                   const std::vector<managedTarget>& targets, bool stored);

  // Uninstall.
  struct uninstallMarkerRead {
    std::string backup;  // the bytes of a "backup" marker
    targetState marker;  // exists false when there is none
  };
  // A missing file is a state that does not exist; a link, anything but a
  // regular file or another owner fails.
  base::Result<inspectedTarget> uninstallFile(const std::string& path) const;
  // The role's marker, which must still have the evidence's digest and
  // size (ErrConfigChanged); nothing without evidence.
  base::Result<uninstallMarkerRead> uninstallMarker(const std::string& path,
                                                    const managedMarkerEvidence* evidence) const;
  base::Result<std::string> uninstallClaudeSettings(const base::Context& ctx,
                                                    std::string_view current,
                                                    std::string_view backup, bool tracked,
                                                    const LegacyBearerReader& legacyClaudeBearers);
  static ManagedSettingsPresence managedParvelSettingsPresent(const std::string& claudePath,
                                                              const std::string& codexPath,
                                                              const std::string& codexConfigPath);
  // A system-wide file: no link, the same file after the open, at most
  // 1 MiB; a missing one is empty. Any other failure: ErrConfigPermission.
  static base::Result<std::string> readManagedSettings(const std::string& path);

  // Reconciliation.
  base::Result<bool> ownedFileConnector(const base::Context& ctx, std::string_view connector_id);
  base::Result<bool> reconcileOwnedFile(const base::Context& ctx, std::string_view connector_id);
  base::Result<bool> reconcileOwnedCopilot(const base::Context& ctx);
  base::Result<bool> reconcileOwnedCopilotEnvironment(const base::Context& ctx, bool hasCredential);
  // Whether a non-empty Copilot credential is stored; a read failure other
  // than "not found" is ErrConfigPermission.
  base::Result<bool> hasCopilotCredential(const base::Context& ctx);
  // The stored Copilot credential; missing, empty or unreadable:
  // ErrConfigPermission.
  base::Result<base::SecretBytes> copilotCredential(const base::Context& ctx);
  // Previews the connector alone and applies the preview when it holds
  // exactly its change without conflict: true when the apply answered
  // "configured".
  base::Result<bool> previewAndApplyAlone(const base::Context& ctx, std::string_view id);

  // Side files: the marker of a kind beside path (".parvel.backup",
  // ".parvel.backup.absent", ".parvel.development.backup").
  static std::string markerPath(std::string_view path, std::string_view kind);
  // Removes the marker while it still matches its evidence; one that does
  // not, or is gone, stays as it is.
  base::Status removeMatchingMarker(const std::string& path,
                                    const managedMarkerEvidence& evidence) const;

  // Apply.
  contracts::ConnectorConfigureResult applyOne(const base::Context& ctx,
                                               std::string_view connector_id,
                                               const std::map<std::string, bool>& applied,
                                               const previewRecord& record);
  bool isManagedHandoff(std::string_view connector_id, const managedWrite& write) const;
  contracts::ConnectorConfigureResult applyCopilot(const base::Context& ctx,
                                                   const std::map<std::string, bool>& applied,
                                                   const previewRecord& record);
  // The recorded hand-off still holds: a proving connector's files are as
  // previewed, or this apply has just configured it with the service's
  // current binding.
  bool revalidateCopilotHandoff(const base::Context& ctx,
                                const std::map<std::string, bool>& applied,
                                const previewRecord& record);
  bool activeManagedHandoffProof(const base::Context& ctx, std::string_view connector_id,
                                 const std::vector<previewTarget>& targets);
  // The endpoint of the service's own managed configuration in a file
  // connector's previewed bytes (Codex's "telemetry" target, Claude Code's
  // "settings" target), if any.
  static std::optional<std::string> managedHandoffEndpoint(
      std::string_view connector_id, const std::vector<previewTarget>& targets);
  base::Status rollbackWrites(const std::vector<managedWrite>& writes);
  base::Status removeNewMarkers(const std::map<std::string, bool>& existed);
  base::Status storeManagedMarkerOwnership(const base::Context& ctx, std::string_view connector_id,
                                           const std::vector<managedWrite>& writes,
                                           const std::map<std::string, bool>& existed);

  // Preview.
  std::map<std::string, std::vector<std::string>> configurableSurfaces(
      const std::vector<std::string>& ids) const;
  // How many expired preview ids are remembered (for tests).
  size_t rememberedExpiredPreviews() const;

  base::Time now() const;

 private:
  struct applyState;
  struct restoreWrite;

  ConnectorOutcome restoreFromBackup(const base::Context& ctx, std::string_view connector_id);
  // After a restore from the backup markers: the marker it restored from
  // and every side file whose evidence still holds are removed, then the
  // evidence record and the hook-mode value.
  base::Status forgetRestoredSideFiles(const base::Context& ctx, std::string_view connector_id,
                                       const std::string& primary, const targetState& restoredFrom);
  base::Status rollbackRestore(const std::vector<const restoreWrite*>& written);
  // Deletes the connector's secure-store value under prefix; "not found"
  // is success.
  base::Status deleteRecord(const base::Context& ctx, std::string_view prefix,
                            std::string_view connector_id);
  bool hasConfigurableSurface(std::string_view connector_id) const;

  contracts::ConnectorConfigureResult applyFiles(const base::Context& ctx,
                                                 std::string_view connector_id,
                                                 const previewRecord& record, applyState& state);
  contracts::ConnectorConfigChange previewFiles(
      const base::Context& ctx, std::string_view connector_id,
      const contracts::ConnectorConfigurePreviewRequest& request, previewRecord& record,
      const std::map<std::string, std::vector<std::string>>& surfaces);
  contracts::ConnectorConfigChange previewCopilot(
      const base::Context& ctx, const contracts::ConnectorConfigurePreviewRequest& request,
      previewRecord& record, const std::map<std::string, std::vector<std::string>>& surfaces);
  lifecycle::Inspection inspectManagedTarget(const base::Context& ctx,
                                             std::string_view connector_id);
  lifecycle::Inspection inspectCopilot(const base::Context& ctx);
  // The stored credential when it reads and is not empty.
  std::optional<base::SecretBytes> storedCredential(const base::Context& ctx,
                                                    std::string_view connector_id);
  std::string primaryPath(std::string_view connector_id) const;

  void pruneExpiredLocked(base::Time now);
  void markExpiredLocked(const std::string& id, base::Time expires_at);
  void trimExpiredLocked();

  Config config_;
  fileTransaction transaction_;
  std::map<std::string, connectorHandler, std::less<>> handlers_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const previewRecord>> previews_;  // guarded by mu_
  std::map<std::string, base::Time> expiredPreviews_;                     // guarded by mu_

  std::mutex applyMu_;
};

std::shared_ptr<Configurator> NewConfigurator(Config config);

// The rank of a connector id in connector order (3 for an unknown one).
int connectorRank(std::string_view connector_id);

// A preview change with the handler's mode, data categories, capability
// and settings.
contracts::ConnectorConfigChange changeFor(std::string_view connector_id,
                                           const connectorHandler& handler);

// A per-connector result of an apply.
contracts::ConnectorConfigureResult connectorResult(std::string_view connector_id,
                                                    std::string_view status,
                                                    std::string_view recovery = {});

// The files of a connector that carry the service's settings, by role:
// Claude Code's "settings"; Codex's "telemetry" and "hook" ("hooks.json"
// beside the configuration).
struct roleTarget {
  std::string role;
  std::string path;
};
std::vector<roleTarget> connectorFiles(std::string_view connector_id, const std::string& primary);
// "hooks.json" in the folder of Codex's configuration.
std::string codexHooksPath(const std::string& configPath);

}  // namespace parvel::connectors

#endif  // PARVEL_INTERNAL_CONNECTORS_CONFIGURATOR_H_
