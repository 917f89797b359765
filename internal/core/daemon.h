// The core daemon: the answerer of the contract operations and the builder
// of the "status.get" record.
//
// The runtime composition builds one Daemon from a DaemonConfig that wires
// it to the other subsystems, calls Start right after and Stop during
// shutdown. The native router enters through HandleContext; the local frame
// server through its handler, which ends in Handle. Every operation answers
// exactly one response; a service that is not wired makes its operations
// answer their "unavailable" outcome.
//
// Thread-safe: any number of request threads call Status, Handle and
// HandleContext at once. The configuration never changes after NewDaemon;
// every callable and service in it must itself be safe for concurrent use,
// and is called without any daemon lock held.
#ifndef PARVEL_INTERNAL_CORE_DAEMON_H_
#define PARVEL_INTERNAL_CORE_DAEMON_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"
#include "internal/contracts/handler.h"
#include "internal/core/daemon_logger.h"
#include "internal/core/interfaces.h"
#include "internal/core/pipeline.h"
#include "internal/core/responses.h"
#include "internal/core/status.h"
#include "internal/core/telemetry_gate.h"
#include "internal/settings/settings.h"

namespace parvel::core {

inline constexpr std::chrono::seconds kDefaultRequestTimeout{5};

// "sync.retry": asks the uploads to retry now.
using SyncRetryFunc = std::function<std::expected<void, HandlerFailure>(const base::Context&)>;
// "diagnostics.export": decodes the raw payload itself and answers the
// bundle as JSON text.
using DiagnosticsExportFunc =
    std::function<std::expected<std::string, HandlerFailure>(const base::Context&, std::string_view)>;
// Reports a refreshed snapshot when no discovery service is wired; ctx is
// the admitted telemetry context.
using ReportSnapshotFunc =
    std::function<base::Status(const RequestContext&, const contracts::ConnectorSnapshot&)>;

struct DaemonConfig {
  std::string version;                     // "dev" when empty
  std::string endpoint;                    // shown in status
  std::chrono::nanoseconds request_timeout{0};  // frame-server deadline; 5 s when not positive
  int64_t pid = 0;                         // shown in status
  std::shared_ptr<Connector> connector;    // single connector source
  std::vector<std::shared_ptr<Connector>> connectors;  // used without discovery
  std::shared_ptr<ConnectorDiscovery> discovery;
  std::shared_ptr<EventPipeline> pipeline;
  std::string installation_id;             // fallback for status
  std::string organization_name;           // fallback for status
  contracts::Attribution attribution;      // fallback for status
  std::function<DeviceBindingStatus()> device_binding_status;
  std::function<contracts::OnboardingStatus()> device_authorization;
  SyncStatus sync;                         // fallback sync status
  std::function<SyncStatus()> sync_status_fn;
  PolicyStatus policy;
  OutboxStatus outbox;                     // fallback outbox counters
  CommandStatus command;
  ErrorStatus error;
  std::vector<double> tray_samples;
  ReportSnapshotFunc report_snapshot;
  std::function<OutboxStatus()> outbox_status;
  DiagnosticsExportFunc diagnostics_export;
  std::shared_ptr<settings::Service> settings;
  SyncRetryFunc sync_retry;
  std::string dashboard_url;               // answered by "dashboard.open" when safe
  std::shared_ptr<ConnectorConfigurator> configurator;
  std::shared_ptr<OnboardingService> onboarding;
  std::shared_ptr<QuotaService> quota;     // an always-"unavailable" service when absent
  std::shared_ptr<PullRequestOutcomeReporter> pull_request_outcomes;
  // Where the daemon's log lines go; standard error when absent.
  LogWriter log_writer;
};

class Daemon : public contracts::ContractHandler {
 public:
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() override;

  // Never fail.
  base::Status Start();
  base::Status Stop();
  LifecycleState State() const { return state_.Current(); }
  // Ends at the first Stop and stays ended.
  base::Context Done() const { return stop_; }

  core::Status Status() const;

  // Dispatch with a fresh context that has no deadline.
  contracts::IpcResponse Handle(const contracts::IpcRequest& request);
  contracts::IpcResponse HandleContext(const base::Context& ctx,
                                       const contracts::IpcRequest& request) override;
  contracts::IpcResponse HandleContext(const RequestContext& ctx, const contracts::IpcRequest& request);

  // Runs one event through the pipeline; ErrPipelineReceipt without one.
  base::Result<PipelineResult> ProcessEvent(const RequestContext& ctx, const PipelineEvent& event);

  const DaemonConfig& config() const { return config_; }

  std::vector<contracts::ConnectorSnapshot> connectorSnapshots(const base::Context& ctx) const;
  contracts::ConnectorSnapshot connectorSnapshot(const base::Context& ctx) const;

 private:
  friend std::unique_ptr<Daemon> NewDaemon(DaemonConfig config);
  explicit Daemon(DaemonConfig config);

  struct FeedbackBox {
    std::shared_mutex mu;
    std::optional<PipelineResult> feedback;
  };

  contracts::IpcResponse handle(const RequestContext& ctx, const contracts::IpcRequest& request);
  contracts::IpcResponse handleOnboarding(std::string_view op, const contracts::IpcRequest& request);
  contracts::IpcResponse handleConnectorRefresh(const RequestContext& ctx,
                                                const contracts::IpcRequest& request);
  contracts::IpcResponse handlePreview(const contracts::IpcRequest& request);
  contracts::IpcResponse handleApply(const contracts::IpcRequest& request);
  contracts::IpcResponse handleRestore(const contracts::IpcRequest& request);
  contracts::IpcResponse handleOutcome(const RequestContext& ctx, const contracts::IpcRequest& request);

  const DaemonConfig config_;
  core::State state_;
  mutable std::mutex started_mu_;
  base::Time started_at_{};  // guarded by started_mu_
  base::Context stop_;
  base::CancelFunc fire_stop_;
  std::once_flag stop_once_;
  std::unique_ptr<Logger> logger_;
  std::vector<std::shared_ptr<Connector>> connector_sources_;
  std::shared_ptr<FeedbackBox> feedback_;
};

std::unique_ptr<Daemon> NewDaemon(DaemonConfig config);

// The snapshot answered when no connector source has one: Codex desktop,
// not installed, updated now.
contracts::ConnectorSnapshot unavailableConnectorSnapshot();

// Drops invalid snapshots and orders the rest: "codex", then "claude_code",
// then the other ids by byte order; ties by provider, then surface.
std::vector<contracts::ConnectorSnapshot> sortConnectorSnapshots(
    const std::vector<contracts::ConnectorSnapshot>& list);

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_DAEMON_H_
