// The service's runtime: every long-lived part of the service, built in one
// fixed order from a platform-neutral Config, run until its context ends,
// and shut down exactly once in the reverse order.
//
// In order: the persistence (the SQLite database with its outbox and state
// store), the pairing lifecycle with the one device authorization, the
// telemetry runtime with the loopback OTLP receiver and the connector
// configurator, the ingest activator (uploads to PARVEL_INGEST_URL), the
// device API client (from PARVEL_CONTROL_PLANE_URL), the device runtime
// loop, the settings service, the quota manager, the connector discovery
// (scanned once before New returns, with the configurator as its
// inspector), the event pipeline, the pairing coordinator and the core
// daemon over them, which answers the contract operations and "status.get",
// then the upgrade coordinator.
// Without a control-plane URL there is no device API client and no pairing
// coordinator: the onboarding operations answer their "unavailable" outcome
// and the device loop records the missing client. With a memory endpoint
// (memory.h) the memory bridge and its workload call come last; the bridge's
// upload task is one of the workers Close waits for.
//
// Calling order: New once; Run once (a second call starts nothing more);
// Close any number of times from any thread (the first call shuts down,
// concurrent calls wait for it, later calls return at once). Handle,
// RunUpgrade, UpgradeStatus and the router's handlers may run on many
// threads, also after Close (a prepared restart closes the runtime while the
// host still serves): "status.get" still answers, a request that needs the
// closed database answers an error, and every part stays allocated until
// the runtime is destroyed.
#ifndef PARVEL_INTERNAL_SERVICEAPP_RUNTIME_H_
#define PARVEL_INTERNAL_SERVICEAPP_RUNTIME_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/claudeusage/source.h"
#include "internal/connectors/lifecycle/service.h"
#include "internal/contracts/contracts.h"
#include "internal/core/daemon.h"
#include "internal/core/persistence.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/pairing_coordinator.h"
#include "internal/identity/pairing_lifecycle.h"
#include "internal/nativeipc/router.h"
#include "internal/platform/launch_environment.h"
#include "internal/platform/secure_store.h"
#include "internal/quota/quota.h"
#include "internal/serviceapp/device_runtime.h"
#include "internal/serviceapp/ingest_activator.h"
#include "internal/serviceapp/memory.h"
#include "internal/serviceapp/secure_storage.h"
#include "internal/serviceapp/state_values.h"
#include "internal/serviceapp/telemetry_runtime.h"
#include "internal/serviceapp/uninstall.h"
#include "internal/settings/settings.h"
#include "internal/upgrades/coordinator.h"
#include "internal/upgrades/status.h"

namespace parvel::serviceapp {

// User notifications (the quota manager's).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual base::Status Notify(const base::Context& ctx, std::string_view title,
                              std::string_view body) = 0;
};

// External wake-up signals for the device runtime.
class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // Blocks for the next signal; false once the source is closed or ctx ended.
  virtual bool Next(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

struct Config {
  // The environment the device's binding must belong to (the control-plane
  // URL text).
  std::string binding_environment;
  std::string version;
  // Required; in the service the gated store of secure_storage.
  std::shared_ptr<platform::SecureStore> secure_store;
  // The gate whose state refuses requests while secrets are unusable.
  std::shared_ptr<serviceapp::SecureStorage> secure_storage;
  // The database path; empty means the default path.
  std::string state_path;
  // Opens a verification address for the pairing coordinator.
  identity::BrowserOpener browser;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<WakeSource> wake_source;
  std::shared_ptr<platform::LaunchEnvironment> launch_environment;
  // Required: the hardware UUID.
  std::function<base::Result<std::string>(const base::Context&)> device_id;
  // Whether a device identifier is one of the legacy product's.
  std::function<bool(std::string_view)> legacy_device_id;
  // Required: the machine as described at enrollment.
  std::function<base::Result<identity::EnrollmentSystem>(const base::Context&)> system;
};

// The device API client of PARVEL_CONTROL_PLANE_URL; none when the variable
// is empty or its URL is refused (pairing is then off).
std::shared_ptr<identity::PairingHTTPClient> newPairingClientFromEnv();

// The outbox limits of the service's database: 1,000/2,000 items,
// 16/32 MiB, 7 days.
storage::Limits RuntimeOutboxLimits();

class Runtime {
 public:
  // Builds the runtime; on failure nothing stays open. ctx is the parent of
  // the run context that every task of the runtime observes.
  static base::Result<std::unique_ptr<Runtime>> New(const base::Context& ctx, Config config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the workers (once) and blocks until ctx or the run context ends
  // or the daemon stops. Never fails today.
  base::Status Run(const base::Context& ctx);

  // Cancels the run context, stops the daemon, waits for the tasks and the
  // telemetry runtime and closes the database last; every step runs, the
  // last error (a receiver failure, a database error) is returned.
  base::Status Close(const base::Context& ctx);

  // A contract request straight to the daemon, unless the runtime refuses
  // it for now (requestUnavailable).
  contracts::IpcResponse Handle(const base::Context& ctx, const contracts::IpcRequest& request);

  // The router's functions of this runtime. The host adds the update check
  // and the uninstall preparation of its platform.
  nativeipc::RouterConfig NativeRouterConfig();

  // "application.uninstall.prepare" (uninstall.h) over the connector
  // configurator, with the platform's reader of the earlier product's
  // Claude Code bearers and its remover of that product's keychain items.
  base::Result<bool> PrepareUninstall(const base::Context& ctx,
                                      const connectors::LegacyBearerReader& legacyBearers,
                                      const LegacyItemRemover& removeLegacyItems);

  upgrades::Status RunUpgrade(const base::Context& ctx, std::string_view source,
                              std::string_view target, bool retry_failed);
  upgrades::Status UpgradeStatus(const base::Context& ctx);

  // "agent.prepare_restart": for protocol 1 and an offered version newer
  // than this one, fences the requests requestUnavailable guards, closes
  // the runtime within 5 s and answers "restart_ready"; once only. Every
  // refusal or failed close is ErrRestartIncompatible (restart.h).
  base::Result<std::string> PrepareRestart(const base::Context& ctx, std::string_view offered,
                                           uint64_t protocol_version);

  // When a restart preparation moved the runtime out of "idle", waits at
  // most 15 s (or until ctx ends) for the process to be replaced.
  void AwaitRestartTermination(const base::Context& ctx);
  // Whether a restart preparation has closed (or tried to close) the runtime.
  bool RestartPrepared();

  const std::string& Version() const { return version_; }
  core::Daemon* Daemon() const { return daemon_.get(); }
  // The one device authorization of the service; never null after New.
  identity::DeviceAuthorization* DeviceAuthorization() const {
    return pairing_->Authorization().get();
  }
  // The telemetry runtime; never null after New.
  const daemonTelemetryRuntime* Telemetry() const { return telemetry_.get(); }
  // The Claude usage source for the telemetry transports; null without a
  // home folder.
  std::shared_ptr<claudeusage::Source> ClaudeUsage() const { return claude_usage_; }

  // Why a request cannot be served now: a prepared restart, or unusable
  // secure storage; "status.get" always passes.
  std::optional<contracts::ContractError> requestUnavailable(const contracts::IpcRequest& request);

  // The operations of the role "memory_hook" ("memory.status",
  // "memory.hook"), gated like Handle; never fails (memory_requests.cpp).
  contracts::IpcResponse handleMemoryRequest(const base::Context& ctx,
                                             const contracts::IpcRequest& request);
  memorybridge::HookResult handleMemoryHook(const base::Context& ctx, memorybridge::Event event);

 private:
  friend class RuntimeTestPeer;
  Runtime() = default;

  // The daemon's Start, unless a test puts a failing one in its place to
  // see what a start that fails last leaves behind.
  static inline std::function<base::Status(core::Daemon&)> start_daemon_;

  // Passes each signal of the wake source to the device runtime until the
  // source closes or the run context ends.
  void forwardWakeEvents();
  // The state "restart_ready" or "restart_failed"; the steps of
  // PrepareRestart.
  std::string prepareRestart(const base::Context& ctx, std::string_view offered,
                             uint64_t protocol_version);

  std::string version_;
  uint64_t protocol_version_ = 1;
  std::mutex restart_mu_;
  std::string restart_state_ = "idle";  // guarded by restart_mu_
  // The close a restart preparation runs; Close when unset.
  std::function<base::Status(const base::Context&)> prepare_close_;

  // Declared before the daemon, which calls into them, so they outlive it.
  std::shared_ptr<platform::SecureStore> secure_store_;
  std::unique_ptr<StateStoreValues> state_values_;
  std::unique_ptr<identity::PairingLifecycle> pairing_;
  std::shared_ptr<settings::Service> settings_;
  std::shared_ptr<quota::Manager> quota_;
  std::shared_ptr<lifecycle::Service> connectors_;
  std::shared_ptr<identity::PairingHTTPClient> pairing_client_;
  std::unique_ptr<DeviceRuntime> device_;
  // Uses the lifecycle and the device authorization: declared after them.
  std::shared_ptr<identity::Coordinator> coordinator_;
  std::shared_ptr<claudeusage::Source> claude_usage_;

  std::unique_ptr<core::Daemon> daemon_;
  // Runs the upgrade migration over the state store and the telemetry
  // runtime's configurator.
  std::unique_ptr<upgrades::Coordinator> upgrades_;
  core::RuntimePersistence persistence_;
  // Ends before the database closes and before the device authorization
  // it admits telemetry with goes away.
  std::unique_ptr<daemonTelemetryRuntime> telemetry_;
  // Uses the raw sink and the device authorization: declared after both.
  std::unique_ptr<ingestActivator> ingest_;
  std::shared_ptr<serviceapp::SecureStorage> secure_storage_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<WakeSource> wake_source_;

  base::Context run_ctx_ = base::Context::Background();
  base::CancelFunc run_cancel_;
  base::DoneRegistration run_watch_;  // ctx of Run ending cancels the run context
  std::once_flag run_once_;
  std::mutex workers_mu_;
  bool workers_closed_ = false;         // guarded by workers_mu_
  std::vector<std::jthread> workers_;  // guarded by workers_mu_
  std::once_flag close_once_;
  base::Status close_result_;

  // The memory relay and its workload call, only with a memory endpoint.
  // Declared last: they use the device authorization and the state store
  // above.
  std::shared_ptr<memorybridge::Bridge> memory_;
  std::unique_ptr<workloadRuntime> workloads_;
};

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_RUNTIME_H_
