/*
 * Implements the daemon's construction and its read paths. Construction fills defaults and picks
 * the connector sources, and Start and Stop drive the lifecycle and the stop context. Status
 * merges configured fallbacks with live callables into one record, and ProcessEvent runs an event
 * under a telemetry admission. Event feedback lives in a shared box that a telemetry pause clears
 * through a weak pointer, so the hook does nothing once the daemon is gone. Connector snapshots
 * come from discovery when it is wired and otherwise from each source; they are filtered and
 * ranked by sortConnectorSnapshots before use.
 */
#include "internal/core/daemon.h"

#include <algorithm>
#include <tuple>

#include "internal/contracts/validate.h"

namespace parvel::core {
namespace {

// Used when no quota service is configured. Every field but the state keeps its default, so status
// shows an unconfigured, all-zero quota.
class UnavailableQuotaService final : public QuotaService {
 public:
  contracts::QuotaStatus Status() override {
    contracts::QuotaStatus status;
    status.state = "unavailable";
    return status;
  }
};

// Installed as the only source when none is configured, so connectorSnapshots always has a source
// to ask.
class UnavailableConnector final : public Connector {
 public:
  base::Result<contracts::ConnectorSnapshot> Snapshot(const base::Context&) override {
    return unavailableConnectorSnapshot();
  }
};

// Fills what the configuration left empty. A zero or negative timeout falls back to
// kDefaultRequestTimeout (5 s).
DaemonConfig withDefaults(DaemonConfig config) {
  if (config.version.empty()) config.version = "dev";
  if (config.request_timeout <= std::chrono::nanoseconds::zero()) {
    config.request_timeout = kDefaultRequestTimeout;
  }
  if (!config.quota) config.quota = std::make_shared<UnavailableQuotaService>();
  return config;
}

// Primary sort key. For ids "zed", "codex", "claude_code" the ranks are 2, 0, 1, giving codex,
// claude_code, zed; ids of rank 2 then order by bytes.
int connectorRank(std::string_view id) {
  if (id == "codex") return 0;
  if (id == "claude_code") return 1;
  return 2;
}

}  // namespace

// updated_at is stamped with the current time, so two calls may carry different stamps.
contracts::ConnectorSnapshot unavailableConnectorSnapshot() {
  contracts::ConnectorSnapshot s;
  s.schema_version = contracts::kSchemaVersion;
  s.connector_id = "codex";
  s.provider = "openai-codex";
  s.surface = "desktop";
  s.status = "not_installed";
  s.version = "unknown";
  s.capability = {"unsupported", "unsupported"};
  s.recovery = "install_codex_desktop";
  s.updated_at = base::FormatSecondsTime(base::Now());
  return s;
}

std::vector<contracts::ConnectorSnapshot> sortConnectorSnapshots(
    const std::vector<contracts::ConnectorSnapshot>& list) {
  std::vector<contracts::ConnectorSnapshot> out;
  out.reserve(list.size());
  for (const auto& snapshot : list) {
    // ValidateConnectorSnapshot answers an error for an invalid snapshot, so only snapshots with
    // no error are kept.
    if (!contracts::ValidateConnectorSnapshot(snapshot)) out.push_back(snapshot);
  }
  // stable_sort keeps input order among snapshots equal on all four keys, which may still differ
  // in other fields.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::forward_as_tuple(connectorRank(a.connector_id), a.connector_id, a.provider, a.surface) <
           std::forward_as_tuple(connectorRank(b.connector_id), b.connector_id, b.provider, b.surface);
  });
  return out;
}

std::unique_ptr<Daemon> NewDaemon(DaemonConfig config) {
  return std::unique_ptr<Daemon>(new Daemon(std::move(config)));
}

Daemon::Daemon(DaemonConfig config)
    : config_(withDefaults(std::move(config))),
      stop_(base::Context::Background()),
      feedback_(std::make_shared<FeedbackBox>()) {
  // Sources in order of precedence: the connectors list, then the single connector, then the
  // unavailable placeholder. The single connector is ignored whenever the list is non-empty.
  connector_sources_ = config_.connectors;
  if (connector_sources_.empty() && config_.connector) connector_sources_.push_back(config_.connector);
  if (connector_sources_.empty()) connector_sources_.push_back(std::make_shared<UnavailableConnector>());

  // Replaces the background context set in the initializer list with a cancellable one. fire_stop_
  // ends it, and with it every context derived from Done.
  std::tie(stop_, fire_stop_) = base::Context::WithCancel(base::Context::Background());
  logger_ = NewLogger(config_.log_writer ? config_.log_writer : StderrLogWriter());

  // A telemetry pause (sign-out, revocation, switch) erases the last
  // feedback, so nothing decided under one identity shows under the next.
  // The hook may outlive the daemon; it holds only the feedback box.
  if (config_.pipeline) {
    if (TelemetryGate* gate = config_.pipeline->Authorization()) {
      std::weak_ptr<FeedbackBox> weak = feedback_;
      gate->OnTelemetryPause([weak] {
        if (auto box = weak.lock()) {
          std::unique_lock lock(box->mu);
          box->feedback.reset();
        }
      });
    }
  }
}

Daemon::~Daemon() {
  // Ends the stop context even when Stop was never called.
  if (fire_stop_) fire_stop_();
}

base::Status Daemon::Start() {
  // Start may be called repeatedly. The lifecycle is told each time, but started_at keeps the
  // first start's time.
  state_.Start();
  std::lock_guard lock(started_mu_);
  if (base::IsZero(started_at_)) started_at_ = base::Now();
  return base::Ok();
}

base::Status Daemon::Stop() {
  state_.Stop();
  // call_once fires the cancel only once however many times Stop runs; state_.Stop above still
  // runs every time.
  std::call_once(stop_once_, [this] { fire_stop_(); });
  return base::Ok();
}

std::vector<contracts::ConnectorSnapshot> Daemon::connectorSnapshots(const base::Context& ctx) const {
  // With discovery, the cached snapshots are filtered and sorted. An empty result stays empty and
  // gets no placeholder, unlike the source path.
  if (config_.discovery) return sortConnectorSnapshots(config_.discovery->Snapshots());
  std::vector<contracts::ConnectorSnapshot> kept;
  for (const auto& source : connector_sources_) {
    // A snapshot that failed or does not pass validation is skipped silently.
    auto snapshot = source->Snapshot(ctx);
    if (snapshot && !contracts::ValidateConnectorSnapshot(*snapshot)) kept.push_back(*std::move(snapshot));
  }
  // Reached only when no source gave a valid snapshot.
  if (kept.empty()) return {unavailableConnectorSnapshot()};
  return sortConnectorSnapshots(kept);
}

contracts::ConnectorSnapshot Daemon::connectorSnapshot(const base::Context& ctx) const {
  auto list = connectorSnapshots(ctx);
  // Only the discovery path can give an empty list.
  if (list.empty()) return unavailableConnectorSnapshot();
  return list.front();
}

core::Status Daemon::Status() const {
  std::string installation_id = config_.installation_id;
  std::string organization_name = config_.organization_name;
  contracts::Attribution attribution = config_.attribution;
  // A binding status replaces the three configured fallbacks. attribution.fallback becomes
  // "member" only when both the organization and member ids are non-empty; otherwise the
  // configured fallback stays.
  if (config_.device_binding_status) {
    DeviceBindingStatus binding = config_.device_binding_status();
    installation_id = binding.installation_id;
    organization_name = binding.organization_name;
    attribution.organization_id = binding.organization_id;
    attribution.member_id = binding.member_id;
    if (!attribution.organization_id.empty() && !attribution.member_id.empty()) {
      attribution.fallback = "member";
    }
  }
  // "unattributed" is used when neither the configuration nor the binding set a fallback.
  if (attribution.fallback.empty()) attribution.fallback = "unattributed";

  const LifecycleState lifecycle = state_.Current();

  core::Status status;
  status.schema_version = 1;
  status.state = lifecycle;
  status.version = config_.version;
  status.pid = config_.pid;
  status.endpoint = config_.endpoint;
  status.sync = config_.sync;
  status.policy = config_.policy;
  status.outbox = config_.outbox;
  status.command = config_.command;
  status.error = config_.error;
  status.installation_id = std::move(installation_id);
  status.organization_name = std::move(organization_name);
  status.attribution = std::move(attribution);
  status.tray_samples = config_.tray_samples;
  status.quota = config_.quota->Status();
  // Default when no device authorization callable is wired.
  status.device_authorization.login_state = "signed_out";
  status.device_authorization.state = "signed_out";

  if (config_.sync_status_fn) status.sync = config_.sync_status_fn();
  if (config_.device_authorization) {
    // The callable's result replaces the whole record. A non-empty organization name from it also
    // overrides the binding's or the configured one.
    status.device_authorization = config_.device_authorization();
    if (!status.device_authorization.organization_name.empty()) {
      status.organization_name = status.device_authorization.organization_name;
    }
    status.user_display_name = status.device_authorization.user_display_name;
  }
  // Names of an organization or a person are shown only while the user is
  // signed in and the installation is not revoked.
  auto& auth = status.device_authorization;
  // For example, "pending" becomes "signed_out" and every name is cleared. "enabled" with state
  // "revoked" keeps its login state but also loses the names.
  const bool signed_in = auth.login_state == "enabled";
  if (!signed_in) auth.login_state = "signed_out";
  if (!signed_in || auth.state == "revoked") {
    auth.organization_name.clear();
    auth.user_display_name.clear();
    status.organization_name.clear();
    status.user_display_name.clear();
  }
  if (config_.outbox_status) status.outbox = config_.outbox_status();
  // A sync status with no state reports the lifecycle state, which is "stopped" before Start.
  if (status.sync.state.empty()) status.sync.state = lifecycle;
  {
    std::lock_guard lock(started_mu_);
    // Left empty until Start has run.
    if (!base::IsZero(started_at_)) status.started_at = base::FormatSecondsTime(started_at_);
  }
  status.connectors = connectorSnapshots(base::Context::Background());
  if (!status.connectors.empty()) {
    // The first snapshot after ranking is the primary connector. Its aggregate samples fill the
    // tray only when the configuration gave none.
    status.connector = status.connectors.front();
    if (status.tray_samples.empty()) status.tray_samples = status.connectors.front().aggregate_samples;
  }
  {
    // Shared lock: status readers copy the feedback together, while ProcessEvent and the pause
    // hook take the lock exclusively.
    std::shared_lock lock(feedback_->mu);
    status.feedback = feedback_->feedback;
  }
  return status;
}

base::Result<PipelineResult> Daemon::ProcessEvent(const RequestContext& ctx, const PipelineEvent& event) {
  if (!config_.pipeline) return base::Fail(ErrPipelineReceipt);
  TelemetryAdmission admission;
  // The gate's admission decides. Without a gate, the event is admitted only while the request
  // context has not ended.
  if (TelemetryGate* gate = config_.pipeline->Authorization()) {
    admission = gate->AdmitTelemetry(ctx);
  } else {
    admission.context = ctx;
    admission.admitted = !ctx.ctx.Done();
  }
  // The hold lasts until return, so the admission covers the whole pipeline run, and it is
  // released on failed runs too.
  TelemetryAdmissionHold hold(std::move(admission.release));
  // The pipeline gets the admission's context, which the gate may have stamped, not the caller's.
  auto result = config_.pipeline->Process(admission.context, event);
  if (!result) return result;
  // A refused admission still lets the event run but leaves the shown feedback unchanged, so a
  // result made without admission never shows in status.
  if (admission.admitted) {
    std::unique_lock lock(feedback_->mu);
    feedback_->feedback = *result;
  }
  return result;
}

contracts::IpcResponse Daemon::Handle(const contracts::IpcRequest& request) {
  // A background context: it has no deadline and is not ended by the daemon's Stop.
  return handle(RequestContext(base::Context::Background()), request);
}

contracts::IpcResponse Daemon::HandleContext(const base::Context& ctx, const contracts::IpcRequest& request) {
  return handle(RequestContext(ctx), request);
}

contracts::IpcResponse Daemon::HandleContext(const RequestContext& ctx, const contracts::IpcRequest& request) {
  return handle(ctx, request);
}

}  // namespace parvel::core
