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

bool Configurator::hasConfigurableSurface(std::string_view connector_id) const {
  return configurableSurfaces({std::string(connector_id)}).contains(std::string(connector_id));
}

ChangeOutcome Configurator::ReconcileOwned(const base::Context& ctx) {
  if (auto alive = ctx.Err(); !alive) return {false, base::Fail(ErrConfigPermission)};
  ChangeOutcome out;
  std::optional<base::Error> errors;
  auto add = [&](std::string_view id, const base::Result<bool>& step) {
    if (step) {
      out.changed = out.changed || *step;
    } else {
      joinError(errors, base::Wrap(step.error(), id));
    }
  };
  for (std::string_view id : {kCodex, kClaudeCode}) {
    auto step = ownedFileConnector(ctx, id);
    if (step && *step) step = reconcileOwnedFile(ctx, id);
    add(id, step);
  }
  add(kGitHubCopilot, reconcileOwnedCopilot(ctx));
  out.status = joinedStatus(errors);
  return out;
}

base::Result<bool> Configurator::ownedFileConnector(const base::Context& ctx, std::string_view id) {
  platform::SecureStore* store = config_.SecureStore.get();
  if (store == nullptr || !hasConfigurableSurface(id)) return false;

  auto recorded = store->Get(ctx, std::string(kConfiguredTargetPrefix) + std::string(id));
  if (!recorded) {
    if (base::Is(recorded.error(), platform::ErrSecureValueNotFound)) return false;
    return base::Fail(base::WrapKind(ErrConfigPermission, recorded.error()));
  }
  auto path = normalizedTarget(primaryPath(id));
  if (!path || *path != recorded->view()) {
    return base::Fail(namedError(ErrConfigConflict, "another target is configured"));
  }
  auto credential = otelreceiver::ReadCredential(ctx, store, id);
  if (!credential) {
    if (base::Is(credential.error(), platform::ErrSecureValueNotFound)) return false;
    return base::Fail(base::WrapKind(ErrConfigPermission, credential.error()));
  }
  if (credential->empty()) return false;

  PARVEL_RETURN_IF_ERROR(transaction_.checkOwned(*path, true));
  PARVEL_ASSIGN_OR_RETURN(const inspectedTarget file, inspectTarget(*path));
  if (!file.state.exists) return false;

  // The service's configuration bound to the stored credential, at
  // whatever endpoint it names.
  std::string_view role;
  bool managed = false;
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
  if (!managed) return base::Fail(namedError(ErrConfigConflict, "target is not Parvel-managed"));

  PARVEL_ASSIGN_OR_RETURN(const ownershipRecord evidence, managedMarkerOwnership(ctx, id));
  auto entry = evidence.find(std::string(role));
  if (entry == evidence.end()) return false;
  const std::string marker = markerPath(*path, entry->second.kind);
  PARVEL_RETURN_IF_ERROR(transaction_.checkOwned(marker, true));
  PARVEL_ASSIGN_OR_RETURN(const bool matches, markerEvidenceMatches(marker, entry->second));
  // A hand-off write recorded what it wrote: the file must still be that.
  if (matches && (entry->second.applied_digest.empty() ||
                  digestData(file.bytes) == entry->second.applied_digest)) {
    return true;
  }
  return base::Fail(namedError(ErrConfigConflict, "configuration changed since it was written"));
}

base::Result<bool> Configurator::reconcileOwnedFile(const base::Context& ctx, std::string_view id) {
  const std::string path = primaryPath(id);
  PARVEL_ASSIGN_OR_RETURN(const inspectedTarget before, inspectTarget(path));
  contracts::ConnectorConfigurePreviewRequest preview_request;
  preview_request.connector_ids = std::vector<std::string>{std::string(id)};
  auto preview = Preview(ctx, preview_request);
  if (!preview) return base::Fail(preview.error());
  const auto& changes = preview->changes;
  if (changes && changes->size() == 1 && changes->front().connector_id == id &&
      changes->front().conflict.empty()) {
    contracts::ConnectorConfigureApplyRequest apply_request;
    apply_request.preview_id = preview->preview_id;
    apply_request.connector_ids = preview_request.connector_ids;
    PARVEL_ASSIGN_OR_RETURN(const contracts::ConnectorConfigureApplyResponse applied,
                            Apply(ctx, apply_request));
    if (applied.results && applied.results->size() == 1 &&
        applied.results->front().status == "configured") {
      PARVEL_ASSIGN_OR_RETURN(const inspectedTarget after, inspectTarget(path));
      return !sameTarget(before.state, after.state);
    }
  }
  return base::Fail(namedError(ErrConfigConflict, "configuration was not applied again"));
}

base::Result<bool> Configurator::reconcileOwnedCopilot(const base::Context& ctx) {
  if (!hasConfigurableSurface(kGitHubCopilot)) return false;
  if (!config_.SecureStore) return false;
  auto credential = otelreceiver::ReadCredential(ctx, config_.SecureStore.get(), kGitHubCopilot);
  if (!credential) {
    if (base::Is(credential.error(), platform::ErrSecureValueNotFound)) return false;
    return base::Fail(base::WrapKind(ErrConfigPermission, credential.error()));
  }
  if (credential->empty()) return false;
  // No launch-environment controller in this build: an environment the
  // service once set cannot be brought up to date.
  return base::Fail(ErrConfigPermission);
}

}  // namespace parvel::connectors
