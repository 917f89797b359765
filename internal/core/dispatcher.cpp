// The operation dispatcher: one contract request in, exactly one response
// out. Each operation makes its checks in a fixed order, because the app
// tells failures apart by which one answers first.
#include <array>
#include <utility>

#include "internal/contracts/operations.h"
#include "internal/core/daemon.h"
#include "internal/identity/errors.h"

namespace parvel::core {
namespace {

using contracts::IpcRequest;
using contracts::IpcResponse;

// The calls to the onboarding, connector and diagnostics services run to
// their own end even when the caller gives up, so they get a context that
// no request deadline ends.
base::Context freshContext() { return base::Context::Background(); }

// The answer of "dashboard.open".
struct DashboardAddress {
  std::string url;

  // Maps the single field to the JSON member "url", so the answer is sent as an object holding the
  // dashboard address.
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("url", &DashboardAddress::url));
  }
};

// True only when decodeStrict accepts the payload as an EmptyPayload; operations that take no
// arguments use it to refuse any other payload.
bool emptyObjectPayload(std::string_view payload) {
  EmptyPayload empty;
  return decodeStrict(payload, empty).has_value();
}

// When the pipeline has an authorization gate, the gate alone decides admission; otherwise the
// caller's context is returned as admitted with no release set.
TelemetryAdmission admitTelemetry(EventPipeline* pipeline, const RequestContext& ctx) {
  if (pipeline) {
    if (TelemetryGate* gate = pipeline->Authorization()) return gate->AdmitTelemetry(ctx);
  }
  // Without a device authorization the caller's context counts as admitted.
  TelemetryAdmission admission;
  admission.context = ctx;
  admission.admitted = true;
  return admission;
}

// Generic failure used for missing services, an unsafe dashboard address, a non-JSON export and
// any unknown operation.
IpcResponse daemonError(std::string_view id) { return codeResponse(id, kCodeDaemonError, kRecoveryDaemon); }

// Answer for connector ids that normalizeConnectorIDs refuses, and for an apply request with an
// empty preview id.
IpcResponse configConflict(std::string_view id) { return configureErrorResponse(id, ErrConfigConflict); }

// Shared by the preview, apply and restore handlers when no configurator is set.
inline const base::Error errConfiguratorUnavailable("configurator unavailable");

}  // namespace

// Validation runs before logging, so a malformed request is answered without an "ipc_request" log
// entry. The operation names are then matched in turn, the first match answers, and a name that
// matches none falls through to daemonError.
IpcResponse Daemon::handle(const RequestContext& ctx, const IpcRequest& request) {
  if (auto invalid = contracts::ValidateIpcRequest(request))
    return failureResponse(request.request_id, *invalid);
  logger_->Log("ipc_request", {{"request_id", request.request_id}, {"operation", request.operation}});

  const std::string& id = request.request_id;
  const std::string& op = request.operation;

  if (op == "status.get") return recordResponse(id, Status());
  if (op == "daemon.stop") {
    // On success the answer is the status read after Stop returned, not before.
    if (auto st = Stop(); !st) return errorResponse(id, st.error());
    return recordResponse(id, Status());
  }
  if (op == "sync.retry") {
    // The payload is checked before the service, so a bad payload answers as invalid even when
    // sync retry is not configured.
    if (!emptyObjectPayload(request.payload)) return invalidPayloadResponse(id);
    if (!config_.sync_retry) return codeResponse(id, "network_unavailable", "retry");
    // Unlike the onboarding and connector calls, the retry runs under the request's own context.
    if (auto st = config_.sync_retry(ctx.ctx); !st) return errorResponse(id, st.error());
    // Only the sync part of the status is returned, read after the retry finished.
    return recordResponse(id, Status().sync);
  }
  if (op == "settings.get") {
    // Here service availability is checked before the payload, the reverse of sync.retry.
    if (!config_.settings) return daemonError(id);
    if (!emptyObjectPayload(request.payload)) return invalidPayloadResponse(id);
    return recordResponse(id, config_.settings->Get(ctx.ctx));
  }
  if (op == "settings.update") {
    if (!config_.settings) return daemonError(id);
    // The raw payload goes to Update, which parses it itself; any failure from Update is reported
    // as an invalid payload, never as a daemon error.
    auto values = config_.settings->Update(ctx.ctx, request.payload);
    if (!values) return invalidPayloadResponse(id);
    return recordResponse(id, *values);
  }
  if (op == "dashboard.open") {
    if (!emptyObjectPayload(request.payload)) return invalidPayloadResponse(id);
    // The configured address is checked on every request, and an address that safeDashboardURL
    // refuses is never sent.
    if (!safeDashboardURL(config_.dashboard_url)) return daemonError(id);
    return recordResponse(id, DashboardAddress{config_.dashboard_url});
  }
  // Every name with this prefix goes to handleOnboarding, which answers daemonError for names it
  // does not know.
  if (op.starts_with("onboarding.")) return handleOnboarding(op, request);
  if (op == "connector.refresh") return handleConnectorRefresh(ctx, request);
  if (op == "connector.configure.preview") return handlePreview(request);
  if (op == "connector.configure.apply") return handleApply(request);
  if (op == "connector.configure.restore") return handleRestore(request);
  if (op == "diagnostics.export") {
    if (!config_.diagnostics_export) return codeResponse(id, "NOT_IMPLEMENTED", "retry_after_task_3");
    // Runs on a fresh context, so the request deadline cannot cut the export short.
    auto bundle = config_.diagnostics_export(freshContext(), request.payload);
    if (!bundle) return errorResponse(id, bundle.error());
    // The export answers JSON text; anything else cannot be sent.
    if (!base::ParseOneJsonValue(*bundle)) return daemonError(id);
    // The bundle text is sent as the payload itself rather than being written as a record.
    return payloadResponse(id, *std::move(bundle));
  }
  if (op == "outcome.pr.record") return handleOutcome(ctx, request);
  return daemonError(id);
}

IpcResponse Daemon::handleOnboarding(std::string_view op, const IpcRequest& request) {
  const std::string& id = request.request_id;
  // The payload is checked before the service, and all onboarding calls below share one fresh
  // context.
  if (!emptyObjectPayload(request.payload)) return invalidPayloadResponse(id);
  if (!config_.onboarding) return onboardingErrorResponse(id, identity::ErrOnboardingUnavailable);
  OnboardingService& onboarding = *config_.onboarding;
  const base::Context ctx = freshContext();
  if (op == "onboarding.start") {
    auto started = onboarding.Start(ctx);
    if (started.error) {
      // A start error whose status reason is PAIRING_CONFLICT is answered with the status itself;
      // any other error goes through onboardingErrorResponse.
      if (started.status.reason_code == "PAIRING_CONFLICT") return pairingFailureResponse(id, started.status);
      return onboardingErrorResponse(id, *started.error);
    }
    return recordResponse(id, started.status);
  }
  if (op == "onboarding.status") return recordResponse(id, onboarding.Status(ctx));
  if (op == "onboarding.cancel") return recordResponse(id, onboarding.Cancel(ctx));
  if (op == "onboarding.reassignment_status") return recordResponse(id, onboarding.ReassignmentStatus(ctx));
  if (op == "onboarding.rebind") {
    auto status = onboarding.Rebind(ctx);
    // Rebind and sign-out report failure through the status reason; only the persistence failure
    // becomes an error code with a retry hint, and any other status, failed or not, is returned as
    // a record.
    if (status.reason_code == "REBIND_PERSISTENCE_FAILED") {
      return codeResponse(id, "REBIND_PERSISTENCE_FAILED", "retry_rebind");
    }
    return recordResponse(id, status);
  }
  if (op == "onboarding.sign_out") {
    auto status = onboarding.SignOut(ctx);
    if (status.reason_code == "SIGN_OUT_PERSISTENCE_FAILED") {
      return codeResponse(id, "SIGN_OUT_PERSISTENCE_FAILED", "retry_sign_out");
    }
    return recordResponse(id, status);
  }
  return daemonError(id);
}

// With discovery configured, all discovered snapshots are refreshed and returned as a sorted JSON
// array; without it, one snapshot is built and may be reported through telemetry first.
IpcResponse Daemon::handleConnectorRefresh(const RequestContext& ctx, const IpcRequest& request) {
  const std::string& id = request.request_id;
  if (config_.discovery) {
    auto snapshots = config_.discovery->Refresh(freshContext());
    // A failed refresh discards any partial result and answers with the refresh error.
    if (!snapshots) return connectorRefreshErrorResponse(id);
    base::JsonWriter w;
    w.BeginArray();
    for (const auto& snapshot : sortConnectorSnapshots(*snapshots)) base::WriteJson(w, snapshot);
    w.EndArray();
    return payloadResponse(id, std::move(w).Take());
  }
  contracts::ConnectorSnapshot snapshot = connectorSnapshot(freshContext());
  if (config_.report_snapshot) {
    TelemetryAdmission admission = admitTelemetry(config_.pipeline.get(), ctx);
    // The hold keeps the admission alive until this function returns, so reporting and answering
    // happen under it.
    TelemetryAdmissionHold hold(std::move(admission.release));
    // A caller that is not admitted skips the report silently and still receives the snapshot.
    if (admission.admitted) {
      if (!config_.report_snapshot(admission.context, snapshot)) {
        return codeResponse(id, "TELEMETRY_REJECTED", "retry_refresh");
      }
    }
    return recordResponse(id, snapshot);
  }
  return recordResponse(id, snapshot);
}

IpcResponse Daemon::handlePreview(const IpcRequest& request) {
  const std::string& id = request.request_id;
  if (!config_.configurator) return configureErrorResponse(id, errConfiguratorUnavailable);
  contracts::ConnectorConfigurePreviewRequest preview;
  if (!decodeStrict(request.payload, preview)) return invalidPayloadResponse(id);
  // Missing connector ids count as an empty list before normalization, and the normalized list
  // replaces the decoded one.
  auto ids = normalizeConnectorIDs(preview.connector_ids.value_or(std::vector<std::string>{}));
  if (!ids) return configConflict(id);
  preview.connector_ids = *std::move(ids);
  if (config_.discovery) {
    // Discovery is refreshed before the preview is built, and a failed refresh stops the preview.
    if (!config_.discovery->Refresh(freshContext())) return connectorRefreshErrorResponse(id);
  }
  auto result = config_.configurator->Preview(freshContext(), preview);
  if (!result) return configureErrorResponse(id, result.error());
  return recordResponse(id, *result);
}

IpcResponse Daemon::handleApply(const IpcRequest& request) {
  const std::string& id = request.request_id;
  if (!config_.configurator) return configureErrorResponse(id, errConfiguratorUnavailable);
  contracts::ConnectorConfigureApplyRequest apply;
  if (!decodeStrict(request.payload, apply)) return invalidPayloadResponse(id);
  auto ids = normalizeConnectorIDs(apply.connector_ids.value_or(std::vector<std::string>{}));
  // Apply does no discovery refresh; an empty preview id is refused as a conflict, the same as bad
  // ids.
  if (!ids || apply.preview_id.empty()) return configConflict(id);
  apply.connector_ids = *std::move(ids);
  auto result = config_.configurator->Apply(freshContext(), apply);
  if (!result) return configureErrorResponse(id, result.error());
  return recordResponse(id, *result);
}

IpcResponse Daemon::handleRestore(const IpcRequest& request) {
  const std::string& id = request.request_id;
  if (!config_.configurator) return configureErrorResponse(id, errConfiguratorUnavailable);
  contracts::ConnectorRestoreRequest restore;
  if (!decodeStrict(request.payload, restore)) return invalidPayloadResponse(id);
  // The single id goes through the list normalization, and its normalized form replaces the
  // decoded one.
  auto ids = normalizeConnectorIDs({restore.connector_id});
  if (!ids) return configConflict(id);
  restore.connector_id = ids->front();
  auto result = config_.configurator->Restore(freshContext(), restore);
  if (!result) return configureErrorResponse(id, result.error());
  return recordResponse(id, *result);
}

IpcResponse Daemon::handleOutcome(const RequestContext& ctx, const IpcRequest& request) {
  const std::string& id = request.request_id;
  // The admission is held until the response is built, so a revocation
  // waits for this outcome to be recorded or refused.
  TelemetryAdmission admission = admitTelemetry(config_.pipeline.get(), ctx);
  TelemetryAdmissionHold hold(std::move(admission.release));
  if (!admission.admitted) {
    return pullRequestOutcomeErrorResponse(id, contracts::ErrPullRequestOutcomeUnavailable);
  }
  contracts::PullRequestOutcomeRequest outcome;
  if (!decodeStrict(request.payload, outcome) ||
      (outcome.connector_id != "codex" && outcome.connector_id != "claude_code") || outcome.pr_url.empty()) {
    return invalidPayloadResponse(id);
  }
  if (!config_.pull_request_outcomes) {
    return pullRequestOutcomeErrorResponse(id, contracts::ErrPullRequestOutcomeUnavailable);
  }
  // Reports under the admitted context rather than the caller's.
  auto result = config_.pull_request_outcomes->ReportPullRequest(admission.context, outcome);
  if (!result) return pullRequestOutcomeErrorResponse(id, result.error());
  return recordResponse(id, *result);
}

}  // namespace parvel::core
