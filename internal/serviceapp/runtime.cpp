/*
 * Assembles the service runtime and serves it. New builds each part in order and wires them into a
 * core daemon through raw pointers and callbacks. Run starts the worker threads once and blocks,
 * and Close tears everything down once. Handle checks each contract request against restart_state_
 * and the secure-storage gate before passing it to the daemon. The captured pointers stay usable
 * because the Runtime owns every part, and Close joins the workers before the database closes.
 * NativeRouterConfig binds the restart, upgrade, memory and update-check handlers to this runtime.
 */
#include "internal/serviceapp/runtime.h"

#include <unistd.h>

#include <cstdlib>

#include "internal/core/adapters.h"
#include "internal/core/responses.h"
#include "internal/diagnostics/diagnostics.h"
#include "internal/policy/event_pipeline.h"
#include "internal/serviceapp/claude_usage.h"
#include "internal/serviceapp/connector_discovery.h"
#include "internal/serviceapp/memory.h"
#include "internal/serviceapp/upgrade_migration.h"
#include "internal/storage/database.h"
#include "internal/updates/check.h"

namespace parvel::serviceapp {
namespace {

// Each quota notification gets at most 2 s under its caller's context.
constexpr std::chrono::seconds kQuotaNotifyTimeout{2};

// The payload of "diagnostics.export".
struct diagnosticsExportPayload {
  bool confirmed = false;
  std::string receipt_id;
  std::optional<std::string> expires_at;  // RFC 3339

  // The key-to-field table that ReadJson fills a request from.
  static constexpr auto JsonMembers() {
    using base::Member;
    using P = diagnosticsExportPayload;
    return base::MemberTable(Member("confirmed", &P::confirmed),
                             Member("receipt_id", &P::receipt_id),
                             Member("expires_at", &P::expires_at));
  }
};

// "diagnostics.export": one object of the three known keys, or the user's
// consent counts as not given.
std::expected<std::string, core::HandlerFailure> exportDiagnostics(std::string_view payload) {
  // Every malformed payload reports user denial rather than a parse error, so an export runs only
  // on well-formed consent.
  const auto denied = [] { return std::unexpected(core::HandlerFailure(diagnostics::ErrUserDenied)); };
  auto value = base::ParseOneJsonValue(payload);
  diagnosticsExportPayload request;
  // kRefuse makes any key outside the three a denial.
  if (!value || !value->is_object() ||
      !base::ReadJson(*value, request, base::UnknownMembers::kRefuse)) {
    return denied();
  }
  diagnostics::ExportRequest export_request;
  export_request.confirmed = request.confirmed;
  export_request.receipt_id = request.receipt_id;
  // Without expires_at the request has no expiry; a present value that is not valid RFC 3339 is
  // denied.
  if (request.expires_at) {
    auto expires = base::ParseRFC3339(*request.expires_at);
    if (!expires) return denied();
    export_request.expires_at = *expires;
  }
  export_request.now = base::Now();
  export_request.fields = boost::json::object();
  auto bundle = diagnostics::Export(export_request);
  // An export error passes through unchanged as the handler failure.
  if (!bundle) return std::unexpected(core::HandlerFailure(bundle.error()));
  return diagnostics::ToJson(*bundle);
}

}  // namespace

std::shared_ptr<identity::PairingHTTPClient> newPairingClientFromEnv() {
  const char* url = std::getenv("PARVEL_CONTROL_PLANE_URL");
  // An unset or empty variable leaves pairing off.
  if (url == nullptr || *url == '\0') return nullptr;
  auto client = identity::NewPairingHTTPClient(url);
  // A URL the client constructor refuses also yields null, not a failure.
  return client ? *client : nullptr;
}

storage::Limits RuntimeOutboxLimits() {
  storage::Limits limits;
  limits.soft_count = 1000;
  limits.hard_count = 2000;
  limits.soft_bytes = 16 * 1024 * 1024;
  limits.hard_bytes = 32 * 1024 * 1024;
  limits.retention = std::chrono::seconds(604800);
  return limits;
}

base::Result<std::unique_ptr<Runtime>> Runtime::New(const base::Context& ctx, Config config) {
  // The required readers are checked before anything opens, so these failures leave nothing to
  // close.
  if (!config.device_id) return base::Fail("device identity reader is required");
  if (!config.system) return base::Fail("enrollment system reader is required");
  if (!config.secure_store) return base::Fail("secure store is required");

  std::string path = config.state_path;
  if (path.empty()) {
    // Only an empty state_path falls back to the default, and a failure to find it returns before
    // any runtime exists.
    PARVEL_ASSIGN_OR_RETURN(path, storage::DefaultDatabasePath());
  }
  // Built with new because the constructor is private.
  std::unique_ptr<Runtime> rt(new Runtime());
  // From here a failure leaves the clean-up to Close, run by the destructor.
  PARVEL_ASSIGN_OR_RETURN(rt->persistence_,
                          core::OpenRuntimePersistence(path, RuntimeOutboxLimits()));
  // Captured by callbacks below; it stays valid as long as the returned runtime lives.
  Runtime* self = rt.get();

  rt->secure_store_ = config.secure_store;
  rt->state_values_ = std::make_unique<StateStoreValues>(*rt->persistence_.State);
  identity::PairingLifecycleConfig pairing;
  pairing.BindingEnvironment = config.binding_environment;
  pairing.Bindings.emplace(
      rt->state_values_.get(),
      [self](const base::Context& ctx, std::string_view destination, std::string_view reason) {
        // Reads persistence_ through self at call time, so quarantine requests reach whatever
        // outbox the runtime holds then.
        return self->persistence_.Outbox->QuarantineDestination(ctx, destination, reason);
      });
  pairing.Secrets = rt->secure_store_.get();
  pairing.DeviceID = config.device_id;
  pairing.LegacyDeviceID = config.legacy_device_id;
  pairing.System = config.system;
  pairing.DaemonVersion = config.version;
  rt->pairing_ = identity::NewPairingLifecycle(std::move(pairing));
  // Every later part borrows this authorization, so New cannot continue without it.
  if (!rt->pairing_->Authorization()) return base::Fail(identity::ErrBindingState);
  identity::DeviceAuthorization* authorization = rt->pairing_->Authorization().get();
  // Not paired when it cannot be read.
  std::optional<identity::ActiveBinding> active;
  // A failed read leaves active empty.
  if (auto stored = rt->pairing_->Active(ctx)) active = *std::move(stored);

  // A child of ctx: ending ctx, or run_cancel_ in Close, ends every task started on it.
  auto [run_ctx, run_cancel] = base::Context::WithCancel(ctx);
  rt->run_ctx_ = run_ctx;
  rt->run_cancel_ = run_cancel;
  rt->claude_usage_ = newClaudeUsageSource(rt->run_ctx_, authorization);

  TelemetryRuntimeConfig telemetry;
  telemetry.state = &*rt->persistence_.State;
  telemetry.secure_store = config.secure_store;
  telemetry.outbox = rt->persistence_.Outbox;
  telemetry.authorization = authorization;
  telemetry.launch_environment = config.launch_environment;
  // Started on run_ctx, so the cancel in Close ends it before telemetry_->Wait.
  PARVEL_ASSIGN_OR_RETURN(rt->telemetry_, startTelemetryRuntimeWithProbes(run_ctx, telemetry));

  IngestActivatorConfig ingest;
  ingest.run_ctx = rt->run_ctx_;
  ingest.outbox = rt->persistence_.Outbox;
  ingest.store = rt->secure_store_.get();
  ingest.sink = rt->telemetry_->RawSink().get();
  ingest.prompts = rt->telemetry_->Prompts();
  ingest.authorization = authorization;
  ingest.read_device_id = config.device_id;
  ingest.claude_usage = rt->claude_usage_;
  ingest.version = config.version;
  rt->ingest_ = newIngestActivator(std::move(ingest));
  // Captured raw by the callbacks below; ingest_ owns it for the runtime's lifetime.
  ingestActivator* activator = rt->ingest_.get();

  rt->pairing_client_ = newPairingClientFromEnv();
  DeviceRuntimeConfig device;
  device.owner = authorization;
  device.client = rt->pairing_client_;
  device.secrets = rt->secure_store_.get();
  // Null when persistence has no outbox.
  device.outbox = rt->persistence_.Outbox ? &*rt->persistence_.Outbox : nullptr;
  device.read_device_id = config.device_id;
  device.activate_ingest = [activator](const base::Context& ctx,
                                       const std::optional<identity::ActiveBinding>& binding) {
    // Without a binding the activation fails with errIngestIdentity.
    if (!binding) return base::Status(base::Fail(errIngestIdentity));
    return activator->Activate(ctx, *binding);
  };
  rt->device_ = std::make_unique<DeviceRuntime>(std::move(device));

  rt->settings_ = std::make_shared<settings::Service>(settings::StoreOn(*rt->persistence_.State),
                                                      settings::Values{});

  quota::Config quota;
  quota.authorization = quota::AuthorizationOf(authorization);
  quota.interval = quota::kDefaultInterval;
  // Without a notifier, quota.notify stays empty.
  if (config.notifier) {
    quota.notify = [notifier = config.notifier](const base::Context& ctx, std::string_view title,
                                                std::string_view body) {
      // cancel releases the timer as soon as Notify returns.
      auto [limited, cancel] = base::Context::WithTimeout(ctx, kQuotaNotifyTimeout);
      base::Status st = notifier->Notify(limited, title, body);
      cancel();
      return st;
    };
  }
  rt->quota_ = std::make_shared<quota::Manager>(std::move(quota));
  // Discovery must exist before the telemetry runtime can attach it and reconcile its connectors.
  PARVEL_ASSIGN_OR_RETURN(rt->connectors_, StartConnectorDiscovery(ctx, *rt->persistence_.State,
                                                                   rt->telemetry_->Configurator()));
  rt->telemetry_->AttachDiscovery(rt->connectors_);
  rt->telemetry_->ReconcileConnectors(*rt->connectors_);

  policy::EventPipelineConfig pipeline;
  pipeline.authorization = authorization;
  auto events = std::make_shared<core::PolicyPipeline>(policy::NewEventPipeline(pipeline));

  // Without a device API client there is no coordinator, and the daemon gets no onboarding below.
  if (rt->pairing_client_) {
    rt->coordinator_ = identity::NewPairingCoordinator(
        rt->pairing_client_, rt->pairing_.get(), config.browser,
        [device = rt->device_.get()](const base::Context& ctx, const identity::ActiveBinding& b) {
          return device->Activate(ctx, b);
        },
        std::move(active), rt->run_ctx_);
  }

  core::DaemonConfig daemon;
  daemon.version = config.version;
  daemon.pid = static_cast<int64_t>(::getpid());
  // Reads the authorization's status at each call, not once at build time.
  daemon.device_authorization = [authorization] {
    return core::ToContract(authorization->Status());
  };
  daemon.outbox_status = [self] {
    core::OutboxStatus out;
    // Without an outbox, the status is all zeros.
    if (!self->persistence_.Outbox) return out;
    // A counting failure shows as zeros; status must still answer.
    if (auto stats = self->persistence_.Outbox->Stats(base::Context::Background())) {
      out.pending = stats->pending;
      out.in_flight = stats->in_flight;
      out.quarantined = stats->quarantined;
      out.bytes = stats->bytes;
    }
    return out;
  };
  daemon.device_binding_status = [activator] { return activator->BindingStatus(); };
  // sync is a snapshot taken at build time; sync_status_fn reads the current status.
  daemon.sync = activator->Status();
  daemon.sync_status_fn = [activator] { return activator->Status(); };
  daemon.sync_retry =
      [activator](const base::Context& ctx) -> std::expected<void, core::HandlerFailure> {
    // A failed retry becomes the handler failure; success is an empty expected.
    if (base::Status st = activator->Retry(ctx); !st) return std::unexpected(st.error());
    return {};
  };
  daemon.pipeline = std::move(events);
  daemon.diagnostics_export = [](const base::Context&, std::string_view payload) {
    return exportDiagnostics(payload);
  };
  daemon.settings = rt->settings_;
  daemon.dashboard_url = std::string(core::kDefaultDashboardURL);
  daemon.quota = std::make_shared<core::QuotaManagerService>(rt->quota_);
  daemon.discovery = DaemonDiscovery(rt->connectors_);
  daemon.configurator = rt->telemetry_->Configurator();
  daemon.pull_request_outcomes = rt->telemetry_->PullRequestOutcomes();
  if (rt->coordinator_) daemon.onboarding = std::make_shared<core::CoordinatorOnboarding>(rt->coordinator_);
  rt->daemon_ = core::NewDaemon(std::move(daemon));
  // A test's start_daemon_ replaces Start. If it fails, rt is destroyed on return, and its
  // destructor's Close releases whatever was built.
  PARVEL_RETURN_IF_ERROR(start_daemon_ ? start_daemon_(*rt->daemon_) : rt->daemon_->Start());

  rt->upgrades_ = std::make_unique<upgrades::Coordinator>(
      std::make_shared<storage::StateStore>(*rt->persistence_.State),
      std::make_shared<copilotSettingsMigration>(
          [telemetry = rt->telemetry_.get()](const base::Context& ctx) {
            return telemetry->MigrateLegacyCopilotSettings(ctx);
          }));

  rt->memory_ = newMemoryBridge(authorization, rt->secure_store_.get(), config.device_id,
                                &*rt->persistence_.State);
  // The workload runtime exists only alongside a memory bridge.
  if (rt->memory_) {
    rt->workloads_ = std::make_unique<workloadRuntime>(authorization, rt->secure_store_.get(),
                                                       config.device_id, rt->pairing_client_);
  }

  // version_ is the value prepareRestart, RunUpgrade and the router compare against.
  rt->version_ = config.version;
  rt->secure_storage_ = config.secure_storage;
  rt->notifier_ = config.notifier;
  rt->wake_source_ = config.wake_source;
  return rt;
}

// Close runs once, so destruction after an explicit Close does nothing more; the status is
// dropped.
Runtime::~Runtime() { (void)Close(base::Context::Background()); }

base::Status Runtime::Run(const base::Context& ctx) {
  // A second Run starts nothing, but it still blocks below.
  std::call_once(run_once_, [&] {
    // Ending the caller's ctx cancels the run context through this registration, which Close
    // resets.
    run_watch_ = ctx.OnDone(run_cancel_);
    std::lock_guard lock(workers_mu_);
    // After Close, no workers start; run_ctx_ is then already cancelled, so the wait below returns
    // at once.
    if (workers_closed_) return;
    // Refresh failures show in the quota status; the result is ctx's end.
    workers_.emplace_back([quota = quota_, run_ctx = run_ctx_] { (void)quota->Run(run_ctx); });
    // Ends with the run context; a failed scan shows in its snapshots.
    workers_.emplace_back(
        [connectors = connectors_, run_ctx = run_ctx_] { (void)connectors->Run(run_ctx); });
    workers_.emplace_back([device = device_.get(), run_ctx = run_ctx_] { device->Run(run_ctx); });
    if (memory_) {
      workers_.emplace_back([memory = memory_, run_ctx = run_ctx_] { memory->Run(run_ctx); });
    }
    // Captures this; Close closes the wake source before joining, so this loop can end.
    if (wake_source_) workers_.emplace_back([this] { forwardWakeEvents(); });
  });
  // Until the run context ends or the daemon stops.
  auto [wait_ctx, stop_waiting] = base::Context::WithCancel(run_ctx_);
  // wait_ctx ends with run_ctx_ or when the daemon's Done fires; on_stop unregisters when Run
  // returns.
  base::DoneRegistration on_stop = daemon_->Done().OnDone(stop_waiting);
  wait_ctx.Wait();
  // Always Ok: why the wait ended is not reported.
  return base::Ok();
}

// Stops when Next returns false, which happens once the source closes or the run context ends.
void Runtime::forwardWakeEvents() {
  // A signal already pending in the device runtime absorbs the next one.
  while (wake_source_->Next(run_ctx_)) device_->Wake();
}

base::Status Runtime::Close(const base::Context&) {
  base::Status result = base::Ok();
  // The first caller runs the shutdown, and concurrent callers wait on call_once. result is local,
  // so every call but the first returns Ok.
  std::call_once(close_once_, [&] {
    // Keeps the last failing status; a failure does not stop the later steps.
    auto keep = [&](base::Status st) {
      if (!st) result = std::move(st);
    };
    // Cancelling first lets every worker loop and poll see the end.
    if (run_cancel_) run_cancel_();
    // Closed before the join below so that forwardWakeEvents stops blocking in Next.
    if (wake_source_) keep(wake_source_->Close());
    if (daemon_) keep(daemon_->Stop());
    std::vector<std::jthread> workers;
    {
      std::lock_guard lock(workers_mu_);
      // The flag bars a racing Run from adding workers after the swap; joining outside the lock
      // keeps that Run from blocking on workers_mu_.
      workers_closed_ = true;
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    // A poll task of the coordinator may be storing a binding: it ends
    // before the database closes (the run context has ended its attempt).
    if (coordinator_) coordinator_->Shutdown();
    if (device_) device_->Wake();
    if (connectors_) connectors_->Close();
    if (ingest_) ingest_->Wait();
    if (claude_usage_) claude_usage_->Close();
    // Drops the watch, so the end of the caller's ctx no longer reaches run_cancel_.
    run_watch_.Reset();
    if (telemetry_) keep(telemetry_->Wait());
    // The database goes last, once nothing can use it any more.
    keep(persistence_.Close());
  });
  return result;
}

std::optional<contracts::ContractError> Runtime::requestUnavailable(
    const contracts::IpcRequest& request) {
  // "status.get" bypasses both gates below.
  if (request.operation == "status.get") return std::nullopt;
  contracts::ContractError err;
  err.request_id = request.request_id;
  {
    std::lock_guard lock(restart_mu_);
    // Only "fenced" and "complete" refuse; "idle" and a failed restart ("failed") let requests
    // through.
    if (restart_state_ == "fenced" || restart_state_ == "complete") {
      err.code = "restart_failed";
      err.recovery = "retry";
      return err;
    }
  }
  // Refused only while the gate reports kUnavailable; without a gate nothing is refused here.
  if (secure_storage_ && secure_storage_->Status() == SecureStorageState::kUnavailable) {
    err.code = "secure_storage_unavailable";
    err.recovery = "retry_foreground_setup";
    return err;
  }
  return std::nullopt;
}

contracts::IpcResponse Runtime::Handle(const base::Context& ctx,
                                       const contracts::IpcRequest& request) {
  if (auto refused = requestUnavailable(request)) {
    contracts::IpcResponse response;
    // A refusal carries only the error, under schema version 1.
    response.schema_version = 1;
    response.request_id = request.request_id;
    response.error = std::move(refused);
    return response;
  }
  return daemon_->HandleContext(ctx, request);
}

nativeipc::RouterConfig Runtime::NativeRouterConfig() {
  nativeipc::RouterConfig config;
  config.daemon = daemon_.get();
  config.memory_handle = [this](const base::Context& ctx, const contracts::IpcRequest& request) {
    return handleMemoryRequest(ctx, request);
  };
  config.service_version = version_;
  config.prepare_restart = [this](const base::Context& ctx, std::string_view offered,
                                  uint64_t protocol_version) {
    return PrepareRestart(ctx, offered, protocol_version);
  };
  config.upgrade_status = [this](const base::Context& ctx) { return UpgradeStatus(ctx); };
  config.upgrade_run = [this](const base::Context& ctx, std::string_view source,
                              std::string_view target, bool retry_failed) {
    return RunUpgrade(ctx, source, target, retry_failed);
  };
  // The release list of the product's own downloads; a host with an update
  // profile puts the appcast check in its place.
  config.check_updates = [version = version_](const base::Context& ctx)
      -> base::Result<std::string> {
    // Captures its own copy of version_. A failed check returns as the error, and a result is
    // serialised to JSON.
    PARVEL_ASSIGN_OR_RETURN(const updates::Result result,
                            updates::Check(ctx, updates::kDownloadsRepository, version,
                                           updates::kPlatformOS, updates::kPlatformArch));
    return base::ToJson(result);
  };
  return config;
}

upgrades::Status Runtime::RunUpgrade(const base::Context& ctx, std::string_view source,
                                     std::string_view target, bool retry_failed) {
  // Without an upgrade coordinator, or for a target other than this runtime's version, the fixed
  // failed status is returned.
  if (!upgrades_ || target != version_) return upgrades::FixedFailedStatus();
  return upgrades_->Run(ctx, source, target, retry_failed);
}

upgrades::Status Runtime::UpgradeStatus(const base::Context& ctx) {
  // The same fixed failed status stands in when no upgrade coordinator exists.
  if (!upgrades_) return upgrades::FixedFailedStatus();
  return upgrades_->Status(ctx);
}

}  // namespace parvel::serviceapp
