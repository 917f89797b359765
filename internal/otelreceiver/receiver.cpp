/*
 * Turns OTLP/HTTP exports into stored telemetry. Listen binds a loopback port kept in the state
 * store, and Serve runs the HTTP server, a shutdown watcher and an optional evidence worker. Each
 * request goes through serveHTTP's checks, is admitted by the device authorization, and
 * handleAdmitted then picks the signal's Intake instantiation. Intake decodes into an arena,
 * routes, filters and hands the copy to the raw sink, then feeds the evidence queue and prompt
 * sink. The evidence queue is the one piece of shared mutable state: its mutex guards the pending
 * table and wake flag that enqueueEvidence fills and serveEvidence drains.
 */
#include "internal/otelreceiver/receiver.h"

#include <charconv>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/evidence.h"
#include "internal/otelreceiver/request_arena.h"
#include "internal/otelreceiver/wire_objects.h"
#include "internal/storage/database.h"

namespace parvel::otelreceiver {
namespace {

// Used as the timeout of a Background context in Serve's shutdown, so in-flight requests get these
// 5 s even after the run context has ended.
constexpr std::chrono::seconds kShutdownGrace{5};
// Seven characters including the space; authorizedConnector strips exactly this many before
// handing the token to the verifier.
constexpr std::string_view kBearerPrefix = "Bearer ";

// The shape of every refusal except 404: the status phrase and a line feed as plain text.
httpserver::Response TextReply(int status) {
  return httpserver::Response::Text(status, std::string(httpserver::StatusText(status)) + "\n");
}

// Neither stored nor dropped: OTLP exporters send a 503 again.
httpserver::Response RetryReply() {
  // Used both when admission reports retry and when the raw sink reports ErrTelemetryUndecided;
  // Retry-After asks for a retry after one second.
  httpserver::Response busy = TextReply(503);
  busy.headers.push_back({"Retry-After", "1"});
  return busy;
}

// The empty export response of the signal, encoded.
httpserver::Response writeProtobuf(const google::protobuf::Message& response) {
  std::string bytes;
  // A serialization failure turns the would-be 200 into a plain 500.
  if (!response.SerializeToString(&bytes)) return TextReply(500);
  httpserver::Response reply;
  reply.status = 200;
  reply.headers.push_back({"Content-Type", "application/x-protobuf"});
  reply.body = std::move(bytes);
  return reply;
}

// Callers pass only values from SignalOf, so any signal other than "logs" or "traces" here is
// metrics.
httpserver::Response EmptyExport(std::string_view signal) {
  if (signal == "logs") {
    return writeProtobuf(opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse());
  }
  if (signal == "traces") {
    return writeProtobuf(opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse());
  }
  return writeProtobuf(
      opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceResponse());
}

// The signal a path serves, compared exactly.
std::string_view SignalOf(std::string_view path) {
  // Exact comparison: "/v1/logs/" or "/V1/logs" yields an empty view, which serveHTTP answers with
  // 404.
  if (path == "/v1/logs") return "logs";
  if (path == "/v1/traces") return "traces";
  if (path == "/v1/metrics") return "metrics";
  return {};
}

// A decimal integer as Go's Atoi reads it: an optional sign, then digits.
std::optional<int64_t> ParseInteger(std::string_view text) {
  // Trace: "+43180" gives 43180; "++1" fails at the next check because a second plus remains; ""
  // fails; "431x" fails because parsing stops before the end; a value beyond int64 fails through
  // from_chars' range error.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// These overloads let Intake pick the signal's extractor from the Request type at compile time.
std::vector<Evidence> ExtractOf(std::string_view connector_id, const LogsRequest& request,
                                base::Time received_at) {
  return ExtractLogsEvidence(connector_id, &request, received_at);
}
std::vector<Evidence> ExtractOf(std::string_view connector_id, const TracesRequest& request,
                                base::Time received_at) {
  return ExtractTracesEvidence(connector_id, &request, received_at);
}
std::vector<Evidence> ExtractOf(std::string_view connector_id, const MetricsRequest& request,
                                base::Time received_at) {
  return ExtractMetricsEvidence(connector_id, &request, received_at);
}

// Decodes, routes, filters and stores one request of a signal.
template <typename Request, typename Collect, typename Filter>
httpserver::Response Intake(Receiver& receiver, const identity::TelemetryContext& ctx,
                            std::string_view signal, std::string_view connector_id,
                            std::string_view body, Collect collect, Filter filter, RawSink& sink,
                            PromptSink* prompts, std::atomic<uint64_t>& identity_drops) {
  // The decoded request and its filtered copy both live in this arena and are freed when Intake
  // returns. Nothing that points into them may outlive this call.
  RequestArena arena;
  Request& request = *google::protobuf::Arena::CreateMessage<Request>(arena.get());
  // Any decode failure, including a body that would make too many objects, is a 400.
  if (!decodeBounded(body, request)) return TextReply(400);
  // collect pulls the resource attributes that resolveSource uses to route; an unroutable request
  // is a 400.
  auto source = receiver.resolveSource(ctx, connector_id, collect(request));
  if (!source) return TextReply(400);
  Request& filtered = *google::protobuf::Arena::CreateMessage<Request>(arena.get());
  // filter writes into the separate copy, leaving request untouched; the prompt sink at the end
  // reads that unfiltered original.
  if (!filter(*source, request, filtered)) return TextReply(400);
  // The evidence reads local-only attributes of the filtered copy, which the
  // sink strips in place; the copy serves nothing after the sink.
  std::vector<Evidence> evidence;
  if (receiver.CollectsEvidence()) evidence = ExtractOf(*source, filtered, base::Now());
  auto accepted = sink.AcceptFilteredInPlace(ctx, *source, signal, filtered);
  if (!accepted) {
    // Undecided since the admission: sent again, as it would be had it
    // arrived a moment later.
    if (base::Is(accepted.error(), identity::ErrTelemetryUndecided)) return RetryReply();
    return TextReply(500);
  }
  // The sender is told its data is done with either way; a binding whose
  // identity cannot be stored loses every request, which is counted.
  if (*accepted == Acceptance::kIdentityInvalid) {
    // Relaxed is enough: the counter orders nothing and is only read through IdentityDrops.
    identity_drops.fetch_add(1, std::memory_order_relaxed);
  }
  // Evidence is queued only after the sink accepted, including the kIdentityInvalid case; the
  // admitted ctx lets each entry carry a fresh stamp.
  if (receiver.CollectsEvidence()) receiver.enqueueEvidence(std::move(evidence), &ctx);
  // Metrics never reach the prompt sink; handleAdmitted also passes nullptr for them.
  if (prompts != nullptr && signal != "metrics") prompts->AcceptPrompts(ctx, *source, request);
  return EmptyExport(signal);
}

}  // namespace

base::Result<httpserver::Listener> listenPort(int port) {
  // Loopback IPv4 only. The cast assumes a port within kFirstPort..kLastPort, which Listen checks
  // or loops over.
  return httpserver::Listener::ListenTCP4("127.0.0.1", static_cast<uint16_t>(port));
}

base::Result<Listening> Listen(const base::Context& ctx, storage::StateStore* state,
                               int* chosen_port) {
  // Fails before any socket is opened.
  if (state == nullptr) return base::Fail(ErrReceiverStateStoreRequired);
  auto stored = state->Get(ctx, kPortStateKey);
  if (stored) {
    const auto port = ParseInteger(*stored);
    if (!port || *port < kFirstPort || *port > kLastPort) {
      return base::Fail(ErrInvalidPersistedPort);
    }
    // Set before binding, so a caller learns the stored port even when its bind fails.
    if (chosen_port != nullptr) *chosen_port = static_cast<int>(*port);
    // The assistants' configuration names this port: never another one.
    PARVEL_ASSIGN_OR_RETURN(httpserver::Listener listener, listenPort(static_cast<int>(*port)));
    return Listening{std::move(listener), static_cast<int>(*port)};
  }
  // Only ErrNotFound means a first start; any other read error is returned rather than picking a
  // new port.
  if (!base::Is(stored.error(), storage::ErrNotFound)) return base::Fail(stored.error());

  // Holds the latest bind error; if every port from 43180 to 43279 fails, that error is returned.
  // The fallback text applies only when no attempt recorded one.
  std::optional<base::Error> last;
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    auto listener = listenPort(port);
    if (!listener) {
      last = listener.error();
      continue;
    }
    if (chosen_port != nullptr) *chosen_port = port;
    // Stored as decimal text, which ParseInteger reads back on the next start.
    if (auto put = state->Put(ctx, kPortStateKey, std::to_string(port)); !put) {
      return base::Fail(put.error());  // the listener closes with it
    }
    return Listening{std::move(*listener), port};
  }
  return base::Fail(last.value_or(base::Error("no OTLP receiver ports available")));
}

bool protobufContentType(std::string_view value) {
  // Trace: "application/x-protobuf; charset=x" is cut to "application/x-protobuf" and accepted.
  // Without a ";", find gives npos and the whole value is kept. The comparison is case-sensitive,
  // so "Application/protobuf" is refused.
  const std::string_view media = identity::TrimSpace(value.substr(0, value.find(';')));
  return media == "application/x-protobuf" || media == "application/protobuf";
}

Receiver::Receiver(Config config)
    : prompt_sink_(std::move(config.prompt_sink)),
      listener_(std::move(config.listener)),
      verifier_(std::move(config.verifier)),
      privacy_filter_(std::move(config.privacy_filter)),
      raw_sink_(std::move(config.raw_sink)),
      evidence_sink_(std::move(config.evidence_sink)),
      auth_failure_sink_(std::move(config.auth_failure_sink)),
      max_connections_(config.max_connections) {
  // Null when the verifier is no CredentialChecker; resolveSource then refuses any data routed to
  // a connector other than the admitting one.
  credential_checker_ = dynamic_cast<CredentialChecker*>(verifier_.get());
  // Without a raw sink, or one with no authorization, this stays null and requests skip capture
  // and admission.
  if (raw_sink_) authorization_ = raw_sink_->Authorization();
  // Without an evidence sink evidence_ stays null, so CollectsEvidence is false and no worker
  // starts.
  if (!evidence_sink_) return;
  evidence_ = std::make_shared<evidenceQueue>();
  if (authorization_ != nullptr) {
    // Evidence of a login that has ended is never delivered.
    authorization_->OnTelemetryPause([queue = std::weak_ptr<evidenceQueue>(evidence_)] {
      if (auto q = queue.lock()) {
        std::lock_guard lock(q->mu);
        q->pending.clear();
      }
    });
  }
}

std::unique_ptr<Receiver> New(Config config) {
  return std::make_unique<Receiver>(std::move(config));
}

base::Status Receiver::Serve(const base::Context& ctx) {
  if (!listener_ || !verifier_ || !privacy_filter_ || !raw_sink_) {
    return base::Fail(ErrReceiverNotConfigured);
  }
  // run_ctx is cancelled after serving ends; that cancel is what stops the evidence worker.
  auto [run_ctx, run_cancel] = base::Context::WithCancel(ctx);
  // Requests keep their own contexts through the shutdown's grace, so data
  // being stored when the service stops is stored rather than cut off.
  httpserver::Options options;
  if (max_connections_ != 0) options.max_connections = max_connections_;
  httpserver::Server server([this](httpserver::Request& r) { return serveHTTP(r); }, options);
  // Built on Background rather than ctx, since ctx may already be done when this runs.
  auto shutdown = [&server] {
    auto [grace, cancel] = base::Context::WithTimeout(base::Context::Background(), kShutdownGrace);
    (void)server.Shutdown(grace);
    cancel();
  };
  std::jthread evidence_worker;
  if (evidence_) evidence_worker = std::jthread([this, run_ctx] { serveEvidence(run_ctx); });
  auto [watch_ctx, stop_watching] = base::Context::WithCancel(run_ctx);
  // watch_ctx ends either when ctx ends or when stop_watching runs after serving returns; only the
  // first case shuts the server down, because run_ctx is done then.
  std::jthread watcher([&, watch = watch_ctx] {
    watch.Wait();
    if (run_ctx.Done()) shutdown();
  });

  // Blocks until Shutdown makes it return ErrServerClosed or serving fails by itself.
  base::Status served = server.Serve(std::move(listener_));
  // The watcher captures server by reference, so it is stopped and joined before server goes out
  // of scope.
  stop_watching();
  watcher.join();
  if (!served && !base::Is(served.error(), httpserver::ErrServerClosed)) {
    // Serving failed on its own: requests in flight still get their grace.
    shutdown();
    run_cancel();
    // Joined so no delivery runs after Serve returns.
    if (evidence_worker.joinable()) evidence_worker.join();
    return served;
  }
  run_cancel();
  if (evidence_worker.joinable()) evidence_worker.join();
  return base::Ok();
}

void Receiver::enqueueEvidence(std::vector<Evidence> evidence,
                               const identity::TelemetryContext* ctx) {
  if (!evidence_) return;
  // Delivery is judged against the moment the data arrived, not cut short
  // by the end of the request.
  std::optional<identity::TelemetryContext> admission;
  if (ctx != nullptr) {
    // The stamp of the request, captured on Background, so delivery later is not tied to the
    // request context that ends with its reply.
    admission = identity::CaptureTelemetry(
        authorization_, identity::TelemetryContext(base::Context::Background(), ctx->stamp()));
  }
  {
    std::lock_guard lock(evidence_->mu);
    for (Evidence& e : evidence) {
      if (admission) e.admission = *admission;
      // Trace: connector "c1" and surface "cli" give "c1\0cli". The NUL keeps "a"+"bc" apart from
      // "ab"+"c".
      std::string key = e.ConnectorID;
      key.push_back('\0');
      key += e.Surface;
      auto it = evidence_->pending.find(key);
      if (it == evidence_->pending.end()) {
        // At 64 entries new keys are dropped, while existing keys can still be refreshed.
        if (evidence_->pending.size() >= kMaxPendingEvidence) continue;
        evidence_->pending.emplace(std::move(key), std::move(e));
      } else if (e.ReceivedAt > it->second.ReceivedAt) {
        it->second = std::move(e);
      }
    }
    // Set even when nothing was added; the worker then finds the table empty and waits again.
    evidence_->wake = true;
  }
  evidence_->cv.notify_one();
}

size_t Receiver::PendingEvidence() const {
  if (!evidence_) return 0;
  std::lock_guard lock(evidence_->mu);
  return evidence_->pending.size();
}

std::optional<Evidence> Receiver::nextEvidence() {
  std::lock_guard lock(evidence_->mu);
  if (evidence_->pending.empty()) return std::nullopt;
  // The table is unordered, so which entry comes first is arbitrary; extracting the node moves the
  // Evidence out of the map.
  auto node = evidence_->pending.extract(evidence_->pending.begin());
  return std::move(node.mapped());
}

void Receiver::serveEvidence(const base::Context& ctx) {
  evidenceQueue& queue = *evidence_;
  // Notifying under the mutex means the worker cannot check its predicate, miss this call and then
  // sleep forever.
  base::DoneRegistration stop = ctx.OnDone([&queue] {
    std::lock_guard lock(queue.mu);
    queue.cv.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lock(queue.mu);
      queue.cv.wait(lock, [&] { return queue.wake || ctx.Done(); });
      // On shutdown, entries still pending stay undelivered.
      if (ctx.Done()) return;
      // Cleared before draining, so an enqueue during delivery sets it again and causes another
      // pass.
      queue.wake = false;
    }
    while (auto next = nextEvidence()) observeEvidence(ctx, *next);
  }
}

void Receiver::observeEvidence(const base::Context& ctx, const Evidence& evidence) {
  try {
    if (ctx.Done()) return;
    auto [delivery, cancel] = base::Context::WithCancel(ctx);
    // Judged against the stamp captured at enqueue time, not the current login, so evidence of an
    // ended login is not admitted.
    identity::TelemetryAdmission admission = identity::AdmitTelemetry(
        authorization_, identity::TelemetryContext(delivery, evidence.admission.stamp()));
    if (admission.admitted) {
      auto [limited, cancel_limit] =
          base::Context::WithTimeout(admission.context.context(), kEvidenceSinkLimit);
      try {
        evidence_sink_->Observe(limited, evidence);
      } catch (...) {
        // A failing sink costs this entry only.
      }
      cancel_limit();
    }
    // Called whether or not admission succeeded, releasing whatever hold it took.
    admission.release.Release();
    cancel();
  } catch (...) {
    // The worker goes on with the next entry.
  }
}

void Receiver::observeAuthFailure(const base::Context& ctx, std::string_view path,
                                  std::string_view body) {
  if (!auth_failure_sink_) return;
  // Without a connector hint in the path and body, nothing is reported.
  const auto hint = connectorHint(path, body);
  if (!hint) return;
  try {
    auth_failure_sink_->ObserveAuthFailure(
        ctx, AuthFailure{hint->connector_id, hint->provider, hint->surface, base::Now()});
  } catch (...) {
    // Reporting never fails the request.
  }
}

std::optional<std::string> Receiver::authorizedConnector(const httpserver::Request& request) {
  const auto header = request.HeaderValue("Authorization");
  // A header of at most six characters is refused here. Exactly "Bearer " passes and reaches
  // Verify with an empty token.
  if (!header || header->size() <= 6 || !header->starts_with(kBearerPrefix)) return std::nullopt;
  return verifier_->Verify(request.Context(), header->substr(kBearerPrefix.size()));
}

std::optional<std::string> Receiver::resolveSource(const base::Context& ctx,
                                                   std::string_view admission_connector_id,
                                                   const ResourceAttributes& resources) {
  // Data staying with the admitting connector, or unroutable data, is returned as is; only a move
  // to another connector needs the credential test.
  auto source = resolveSourceConnector(admission_connector_id, resources);
  if (!source || *source == admission_connector_id) return source;
  if (credential_checker_ != nullptr && credential_checker_->HasCredential(ctx, *source)) {
    return source;
  }
  return std::nullopt;
}

httpserver::Response Receiver::serveHTTP(httpserver::Request& request) {
  if (request.Method() != "POST") {
    httpserver::Response reply = TextReply(405);
    reply.headers.push_back({"Allow", "POST"});
    return reply;
  }
  const std::string_view signal = SignalOf(request.Path());
  // Uses this fixed body instead of TextReply's phrase.
  if (signal.empty()) return httpserver::Response::Text(404, "404 page not found\n");

  // The arrival stamp: every later admission of this request is judged
  // against the login generation and collection state of this moment.
  const identity::TelemetryContext arrived =
      authorization_ != nullptr
          ? authorization_->CaptureTelemetry(identity::TelemetryContext(request.Context()))
          : identity::TelemetryContext(request.Context());

  // A missing Content-Type is read as "" and refused with 415.
  if (!protobufContentType(request.HeaderValue("Content-Type").value_or(""))) {
    return TextReply(415);
  }
  // A declared length over the limit is refused unread. ReadBody caps what is actually read, and
  // its ErrBodyTooLarge is also a 413; other read failures are 400.
  if (request.ContentLength() && *request.ContentLength() > kMaxBodyBytes) return TextReply(413);
  auto body = request.ReadBody(kMaxBodyBytes);
  if (!body) return TextReply(base::Is(body.error(), httpserver::ErrBodyTooLarge) ? 413 : 400);

  // Checked after the body is read, so an auth-failure report can take the surface the body names.
  const auto connector = authorizedConnector(request);
  if (!connector) {
    const auto header = request.HeaderValue("Authorization");
    // Reported only for a bearer header with a non-empty token; a missing header or another scheme
    // gets a silent 401.
    if (header && header->size() > kBearerPrefix.size() && header->starts_with(kBearerPrefix)) {
      observeAuthFailure(request.Context(), request.Path(), *body);
    }
    return TextReply(401);
  }

  identity::TelemetryAdmission admission =
      authorization_ != nullptr
          ? authorization_->AdmitTelemetry(arrived)
          : identity::TelemetryAdmission{arrived, {}, !request.Context().Done()};
  if (!admission.admitted) {
    // Paired, but the authorization is not decided for now (confirming after
    // a start, or a failure the device runtime retries): the exporter
    // retries a 503, and the retry is judged once the state is known. An
    // empty 200 here would make it discard data that may well be collected.
    if (admission.retry) return RetryReply();
    // Otherwise the sender is told it is done, and the data is dropped
    // unread.
    return EmptyExport(signal);
  }
  httpserver::Response reply = handleAdmitted(admission.context, signal, *connector, *body);
  // The release moves into a shared hold on the reply, so the admission ends only when the server
  // drops the reply.
  reply.hold = std::make_shared<identity::AdmissionRelease>(std::move(admission.release));
  return reply;
}

httpserver::Response Receiver::handleAdmitted(const identity::TelemetryContext& ctx,
                                              std::string_view signal,
                                              std::string_view connector_id,
                                              std::string_view body) {
  // Captured by reference in the lambdas below; the receiver keeps it alive through
  // privacy_filter_.
  RawPrivacyFilter& filter = *privacy_filter_;
  if (signal == "logs") {
    // Logs and traces pass the prompt sink; metrics pass nullptr below.
    return Intake<LogsRequest>(
        *this, ctx, signal, connector_id, body, logsResourceAttributes,
        [&](std::string_view c, const LogsRequest& r, LogsRequest& out) {
          return filter.Logs(c, r, out);
        },
        *raw_sink_, prompt_sink_.get(), identity_drops_);
  }
  if (signal == "traces") {
    return Intake<TracesRequest>(
        *this, ctx, signal, connector_id, body, traceResourceAttributes,
        [&](std::string_view c, const TracesRequest& r, TracesRequest& out) {
          return filter.Traces(c, r, out);
        },
        *raw_sink_, prompt_sink_.get(), identity_drops_);
  }
  return Intake<MetricsRequest>(
      *this, ctx, signal, connector_id, body, metricsResourceAttributes,
      [&](std::string_view c, const MetricsRequest& r, MetricsRequest& out) {
        return filter.Metrics(c, r, out);
      },
      *raw_sink_, nullptr, identity_drops_);
}

}  // namespace parvel::otelreceiver
