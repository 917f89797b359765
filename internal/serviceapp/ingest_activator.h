// The ingest activator: the upload side of the service for the one active
// device binding.
//
// After every successful pass of the device runtime loop, Activate makes
// sure that uploads run for the current binding: when they already run for
// its installation nothing happens; otherwise the old dispatchers are
// stopped and a new ingest runtime (the signed transport and its upload
// dispatchers, one for telemetry and one for prompts when the prompt queue
// has an outbox) is built and started on tasks of their own. Building is also
// where the service decides whether it may upload at all: the endpoint of
// PARVEL_INGEST_URL must be a loopback one, or one of the three remote
// origins that exactly one opt-in variable allows; this machine and the
// stored device key must be the binding's; and a block of 10,000 batch
// sequence numbers is reserved in the secure store before the first upload,
// so that numbers never repeat, even after the database was recreated.
// Every refusal is errIngestIdentity.
//
// It also answers the "sync" status and the binding status of "status.get"
// and runs the immediate pass of "sync.retry".
//
// Thread-safety: every member may be called from any thread. Activate,
// Status, the fallback of BindingStatus and the dispatcher task's rejection
// take one mutex; Retry holds it only to find the dispatcher. Wait must not
// be called while another member of this object is running on the same
// thread.
#ifndef PARVEL_INTERNAL_SERVICEAPP_INGEST_ACTIVATOR_H_
#define PARVEL_INTERNAL_SERVICEAPP_INGEST_ACTIVATOR_H_

#include <atomic>
#include <chrono>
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
#include "internal/claudeusage/source.h"
#include "internal/core/status.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_authorization.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/platform/secure_store.h"
#include "internal/serviceapp/device_runtime.h"
#include "internal/storage/outbox.h"
#include "internal/sync/dispatcher.h"
#include "internal/sync/transport.h"

namespace parvel::serviceapp {

inline const base::Error errIngestIdentity("local Ingest identity is invalid");
inline const base::Error errIngestInterval("Ingest upload interval is invalid");

// The origins ("https://" and a host) of the remote ingest services that an
// opt-in variable may allow: build settings.
extern const std::string_view kDevIngestOrigin;
extern const std::string_view kUATIngestOrigin;
extern const std::string_view kProdIngestOrigin;

inline constexpr int64_t kTelemetryItemsPerPass = 50;
inline constexpr int64_t kTelemetryBytesPerPass = 8 << 20;
inline constexpr int64_t kPromptItemsPerPass = 1;
inline constexpr int64_t kPromptBytesPerPass = 65536;
inline constexpr int64_t kSequenceBlock = 10000;

// The secure-store key of a device's sequence high-water mark.
std::string ingestSequenceKey(std::string_view device_id);

// A loopback endpoint, or a remote one that remoteIngestOptInAllowed allows.
bool localIngestIdentityEndpointAllowed(std::string_view endpoint);
// Exactly one of PARVEL_ALLOW_REMOTE_DEV_INGEST, PARVEL_ALLOW_UAT_INGEST and
// PARVEL_ALLOW_PROD_INGEST is "1", the other two are empty or unset, and
// the endpoint is of that environment's origin.
bool remoteIngestOptInAllowed(std::string_view endpoint);
// Scheme, "://" and host (with its port) equal origin byte for byte; no
// user information, opaque part, query, fragment or escaped path; a path
// empty or "/v1/batches" (trailing "/" ignored).
bool remoteIngestEndpoint(std::string_view endpoint, std::string_view origin);

// Reserves the block of batch sequence numbers from the larger of now (in
// Unix microseconds) and the stored mark + 1: stores the block's last
// number as the new mark, then raises the outbox's sequence of device_id
// to the block's first.
base::Status reserveLocalIngestSequence(const base::Context& ctx, platform::SecureStore* store,
                                        storage::Outbox* outbox, std::string_view device_id,
                                        base::Time now = base::Now());

// One running ingest runtime.
struct ingestRuntime {
  std::shared_ptr<sync::IngestBatchTransport> transport;
  // Only when the prompt queue has an outbox.
  std::shared_ptr<sync::IngestBatchTransport> promptTransport;
  std::shared_ptr<sync::Dispatcher> PromptDispatcher;
  std::shared_ptr<sync::Dispatcher> Dispatcher;
};

// Builds the runtime for binding from the environment; none (and no error)
// without PARVEL_INGEST_URL.
base::Result<std::shared_ptr<ingestRuntime>> newIngestRuntimeWithDeviceID(
    const base::Context& ctx, std::optional<storage::Outbox> outbox, platform::SecureStore* store,
    const identity::ActiveBinding& binding, const DeviceIDReader& read_device_id,
    identity::DeviceAuthorization* authorization, std::string_view daemon_version);

struct IngestActivatorConfig {
  // The runtime's run context: nothing is activated after it ends.
  base::Context run_ctx = base::Context::Background();
  std::optional<storage::Outbox> outbox;
  platform::SecureStore* store = nullptr;
  otelreceiver::RawOTLPSink* sink = nullptr;
  // The prompt queue: with an outbox, each runtime also uploads prompts.
  std::shared_ptr<otelreceiver::PromptQueue> prompts;
  identity::DeviceAuthorization* authorization = nullptr;
  DeviceIDReader read_device_id;
  // Handed to every telemetry transport; may be null.
  std::shared_ptr<claudeusage::ClaudeUsageSource> claude_usage;
  // The service's version, sent in every upload body.
  std::string version;
};

class ingestActivator {
 public:
  // Attaches the authorization to the sink. The sink and the authorization
  // must outlive the activator.
  explicit ingestActivator(IngestActivatorConfig config);
  // Waits for the dispatcher tasks.
  ~ingestActivator();
  ingestActivator(const ingestActivator&) = delete;
  ingestActivator& operator=(const ingestActivator&) = delete;

  // Makes the uploads run for binding; errIngestIdentity for every refusal.
  base::Status Activate(const base::Context& ctx, const identity::ActiveBinding& binding);
  core::SyncStatus Status();
  core::DeviceBindingStatus BindingStatus();
  // One upload pass now; sync::ErrDispatcherUnavailable when nothing runs
  // or the binding was rejected.
  base::Status Retry(const base::Context& ctx);
  bool Rejected() const;
  // Waits until every dispatcher task has ended.
  void Wait();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void startTask(std::function<void()> body);  // under mu_
  void reapTasks();                            // under mu_

  IngestActivatorConfig config_;
  std::mutex mu_;
  std::shared_ptr<ingestRuntime> runtime_;          // guarded by mu_
  std::optional<identity::ActiveBinding> binding_;  // guarded by mu_
  bool rejected_ = false;                           // guarded by mu_
  identity::SendLease lease_;                       // guarded by mu_: the dispatch context's
  base::CancelFunc cancel_;                         // guarded by mu_
  base::Context dispatch_ctx_ = base::Context::Background();  // guarded by mu_
  std::vector<Task> tasks_;                                   // guarded by mu_
};

std::unique_ptr<ingestActivator> newIngestActivator(IngestActivatorConfig config);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_INGEST_ACTIVATOR_H_
