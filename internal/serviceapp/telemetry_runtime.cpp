/*
 * Assembles and runs the daemon's telemetry receiver. startTelemetryRuntimeWithProbes binds the
 * listener and builds the connector configurator, the Copilot environment controllers, the prompt
 * outbox and queue, the raw OTLP sink and the evidence sinks. It then starts one thread that
 * serves requests and another that, once serving stops, closes the prompt queue and database and
 * signals done_. Evidence reaching the receiver goes through lifecycleEvidenceSink to the
 * configurator, which may clear restart markers, and to the discovery service once AttachDiscovery
 * has linked it. Wait blocks until that cleanup finishes and returns the first serving error.
 */
#include "internal/serviceapp/telemetry_runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/open_files.h"
#include "internal/connectors/lifecycle/metadata.h"
#include "internal/core/adapters.h"
#include "internal/otelreceiver/credentials.h"
#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/pull_request_reporter.h"

namespace parvel::serviceapp {
namespace {

// Evidence that may clear the connector's restart marker: each connector
// with its own provider, Copilot only from the IDE.
bool MayClearRestartMarker(const otelreceiver::Evidence& e) {
  // Any other pairing still reaches discovery, but it never asks the configurator to clear a
  // marker. For example, github_copilot evidence whose surface is not "ide" is excluded.
  return (e.ConnectorID == "codex" && e.Provider == "openai-codex") ||
         (e.ConnectorID == "claude_code" && e.Provider == "anthropic-claude-code") ||
         (e.ConnectorID == "github_copilot" && e.Provider == "github-copilot" &&
          e.Surface == "ide");
}

// The pull-request reporter as the daemon sees it.
class daemonPullRequestOutcomes final : public core::PullRequestOutcomeReporter {
 public:
  explicit daemonPullRequestOutcomes(std::unique_ptr<otelreceiver::PullRequestReporter> reporter)
      : reporter_(std::move(reporter)) {}
  base::Result<contracts::PullRequestOutcome> ReportPullRequest(
      const core::RequestContext& ctx,
      const contracts::PullRequestOutcomeRequest& request) override {
    // Converts the core request context to the telemetry one before delegating; the reporter's
    // result is returned unchanged.
    return reporter_->ReportPullRequest(core::ToTelemetryContext(ctx), request);
  }

 private:
  std::unique_ptr<otelreceiver::PullRequestReporter> reporter_;
};

class configuratorRecorder final : public ConnectorEvidenceRecorder {
 public:
  explicit configuratorRecorder(std::shared_ptr<connectors::Configurator> configurator)
      : configurator_(std::move(configurator)) {}
  bool RecordConnectorEvidence(const base::Context& ctx, std::string_view connector_id,
                               base::Time received_at) override {
    // Returns the configurator's own answer, which lifecycleEvidenceSink records as whether the
    // marker was cleared.
    return configurator_->RecordConnectorEvidence(ctx, connector_id, received_at);
  }

 private:
  std::shared_ptr<connectors::Configurator> configurator_;
};

// The discovery once it is attached; before that, evidence only clears
// restart markers.
template <typename Link>
class discoveryRecorder final : public SurfaceEvidenceRecorder {
 public:
  explicit discoveryRecorder(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  bool RecordEvidence(const base::Context& ctx, const lifecycle::Evidence& evidence) override {
    // The service is looked up on every call, so evidence arriving before AttachDiscovery returns
    // false instead of failing, and later evidence reaches the attached service.
    auto service = link_->Get();
    return service && service->RecordEvidence(ctx, evidence);
  }
  bool RecordAuthFailure(const base::Context& ctx, const lifecycle::AuthFailure& failure) override {
    auto service = link_->Get();
    return service && service->RecordAuthFailure(ctx, failure);
  }

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace

size_t ReceiverConnectionCap(uint64_t open_file_limit) {
  // The comparison keeps the unsigned subtraction from wrapping. A limit at or below
  // kReservedDescriptors gives room 0, which the clamp raises to kMinReceiverConnections, and a
  // very high limit is capped at kMaxReceiverConnections.
  const uint64_t room = open_file_limit > kReservedDescriptors
                            ? open_file_limit - kReservedDescriptors
                            : 0;
  return static_cast<size_t>(
      std::clamp<uint64_t>(room, kMinReceiverConnections, kMaxReceiverConnections));
}

std::string ReceiverConnectionCapNotice(uint64_t open_file_limit) {
  const size_t cap = ReceiverConnectionCap(open_file_limit);
  // An empty string means no notice, and the caller prints only a non-empty one. The suggested
  // limit is the one at which the room left after the reserve equals kUsefulReceiverConnections.
  if (cap >= kUsefulReceiverConnections) return "";
  return fmt::format(
      "parvel-daemon: Open-file limit of {} leaves room for {} telemetry connections; raise the "
      "service's hard limit (LimitNOFILE) to at least {}",
      open_file_limit, cap, kReservedDescriptors + kUsefulReceiverConnections);
}

base::Result<std::unique_ptr<daemonTelemetryRuntime>> startTelemetryRuntimeWithProbes(
    const base::Context& ctx, TelemetryRuntimeConfig config) {
  // Binding comes first, so a listen failure returns before any runtime, thread or file is
  // created.
  PARVEL_ASSIGN_OR_RETURN(otelreceiver::Listening listening,
                          otelreceiver::Listen(ctx, config.state));

  std::unique_ptr<daemonTelemetryRuntime> rt(new daemonTelemetryRuntime());
  // This is a child of ctx, so ending ctx, a serve failure or destruction all stop the receiver
  // through telemetry_ctx_.
  auto [telemetry_ctx, cancel_telemetry] = base::Context::WithCancel(ctx);
  rt->telemetry_ctx_ = telemetry_ctx;
  rt->cancel_telemetry_ = cancel_telemetry;
  rt->port_ = listening.port;
  rt->endpoint_ = fmt::format("http://127.0.0.1:{}", listening.port);
  rt->diagnostics_ = config.diagnostics;

  // An empty home is kept as it is, and the connector file paths below are then left unset.
  const std::string home = config.home ? *config.home : lifecycle::UserHome();
  const auto prompt_available = [] { return true; };

  // Copilot: the steady controller examines every VS Code settings file;
  // the migration's controller skips the primary one while it still holds
  // the legacy block, which is the service's own earlier configuration.
  const std::string vscode_config = github_copilot::VSCodeConfigHome(home);
  rt->legacy_copilot_settings_ =
      std::make_shared<github_copilot::legacySettingsMigrator>(vscode_config);
  rt->copilot_migration_environment_ = std::make_shared<github_copilot::environmentController>(
      config.launch_environment, config.secure_store,
      std::make_shared<github_copilot::vscodeSettingsProbe>(vscode_config,
                                                            rt->legacy_copilot_settings_),
      prompt_available);

  connectors::Config connectors;
  connectors.PromptAvailable = prompt_available;
  connectors.SecureStore = config.secure_store;
  connectors.CopilotEnvironment = std::make_shared<github_copilot::environmentController>(
      config.launch_environment, config.secure_store,
      std::make_shared<github_copilot::vscodeSettingsProbe>(vscode_config), prompt_available);
  connectors.ReceiverEndpoint = rt->endpoint_;
  // Without a home folder the files are unknown, never relative to the
  // service's working folder.
  if (!home.empty()) {
    connectors.CodexPath = base::JoinPath(home, ".codex/config.toml");
    connectors.ClaudePath = base::JoinPath(home, ".claude/settings.json");
  }
  // The lambda captures the discovery link rather than a service, so snapshots are empty until
  // AttachDiscovery and follow the attached service afterwards.
  connectors.SurfaceSnapshots = [link = rt->discovery_] {
    auto service = link->Get();
    return service ? service->Snapshots() : std::vector<contracts::ConnectorSnapshot>{};
  };
  rt->configurator_ = connectors::NewConfigurator(std::move(connectors));

  // done_ is derived from Background rather than ctx, so Wait returns only once the closer has
  // finished cleanup, not merely because ctx ended.
  auto [done, close_done] = base::Context::WithCancel(base::Context::Background());
  rt->done_ = done;
  rt->close_done_ = close_done;

  if (config.outbox) {
    if (auto prompts = config.outbox->OpenPromptDatabase()) {
      rt->prompt_database_ = *prompts;
      // The outbox exists only when the prompt database opened; without it, the prompt queue gets
      // an empty optional.
      rt->prompt_outbox_.emplace(rt->prompt_database_, storage::PromptLimits());
    }
  }
  // This notice covers both a missing outbox and a database that failed to open; the runtime still
  // starts.
  if (!rt->prompt_database_) rt->notice(kPromptStorageUnavailable);

  std::optional<otelreceiver::IngestScope> scope;
  // Only the first configured ingest scope is passed to the raw sink.
  if (!config.ingest_scopes.empty()) scope = config.ingest_scopes.front();
  rt->raw_sink_ = otelreceiver::NewRawOTLPSink(config.outbox, std::move(scope));
  rt->raw_sink_->SetAuthorization(config.authorization);
  // Without an outbox, pull_request_outcomes_ stays unset.
  if (config.outbox) {
    rt->pull_request_outcomes_ = std::make_shared<daemonPullRequestOutcomes>(
        otelreceiver::NewPullRequestReporter(rt->raw_sink_));
  }
  // The recorders are owned by the runtime and handed to the sinks as raw pointers, so they must
  // outlive the receiver. The destructor body joins the threads before any member is destroyed.
  rt->discovery_recorder_ =
      std::make_unique<discoveryRecorder<daemonTelemetryRuntime::discoveryLink>>(rt->discovery_);
  rt->configurator_recorder_ = std::make_unique<configuratorRecorder>(rt->configurator_);
  rt->prompt_queue_ = otelreceiver::NewPromptQueue(config.authorization, rt->prompt_outbox_);
  rt->raw_sink_->SetPrompts(rt->prompt_queue_);

  otelreceiver::Config receiver;
  receiver.listener = std::move(listening.listener);
  receiver.verifier = otelreceiver::NewSecureTokenVerifier(config.secure_store);
  receiver.privacy_filter = std::make_shared<otelreceiver::OTLPPrivacyFilter>();
  receiver.raw_sink = rt->raw_sink_;
  receiver.evidence_sink = std::make_shared<lifecycleEvidenceSink>(
      rt->discovery_recorder_.get(), rt->configurator_recorder_.get());
  // Auth failures get no configurator, so they never clear a restart marker and reach only
  // discovery.
  receiver.auth_failure_sink =
      std::make_shared<lifecycleEvidenceSink>(rt->discovery_recorder_.get(), nullptr);
  receiver.prompt_sink = rt->prompt_queue_;
  const uint64_t open_files = base::SoftOpenFileLimit();
  // The cap follows the soft limit read at start-up, and a low limit is reported through notice.
  receiver.max_connections = ReceiverConnectionCap(open_files);
  if (const std::string notice = ReceiverConnectionCapNotice(open_files); !notice.empty()) {
    rt->notice(notice);
  }
  rt->receiver_ = otelreceiver::New(std::move(receiver));

  // The threads capture a raw pointer. It stays valid because the destructor cancels telemetry and
  // joins closer_, which itself joins serving_.
  daemonTelemetryRuntime* self = rt.get();
  rt->serving_ = std::jthread([self] {
    // A serve failure is stored for Wait, and telemetry_ctx_ is cancelled so that other work using
    // it, such as ReconcileConnectors, stops too.
    if (auto served = self->receiver_->Serve(self->telemetry_ctx_); !served) {
      self->setError(served.error());
      self->cancel_telemetry_();
    }
  });
  rt->closer_ = std::jthread([self] {
    // Cleanup starts only after serving has ended. The queue closes before the database, and
    // close_done_ fires last so that Wait sees everything closed.
    self->serving_.join();
    // No request can hand the queue anything any more.
    self->prompt_queue_->Close();
    if (self->prompt_database_) (void)self->prompt_database_->Close();
    self->close_done_();
  });
  return rt;
}

daemonTelemetryRuntime::~daemonTelemetryRuntime() {
  // Cancelling first lets serving end, so closer_ can finish and the join below returns.
  if (cancel_telemetry_) cancel_telemetry_();
  if (closer_.joinable()) closer_.join();
}

void daemonTelemetryRuntime::AttachDiscovery(const std::shared_ptr<lifecycle::Service>& discovery) {
  // The service is written under the link's mutex, so the recorders and the snapshot callback that
  // share discovery_ see either no service or the attached one.
  std::lock_guard lock(discovery_->mu);
  discovery_->service = discovery;
}

void daemonTelemetryRuntime::ReconcileConnectors(lifecycle::Service& discovery) {
  const connectors::ChangeOutcome reconciled = configurator_->ReconcileOwned(telemetry_ctx_);
  // Reconcile and scan failures produce the same notice, and the startup scan runs even when
  // reconciling failed.
  if (!reconciled.status) notice(kConnectorsNeedAttention);
  if (!discovery.ScanNow(telemetry_ctx_, lifecycle::kScanStartup)) notice(kConnectorsNeedAttention);
}

connectors::ChangeOutcome daemonTelemetryRuntime::MigrateLegacyCopilotSettings(
    const base::Context& ctx) {
  return configurator_->MigrateLegacyCopilotSettings(ctx, legacy_copilot_settings_.get(),
                                                     copilot_migration_environment_);
}

void daemonTelemetryRuntime::notice(std::string_view line) const {
  // A null diagnostics stream silences notices, and each line is flushed so it appears at once.
  if (diagnostics_ == nullptr) return;
  std::fprintf(diagnostics_, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(diagnostics_);
}

base::Status daemonTelemetryRuntime::Wait() {
  // Blocks until closer_ has closed the queue and database, then returns the first serve error, if
  // any.
  done_.Wait();
  std::lock_guard lock(err_mu_);
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

void daemonTelemetryRuntime::setError(const base::Error& err) {
  std::lock_guard lock(err_mu_);
  // Only the first error is kept; later ones are dropped.
  if (!err_) err_ = err;
}

void lifecycleEvidenceSink::Observe(const base::Context& ctx,
                                    const otelreceiver::Evidence& evidence) {
  bool cleared = false;
  // The configurator is asked only about evidence that MayClearRestartMarker accepts, and its
  // answer is passed to discovery as restart_marker_cleared.
  if (configurator_ != nullptr && MayClearRestartMarker(evidence)) {
    cleared =
        configurator_->RecordConnectorEvidence(ctx, evidence.ConnectorID, evidence.ReceivedAt);
  }
  // A sink without discovery stops after the configurator step.
  if (discovery_ == nullptr) return;
  lifecycle::Evidence record;
  record.key = {evidence.ConnectorID, evidence.Provider, evidence.Surface};
  record.received_at = evidence.ReceivedAt;
  record.restart_marker_cleared = cleared;
  (void)discovery_->RecordEvidence(ctx, record);
}

void lifecycleEvidenceSink::ObserveAuthFailure(const base::Context& ctx,
                                               const otelreceiver::AuthFailure& failure) {
  // Auth failures are dropped when no discovery is set, and the discovery's result is ignored.
  if (discovery_ == nullptr) return;
  (void)discovery_->RecordAuthFailure(
      ctx, lifecycle::AuthFailure{{failure.ConnectorID, failure.Provider, failure.Surface},
                                  failure.ReceivedAt});
}

}  // namespace parvel::serviceapp
