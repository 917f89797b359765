// The OTLP receiver: the service's one door for the assistants' telemetry.
//
// It listens on 127.0.0.1 at a port chosen once per installation and kept
// under the state key "otel.receiver.port" (Listen), and answers OTLP/HTTP
// protobuf exports to "/v1/logs", "/v1/traces" and "/v1/metrics" (Serve).
// Each request is checked in a fixed order: method, path, content type,
// size, bearer credential, admission by the device authorization; only then
// is the body decoded (unless counting its wire form finds it would make
// more than kMaxDecodedObjects objects, which is refused as undecodable),
// routed to its connector, filtered and handed to the raw sink. Refusals
// are plain-text replies whose body is the status's phrase and a line feed
// ("404 page not found\n" for 404); success is an empty
// "application/x-protobuf" reply. Authenticated requests that the
// device does not admit get that same success and are dropped unread.
//
// A request holds its admission (a shared hold on the device
// authorization's admission lock) from the admission until its reply is
// written, so a revocation waits for the requests in flight.
//
// Connector evidence (with an evidence sink): each stored request adds the
// surfaces it came from to a pending table of at most 64 entries, one per
// connector and surface with the latest receipt time, stamped with the
// request's admission. One worker, running while Serve runs, drains the
// table and hands each entry to the sink only while the device still admits
// telemetry under that stamp, holding that admission for the sink's call
// (at most 2 s). A telemetry pause (sign-out, revocation, organization
// switch) empties the table. A request whose bearer matches no credential
// is reported to the authentication-failure sink with the surface its body
// names, on the request's thread.
//
// Thread-safety: requests are served on many threads at once; Serve runs
// once.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_RECEIVER_H_
#define PARVEL_INTERNAL_OTELRECEIVER_RECEIVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpserver/server.h"
#include "internal/identity/device_authorization.h"
#include "internal/otelreceiver/credentials.h"
#include "internal/otelreceiver/routing.h"
#include "internal/otelreceiver/sinks.h"
#include "internal/storage/state_store.h"

namespace parvel::otelreceiver {

inline const base::Error ErrReceiverNotConfigured("OTLP receiver is not configured");
inline const base::Error ErrReceiverStateStoreRequired("OTLP receiver state store is required");
inline const base::Error ErrInvalidPersistedPort("invalid persisted OTLP receiver port");

inline constexpr std::string_view kPortStateKey = "otel.receiver.port";
inline constexpr int kFirstPort = 43180;
inline constexpr int kLastPort = 43279;
// Largest body, declared or read. What it may decode into is bounded by
// kMaxDecodedObjects (wire_objects.h).
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
// Pending evidence entries, one per connector and surface.
inline constexpr size_t kMaxPendingEvidence = 64;
// How long the evidence sink may take for one entry.
inline constexpr std::chrono::seconds kEvidenceSinkLimit{2};

struct Listening {
  httpserver::Listener listener;
  int port = 0;
};

// The receiver's listener: the stored port, or on a first start the first
// port from 43180 to 43279 that binds, then stored as its decimal text. A
// stored port is never traded for another: its bind error (errno kept) is
// the answer. A stored value that is no integer in the range fails with
// ErrInvalidPersistedPort; no state store with ErrReceiverStateStoreRequired.
// When a port was chosen before the failure, *chosen_port receives it.
base::Result<Listening> Listen(const base::Context& ctx, storage::StateStore* state,
                               int* chosen_port = nullptr);

// Binds 127.0.0.1:port.
base::Result<httpserver::Listener> listenPort(int port);

// The accepted body types: the first Content-Type value cut at ";" and
// trimmed is exactly "application/x-protobuf" or "application/protobuf".
bool protobufContentType(std::string_view value);

struct Config {
  std::shared_ptr<PromptSink> prompt_sink;  // optional
  httpserver::Listener listener;            // required by Serve
  std::shared_ptr<TokenVerifier> verifier;  // required; a CredentialChecker too when it offers it
  std::shared_ptr<RawPrivacyFilter> privacy_filter;    // required
  std::shared_ptr<RawSink> raw_sink;                   // required
  std::shared_ptr<EvidenceSink> evidence_sink;         // optional
  std::shared_ptr<AuthFailureSink> auth_failure_sink;  // optional
  // Connections open at once; 0 takes the server's default.
  size_t max_connections = 0;
};

class Receiver {
 public:
  // Never fails. The device authorization is the raw sink's, when it has
  // one.
  explicit Receiver(Config config);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Serves the listener until ctx ends, then stops accepting and gives the
  // requests in flight 5 s to finish; the evidence worker runs meanwhile
  // and has ended when Serve returns. Success after that orderly end;
  // ErrReceiverNotConfigured at once without listener, verifier, privacy
  // filter or raw sink; the server's error when serving fails.
  base::Status Serve(const base::Context& ctx);

  // The handler of every request.
  httpserver::Response serveHTTP(httpserver::Request& request);

  // Requests answered 200 whose data was dropped because the binding's
  // identity is not valid for storing.
  uint64_t IdentityDrops() const { return identity_drops_.load(std::memory_order_relaxed); }

  // The connector of a valid "Bearer <token>" Authorization header.
  std::optional<std::string> authorizedConnector(const httpserver::Request& request);
  // Source routing, with the credential test for data moved to another
  // connector.
  std::optional<std::string> resolveSource(const base::Context& ctx,
                                           std::string_view admission_connector_id,
                                           const ResourceAttributes& resources);

  // True when the receiver has an evidence sink.
  bool CollectsEvidence() const { return evidence_ != nullptr; }
  // Adds evidence to the pending table and wakes the worker. With ctx (the
  // request's admitted context), each entry carries a fresh stamp of the
  // same login generation and eligibility, for delivery later.
  void enqueueEvidence(std::vector<Evidence> evidence, const identity::TelemetryContext* ctx);
  // Entries waiting for the worker.
  size_t PendingEvidence() const;

 private:
  // The pending evidence and the worker's wake-up. Shared with the device
  // authorization's pause hook, which may outlive the receiver.
  struct evidenceQueue {
    std::mutex mu;
    std::condition_variable cv;
    bool wake = false;                                  // the one-slot wake-up
    std::unordered_map<std::string, Evidence> pending;  // "<connector>\0<surface>"
  };

  // The worker: waits for a wake-up, then delivers until the table is
  // empty, until ctx ends.
  void serveEvidence(const base::Context& ctx);
  // Takes any one pending entry out of the table.
  std::optional<Evidence> nextEvidence();
  // Delivers one entry, if its stamp is still admitted; swallows what the
  // sink throws.
  void observeEvidence(const base::Context& ctx, const Evidence& evidence);
  void observeAuthFailure(const base::Context& ctx, std::string_view path, std::string_view body);

  httpserver::Response handleAdmitted(const identity::TelemetryContext& ctx,
                                      std::string_view signal, std::string_view connector_id,
                                      std::string_view body);

  std::shared_ptr<PromptSink> prompt_sink_;
  identity::DeviceAuthorization* authorization_ = nullptr;
  httpserver::Listener listener_;
  std::shared_ptr<TokenVerifier> verifier_;
  CredentialChecker* credential_checker_ = nullptr;  // the verifier, when it is one
  std::shared_ptr<RawPrivacyFilter> privacy_filter_;
  std::shared_ptr<RawSink> raw_sink_;
  std::shared_ptr<EvidenceSink> evidence_sink_;
  std::shared_ptr<AuthFailureSink> auth_failure_sink_;
  std::shared_ptr<evidenceQueue> evidence_;  // only with an evidence sink
  size_t max_connections_ = 0;
  std::atomic<uint64_t> identity_drops_{0};
};

std::unique_ptr<Receiver> New(Config config);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_RECEIVER_H_
