// The telemetry runtime: the part of the service that faces the AI
// assistants. It binds the loopback OTLP receiver on its kept port, opens
// the prompt database beside the service database, builds the raw sink
// under the device authorization and serves the receiver until the
// runtime's run context ends or the receiver fails.
//
// What exists today: the receiver with its credential check, routing and
// privacy filter, the raw sink that stores admitted data in the outbox
// under the device authorization, and the prompt queue over the prompt
// database, which the receiver hands its unfiltered logs and traces. The
// connector discovery and configurator, the pull-request reporter and the
// evidence sinks take their places here as they are built.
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
#include "internal/identity/device_authorization.h"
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

 private:
  friend base::Result<std::unique_ptr<daemonTelemetryRuntime>> startTelemetryRuntimeWithProbes(
      const base::Context& ctx, TelemetryRuntimeConfig config);
  daemonTelemetryRuntime() = default;

  // Records the first failure; later ones and successes are ignored.
  void setError(const base::Error& err);

  std::shared_ptr<otelreceiver::RawOTLPSink> raw_sink_;
  int port_ = 0;
  std::string endpoint_;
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

struct SurfaceKey {
  std::string ConnectorID;
  std::string Provider;
  std::string Surface;
};

struct SurfaceEvidence {
  SurfaceKey Key;
  std::string Version;
  base::Time ReceivedAt{};
  bool RestartMarkerCleared = false;
};

struct SurfaceAuthFailure {
  SurfaceKey Key;
  base::Time FailedAt{};
};

// The connector lifecycle service's part that evidence needs.
class SurfaceEvidenceRecorder {
 public:
  virtual ~SurfaceEvidenceRecorder() = default;
  virtual bool RecordEvidence(const base::Context& ctx, const SurfaceEvidence& evidence) = 0;
  virtual bool RecordAuthFailure(const base::Context& ctx, const SurfaceAuthFailure& failure) = 0;
};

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
