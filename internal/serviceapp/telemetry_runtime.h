// The telemetry runtime: the part of the service that faces the AI
// assistants. It binds the loopback OTLP receiver on its kept port, opens
// the prompt database beside the service database, builds the raw sink
// under the device authorization and serves the receiver until the
// runtime's run context ends or the receiver fails.
//
// What exists today: the receiver with its credential check, routing,
// privacy filter and evidence sinks; the raw sink that stores admitted data
// in the outbox under the device authorization; the prompt queue over the
// prompt database, which the receiver hands its unfiltered logs and traces;
// the pull-request outcome reporter over the raw sink (only with an outbox);
// and the connector configurator (for the receiver's endpoint, the user's
// Codex and Claude Code files, the secure store and the Copilot
// launch-environment controller), which the runtime gives the connector
// discovery as its inspector and the daemon as its configurator. The
// receiver's evidence reaches the configurator (restart markers) and the
// connector discovery once it is attached. Beside them stand the legacy VS
// Code settings migrator and a second Copilot controller whose settings
// probe skips the legacy block, both for the upgrade migration of the
// legacy Copilot settings.
//
// Lifecycle: startTelemetryRuntimeWithProbes returns once the receiver
// accepts connections. The runtime ends when its context ends or the
// receiver fails (which ends the telemetry runtime, not the service); the
// end is complete when Done() ends: receiver stopped with 5 s of grace for
// requests in flight, then the prompt queue, then the prompt database
// closed. Wait returns the receiver's
// failure, if any. All members are thread-safe.
#ifndef PARVEL_INTERNAL_SERVICEAPP_TELEMETRY_RUNTIME_H_
#define PARVEL_INTERNAL_SERVICEAPP_TELEMETRY_RUNTIME_H_

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/connectors/configurator.h"
#include "internal/connectors/github_copilot/environment.h"
#include "internal/connectors/github_copilot/legacy_settings.h"
#include "internal/connectors/lifecycle/service.h"
#include "internal/core/interfaces.h"
#include "internal/identity/device_authorization.h"
#include "internal/nativeipc/xpc_server.h"
#include "internal/otelreceiver/prompt_queue.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/receiver.h"
#include "internal/otelreceiver/sinks.h"
#include "internal/platform/launch_environment.h"
#include "internal/platform/secure_store.h"
#include "internal/storage/database.h"
#include "internal/storage/outbox.h"
#include "internal/storage/state_store.h"

namespace parvel::serviceapp {

// The line written when the prompt database cannot be opened.
inline constexpr std::string_view kPromptStorageUnavailable =
    "parvel-daemon: Prompt storage unavailable; cost telemetry continues";
// The line written when the start-up reconciliation of the connector
// configuration, or the scan after it, fails.
inline constexpr std::string_view kConnectorsNeedAttention =
    "parvel-daemon: Connector configuration needs attention";

// Descriptors the service keeps beside the receiver's connections: the IPC
// socket with a connection for each client it admits, the databases with
// their journals, the image and log files and the upload client's
// connections.
inline constexpr uint64_t kReservedDescriptors = nativeipc::kXPCMaxConnections + 128;
// The receiver's connection cap stays within these bounds: below the
// useful one the service says so, as a few busy assistants and a flood of
// slow clients would crowd each other; above the largest, connections would
// cost more memory than the receiver needs.
inline constexpr size_t kMinReceiverConnections = 16;
inline constexpr size_t kUsefulReceiverConnections = 256;
inline constexpr size_t kMaxReceiverConnections = 16384;

// The receiver's connection cap under an open-file limit (the soft one in
// force): what the limit leaves beside the reserved descriptors, within the
// bounds above.
size_t ReceiverConnectionCap(uint64_t open_file_limit);
// The line written once at start when the open-file limit leaves the
// receiver fewer than kUsefulReceiverConnections; empty otherwise.
std::string ReceiverConnectionCapNotice(uint64_t open_file_limit);

// What the telemetry runtime is built from.
struct TelemetryRuntimeConfig {
  storage::StateStore* state = nullptr;
  std::shared_ptr<platform::SecureStore> secure_store;
  std::optional<storage::Outbox> outbox;
  // The one device authorization; must outlive the runtime.
  identity::DeviceAuthorization* authorization = nullptr;
  std::shared_ptr<platform::LaunchEnvironment> launch_environment;
  // The first becomes the raw sink's own identity; the service gives none.
  std::vector<otelreceiver::IngestScope> ingest_scopes;
  // Where the runtime's notices go.
  std::FILE* diagnostics = stderr;
  // The user's home folder; unset: the service's own. The connector files
  // are ".codex/config.toml" and ".claude/settings.json" below it (unknown
  // when it is empty); VS Code's settings are in "Code/User" of the user
  // configuration folder ($XDG_CONFIG_HOME, else ".config" below it).
  std::optional<std::string> home;
};

// --- evidence -------------------------------------------------------------

// The connector configurator's part that evidence needs: clears the
// connector's restart marker when telemetry arrived after it; true when it
// did.
class ConnectorEvidenceRecorder {
 public:
  virtual ~ConnectorEvidenceRecorder() = default;
  virtual bool RecordConnectorEvidence(const base::Context& ctx, std::string_view connector_id,
                                       base::Time received_at) = 0;
};

// The connector lifecycle service's part that evidence needs.
class SurfaceEvidenceRecorder {
 public:
  virtual ~SurfaceEvidenceRecorder() = default;
  virtual bool RecordEvidence(const base::Context& ctx, const lifecycle::Evidence& evidence) = 0;
  virtual bool RecordAuthFailure(const base::Context& ctx,
                                 const lifecycle::AuthFailure& failure) = 0;
};

class daemonTelemetryRuntime {
 public:
  ~daemonTelemetryRuntime();
  daemonTelemetryRuntime(const daemonTelemetryRuntime&) = delete;
  daemonTelemetryRuntime& operator=(const daemonTelemetryRuntime&) = delete;

  // Waits until everything started here has ended; the receiver's failure
  // or success.
  base::Status Wait();
  // Ends when everything started here has ended.
  const base::Context& Done() const { return done_; }

  // The raw sink; the ingest activator sets its scope.
  const std::shared_ptr<otelreceiver::RawOTLPSink>& RawSink() const { return raw_sink_; }
  // The prompt queue; without the prompt database it has no outbox.
  const std::shared_ptr<otelreceiver::PromptQueue>& Prompts() const { return prompt_queue_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", what the connectors write into the
  // assistants' configuration.
  const std::string& ReceiverEndpoint() const { return endpoint_; }

  // The pull-request outcome reporter; none without an outbox.
  const std::shared_ptr<core::PullRequestOutcomeReporter>& PullRequestOutcomes() const {
    return pull_request_outcomes_;
  }

  // The connector configurator, for the whole service run.
  const std::shared_ptr<connectors::Configurator>& Configurator() const { return configurator_; }
  // What the upgrade migration of the legacy Copilot settings works with:
  // the legacy block's migrator, and the Copilot controller whose settings
  // probe leaves out the primary VS Code settings file while it holds that
  // block.
  const std::shared_ptr<github_copilot::LegacySettingsMigrator>& LegacyCopilotSettings() const {
    return legacy_copilot_settings_;
  }
  const std::shared_ptr<github_copilot::EnvironmentController>& CopilotMigrationEnvironment()
      const {
    return copilot_migration_environment_;
  }
  // The connector discovery whose snapshots decide which surfaces a preview
  // configures; until it is attached a preview knows of none.
  void AttachDiscovery(const std::shared_ptr<lifecycle::Service>& discovery);
  // Start-up, after the first scan of the attached discovery: re-points the
  // configuration the service provably owns at this start's endpoint, then
  // scans again so that the snapshots show it. A failure of either only
  // writes kConnectorsNeedAttention; the start goes on.
  void ReconcileConnectors(lifecycle::Service& discovery);
  // The upgrade migration of Copilot's legacy VS Code settings block to the
  // launch environment (the configurator's MigrateLegacyCopilotSettings):
  // changed, or its error, over the two objects above.
  connectors::ChangeOutcome MigrateLegacyCopilotSettings(const base::Context& ctx);

 private:
  // The discovery the configurator's snapshot function and the evidence
  // sinks read; held weakly, as the discovery holds the configurator as its
  // inspector.
  struct discoveryLink {
    std::mutex mu;
    std::weak_ptr<lifecycle::Service> service;  // guarded by mu
    std::shared_ptr<lifecycle::Service> Get() {
      std::lock_guard lock(mu);
      return service.lock();
    }
  };

  friend base::Result<std::unique_ptr<daemonTelemetryRuntime>> startTelemetryRuntimeWithProbes(
      const base::Context& ctx, TelemetryRuntimeConfig config);
  daemonTelemetryRuntime() = default;

  // Records the first failure; later ones and successes are ignored.
  void setError(const base::Error& err);
  // One line on the diagnostics stream, when there is one.
  void notice(std::string_view line) const;

  std::shared_ptr<otelreceiver::RawOTLPSink> raw_sink_;
  int port_ = 0;
  std::string endpoint_;
  std::shared_ptr<discoveryLink> discovery_ = std::make_shared<discoveryLink>();
  std::shared_ptr<connectors::Configurator> configurator_;
  std::shared_ptr<core::PullRequestOutcomeReporter> pull_request_outcomes_;
  // What the receiver's evidence sinks call; they outlive the receiver.
  std::unique_ptr<SurfaceEvidenceRecorder> discovery_recorder_;
  std::unique_ptr<ConnectorEvidenceRecorder> configurator_recorder_;
  std::FILE* diagnostics_ = nullptr;
  std::shared_ptr<github_copilot::LegacySettingsMigrator> legacy_copilot_settings_;
  std::shared_ptr<github_copilot::EnvironmentController> copilot_migration_environment_;
  std::shared_ptr<storage::Database> prompt_database_;  // none when it could not be opened
  std::optional<storage::Outbox> prompt_outbox_;
  std::shared_ptr<otelreceiver::PromptQueue> prompt_queue_;
  std::unique_ptr<otelreceiver::Receiver> receiver_;

  base::Context telemetry_ctx_ = base::Context::Background();
  base::CancelFunc cancel_telemetry_;
  base::Context done_ = base::Context::Background();
  base::CancelFunc close_done_;
  std::mutex err_mu_;
  std::optional<base::Error> err_;  // guarded by err_mu_
  std::jthread serving_;            // task B: the receiver
  std::jthread closer_;             // task C: waits for the tasks, then closes
};

// Builds and starts the telemetry runtime under ctx, the runtime's run
// context. A failure to listen is returned unchanged (a port in use keeps
// its errno) and nothing stays open.
base::Result<std::unique_ptr<daemonTelemetryRuntime>> startTelemetryRuntimeWithProbes(
    const base::Context& ctx, TelemetryRuntimeConfig config);

// The receiver's evidence and authentication-failure sink: passes what the
// receiver observed on to the configurator and the lifecycle service. Either
// may be absent. Called from the receiver's threads; both recorders must be
// thread-safe.
class lifecycleEvidenceSink final : public otelreceiver::EvidenceSink,
                                    public otelreceiver::AuthFailureSink {
 public:
  lifecycleEvidenceSink(SurfaceEvidenceRecorder* discovery, ConnectorEvidenceRecorder* configurator)
      : discovery_(discovery), configurator_(configurator) {}

  void Observe(const base::Context& ctx, const otelreceiver::Evidence& evidence) override;
  void ObserveAuthFailure(const base::Context& ctx,
                          const otelreceiver::AuthFailure& failure) override;

 private:
  SurfaceEvidenceRecorder* discovery_;
  ConnectorEvidenceRecorder* configurator_;
};

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_TELEMETRY_RUNTIME_H_
