// The per-connector apply of Codex and Claude Code: a small transaction over
// the connector's files, its bearer credential, its restart marker, its
// configured-target record and the ownership evidence of the side files it
// creates. Any failure after the first change undoes this apply's changes
// in reverse order; when the undo itself fails, the credential and the new
// marker stay so that nothing is left orphaned.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/json_writer.h"
#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"

namespace parvel::connectors {
namespace {

constexpr std::string_view kConfigured = "configured";
constexpr std::string_view kFailed = "failed";

// Any id other than kCodex gets the Claude restart word; applyFiles only calls this for connectors
// that passed the Copilot, handler and monitor_only checks in applyOne.
std::string_view restartWord(std::string_view id) {
  return id == kCodex ? "restart_codex" : "restart_claude";
}

// Serialises the role-to-evidence map as one JSON object keyed by role;
// storeManagedMarkerOwnership puts the result in the secure store under kOwnershipPrefix plus the
// connector id.
std::string encodeOwnership(const ownershipRecord& record) {
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [role, evidence] : record) {
    w.Key(role);
    base::WriteJson(w, evidence);
  }
  w.EndObject();
  return std::move(w).Take();
}

}  // namespace

// The clean-ups armed during an apply, run on its way out unless disarmed.
struct Configurator::applyState {
  bool tokenArmed = false;  // the token was created by this apply
  // Set only after writeRestartMarker succeeded; `marker` then holds the value from before this
  // apply, which applyOne restores on failure.
  bool markerArmed = false;
  markerSnapshot marker;

  // Called when the apply succeeds and when rolling back the files fails; afterwards applyOne runs
  // no clean-up, so the credential and the new marker stay.
  void disarm() { tokenArmed = markerArmed = false; }
};

// Copies the three views into owned strings; callers that pass no recovery word rely on a default
// from the declaration.
contracts::ConnectorConfigureResult connectorResult(std::string_view connector_id,
                                                    std::string_view status,
                                                    std::string_view recovery) {
  contracts::ConnectorConfigureResult r;
  r.connector_id = std::string(connector_id);
  r.status = std::string(status);
  r.recovery = std::string(recovery);
  return r;
}

// applyMu_ is held for the whole apply, so concurrent applies of one preview run one after
// another; the later ones fail the re-check in applyFiles with CONFIG_CHANGED because the first
// apply already changed the file.
contracts::ConnectorConfigureResult Configurator::applyOne(
    const base::Context& ctx, std::string_view connector_id,
    const std::map<std::string, bool>& applied, const previewRecord& record) {
  std::lock_guard lock(applyMu_);
  // A conflict recorded at preview time fails the connector before anything is read or created,
  // reusing the recorded word as the recovery.
  if (auto conflict = record.conflicts.find(std::string(connector_id));
      conflict != record.conflicts.end()) {
    return connectorResult(connector_id, kFailed, conflict->second);
  }
  // Copilot takes its own path and never reaches the transaction below.
  if (connector_id == kGitHubCopilot) return applyCopilot(ctx, applied, record);
  const connectorHandler* h = handler(connector_id);
  if (h == nullptr) return connectorResult(connector_id, kFailed, "CONFIG_CONFLICT");
  if (h->mode == "monitor_only") return connectorResult(connector_id, "monitor_only");

  applyState state;
  contracts::ConnectorConfigureResult result = applyFiles(ctx, connector_id, record, state);
  // Any non-configured status runs the clean-ups that applyFiles left armed. A failure before the
  // credential step leaves nothing armed. If a clean-up fails, CONFIG_PERMISSION replaces the
  // earlier word: for example, CONFIG_CHANGED becomes CONFIG_PERMISSION when the marker cannot be
  // restored.
  if (result.status != kConfigured) {
    // Marker first, token second.
    if (state.markerArmed && !restoreRestartMarker(ctx, connector_id, state.marker)) {
      result = connectorResult(connector_id, kFailed, "CONFIG_PERMISSION");
    }
    // Only a credential created by this apply is deleted; a bearer that already existed survives a
    // failed apply.
    if (state.tokenArmed && !deleteToken(ctx, connector_id)) {
      result = connectorResult(connector_id, kFailed, "CONFIG_PERMISSION");
    }
  }
  return result;
}

// The steps run in this order: re-check, credential, plan, no-op shortcut, marker, target record,
// side-file census, writes, ownership evidence. Each early return leaves `state` describing
// exactly what applyOne must still undo. From the target-record step onward, failures undo the
// files and side files through `undo`.
contracts::ConnectorConfigureResult Configurator::applyFiles(const base::Context& ctx,
                                                             std::string_view id,
                                                             const previewRecord& record,
                                                             applyState& state) {
  auto failed = [&](std::string_view word) { return connectorResult(id, kFailed, word); };

  // Re-check: every file still as previewed.
  auto previewed = record.targets.find(std::string(id));
  // A connector with no previewed targets fails before anything changes.
  if (previewed == record.targets.end() || previewed->second.empty()) {
    return failed("CONFIG_CONFLICT");
  }
  const std::vector<previewTarget>& targets = previewed->second;
  std::map<std::string, std::string> bytes_by_path;
  for (const previewTarget& t : targets) {
    // Each file is read again and compared with its preview snapshot; a file edited since the
    // preview yields CONFIG_CHANGED. The bytes read here are kept and become the render input, so
    // the write is based on exactly what was verified.
    auto now_read = inspectTarget(t.state.path);
    if (!now_read) return failed(recoveryFor(now_read.error()));
    if (!sameTarget(now_read->state, t.state)) return failed("CONFIG_CHANGED");
    bytes_by_path[t.state.path] = std::move(now_read->bytes);
  }

  auto bearer = token(ctx, id);
  // Failing to read or create the bearer fails the apply before anything is armed.
  if (!bearer) return failed("CONFIG_PERMISSION");
  state.tokenArmed = bearer->created;

  // Plan: the targets again, now with the real bearer.
  targetList planned =
      managedTargets(id, targets.front().state.path, record.endpoint, bearer->value.view());
  if (planned.err || planned.targets.size() != targets.size()) return failed("CONFIG_CONFLICT");
  std::vector<managedWrite> writes;
  for (size_t i = 0; i < targets.size(); ++i) {
    managedTarget& t = planned.targets[i];
    if (t.Path != targets[i].target.Path || t.Role != targets[i].target.Role || !t.Render) {
      return failed("CONFIG_CONFLICT");
    }
    managedWrite w;
    w.original = bytes_by_path[targets[i].state.path];
    auto rendered = t.Render(w.original);
    if (!rendered) return failed(recoveryFor(rendered.error()));
    w.rendered = *std::move(rendered);
    w.state = targets[i].state;
    // The state the file should have after the write (present, with the rendered bytes' sha256);
    // rollbackWrites passes it to the transaction as the expected state when undoing.
    w.applied = {w.state.path, true, sha256(w.rendered)};
    w.target = std::move(t);
    writes.push_back(std::move(w));
  }

  // This is true only when every target has a Managed predicate, it accepts the current bytes, and
  // rendering leaves them unchanged. Then nothing is written, and the restart word depends on
  // whether a marker is already present.
  const bool nothing_to_change = std::ranges::all_of(writes, [](const managedWrite& w) {
    return w.target.Managed && w.target.Managed(w.original) && w.rendered == w.original;
  });
  if (nothing_to_change) {
    auto marker = readRestartMarker(ctx, id);
    if (!marker) return failed("CONFIG_PERMISSION");
    return connectorResult(id, kConfigured, marker->present ? restartWord(id) : "");
  }

  // Writes go in path order (config.toml before hooks.json); rollbackWrites undoes them in
  // reverse.
  std::ranges::sort(writes, {}, [](const managedWrite& w) { return w.state.path; });

  // The old marker is captured before it is overwritten. Arming happens only after the new marker
  // is written, so a failed write restores nothing.
  auto snapshot = snapshotRestartMarker(ctx, id);
  if (!snapshot) return failed("CONFIG_PERMISSION");
  if (!writeRestartMarker(ctx, id, now())) return failed("CONFIG_PERMISSION");
  state.marker = *std::move(snapshot);
  state.markerArmed = true;

  // The result tells whether this apply stored the record; only then does `undo` clear it. A
  // record that names another file makes this step fail.
  auto stored = storeConfiguredTarget(ctx, id, targets.front().state.path);
  if (!stored) return failed(recoveryFor(stored.error()));
  const bool newly_stored = *stored;

  // Which side files existed before this apply.
  std::map<std::string, bool> existed;
  // A pathExists error counts as absent here.
  auto exists_now = [](const std::string& path) {
    auto found = pathExists(path);
    return found && *found;
  };
  // The existed map records whether each side file was already there. A development-backup key is
  // added only for a handoff write whose backup or absent marker already exists; the key's
  // presence is what makes the write loop create that backup.
  for (const managedWrite& w : writes) {
    const std::string backup = backupPath(w.state.path);
    const std::string absent = absentMarkerPath(w.state.path);
    existed[backup] = exists_now(backup);
    existed[absent] = exists_now(absent);
    if (isManagedHandoff(id, w) && (existed[backup] || existed[absent])) {
      const std::string development = developmentBackupPath(w.state.path);
      existed[development] = exists_now(development);
    }
  }

  // After a failure: the undo of the written files, then of the new side
  // files and of a newly stored target record.
  auto undo = [&](const std::vector<managedWrite>& written,
                  std::string_view word_on_success) -> contracts::ConnectorConfigureResult {
    // If the files cannot be rolled back, disarming keeps the credential and the marker and the
    // rollback's own word is returned. Otherwise the side files new to this apply are removed and
    // a newly stored record is cleared. If either of those fails, the result is CONFIG_PERMISSION.
    if (auto rolled = rollbackWrites(written); !rolled) {
      state.disarm();
      return failed(recoveryFor(rolled.error()));
    }
    const bool markers_removed = removeNewMarkers(existed).has_value();
    const bool target_cleared = !newly_stored || clearConfiguredTarget(ctx, id).has_value();
    if (!markers_removed || !target_cleared) return failed("CONFIG_PERMISSION");
    return failed(word_on_success);
  };

  std::vector<managedWrite> written;
  bool uncertain = false;
  for (const managedWrite& w : writes) {
    base::Status step = base::Ok();
    const std::string development = developmentBackupPath(w.state.path);
    // The development backup is created exclusively with the pre-apply bytes. EEXIST marks it as
    // pre-existing, so removeNewMarkers keeps it and no ownership evidence is recorded for it.
    if (existed.contains(development)) {
      step = writeExclusive(transaction_, development, w.original);
      if (!step && base::IsErrno(step.error(), EEXIST)) {
        existed[development] = true;
        step = base::Ok();
      }
    }
    fileChange change;
    if (step) {
      // writeExpected writes only if the file still matches its previewed state. `changed` reports
      // that the file on disk differs, even when the status is a failure.
      change = writeExpected(transaction_, w.state, w.rendered);
      step = change.status;
    }
    if (change.changed) written.push_back(w);
    // A failure that changed nothing undoes the earlier writes. A failure after the change (such
    // as a folder flush after the rename) is kept and reported as uncertain instead of undone.
    if (!step && !change.changed) return undo(written, recoveryFor(step.error()));
    if (!step) uncertain = true;
  }

  // Evidence is stored only after all files are written; if storing fails, every write is undone.
  if (auto evidence = storeManagedMarkerOwnership(ctx, id, writes, existed); !evidence) {
    return undo(written, "CONFIG_PERMISSION");
  }
  // The apply succeeded, so the credential and the new marker stay.
  state.disarm();
  return connectorResult(id, kConfigured,
                         uncertain ? "verify_configuration_persistence" : restartWord(id));
}

// True only for a write that changes a file which already carries this program's managed binding:
// the codex telemetry file or the Claude settings file. Every other role returns false.
bool Configurator::isManagedHandoff(std::string_view connector_id, const managedWrite& w) const {
  if (w.rendered == w.original) return false;
  if (connector_id == kCodex && w.target.Role == "telemetry") {
    return codex::IsParvelManaged(w.original);
  }
  if (connector_id == kClaudeCode && w.target.Role == "settings") {
    return claude_code::ManagedEndpoint(w.original).has_value();
  }
  return false;
}

// Each write is undone even after an earlier undo failed, and the errors are joined. A file that
// existed before gets its original bytes back; a file this apply created is deleted.
base::Status Configurator::rollbackWrites(const std::vector<managedWrite>& writes) {
  std::optional<base::Error> all;
  for (auto w = writes.rbegin(); w != writes.rend(); ++w) {
    const fileChange undone = w->state.exists
                                  ? replaceWithoutBackup(transaction_, w->applied, w->original)
                                  : deleteExpected(transaction_, w->applied);
    if (!undone.status) joinError(all, undone.status.error());
  }
  return joinedStatus(all);
}

// Only paths that were absent before this apply are considered. Paths now gone are skipped, and
// each remaining file must pass checkOwned before it is unlinked. Errors are joined and the loop
// continues.
base::Status Configurator::removeNewMarkers(const std::map<std::string, bool>& existed) {
  std::optional<base::Error> all;
  for (const auto& [path, before] : existed) {
    if (before) continue;
    auto found = pathExists(path);
    if (!found) {
      joinError(all, found.error());
      continue;
    }
    if (!*found) continue;
    if (auto owned = transaction_.checkOwned(path, true); !owned) {
      joinError(all, owned.error());
      continue;
    }
    if (::unlink(path.c_str()) != 0) joinError(all, base::SysError("remove", path, errno));
  }
  return joinedStatus(all);
}

base::Status Configurator::storeManagedMarkerOwnership(const base::Context& ctx,
                                                       std::string_view connector_id,
                                                       const std::vector<managedWrite>& writes,
                                                       const std::map<std::string, bool>& existed) {
  // The stored record is the starting point, so a read error fails the whole step before anything
  // is put.
  PARVEL_ASSIGN_OR_RETURN(ownershipRecord record, managedMarkerOwnership(ctx, connector_id));
  for (const managedWrite& w : writes) {
    const bool handoff = isManagedHandoff(connector_id, w);
    std::vector<std::pair<std::string_view, std::string>> candidates = {
        {"backup", backupPath(w.state.path)}, {"absent", absentMarkerPath(w.state.path)}};
    const std::string development = developmentBackupPath(w.state.path);
    // The handoff candidate comes last, so its evidence overwrites the backup entry for the same
    // role.
    if (handoff && existed.contains(development)) candidates.emplace_back("handoff", development);
    for (const auto& [kind, path] : candidates) {
      auto before = existed.find(path);
      // Evidence is recorded only for side files this apply created and that exist now.
      if (before == existed.end() || before->second) continue;
      PARVEL_ASSIGN_OR_RETURN(const bool now_there, pathExists(path));
      if (!now_there) continue;
      PARVEL_ASSIGN_OR_RETURN(sideFile side, readMarker(path, kind));
      record.insert_or_assign(w.target.Role, std::move(side.evidence));
    }
    if (handoff) {
      auto entry = record.find(w.target.Role);
      // applied_digest lets the evidence match the file as this handoff left it.
      if (entry != record.end() && !entry->second.digest.empty()) {
        entry->second.applied_digest = digestData(w.rendered);
      }
    }
  }
  // When no side file was created and no record was stored, nothing is put.
  if (record.empty()) return base::Ok();
  if (auto put = config_.SecureStore->Put(
          ctx, std::string(kOwnershipPrefix) + std::string(connector_id), encodeOwnership(record));
      !put) {
    return base::Fail(base::WrapKind(ErrConfigPermission, put.error()));
  }
  return base::Ok();
}

}  // namespace parvel::connectors
