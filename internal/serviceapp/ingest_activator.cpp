/*
 * Decides whether the service may upload ingest batches and, if it may, builds and runs the upload
 * machinery for the active device binding. The free functions check the PARVEL_INGEST_URL endpoint
 * against a loopback host or a single opted-in remote origin. They also reserve a block of batch
 * sequence numbers in the secure store and assemble an ingestRuntime of a signed transport and its
 * dispatchers. ingestActivator::Activate either keeps a live runtime for the same installation or
 * cancels it and builds a new one. Inside the authorization's commit callback it swaps in the
 * lease, context, cancel function and runtime, then starts the dispatcher threads. Those threads
 * mark a rejected binding under mu_, and Status, BindingStatus, Retry, Wait and the destructor
 * read or drain that shared state.
 */
#include "internal/serviceapp/ingest_activator.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>

#include "internal/httpclient/client.h"
#include "internal/identity/device_key.h"
#include "internal/identity/text_rules.h"

namespace parvel::serviceapp {

// Build-setting macros; remoteIngestEndpoint compares its rebuilt scheme-and-host prefix against
// these byte for byte.
const std::string_view kDevIngestOrigin = PARVEL_DEV_INGEST_ORIGIN;
const std::string_view kUATIngestOrigin = PARVEL_UAT_INGEST_ORIGIN;
const std::string_view kProdIngestOrigin = PARVEL_PROD_INGEST_ORIGIN;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBatchesPath = "/v1/batches";
constexpr auto kDefaultUploadInterval = 1s;
// Fixed for prompts; PARVEL_INGEST_UPLOAD_INTERVAL only overrides the telemetry interval.
constexpr auto kPromptUploadInterval = 1s;

// An unset variable and one set to the empty string both come back empty, so callers treat them
// alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Strips every trailing slash, so "/v1/batches/" matches, and "" or "/" reduce to empty and are
// accepted.
bool BatchesPath(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path.empty() || path == kBatchesPath;
}

}  // namespace

std::string ingestSequenceKey(std::string_view device_id) {
  return "parvel/local-ingest/sequence/" + std::string(device_id) + "/high-water";
}

bool localIngestIdentityEndpointAllowed(std::string_view endpoint) {
  auto url = boost::urls::parse_uri(identity::TrimSpace(endpoint));
  if (!url || url->encoded_host_address().empty()) return false;
  if (httpclient::IsLoopbackHost(*url)) return true;
  // Any non-loopback host must pass the opt-in check, which trims and parses the endpoint again.
  return remoteIngestOptInAllowed(endpoint);
}

bool remoteIngestOptInAllowed(std::string_view endpoint) {
  const std::pair<const char*, std::string_view> opt_ins[] = {
      {"PARVEL_ALLOW_REMOTE_DEV_INGEST", kDevIngestOrigin},
      {"PARVEL_ALLOW_UAT_INGEST", kUATIngestOrigin},
      {"PARVEL_ALLOW_PROD_INGEST", kProdIngestOrigin},
  };
  std::optional<std::string_view> origin;
  // Checks all three variables even after a match, so a second one can be caught: DEV="1" and
  // PROD="1" returns false when PROD is reached.
  for (const auto& [name, env_origin] : opt_ins) {
    const std::string value = Env(name);
    if (value.empty()) continue;
    // A second variable, or any value but "1", allows nothing.
    if (value != "1" || origin) return false;
    origin = env_origin;
  }
  // With no variable set, origin stays empty and the endpoint is refused.
  return origin && remoteIngestEndpoint(endpoint, *origin);
}

bool remoteIngestEndpoint(std::string_view endpoint, std::string_view origin) {
  const std::string_view text = identity::TrimSpace(endpoint);
  if (text.find('#') != std::string_view::npos) return false;
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_authority() || url->has_userinfo() || url->has_query() ||
      url->encoded_path() != url->path()) {
    return false;
  }
  const std::string prefix =
      identity::ASCIILower(url->scheme()) + "://" + std::string(url->encoded_host_and_port());
  return prefix == origin && BatchesPath(url->path());
}

base::Status reserveLocalIngestSequence(const base::Context& ctx, platform::SecureStore* store,
                                        storage::Outbox* outbox, std::string_view device_id,
                                        base::Time now) {
  if (store == nullptr || outbox == nullptr) return base::Fail(errIngestIdentity);
  const std::string key = ingestSequenceKey(device_id);
  int64_t high_water = 0;
  // A missing key leaves high_water at 0; any other store error is passed on unchanged.
  if (auto stored = store->Get(ctx, key); stored) {
    const std::string_view text = stored->view();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), high_water);
    // The stored mark must be a whole positive decimal; "12x", "0" or "-5" fail instead of being
    // treated as absent.
    if (ec != std::errc() || end != text.data() + text.size() || high_water <= 0) {
      return base::Fail(errIngestIdentity);
    }
  } else if (!base::Is(stored.error(), platform::ErrSecureValueNotFound)) {
    return base::Fail(stored.error());
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t start =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Checked first so that high_water + 1 below cannot overflow.
  if (high_water == kMax) return base::Fail(errIngestIdentity);
  // E.g. now = 1,000,000 µs and mark = 2,500,000 give start 2,500,001, and the stored mark becomes
  // 2,510,000.
  start = std::max(start, high_water + 1);
  // Keeps start + kSequenceBlock - 1 within int64_t.
  if (start > kMax - (kSequenceBlock - 1)) return base::Fail(errIngestIdentity);
  // The mark is stored before the outbox is raised, so a failure between the two still makes the
  // next reservation start after this block.
  PARVEL_RETURN_IF_ERROR(store->Put(ctx, key, std::to_string(start + kSequenceBlock - 1)));
  return outbox->EnsureIngestSequence(ctx, device_id, start);
}

base::Result<std::shared_ptr<ingestRuntime>> newIngestRuntimeWithDeviceID(
    const base::Context& ctx, std::optional<storage::Outbox> outbox, platform::SecureStore* store,
    const identity::ActiveBinding& binding, const DeviceIDReader& read_device_id,
    identity::DeviceAuthorization* authorization, std::string_view daemon_version) {
  const std::string endpoint(identity::TrimSpace(Env("PARVEL_INGEST_URL")));
  // No URL means no runtime and no error; Activate treats the null runtime as a refusal.
  if (endpoint.empty()) return std::shared_ptr<ingestRuntime>();
  const auto refuse = [] { return base::Fail(errIngestIdentity); };
  // Only an active binding with empty OrganizationID and MemberID may upload through a local
  // identity.
  if (!localIngestIdentityEndpointAllowed(endpoint) || store == nullptr || !read_device_id ||
      binding.Status != identity::kBindingActive || !binding.OrganizationID.empty() ||
      !binding.MemberID.empty()) {
    return refuse();
  }
  if (!otelreceiver::IngestScope{binding.Auth0OrganizationID, binding.Auth0UserID, binding.DeviceID}
           .Valid()) {
    return refuse();
  }
  if (ctx.Done()) return refuse();
  auto device_id = read_device_id(ctx);
  // The machine's device ID is trimmed and both sides are compared case-insensitively in ASCII.
  if (!device_id || identity::ASCIIUpper(identity::TrimSpace(*device_id)) !=
                        identity::ASCIIUpper(binding.DeviceID)) {
    return refuse();
  }
  PARVEL_ASSIGN_OR_RETURN(base::SecretBytes key, identity::LoadDeviceKey(ctx, store));
  // The stored key must be the one the binding was made with.
  if (identity::DeviceKeyFingerprint(key) != binding.KeyFingerprint) return refuse();

  sync::IngestTransportConfig config;
  config.Endpoint = endpoint;
  config.DaemonVersion = std::string(daemon_version);
  config.PrivateKey = &key;
  config.Binding = binding;
  config.Authorization = authorization;
  config.Outbox = outbox;
  auto runtime = std::make_shared<ingestRuntime>();
  PARVEL_ASSIGN_OR_RETURN(runtime->transport, sync::NewIngestBatchTransport(std::move(config)));
  key.Wipe();

  std::chrono::nanoseconds interval = kDefaultUploadInterval;
  if (const std::string text = Env("PARVEL_INGEST_UPLOAD_INTERVAL"); !text.empty()) {
    auto parsed = base::ParseDuration(text);
    // Unparsable text, zero or a negative duration fails rather than falling back to the default.
    if (!parsed || *parsed <= std::chrono::nanoseconds::zero()) {
      return base::Fail(errIngestInterval);
    }
    interval = *parsed;
  }
  // Reserved only after every identity check, so a refusal reserves no numbers.
  if (outbox) {
    PARVEL_RETURN_IF_ERROR(reserveLocalIngestSequence(ctx, store, &*outbox, binding.DeviceID));
  }
  auto uploader = std::make_shared<sync::BatchUploader>(
      outbox, runtime->transport, "ingest/" + identity::ASCIILower(binding.InstallationID));
  runtime->Dispatcher = std::make_shared<sync::Dispatcher>(
      std::move(uploader), interval, kTelemetryItemsPerPass, kTelemetryBytesPerPass);
  return runtime;
}

// --- ingestActivator ---------------------------------------------------------

std::unique_ptr<ingestActivator> newIngestActivator(IngestActivatorConfig config) {
  return std::make_unique<ingestActivator>(std::move(config));
}

ingestActivator::ingestActivator(IngestActivatorConfig config) : config_(std::move(config)) {
  // Done only when both are present, so the sink keeps no authorization otherwise.
  if (config_.sink != nullptr && config_.authorization != nullptr) {
    config_.sink->SetAuthorization(config_.authorization);
  }
}

ingestActivator::~ingestActivator() {
  {
    // Cancelling under mu_ makes the running dispatchers return; Wait then joins them without the
    // lock, which a rejecting task needs.
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
  }
  Wait();
  std::lock_guard lock(mu_);
  lease_.Release();
}

void ingestActivator::startTask(std::function<void()> body) {
  // Shared with the thread so reapTasks can tell which threads have finished without blocking.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([body = std::move(body), done] {
                          body();
                          done->store(true);
                        }),
                        done});
}

void ingestActivator::reapTasks() {
  // Runs under mu_, so it joins only threads whose body has already returned and never waits on a
  // live dispatcher.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();  // it has finished its work
    return true;
  });
}

base::Status ingestActivator::Activate(const base::Context& ctx,
                                       const identity::ActiveBinding& binding) {
  std::lock_guard lock(mu_);
  identity::DeviceAuthorization* const auth = config_.authorization;
  if (config_.sink == nullptr || auth == nullptr) return base::Fail(errIngestIdentity);
  // Nothing starts once either the caller's context or the runtime's run context has ended.
  if (ctx.Done() || config_.run_ctx.Done()) return base::Fail(errIngestIdentity);
  const std::optional<identity::DeviceRequest> request = auth->Request();
  // The authorization's pending request must be for the same installation, compared
  // case-insensitively, and must allow uploads.
  if (!request ||
      !identity::EqualFoldASCII(request->Binding.InstallationID, binding.InstallationID) ||
      !auth->CanUpload(*request)) {
    return base::Fail(errIngestIdentity);
  }
  reapTasks();
  if (runtime_) {
    // A repeat call for the same installation is a no-op while its dispatch context is live; once
    // the dispatcher task cancels it, the next call rebuilds.
    if (binding_ && identity::EqualFoldASCII(binding_->InstallationID, binding.InstallationID) &&
        !dispatch_ctx_.Done()) {
      return base::Ok();
    }
    // The old dispatchers stop by themselves; nothing waits for them here.
    cancel_();
  }

  PARVEL_ASSIGN_OR_RETURN(identity::SendContext upload, auth->UploadContext(ctx, *request));
  auto built = newIngestRuntimeWithDeviceID(upload.context, config_.outbox, config_.store, binding,
                                            config_.read_device_id, auth, config_.version);
  // Covers both a build error and the null runtime returned when PARVEL_INGEST_URL is unset.
  if (!built || !*built) return base::Fail(errIngestIdentity);
  std::shared_ptr<ingestRuntime> runtime = *built;
  runtime->transport->SetClaudeUsage(config_.claude_usage);
  // The prompt dispatcher exists only when the queue has an outbox; its transport derives from the
  // telemetry one.
  if (config_.prompts && config_.prompts->Outbox()) {
    runtime->promptTransport = runtime->transport->ForPrompts(config_.prompts);
    auto uploader = std::make_shared<sync::BatchUploader>(
        config_.prompts->Outbox(), runtime->promptTransport,
        "ingest/" + identity::ASCIILower(binding.InstallationID) + "/prompts");
    runtime->PromptDispatcher = std::make_shared<sync::Dispatcher>(
        std::move(uploader), kPromptUploadInterval, kPromptItemsPerPass, kPromptBytesPerPass);
  }

  PARVEL_ASSIGN_OR_RETURN(identity::SendContext dispatch,
                          auth->RuntimeContext(config_.run_ctx, *request));
  // A child of the authorization's runtime context, so cancel stops just this runtime's tasks.
  auto [dispatch_ctx, cancel] = base::Context::WithCancel(dispatch.context);
  // Released once the commit is over: the writer must not call back into
  // the authorization.
  identity::SendLease replaced;
  base::Status committed = auth->CommitAuthorized(upload.context, *request, [&]() -> base::Status {
    // If the run context ended meanwhile, none of the shared state changes and no task starts.
    if (config_.run_ctx.Done()) return base::Fail(errIngestIdentity);
    replaced = std::exchange(lease_, std::move(dispatch.release));
    dispatch_ctx_ = dispatch_ctx;
    cancel_ = cancel;
    runtime_ = runtime;
    binding_ = binding;
    rejected_ = false;
    if (runtime->PromptDispatcher) {
      startTask([runtime, parent = dispatch.context, dispatch_ctx] {
        (void)runtime->PromptDispatcher->Run(dispatch_ctx);
        runtime->promptTransport->CloseIdleConnections();
      });
    }
    // A context does not keep its parent alive: the task holds the
    // authorization's context for as long as it runs.
    startTask([this, runtime, parent = dispatch.context, dispatch_ctx, cancel] {
      base::Status st = runtime->Dispatcher->Run(dispatch_ctx);
      // Either the dispatcher ended with a binding rejection or the authorization now reports one.
      // The task clears runtime_ only if it is still this runtime, so an older task cannot wipe a
      // newer one.
      if ((!st && base::Is(st.error(), sync::ErrDeviceBindingRejected)) || Rejected()) {
        std::lock_guard lock(mu_);
        if (runtime_ == runtime) {
          runtime_.reset();
          rejected_ = true;
        }
      }
      // Also stops the prompt task, and it makes dispatch_ctx_ done so the next Activate rebuilds.
      cancel();
    });
    return base::Ok();
  });
  // Cancels the derived context created above so a failed commit leaves it unused.
  if (!committed) cancel();
  return committed;
}

core::SyncStatus ingestActivator::Status() {
  std::lock_guard lock(mu_);
  core::SyncStatus status;
  // "stopped" covers a rejection reported now by the authorization or one recorded earlier by a
  // dispatcher task.
  if (Rejected() || (!runtime_ && rejected_)) {
    status.state = "stopped";
    status.last_error = "device_binding_rejected";
    return status;
  }
  if (!runtime_) {
    status.state = "disabled";
    return status;
  }
  const sync::DispatcherStatus d = runtime_->Dispatcher->Status();
  if (config_.outbox) {
    // A stats error leaves queue_depth at its default.
    if (auto stats = config_.outbox->Stats(base::Context::Background())) {
      status.queue_depth = stats->pending + stats->in_flight;
    }
  }
  status.last_success_at = d.LastSuccessAt;
  status.last_error = d.LastError;
  const std::optional<identity::DeviceRequest> request = config_.authorization->Request();
  // The dispatcher's own state and retry time are shown only when the grant's second member is
  // true; otherwise "paused".
  if (request && config_.authorization->IngestGrant(*request).second) {
    status.state = d.State;
    status.retry_at = d.RetryAt;
  } else {
    status.state = "paused";
  }
  return status;
}

core::DeviceBindingStatus ingestActivator::BindingStatus() {
  const auto of = [](const identity::ActiveBinding& b, std::string organization_name) {
    return core::DeviceBindingStatus{b.InstallationID, b.OrganizationID,
                                     std::move(organization_name), b.MemberID};
  };
  if (config_.authorization != nullptr) {
    if (std::optional<identity::ActiveBinding> b = config_.authorization->Binding()) {
      // The organization name is shown only while the login state is "enabled".
      const bool signed_in = config_.authorization->Status().LoginState == "enabled";
      return of(*b, signed_in ? b->OrganizationName : "");
    }
  }
  std::lock_guard lock(mu_);
  // Used only when there is no authorization or it has no binding; this path alone takes mu_.
  if (binding_) return of(*binding_, binding_->OrganizationName);
  return {};
}

base::Status ingestActivator::Retry(const base::Context& ctx) {
  std::shared_ptr<sync::Dispatcher> dispatcher;
  {
    std::lock_guard lock(mu_);
    // The shared_ptr is copied under the lock so the pass runs without holding mu_.
    if (!runtime_ || rejected_) return base::Fail(sync::ErrDispatcherUnavailable);
    dispatcher = runtime_->Dispatcher;
  }
  return dispatcher->Retry(ctx);
}

bool ingestActivator::Rejected() const {
  return config_.authorization != nullptr && config_.authorization->Rejected();
}

void ingestActivator::Wait() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // Tasks are taken out under the lock and joined outside it, since a rejecting dispatcher task
    // locks mu_ before it ends.
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

}  // namespace parvel::serviceapp
