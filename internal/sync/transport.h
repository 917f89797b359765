// The ingest transport: the BatchTransport of the upload dispatchers. It
// turns each claimed item into one upload body, freezes that body in the
// outbox (every retry sends the very bytes of the first attempt), signs it
// with the device key and posts it to the ingest API's "/v1/batches", one
// request per item, and takes an item as stored only on the exact
// acknowledgement {"status":"stored","batch_id":<the id sent>}.
//
// A prompt item (from the prompt copy, ForPrompts) leaves only while the
// policy it was captured under is still the current one (admitPrompt) and
// carries that policy in "Parvel-Prompt-Policy", added after signing; its
// answers are never reported to the device authorization.
//
// For telemetry items it tells the device authorization what the ingest
// service answered: no answer, 429 and 5xx are a retryable failure (the
// device is "unavailable", uploads go on); any other answer but 200, 401
// and 403 is a verification failure, which stops uploads until the
// installation is confirmed again; 401 and 403 drop the grant.
//
// An item that can never be sent (its stored envelope does not decode, or
// its body would exceed 8 MiB) and an item the ingest service refused with
// 400 or 413 are handed back as verdicts, for the dispatcher to quarantine:
// neither holds back the items behind it.
//
// Every request runs at most 10 s, never past the end of the grant or of
// the authorization, and ends when the pass's context ends; no redirect is
// followed; the answer is read up to 65,536 bytes.
//
// Thread-safety: Send may run on two tasks at once (a retry beside the
// scheduled pass) with disjoint items; SetClaudeUsage and ForPrompts from
// any thread.
#ifndef PARVEL_INTERNAL_SYNC_TRANSPORT_H_
#define PARVEL_INTERNAL_SYNC_TRANSPORT_H_

#include <boost/url/url.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/time_text.h"
#include "internal/claudeusage/source.h"
#include "internal/httpclient/client.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/signing.h"
#include "internal/otelreceiver/prompt_queue.h"
#include "internal/storage/outbox.h"
#include "internal/sync/dispatcher.h"

namespace parvel::sync {

inline const base::Error ErrIngestEndpoint("Ingest endpoint is invalid");
inline const base::Error ErrIngestHTTPS("Ingest endpoint requires HTTPS");
inline const base::Error ErrIngestSignature("Ingest signing key is invalid");
inline const base::Error ErrIngestVersion("Ingest daemon version is invalid");
inline const base::Error ErrIngestSchema("Ingest item is invalid");
inline const base::Error ErrIngestRequest("Ingest request failed");
inline const base::Error ErrIngestAck("Ingest acknowledgement is invalid");

using otelreceiver::kPromptEventPrefix;
using otelreceiver::kPromptItemKind;
// The largest acknowledgement read.
inline constexpr size_t kMaxAckBytes = 65536;

struct IngestTransportConfig {
  std::shared_ptr<claudeusage::ClaudeUsageSource> ClaudeUsage;  // optional
  // The ingest endpoint: http(s)://host[:port], path empty or "/v1/batches".
  std::string Endpoint;
  // The service's version for the bodies' "daemon_version"; empty leaves
  // the member out.
  std::string DaemonVersion;
  // The 64-byte Ed25519 device key; the transport keeps its own copy.
  const base::SecretBytes* PrivateKey = nullptr;
  // Optional: its connections are shared. None: a pool of the transport's
  // own.
  std::shared_ptr<const httpclient::Client> HTTPClient;
  std::function<base::Time()> Now;  // the system clock when empty
  identity::ActiveBinding Binding;
  identity::DeviceAuthorization* Authorization = nullptr;
  std::optional<storage::Outbox> Outbox;
};

// The endpoint's URL with the path "/v1/batches": a scheme "http" or
// "https", a host, no user information, query, fragment or opaque part,
// "http" only to a loopback host, a path empty or "/v1/batches" (trailing
// "/" ignored). ErrIngestEndpoint or ErrIngestHTTPS.
base::Result<boost::urls::url> normalizeIngestEndpoint(std::string_view endpoint);

class IngestBatchTransport final : public BatchTransport {
 public:
  base::Status Send(const base::Context& ctx, const std::vector<storage::OutboxItem>& items,
                    BatchResponse* response) override;
  identity::DeviceAuthorization* Authorization() const override { return authorization_; }
  bool Ingest() const override { return true; }
  std::optional<bool> PromptReady() const override;

  // What lets one prompt item leave: the prompt context (it ends at the
  // current policy's expiry or when prompts pause) and the current policy's
  // compact text, for "Parvel-Prompt-Policy".
  struct PromptAdmission {
    identity::SendContext send;
    std::string policy;
  };
  // Proves that the policy a prompt item was captured under is still the
  // organization's current one. ErrIngestSchema when the stored payload
  // can never be read (the item is to be set aside); otherwise every
  // refusal is PROMPT_POLICY_INVALID, and an item whose policy has moved on
  // is quarantined "prompt_policy_closed" first.
  base::Result<PromptAdmission> admitPrompt(const base::Context& ctx,
                                            const storage::OutboxItem& item);

  // Sets or replaces the usage source that enriches Claude Code records.
  void SetClaudeUsage(std::shared_ptr<claudeusage::ClaudeUsageSource> source);
  // The prompt copy: uploads from the queue's outbox when the queue is
  // ready, over a connection pool of its own holding one connection; this
  // transport's uploads then count as telemetry activity for the queue.
  std::shared_ptr<IngestBatchTransport> ForPrompts(std::shared_ptr<otelreceiver::PromptQueue> queue);
  void CloseIdleConnections() const;

  const boost::urls::url& Endpoint() const { return endpoint_; }
  const httpclient::Client& Client() const { return *client_; }

 private:
  friend base::Result<std::shared_ptr<IngestBatchTransport>> NewIngestBatchTransport(
      IngestTransportConfig config);
  IngestBatchTransport() = default;
  IngestBatchTransport(const IngestBatchTransport& other);

  std::shared_ptr<claudeusage::ClaudeUsageSource> usage() const;

  boost::urls::url endpoint_;
  std::string daemon_version_;
  base::SecretBytes private_key_;
  identity::DeviceSigningIdentity signing_;  // of private_key_ and binding_
  std::shared_ptr<const httpclient::Client> client_;
  std::function<base::Time()> now_;
  identity::ActiveBinding binding_;
  identity::DeviceAuthorization* authorization_ = nullptr;
  std::optional<storage::Outbox> outbox_;
  std::function<bool()> prompt_ready_;  // the prompt copy's

  mutable std::mutex mu_;
  std::shared_ptr<claudeusage::ClaudeUsageSource> claude_usage_;  // guarded by mu_
  std::shared_ptr<otelreceiver::PromptQueue> telemetry_activity_;  // guarded by mu_
};

// Checks the configuration (endpoint, a 64-byte key, a daemon version of
// 1 to 64 of "A-Za-z0-9.+-" or empty) and builds the transport. Its client
// keeps the given client's settings with a time limit of at most 10 s (10 s
// when none is set) and reads answers up to kMaxAckBytes.
base::Result<std::shared_ptr<IngestBatchTransport>> NewIngestBatchTransport(
    IngestTransportConfig config);

}  // namespace parvel::sync

#endif  // PARVEL_INTERNAL_SYNC_TRANSPORT_H_
