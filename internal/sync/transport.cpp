#include "internal/sync/transport.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/strict_json.h"
#include "internal/identity/device_key.h"
#include "internal/identity/errors.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/signing.h"
#include "internal/identity/text_rules.h"
#include "internal/sync/claude_usage.h"
#include "internal/sync/ingest_batch.h"

namespace parvel::sync {
namespace {

using namespace std::chrono_literals;

constexpr auto kMaxRequestTime = 10s;
constexpr std::string_view kBatchesPath = "/v1/batches";
constexpr std::string_view kReasonPromptPolicyClosed = "prompt_policy_closed";
// How far ahead of the clock a prompt's capture time may lie.
constexpr int64_t kMaxPromptCaptureAheadMs = 5000;

// Exactly one JSON value: an object whose "status" is "stored" and whose
// "batch_id" is the id sent; other members do not matter.
bool validAcknowledgement(std::string_view body, std::string_view batch_id) {
  auto doc = base::DecodeStrictJSON(body, ErrIngestAck);
  if (!doc || !doc->is_object()) return false;
  const boost::json::value* status = base::FindJSONMember(*doc, "status");
  const boost::json::value* id = base::FindJSONMember(*doc, "batch_id");
  return status != nullptr && status->is_string() && status->as_string() == "stored" &&
         id != nullptr && id->is_string() && id->as_string() == batch_id;
}

// A signature made ahead is used only this soon after it was made; an
// older one is made again, so that no request goes out with a stale time.
constexpr auto kPresignedFresh = 1s;

// What an item's request is made with.
struct RequestMaker {
  std::string_view daemon_version;
  const boost::urls::url& endpoint;
  const base::SecretBytes& key;
  const identity::DeviceSigningIdentity& signing;
  const std::function<base::Time()>& now;
};

// An item's batch, and the body, digest and signed request it makes unless
// the usage enrichment changes the body: none of it touches the store or
// the authorization, so it may be worked out ahead.
struct PreparedItem {
  base::Result<ingestBatch> batch;
  std::string body;
  std::string digest;                                // ContentDigest(body)
  std::optional<identity::OutgoingRequest> request;  // signed over body
  base::Time signed_at;
};

PreparedItem Prepare(const RequestMaker& maker, const storage::OutboxItem& item) {
  PreparedItem p{decodeIngestItem(maker.daemon_version, item), {}, {}, {}, {}};
  if (!p.batch) return p;
  p.body = base::ToJson(*p.batch);
  if (p.body.size() > storage::kMaxFrozenBodyBytes) return p;
  p.digest = identity::ContentDigest(p.body);
  p.signed_at = maker.now();
  identity::OutgoingRequest signed_request{"POST", maker.endpoint, {}, {}};
  if (identity::SignDeviceRequest(&signed_request, p.body, p.digest, maker.key, p.signed_at,
                                  maker.signing)) {
    p.request = std::move(signed_request);
  }
  return p;
}

// Prepares the items of a pass on a thread of its own, a few items ahead of
// the one being sent: decoding, hashing and signing cost about as much as a
// request's round trip, which they then overlap. Each result is taken in
// the item's own turn, so nothing is decided any earlier.
class PrepareAhead {
 public:
  PrepareAhead(const RequestMaker& maker, const std::vector<storage::OutboxItem>& items)
      : maker_(maker), items_(items), results_(items.size()) {
    worker_ = std::jthread([this] { Run(); });
  }
  PrepareAhead(const PrepareAhead&) = delete;
  PrepareAhead& operator=(const PrepareAhead&) = delete;
  ~PrepareAhead() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Item i prepared, waiting for it if need be.
  PreparedItem Take(size_t i) {
    std::unique_lock lock(mu_);
    turn_ = i;
    cv_.notify_all();
    cv_.wait(lock, [&] { return results_[i].has_value(); });
    return std::move(*results_[i]);
  }

 private:
  // Items prepared beyond the one in turn: enough to hide the work,
  // little wasted when a pass stops early.
  static constexpr size_t kAhead = 2;

  void Run() {
    for (size_t i = 0; i < items_.size(); ++i) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || i <= turn_ + kAhead; });
        if (stopped_) return;
      }
      PreparedItem prepared = Prepare(maker_, items_[i]);
      std::lock_guard lock(mu_);
      results_[i] = std::move(prepared);
      cv_.notify_all();
    }
  }

  const RequestMaker& maker_;
  const std::vector<storage::OutboxItem>& items_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<PreparedItem>> results_;  // guarded by mu_
  size_t turn_ = 0;                                   // guarded by mu_
  bool stopped_ = false;                              // guarded by mu_
  std::jthread worker_;  // last: joined before the rest goes
};

}  // namespace

base::Result<boost::urls::url> normalizeIngestEndpoint(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri(identity::TrimSpace(endpoint));
  if (!parsed) return base::Fail(ErrIngestEndpoint);
  boost::urls::url url(*parsed);
  const std::string scheme = identity::ASCIILower(url.scheme());
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() || url.has_query() ||
      url.has_fragment() || (scheme != "http" && scheme != "https")) {
    return base::Fail(ErrIngestEndpoint);
  }
  if (scheme == "http" && !httpclient::IsLoopbackHost(url)) return base::Fail(ErrIngestHTTPS);
  std::string path = url.path();
  while (path.ends_with('/')) path.pop_back();
  if (!path.empty() && path != kBatchesPath) return base::Fail(ErrIngestEndpoint);
  url.set_scheme(scheme);
  url.set_path(kBatchesPath);
  return url;
}

base::Result<std::shared_ptr<IngestBatchTransport>> NewIngestBatchTransport(
    IngestTransportConfig config) {
  PARVEL_ASSIGN_OR_RETURN(boost::urls::url endpoint, normalizeIngestEndpoint(config.Endpoint));
  if (config.PrivateKey == nullptr || config.PrivateKey->size() != identity::kDeviceKeySize) {
    return base::Fail(ErrIngestSignature);
  }
  // A version the bodies could not carry would make every item fail to
  // decode: it is refused here, once, instead.
  if (!config.DaemonVersion.empty() && !validDaemonVersion(config.DaemonVersion)) {
    return base::Fail(ErrIngestVersion);
  }
  std::shared_ptr<IngestBatchTransport> t(new IngestBatchTransport());
  t->endpoint_ = std::move(endpoint);
  t->daemon_version_ = std::move(config.DaemonVersion);
  t->private_key_ = base::SecretBytes(config.PrivateKey->view());
  httpclient::ClientOptions options =
      config.HTTPClient ? config.HTTPClient->options() : httpclient::ClientOptions{};
  if (options.timeout <= std::chrono::milliseconds::zero() || options.timeout > kMaxRequestTime) {
    options.timeout = kMaxRequestTime;
  }
  options.max_body_bytes = kMaxAckBytes;
  t->client_ = config.HTTPClient ? config.HTTPClient->WithOptions(options)
                                 : std::make_shared<httpclient::Client>(options);
  t->now_ = config.Now ? std::move(config.Now) : std::function<base::Time()>(base::Now);
  t->binding_ = std::move(config.Binding);
  t->signing_ = identity::PrepareDeviceSigning(t->private_key_, t->binding_);
  t->authorization_ = config.Authorization;
  t->outbox_ = std::move(config.Outbox);
  t->claude_usage_ = std::move(config.ClaudeUsage);
  return t;
}

IngestBatchTransport::IngestBatchTransport(const IngestBatchTransport& other)
    : endpoint_(other.endpoint_),
      daemon_version_(other.daemon_version_),
      private_key_(other.private_key_.view()),
      signing_(other.signing_),
      client_(other.client_),
      now_(other.now_),
      binding_(other.binding_),
      authorization_(other.authorization_),
      outbox_(other.outbox_),
      prompt_ready_(other.prompt_ready_),
      claude_usage_(other.usage()) {}

void IngestBatchTransport::SetClaudeUsage(std::shared_ptr<claudeusage::ClaudeUsageSource> source) {
  std::lock_guard lock(mu_);
  claude_usage_ = std::move(source);
}

std::shared_ptr<claudeusage::ClaudeUsageSource> IngestBatchTransport::usage() const {
  std::lock_guard lock(mu_);
  return claude_usage_;
}

std::optional<bool> IngestBatchTransport::PromptReady() const {
  if (!prompt_ready_) return std::nullopt;
  return prompt_ready_();
}

std::shared_ptr<IngestBatchTransport> IngestBatchTransport::ForPrompts(
    std::shared_ptr<otelreceiver::PromptQueue> queue) {
  {
    std::lock_guard lock(mu_);
    telemetry_activity_ = queue;
  }
  std::shared_ptr<IngestBatchTransport> prompts(new IngestBatchTransport(*this));
  httpclient::ClientOptions options = client_->options();
  options.max_idle_connections = 1;
  prompts->client_ = std::make_shared<httpclient::Client>(options);
  prompts->outbox_ = queue ? queue->Outbox() : std::nullopt;
  prompts->prompt_ready_ = [queue] { return queue && queue->UploadReady(); };
  return prompts;
}

void IngestBatchTransport::CloseIdleConnections() const {
  if (client_) client_->CloseIdleConnections();
}

base::Result<IngestBatchTransport::PromptAdmission> IngestBatchTransport::admitPrompt(
    const base::Context& ctx, const storage::OutboxItem& item) {
  const auto refuse = [] { return base::Fail(identity::ErrPromptPolicy); };
  if (prompt_ready_ && !prompt_ready_()) return refuse();
  base::Result<otelreceiver::PromptContent> stored = readStoredPrompt(item.payload);
  if (!stored) return base::Fail(ErrIngestSchema);
  const base::Time now = now_();
  auto policy = identity::ParsePromptPolicy(
      stored->Authorization, base::Time(std::chrono::milliseconds(stored->CapturedAt)), binding_);
  if (!policy || !policy->Available || !policy->Enabled || !policy->ProjectID ||
      *policy->ProjectID != stored->ProjectID || policy->Revision != stored->Revision ||
      stored->CapturedAt < policy->IssuedAt || stored->CapturedAt >= policy->ExpiresAt ||
      stored->CapturedAt > identity::UnixMillis(now) + kMaxPromptCaptureAheadMs) {
    return refuse();
  }
  if (stored->Product != "codex" && stored->Product != "claude_code" &&
      stored->Product != "copilot") {
    return refuse();
  }
  const auto [current, usable] = authorization_->PromptPolicy();
  if (!usable || !current.Enabled || !current.ProjectID) return refuse();
  if (current.Revision == policy->Revision && *current.ProjectID == *policy->ProjectID) {
    PARVEL_ASSIGN_OR_RETURN(identity::SendContext send, authorization_->PromptContext(ctx, current));
    return PromptAdmission{std::move(send), current.Compact};
  }
  // The organization's policy has moved on: the item can never leave.
  PARVEL_RETURN_IF_ERROR(outbox_->Quarantine(ctx, item.event_id, kReasonPromptPolicyClosed));
  return refuse();
}

base::Status IngestBatchTransport::Send(const base::Context& ctx,
                                        const std::vector<storage::OutboxItem>& items,
                                        BatchResponse* out) {
  BatchResponse& response = *out;
  response = {};
  if (endpoint_.empty() || !client_ || private_key_.size() != identity::kDeviceKeySize) {
    return base::Fail(ErrIngestRequest);
  }
  if (items.empty()) {
    response.StatusCode = 200;
    return base::Ok();
  }
  std::shared_ptr<otelreceiver::PromptQueue> activity;
  if (items.front().kind != kPromptItemKind) {
    std::lock_guard lock(mu_);
    activity = telemetry_activity_;
  }
  if (activity) activity->BeginTelemetry();
  struct EndActivity {
    otelreceiver::PromptQueue* queue;
    ~EndActivity() {
      if (queue != nullptr) queue->EndTelemetry();
    }
  } end_activity{activity.get()};
  if (authorization_ == nullptr || !outbox_) return base::Fail(identity::ErrDeviceAuthorization);

  const std::string destination = "ingest/" + identity::ASCIILower(binding_.InstallationID);
  const std::shared_ptr<claudeusage::ClaudeUsageSource> claude_usage = usage();
  const auto fail = [&](const base::Error& err) -> base::Status {
    response.StatusCode = 0;
    response.AckIDs.clear();
    return base::Fail(err);
  };
  // One snapshot of the device's request serves the pass; each item is
  // still checked against it, and its freeze and its grant context check it
  // again.
  const std::optional<identity::DeviceRequest> proof = authorization_->Request();
  const bool proof_fits =
      proof && identity::EqualFoldASCII(proof->Binding.InstallationID, binding_.InstallationID) &&
      proof->Binding.KeyFingerprint == binding_.KeyFingerprint;
  bool held_back = false;
  // The prompt contexts end when Send returns.
  std::vector<identity::SendLease> prompt_leases;
  const RequestMaker maker{daemon_version_, endpoint_, private_key_, signing_, now_};
  std::optional<PrepareAhead> ahead;  // after maker: its thread ends first
  if (items.size() > 1) ahead.emplace(maker, items);
  for (size_t i = 0; i < items.size(); ++i) {
    const storage::OutboxItem& item = items[i];
    const bool prompt = item.kind == kPromptItemKind;
    base::Context item_ctx = ctx;
    std::string prompt_policy;
    if (prompt) {
      base::Result<PromptAdmission> admitted = admitPrompt(ctx, item);
      if (!admitted && base::Is(admitted.error(), ErrIngestSchema)) {
        response.Verdicts.push_back({item.event_id, std::string(kReasonBatchInvalid)});
        continue;
      }
      if (!admitted) return fail(admitted.error());
      item_ctx = admitted->send.context;
      prompt_leases.push_back(std::move(admitted->send.release));
      prompt_policy = std::move(admitted->policy);
    }
    if (item.destination != (prompt ? destination + "/prompts" : destination)) {
      return fail(ErrIngestSchema);
    }

    if (!proof_fits || !authorization_->CanUpload(*proof)) {
      return fail(identity::ErrDeviceAuthorization);
    }
    if (!authorization_->HasIngestGrant(*proof)) return fail(identity::ErrIngestGrant);
    const auto report = [&](std::string_view code, bool retryable, int status) {
      if (prompt) return;
      authorization_->Failed(
          identity::RuntimeFailure(std::string(code), retryable, status).ToError(), *proof);
    };

    PreparedItem prepared = ahead ? ahead->Take(i) : Prepare(maker, item);
    base::Result<ingestBatch>& batch = prepared.batch;
    if (!batch) {
      // It would fail the same way every pass: it is set aside unsent.
      response.Verdicts.push_back({item.event_id, std::string(kReasonBatchInvalid)});
      continue;
    }
    if (!identity::EqualFoldASCII(batch->Identity.DeviceID, binding_.DeviceID) ||
        batch->Identity.OrgID != binding_.Auth0OrganizationID ||
        batch->Identity.MemberID != binding_.Auth0UserID) {
      return fail(ErrIngestSchema);
    }

    // Enrichment and freezing run under the authorization's lock: a pause
    // that clears the usage source, or a revocation, cannot fall between.
    std::string body;
    std::string_view digest;  // empty: worked out when signing
    bool ready = true;
    bool too_large = false;
    const auto freeze = [&]() -> base::Status {
      bool enriched = false;
      for (ingestRecord& rec : batch->Records) {
        ClaudeUsageEnrichment r =
            enrichClaudeUsage(claude_usage.get(), item, rec.Signal, rec.Payload, now_());
        if (r.payload) {
          rec.Payload = *r.payload;
          enriched = true;
        }
        ready &= r.ready;
      }
      if (!ready) return base::Ok();
      body = enriched ? base::ToJson(*batch) : std::move(prepared.body);
      if (body.size() > storage::kMaxFrozenBodyBytes) {
        too_large = true;
        return base::Ok();
      }
      PARVEL_ASSIGN_OR_RETURN(std::string stored,
                              outbox_->FreezeIngestBody(item_ctx, item.event_id, body));
      if (!enriched && stored == body) digest = prepared.digest;
      body = std::move(stored);
      return base::Ok();
    };
    // Prompt items are frozen outside the authorization's lock, as their
    // dispatcher writes them.
    base::Status frozen =
        prompt ? freeze() : authorization_->CommitAuthorized(ctx, *proof, freeze);
    if (!frozen) return fail(frozen.error());
    if (!ready) {
      held_back = true;
      continue;
    }
    if (too_large) {
      response.Verdicts.push_back({item.event_id, std::string(kReasonBatchInvalid)});
      continue;
    }

    base::Result<identity::IngestUpload> upload = authorization_->IngestContext(item_ctx, *proof);
    if (!upload) return fail(upload.error());
    identity::OutgoingRequest signed_request{"POST", endpoint_, {}, {}};
    // A digest means the body is the one prepared, and signed, ahead.
    const base::Time now = now_();
    if (!digest.empty() && prepared.request && prepared.signed_at <= now &&
        now - prepared.signed_at < kPresignedFresh) {
      signed_request = std::move(*prepared.request);
    } else if (base::Status st = identity::SignDeviceRequest(&signed_request, body, digest,
                                                             private_key_, now, signing_);
               !st) {
      if (!prompt) authorization_->Failed(st.error(), *proof);
      upload->release.Release();
      return fail(st.error());
    }
    // Not covered by the signature.
    signed_request.headers.Set("Parvel-Ingest-Grant", upload->grant.Compact);
    if (prompt) signed_request.headers.Set("Parvel-Prompt-Policy", prompt_policy);
    // The grant may have been refused or replaced while the body was made.
    if (const auto [held, usable] = authorization_->IngestGrant(*proof);
        upload->context.Done() || !usable || held.Compact != upload->grant.Compact) {
      upload->release.Release();
      return fail(identity::ErrIngestGrant);
    }
    if (prompt && !(prompt_ready_ && prompt_ready_())) {
      upload->release.Release();
      return fail(identity::ErrPromptPolicy);
    }

    httpclient::Request request;
    request.method = "POST";
    request.url = std::string(signed_request.url.buffer());
    request.body = body;
    request.max_body_bytes = kMaxAckBytes;
    if (!signed_request.host.empty()) request.headers.push_back({"Host", signed_request.host});
    for (const auto& [name, value] : signed_request.headers.entries()) {
      request.headers.push_back({name, value});
    }
    base::Result<httpclient::Response> reply = client_->Do(upload->context, request);
    upload->release.Release();

    if (!reply) {
      report(identity::kDeviceAuthorizationUnavailable, true, 0);
      if (ctx.Done()) return fail(ctx.Err().error());
      return fail(ErrIngestRequest);
    }
    const int status = reply->status;
    if (status == 401 || status == 403) {
      if (!prompt) authorization_->RejectIngestGrant(*proof, upload->grant.Compact);
      response.StatusCode = status;
      return base::Fail(identity::ErrIngestGrant);
    }
    if (reply->body_state != httpclient::BodyState::kComplete) {
      report(identity::kDeviceVerificationFailed, false, status);
      return fail(ErrIngestAck);
    }
    if (status == 429 || (status >= 500 && status <= 599)) {
      report(identity::kDeviceAuthorizationUnavailable, true, status);
      response.StatusCode = status;
      return base::Ok();
    }
    if (status != 200) {
      report(identity::kDeviceVerificationFailed, false, status);
      // The ingest service refused this item itself: sent again it would be
      // refused again, and hold back every item behind it.
      if (status == 400 || status == 413) {
        response.Verdicts.push_back({item.event_id, std::string(kReasonBatchRejected)});
      }
      response.StatusCode = status;
      return base::Ok();
    }
    if (!validAcknowledgement(reply->body, batch->BatchID)) {
      report(identity::kDeviceVerificationFailed, false, status);
      return fail(ErrIngestAck);
    }
    if (ctx.Done() || !authorization_->CanUpload(*proof))
      return fail(identity::ErrDeviceAuthorization);
    response.AckIDs.push_back(item.event_id);
  }
  response.StatusCode = held_back ? 207 : 200;
  return base::Ok();
}

}  // namespace parvel::sync
