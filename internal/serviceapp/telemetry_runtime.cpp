#include "internal/serviceapp/telemetry_runtime.h"

#include <fmt/format.h>

#include "internal/otelreceiver/credentials.h"
#include "internal/otelreceiver/privacy_filter.h"

namespace parvel::serviceapp {
namespace {

// Evidence that may clear the connector's restart marker: each connector
// with its own provider, Copilot only from the IDE.
bool MayClearRestartMarker(const otelreceiver::Evidence& e) {
  return (e.ConnectorID == "codex" && e.Provider == "openai-codex") ||
         (e.ConnectorID == "claude_code" && e.Provider == "anthropic-claude-code") ||
         (e.ConnectorID == "github_copilot" && e.Provider == "github-copilot" &&
          e.Surface == "ide");
}

}  // namespace

base::Result<std::unique_ptr<daemonTelemetryRuntime>> startTelemetryRuntimeWithProbes(
    const base::Context& ctx, TelemetryRuntimeConfig config) {
  PARVEL_ASSIGN_OR_RETURN(otelreceiver::Listening listening,
                          otelreceiver::Listen(ctx, config.state));

  std::unique_ptr<daemonTelemetryRuntime> rt(new daemonTelemetryRuntime());
  auto [telemetry_ctx, cancel_telemetry] = base::Context::WithCancel(ctx);
  rt->telemetry_ctx_ = telemetry_ctx;
  rt->cancel_telemetry_ = cancel_telemetry;
  rt->port_ = listening.port;
  rt->endpoint_ = fmt::format("http://127.0.0.1:{}", listening.port);

  auto [done, close_done] = base::Context::WithCancel(base::Context::Background());
  rt->done_ = done;
  rt->close_done_ = close_done;

  if (config.outbox) {
    if (auto prompts = config.outbox->OpenPromptDatabase()) {
      rt->prompt_database_ = *prompts;
      rt->prompt_outbox_.emplace(rt->prompt_database_, storage::PromptLimits());
    }
  }
  if (!rt->prompt_database_ && config.diagnostics != nullptr) {
    std::fprintf(config.diagnostics, "%s\n", kPromptStorageUnavailable.data());
    std::fflush(config.diagnostics);
  }

  std::optional<otelreceiver::IngestScope> scope;
  if (!config.ingest_scopes.empty()) scope = config.ingest_scopes.front();
  rt->raw_sink_ = otelreceiver::NewRawOTLPSink(config.outbox, std::move(scope));
  rt->raw_sink_->SetAuthorization(config.authorization);
  rt->prompt_queue_ = otelreceiver::NewPromptQueue(config.authorization, rt->prompt_outbox_);
  rt->raw_sink_->SetPrompts(rt->prompt_queue_);

  otelreceiver::Config receiver;
  receiver.listener = std::move(listening.listener);
  receiver.verifier = otelreceiver::NewSecureTokenVerifier(config.secure_store);
  receiver.privacy_filter = std::make_shared<otelreceiver::OTLPPrivacyFilter>();
  receiver.raw_sink = rt->raw_sink_;
  receiver.prompt_sink = rt->prompt_queue_;
  rt->receiver_ = otelreceiver::New(std::move(receiver));

  daemonTelemetryRuntime* self = rt.get();
  rt->serving_ = std::jthread([self] {
    if (auto served = self->receiver_->Serve(self->telemetry_ctx_); !served) {
      self->setError(served.error());
      self->cancel_telemetry_();
    }
  });
  rt->closer_ = std::jthread([self] {
    self->serving_.join();
    // No request can hand the queue anything any more.
    self->prompt_queue_->Close();
    if (self->prompt_database_) (void)self->prompt_database_->Close();
    self->close_done_();
  });
  return rt;
}

daemonTelemetryRuntime::~daemonTelemetryRuntime() {
  if (cancel_telemetry_) cancel_telemetry_();
  if (closer_.joinable()) closer_.join();
}

base::Status daemonTelemetryRuntime::Wait() {
  done_.Wait();
  std::lock_guard lock(err_mu_);
  if (err_) return base::Fail(*err_);
  return base::Ok();
}

void daemonTelemetryRuntime::setError(const base::Error& err) {
  std::lock_guard lock(err_mu_);
  if (!err_) err_ = err;
}

void lifecycleEvidenceSink::Observe(const base::Context& ctx,
                                    const otelreceiver::Evidence& evidence) {
  bool cleared = false;
  if (configurator_ != nullptr && MayClearRestartMarker(evidence)) {
    cleared =
        configurator_->RecordConnectorEvidence(ctx, evidence.ConnectorID, evidence.ReceivedAt);
  }
  if (discovery_ == nullptr) return;
  SurfaceEvidence record;
  record.Key = {evidence.ConnectorID, evidence.Provider, evidence.Surface};
  record.ReceivedAt = evidence.ReceivedAt;
  record.RestartMarkerCleared = cleared;
  (void)discovery_->RecordEvidence(ctx, record);
}

void lifecycleEvidenceSink::ObserveAuthFailure(const base::Context& ctx,
                                               const otelreceiver::AuthFailure& failure) {
  if (discovery_ == nullptr) return;
  (void)discovery_->RecordAuthFailure(
      ctx, SurfaceAuthFailure{{failure.ConnectorID, failure.Provider, failure.Surface},
                              failure.ReceivedAt});
}

}  // namespace parvel::serviceapp
