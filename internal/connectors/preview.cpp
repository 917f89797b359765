// Previews and their lifetime, the dispatch of Apply, and Inspect.
#include <algorithm>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"

namespace parvel::connectors {
namespace {

// Sort key for surfaces: desktop, cli, ide, then every other name tied at 3, so stable_sort keeps
// those in snapshot order.
int surfaceRank(std::string_view surface) {
  if (surface == "desktop") return 0;
  if (surface == "cli") return 1;
  if (surface == "ide") return 2;
  return 3;
}

}  // namespace

// Copies the handler's mode, data categories, capability and settings into a change for
// connector_id. Callers fill in paths, surfaces and conflicts afterwards.
contracts::ConnectorConfigChange changeFor(std::string_view connector_id,
                                           const connectorHandler& h) {
  contracts::ConnectorConfigChange change;
  change.connector_id = std::string(connector_id);
  change.mode = h.mode;
  change.data_categories = h.dataCategories;
  change.capability = h.capability;
  change.settings = h.settings;
  return change;
}

// Finds the receiver endpoint already written into a connector's config, using the bytes read at
// preview time. codex looks in its telemetry target and claude_code in its settings target. Other
// connectors or a missing target give nullopt.
std::optional<std::string> Configurator::managedHandoffEndpoint(
    std::string_view connector_id, const std::vector<previewTarget>& targets) {
  if (connector_id != kCodex && connector_id != kClaudeCode) return std::nullopt;
  const std::string_view role = connector_id == kCodex ? "telemetry" : "settings";
  auto t =
      std::ranges::find_if(targets, [&](const previewTarget& p) { return p.target.Role == role; });
  if (t == targets.end()) return std::nullopt;
  if (connector_id == kCodex) {
    // codex needs both the managed marker and a parsable block with a non-empty endpoint; an
    // unmanaged file names no endpoint.
    if (!codex::IsParvelManaged(t->original)) return std::nullopt;
    auto block = codex::parseManagedBlock(t->original);
    if (!block || block->endpoint.empty()) return std::nullopt;
    return block->endpoint;
  }
  return claude_code::ManagedEndpoint(t->original);
}

// Keeps snapshots of requested ids that are installed, support OTel, are in write mode and name a
// surface, with duplicate surfaces dropped per connector. Example: ide, desktop, ide, cli becomes
// desktop, cli, ide.
std::map<std::string, std::vector<std::string>> Configurator::configurableSurfaces(
    const std::vector<std::string>& ids) const {
  std::map<std::string, std::vector<std::string>> out;
  // Without a snapshot source the map is empty, and Preview then treats every id as configurable.
  if (!config_.SurfaceSnapshots) return out;
  for (const contracts::ConnectorSnapshot& s : config_.SurfaceSnapshots()) {
    if (std::ranges::find(ids, s.connector_id) == ids.end() || !s.installed ||
        s.otel_support != "supported" || s.configuration_mode != "write" || s.surface.empty()) {
      continue;
    }
    std::vector<std::string>& surfaces = out[s.connector_id];
    if (std::ranges::find(surfaces, s.surface) == surfaces.end()) surfaces.push_back(s.surface);
  }
  for (auto& [id, surfaces] : out) std::ranges::stable_sort(surfaces, {}, surfaceRank);
  return out;
}

// Builds one record under a random id, previewing each connector in request order. The record is
// stored with a fixed lifetime so Apply later uses exactly these captured targets.
base::Result<contracts::ConnectorConfigurePreview> Configurator::Preview(
    const base::Context& ctx, const contracts::ConnectorConfigurePreviewRequest& request) {
  PARVEL_ASSIGN_OR_RETURN(
      const std::vector<std::string> ids,
      validateConnectorIDs(request.connector_ids.value_or(std::vector<std::string>{})));
  PARVEL_ASSIGN_OR_RETURN(std::string preview_id, randomString(16));
  const base::Time expires_at = now() + kPreviewLifetime;

  auto record = std::make_shared<previewRecord>();
  record->endpoint = config_.ReceiverEndpoint;
  record->expiresAt = expires_at;
  const auto surfaces = configurableSurfaces(ids);

  std::vector<contracts::ConnectorConfigChange> changes;
  for (const std::string& id : ids) {
    const bool copilot = id == kGitHubCopilot;
    // Uses proofs that earlier previewFiles calls in this loop left in the record, so only codex
    // or claude_code listed before github_copilot count.
    if (copilot) {
      // The hand-off endpoint: the one endpoint that every file connector's
      // proof names.
      for (std::string_view proving : {kCodex, kClaudeCode}) {
        auto proof = record->handoffProofs.find(std::string(proving));
        if (proof == record->handoffProofs.end() || proof->second.empty()) continue;
        // Example: if codex and claude_code both prove A, the endpoint is A and both are listed.
        // If claude_code proves B instead, both fields are cleared and copilot gets no hand-off.
        if (record->copilotHandoffConnectors.empty()) {
          record->copilotHandoffEndpoint = proof->second;
        } else if (record->copilotHandoffEndpoint != proof->second) {
          record->copilotHandoffEndpoint.clear();
          record->copilotHandoffConnectors.clear();
          break;
        }
        record->copilotHandoffConnectors.emplace_back(proving);
      }
    }
    const bool handoff = copilot && !record->copilotHandoffEndpoint.empty();
    // With snapshots, an id with no configurable surface is left out unless copilot has a
    // hand-off. Without snapshots, every id is previewed.
    if (config_.SurfaceSnapshots && !surfaces.contains(id) && !handoff) continue;
    changes.push_back(copilot ? previewCopilot(ctx, request, *record, surfaces)
                              : previewFiles(ctx, id, request, *record, surfaces));
  }

  {
    // Storing and pruning happen under one hold of mu_, the lock Apply also takes to look up
    // previews.
    std::lock_guard lock(mu_);
    previews_[preview_id] = std::move(record);
    pruneExpiredLocked(now());
  }
  contracts::ConnectorConfigurePreview out;
  out.preview_id = std::move(preview_id);
  out.expires_at = base::FormatRecordTime(expires_at);
  out.changes = std::move(changes);
  return out;
}

// Lists the managed targets for one file connector and captures each target's current bytes and
// state. It then records conflicts, targets, surfaces and any hand-off proof in the record for
// Apply.
contracts::ConnectorConfigChange Configurator::previewFiles(
    const base::Context& ctx, std::string_view id,
    const contracts::ConnectorConfigurePreviewRequest& request, previewRecord& record,
    const std::map<std::string, std::vector<std::string>>& surfaces) {
  const connectorHandler& h = *handler(id);
  std::string path = primaryPath(id);
  // A non-empty admin target for this connector replaces the default path.
  if (auto admin = request.admin_targets.find(std::string(id));
      admin != request.admin_targets.end() && !admin->second.empty()) {
    path = admin->second;
  }
  contracts::ConnectorConfigChange change = changeFor(id, h);
  change.target_path = path;
  if (auto found = surfaces.find(std::string(id)); found != surfaces.end()) {
    change.surfaces = found->second;
  }

  // Codex's bearer exists only once apply makes it; Claude Code renders
  // with its stored one when there is one.
  std::optional<base::SecretBytes> stored;
  if (id == kClaudeCode) stored = storedCredential(ctx, id);
  const std::string_view bearer = stored ? stored->view() : kGeneratedDuringApply;

  targetList list = managedTargets(id, path, record.endpoint, bearer);
  const std::string key(id);
  // A conflict while listing targets is CONFIG_CONFLICT, and any other listing error asks for
  // select_target. The recovery is also kept per connector in record.conflicts.
  if (list.err) {
    const bool conflict = base::Is(*list.err, ErrConfigConflict);
    change.conflict = conflict ? "CONFIG_CONFLICT" : "target_unavailable";
    change.recovery = conflict ? "CONFIG_CONFLICT" : "select_target";
    record.conflicts[key] = change.recovery;
  }
  std::vector<std::string> paths;
  for (const managedTarget& t : list.targets) {
    if (!t.Path.empty()) paths.push_back(t.Path);
  }
  if (!paths.empty()) change.target_paths = std::move(paths);

  std::optional<base::Error> remembered;
  std::vector<previewTarget> targets;
  for (managedTarget& t : list.targets) {
    previewTarget p;
    auto read = inspectTarget(t.Path);
    // An unreadable target is kept as absent with an empty digest. A later read failure replaces
    // an earlier remembered error, while a render error is kept only if nothing is remembered yet.
    if (!read) {
      p.state = {t.Path, false, Digest{}};
      remembered = read.error();
    } else {
      p.state = read->state;
      p.original = std::move(read->bytes);
      // The rendered output is discarded; rendering here only checks that apply could write the
      // current content.
      if (!list.err && h.mode == "write" && t.Render) {
        if (auto rendered = t.Render(p.original); !rendered && !remembered) {
          remembered = rendered.error();
        }
      }
    }
    p.target = std::move(t);
    targets.push_back(std::move(p));
  }
  // A write-mode connector with no path overrides every other outcome with select_target.
  // Per-target errors are reported only when listing the targets succeeded.
  if (h.mode == "write" && path.empty()) {
    change.conflict = "target_unavailable";
    change.recovery = "select_target";
  } else if (!list.err && remembered) {
    change.conflict = change.recovery = recoveryFor(*remembered);
  }

  // Only a connector with no recovery can prove a hand-off endpoint for copilot.
  if (change.recovery.empty()) {
    if (auto proof = managedHandoffEndpoint(id, targets)) record.handoffProofs[key] = *proof;
  }
  record.targets[key] = std::move(targets);
  record.surfaces[key] = change.surfaces.value_or(std::vector<std::string>{});
  record.connectorIDs.push_back(key);
  return change;
}

// Applies the requested subset of a live preview's connectors in request order, using the targets
// captured at preview time.
base::Result<contracts::ConnectorConfigureApplyResponse> Configurator::Apply(
    const base::Context& ctx, const contracts::ConnectorConfigureApplyRequest& request) {
  PARVEL_ASSIGN_OR_RETURN(
      const std::vector<std::string> ids,
      validateConnectorIDs(request.connector_ids.value_or(std::vector<std::string>{})));
  // The shared_ptr copy keeps the record alive after the lock is released, even if a later prune
  // erases it from previews_.
  std::shared_ptr<const previewRecord> record;
  {
    std::lock_guard lock(mu_);
    const base::Time at = now();
    if (auto it = previews_.find(request.preview_id); it != previews_.end()) {
      // An expiry found here is handled like a prune: the record is erased and remembered, so
      // repeat calls also get ErrPreviewExpired.
      if (it->second->expiresAt <= at) {
        const base::Time expired = it->second->expiresAt;
        previews_.erase(it);
        markExpiredLocked(request.preview_id, expired);
        return base::Fail(ErrPreviewExpired);
      }
      record = it->second;
    } else if (auto gone = expiredPreviews_.find(request.preview_id);
               gone != expiredPreviews_.end() && gone->second > at) {
      return base::Fail(ErrPreviewExpired);
    }
  }
  // An empty preview_id is refused even if a record is stored under it.
  if (!record || request.preview_id.empty()) {
    return base::Fail(namedError(ErrConfigConflict, "preview not found"));
  }
  // Every requested id must have been previewed. Ids that were previewed but not requested are
  // skipped.
  for (const std::string& id : ids) {
    if (std::ranges::find(record->connectorIDs, id) == record->connectorIDs.end()) {
      return base::Fail(namedError(ErrConfigConflict, "connector selection differs from preview"));
    }
  }

  std::map<std::string, bool> applied;
  contracts::ConnectorConfigureApplyResponse out;
  // results is set even when ids is empty, so the response always carries a list.
  out.results.emplace();
  for (const std::string& id : ids) {
    // applied holds the outcome of each earlier connector in this call, so applyOne for a later id
    // can depend on it.
    contracts::ConnectorConfigureResult result = applyOne(ctx, id, applied, *record);
    // at() needs a surfaces entry for every requested id; previewFiles always writes one. An empty
    // list is sent as no surfaces field at all.
    const auto& surfaces = record->surfaces.at(id);
    if (surfaces.empty()) {
      result.surfaces.reset();
    } else {
      result.surfaces = surfaces;
    }
    applied[id] = result.status == "configured";
    out.results->push_back(std::move(result));
  }
  return out;
}

// Moves each expired preview into expiredPreviews_, keyed to its expiry plus one more lifetime. It
// then drops entries already past and caps their count. The caller must hold mu_.
void Configurator::pruneExpiredLocked(base::Time at) {
  for (auto it = previews_.begin(); it != previews_.end();) {
    if (it->second->expiresAt <= at) {
      expiredPreviews_[it->first] = it->second->expiresAt + kPreviewLifetime;
      it = previews_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(expiredPreviews_, [&](const auto& entry) { return entry.second <= at; });
  trimExpiredLocked();
}

void Configurator::markExpiredLocked(const std::string& id, base::Time expires_at) {
  // The id keeps reporting ErrPreviewExpired for one more lifetime after its expiry.
  expiredPreviews_[id] = expires_at + kPreviewLifetime;
  trimExpiredLocked();
}

void Configurator::trimExpiredLocked() {
  // Each pass scans the whole map and removes one entry, so the map ends at kMaxExpiredPreviews.
  while (expiredPreviews_.size() > kMaxExpiredPreviews) {
    // The earliest time goes first; among equal times the smaller id (the
    // map's order).
    auto earliest = std::ranges::min_element(expiredPreviews_, {},
                                             [](const auto& entry) { return entry.second; });
    expiredPreviews_.erase(earliest);
  }
}

size_t Configurator::rememberedExpiredPreviews() const {
  // Takes mu_ because Preview and Apply change expiredPreviews_ under it.
  std::lock_guard lock(mu_);
  return expiredPreviews_.size();
}

// codex and claude_code are checked on any surface, and github_copilot only on ide. Everything
// else is unknown.
lifecycle::Inspection Configurator::Inspect(const base::Context& ctx,
                                            const lifecycle::SurfaceKey& key) {
  if (key.connector_id == kCodex || key.connector_id == kClaudeCode) {
    return inspectManagedTarget(ctx, key.connector_id);
  }
  if (key.connector_id == kGitHubCopilot && key.surface == "ide") return inspectCopilot(ctx);
  return {"unknown", "unsupported_connector_surface"};
}

// Returns a status with a reason. It is unknown when inputs can't be read, conflict when a target
// can't take the managed content, needs_configuration when apply or a restart is still required,
// and configured otherwise.
lifecycle::Inspection Configurator::inspectManagedTarget(const base::Context& ctx,
                                                         std::string_view id) {
  const std::string path = primaryPath(id);
  if (path.empty()) return {"unknown", "target_unavailable"};
  std::optional<base::SecretBytes> credential = storedCredential(ctx, id);
  if (!credential) return {"unknown", "credential_unavailable"};
  // Targets are rendered with the current receiver endpoint and the stored credential. A file
  // managed for another endpoint or bearer therefore fails the Managed check.
  targetList list = managedTargets(id, path, config_.ReceiverEndpoint, credential->view());
  if (list.err || list.targets.empty()) return {"unknown", "target_unavailable"};

  bool all_managed = true;
  for (const managedTarget& t : list.targets) {
    auto read = inspectTarget(t.Path);
    if (!read) return {"unknown", "check_configuration_permissions"};
    if (read->state.exists && t.Managed && t.Managed(read->bytes)) continue;
    // A managed block of the service bound to another endpoint or bearer.
    if (id == kCodex && t.Role == "telemetry" && read->state.exists &&
        codex::IsParvelManaged(read->bytes)) {
      return {"conflict", "CONFIG_CONFLICT"};
    }
    // A target that is not managed and has no renderer leaves apply nothing to write there.
    if (!t.Render) return {"unknown", "target_unavailable"};
    // A render failure on the current content means apply would conflict; the first such target
    // ends the loop.
    if (!t.Render(read->bytes)) return {"conflict", "CONFIG_CONFLICT"};
    all_managed = false;
  }
  // The restart marker matters only once every target is managed. An out-of-window marker reads as
  // absent and so counts as configured.
  if (!all_managed) return {"needs_configuration", "apply_parvel_otel_configuration"};
  auto marker = readRestartMarker(ctx, id);
  // Corrupt marker content and a store failure both read as CONFIG_PERMISSION here.
  if (!marker) return {"unknown", "CONFIG_PERMISSION"};
  if (marker->present) {
    return {"needs_configuration", id == kCodex ? "restart_codex" : "restart_claude"};
  }
  return {"configured", ""};
}

}  // namespace parvel::connectors
