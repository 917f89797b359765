// Start-up reconciliation: the receiver's port, and with it the endpoint in
// the assistants' configuration, may change from one start to the next.
// Each connector whose configuration provably is the service's own and
// untouched since the service wrote it is previewed and applied again for
// the current endpoint, with every check of preview and apply. Nothing the
// service cannot prove it wrote is touched.
#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/otelreceiver/credentials.h"

namespace parvel::connectors {

// Asks configurableSurfaces about this one id only and checks membership, so a connector missing
// from the snapshots (the test's "no configurable surface" case) counts as having no surface.
bool Configurator::hasConfigurableSurface(std::string_view connector_id) const {
  return configurableSurfaces({std::string(connector_id)}).contains(std::string(connector_id));
}

ChangeOutcome Configurator::ReconcileOwned(const base::Context& ctx) {
  // An ended context fails with ErrConfigPermission and no change before any store or file is
  // read, as the test that cancels first expects.
  if (auto alive = ctx.Err(); !alive) return {false, base::Fail(ErrConfigPermission)};
  ChangeOutcome out;
  std::optional<base::Error> errors;
  // A successful step ORs its flag into changed; a failed one is wrapped with its id and joined,
  // giving text such as "claude_code: CONFIG_CONFLICT: target is not Parvel-managed", so one
  // connector's failure never stops the others.
  auto add = [&](std::string_view id, const base::Result<bool>& step) {
    if (step) {
      out.changed = out.changed || *step;
    } else {
      joinError(errors, base::Wrap(step.error(), id));
    }
  };
  for (std::string_view id : {kCodex, kClaudeCode}) {
    auto step = ownedFileConnector(ctx, id);
    // Only a proven owner is previewed and applied again; a false passes through as no change, and
    // an ownership error is recorded without any write.
    if (step && *step) step = reconcileOwnedFile(ctx, id);
    add(id, step);
  }
  // Copilot has no file ownership proof; reconcileOwnedCopilot gates it on its surface and stored
  // credential instead.
  add(kGitHubCopilot, reconcileOwnedCopilot(ctx));
  out.status = joinedStatus(errors);
  return out;
}

// False means there is nothing to prove ownership of: no store, surface, recorded target,
// credential, existing file or evidence for the role. An error means the service's state exists
// but the file contradicts it (conflict) or it cannot be read (permission). True needs every check
// to pass.
base::Result<bool> Configurator::ownedFileConnector(const base::Context& ctx, std::string_view id) {
  platform::SecureStore* store = config_.SecureStore.get();
  if (store == nullptr || !hasConfigurableSurface(id)) return false;

  // A missing record is "not owned"; any other read failure, such as the test's injected "locked",
  // becomes CONFIG_PERMISSION.
  auto recorded = store->Get(ctx, std::string(kConfiguredTargetPrefix) + std::string(id));
  if (!recorded) {
    if (base::Is(recorded.error(), platform::ErrSecureValueNotFound)) return false;
    return base::Fail(base::WrapKind(ErrConfigPermission, recorded.error()));
  }
  // The recorded target must equal the current normalized primary path; the test that records the
  // hooks path gets "another target is configured".
  auto path = normalizedTarget(primaryPath(id));
  if (!path || *path != recorded->view()) {
    return base::Fail(namedError(ErrConfigConflict, "another target is configured"));
  }
  auto credential = otelreceiver::ReadCredential(ctx, store, id);
  if (!credential) {
    if (base::Is(credential.error(), platform::ErrSecureValueNotFound)) return false;
    return base::Fail(base::WrapKind(ErrConfigPermission, credential.error()));
  }
  // An empty stored credential is treated like an absent one.
  if (credential->empty()) return false;

  // The file must pass the owner-only check before its bytes are trusted; a 0640 file fails with
  // "target is not owner-only".
  PARVEL_RETURN_IF_ERROR(transaction_.checkOwned(*path, true));
  PARVEL_ASSIGN_OR_RETURN(const inspectedTarget file, inspectTarget(*path));
  if (!file.state.exists) return false;

  // The service's configuration bound to the stored credential, at
  // whatever endpoint it names.
  std::string_view role;
  bool managed = false;
  // Each connector checks that its managed settings are bound to the stored credential at the
  // endpoint the file itself names, not the current receiver endpoint, so a file written for the
  // previous port still qualifies. Codex also requires a non-empty endpoint in its block.
  if (id == kCodex) {
    role = "telemetry";
    auto block = codex::parseManagedBlock(file.bytes);
    managed = block && !block->endpoint.empty() &&
              codex::IsParvelManagedBinding(file.bytes, block->endpoint, credential->view());
  } else {
    role = "settings";
    auto endpoint = claude_code::ManagedEndpoint(file.bytes);
    managed = endpoint && claude_code::IsParvelManaged(file.bytes, *endpoint, credential->view());
  }
  // A user edit of a managed value, or a bearer that no longer matches, lands here and nothing is
  // written.
  if (!managed) return base::Fail(namedError(ErrConfigConflict, "target is not Parvel-managed"));

  // The role names the evidence entry. With the ownership record deleted, the test's "no evidence"
  // case expects "not owned".
  PARVEL_ASSIGN_OR_RETURN(const ownershipRecord evidence, managedMarkerOwnership(ctx, id));
  auto entry = evidence.find(std::string(role));
  if (entry == evidence.end()) return false;
  const std::string marker = markerPath(*path, entry->second.kind);
  // The side file beside the target, found by the evidence's kind, must be owner-only as well; the
  // test's 0644 backup fails here.
  PARVEL_RETURN_IF_ERROR(transaction_.checkOwned(marker, true));
  // The side file must still match its recorded evidence; merely touching the backup's times makes
  // it mismatch and yields "configuration changed since it was written".
  PARVEL_ASSIGN_OR_RETURN(const bool matches, markerEvidenceMatches(marker, entry->second));
  // A hand-off write recorded what it wrote: the file must still be that.
  if (matches && (entry->second.applied_digest.empty() ||
                  digestData(file.bytes) == entry->second.applied_digest)) {
    return true;
  }
  return base::Fail(namedError(ErrConfigConflict, "configuration changed since it was written"));
}

base::Result<bool> Configurator::reconcileOwnedFile(const base::Context& ctx, std::string_view id) {
  // The states before and after are compared, so re-applying at the same endpoint reports no
  // change. An apply that does not end "configured" is a conflict rather than a silent no-op.
  const std::string path = primaryPath(id);
  PARVEL_ASSIGN_OR_RETURN(const inspectedTarget before, inspectTarget(path));
  PARVEL_ASSIGN_OR_RETURN(const bool configured, previewAndApplyAlone(ctx, id));
  if (configured) {
    PARVEL_ASSIGN_OR_RETURN(const inspectedTarget after, inspectTarget(path));
    return !sameTarget(before.state, after.state);
  }
  return base::Fail(namedError(ErrConfigConflict, "configuration was not applied again"));
}

// Without a Copilot surface or a stored non-empty credential nothing is done, so a Copilot never
// configured is never configured at start-up.
base::Result<bool> Configurator::reconcileOwnedCopilot(const base::Context& ctx) {
  if (!hasConfigurableSurface(kGitHubCopilot)) return false;
  PARVEL_ASSIGN_OR_RETURN(const bool has_credential, hasCopilotCredential(ctx));
  if (!has_credential) return false;
  return reconcileOwnedCopilotEnvironment(ctx, true);
}

base::Result<bool> Configurator::hasCopilotCredential(const base::Context& ctx) {
  if (!config_.SecureStore) return false;
  auto credential = otelreceiver::ReadCredential(ctx, config_.SecureStore.get(), kGitHubCopilot);
  if (credential) return !credential->empty();
  if (base::Is(credential.error(), platform::ErrSecureValueNotFound)) return false;
  return base::Fail(base::WrapKind(ErrConfigPermission, credential.error()));
}

// The environment is inspected for the current endpoint and credential before applying. The result
// is !in_place, so an environment already pointing here reports no change even though apply still
// runs. Without a credential, in_place stays false and any successful apply reports a change.
base::Result<bool> Configurator::reconcileOwnedCopilotEnvironment(const base::Context& ctx,
                                                                  bool hasCredential) {
  if (!config_.CopilotEnvironment || !config_.SecureStore) return base::Fail(ErrConfigPermission);
  bool in_place = false;
  if (hasCredential) {
    PARVEL_ASSIGN_OR_RETURN(const base::SecretBytes credential, copilotCredential(ctx));
    in_place = config_.CopilotEnvironment->Inspect(ctx, config_.ReceiverEndpoint, credential.view())
                   .configured;
  }
  PARVEL_ASSIGN_OR_RETURN(const bool configured, previewAndApplyAlone(ctx, kGitHubCopilot));
  if (!configured) {
    return base::Fail(namedError(ErrConfigConflict, "configuration was not applied again"));
  }
  return !in_place;
}

// Unlike hasCopilotCredential, absence and emptiness are both failures here, as CONFIG_PERMISSION.
base::Result<base::SecretBytes> Configurator::copilotCredential(const base::Context& ctx) {
  auto credential = otelreceiver::ReadCredential(ctx, config_.SecureStore.get(), kGitHubCopilot);
  if (!credential) return base::Fail(base::WrapKind(ErrConfigPermission, credential.error()));
  if (credential->empty()) return base::Fail(ErrConfigPermission);
  return *std::move(credential);
}

// Previews this one connector and applies by the preview's id only when the preview holds exactly
// one conflict-free change for it. A mismatch returns false rather than an error, and success
// needs exactly one "configured" result.
base::Result<bool> Configurator::previewAndApplyAlone(const base::Context& ctx,
                                                      std::string_view id) {
  contracts::ConnectorConfigurePreviewRequest preview_request;
  preview_request.connector_ids = std::vector<std::string>{std::string(id)};
  PARVEL_ASSIGN_OR_RETURN(const contracts::ConnectorConfigurePreview preview,
                          Preview(ctx, preview_request));
  const auto& changes = preview.changes;
  if (!changes || changes->size() != 1 || changes->front().connector_id != id ||
      !changes->front().conflict.empty()) {
    return false;
  }
  contracts::ConnectorConfigureApplyRequest apply_request;
  apply_request.preview_id = preview.preview_id;
  apply_request.connector_ids = preview_request.connector_ids;
  PARVEL_ASSIGN_OR_RETURN(const contracts::ConnectorConfigureApplyResponse applied,
                          Apply(ctx, apply_request));
  return applied.results && applied.results->size() == 1 &&
         applied.results->front().status == "configured";
}

ChangeOutcome Configurator::MigrateLegacyCopilotSettings(
    const base::Context& ctx, github_copilot::LegacySettingsMigrator* legacy,
    std::shared_ptr<github_copilot::EnvironmentController> migration) {
  auto fail = [](bool changed, base::Error err) {
    return ChangeOutcome{changed, base::Fail(std::move(err))};
  };
  auto removal = [](const github_copilot::LegacyRemoval& r) {
    return ChangeOutcome{r.removed, r.status};
  };
  // Fails the same way for a missing migrator as for an ended context.
  if (legacy == nullptr || !ctx.Err()) return fail(false, ErrConfigPermission);
  auto state = legacy->Inspect(ctx);
  if (!state) return fail(false, state.error());
  switch (*state) {
    case github_copilot::LegacySettingsNone:
      return {};
    case github_copilot::LegacySettingsCleanupPending:
      return removal(legacy->Remove(ctx, github_copilot::LegacySettingsCleanupPending));
    case github_copilot::LegacySettingsManaged:
      break;
    default:
      return fail(false, ErrConfigConflict);
  }
  // Copilot is not here: the block goes, the launch environment stays.
  if (!hasConfigurableSurface(kGitHubCopilot)) {
    return removal(legacy->Remove(ctx, github_copilot::LegacySettingsManaged));
  }
  if (!migration) return fail(false, ErrConfigPermission);

  // Its own preview maps and applyMu_: the migration's Copilot apply does
  // not wait for the main configurator's.
  Config migrating = config_;
  migrating.CopilotEnvironment = migration;
  Configurator second(std::move(migrating));
  // The credential comes from the main configurator's store, which the copied config shares.
  auto has_credential = hasCopilotCredential(ctx);
  if (!has_credential) return fail(false, has_credential.error());
  auto reconciled = second.reconcileOwnedCopilotEnvironment(ctx, *has_credential);
  if (!reconciled) return fail(false, reconciled.error());
  const bool changed = *reconciled;

  auto credential = copilotCredential(ctx);
  if (!credential) return fail(changed, credential.error());
  // A successful apply is not enough: the migration controller must itself report the environment
  // configured for this endpoint before the legacy block may go. Otherwise the block stays, and
  // changed is still reported.
  const github_copilot::EnvironmentInspection inspected =
      migration->Inspect(ctx, config_.ReceiverEndpoint, credential->view());
  if (!inspected.configured) {
    if (inspected.reason == github_copilot::kEnvironmentConflictReason)
      return fail(changed, ErrConfigConflict);
    if (inspected.reason == github_copilot::kEnvironmentUnavailableReason) {
      return fail(changed, ErrConfigPermission);
    }
    return fail(changed, base::Error("copilot environment verification failed"));
  }

  // VS Code must restart to leave the block's settings for the environment.
  auto snapshot = second.snapshotRestartMarker(ctx, kGitHubCopilot);
  // The snapshot is taken before the marker is written, so the marker can be put back if removal
  // fails.
  if (!snapshot) return fail(changed, snapshot.error());
  if (auto marked = second.writeRestartMarker(ctx, kGitHubCopilot, now()); !marked) {
    return fail(changed, marked.error());
  }
  const github_copilot::LegacyRemoval removed =
      legacy->Remove(ctx, github_copilot::LegacySettingsManaged);
  // When the block was not removed, the restart marker is returned to its snapshot. Both errors
  // are joined if both fail, and a removal that failed without an error is reported as a conflict.
  if (!removed.removed) {
    const base::Status put_back = second.restoreRestartMarker(ctx, kGitHubCopilot, *snapshot);
    if (!removed.status) {
      if (!put_back) return fail(changed, base::Join(removed.status.error(), put_back.error()));
      return fail(changed, removed.status.error());
    }
    if (!put_back) return fail(changed, put_back.error());
    return fail(changed, ErrConfigConflict);
  }
  // Reports a change because the block is gone, even when the environment needed no change.
  return {true, removed.status};
}

}  // namespace parvel::connectors
