/*
 * Turns one filtered OTLP export request into one outbox item. accept reads the prompt queue, the
 * device authorization and its own scope once under a shared lock, then holds a TelemetryUnit for
 * the whole call. It re-admits the request and prepares the message, in place or on a copy:
 * product stamp, span names, local attributes stripped. It then measures the message's safe JSON
 * length and serializes the protobuf. enqueue checks the identity, draws a UUID batch id, bounds
 * the worst-case upload body, wraps the bytes in an envelope and writes the item. With an
 * authorization, enqueue runs inside its Enqueue callback under the binding's identity; without
 * one, it runs under the sink's own scope.
 */
#include "internal/otelreceiver/raw_sink.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/json_writer.h"
#include "internal/base/uuid.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/safe_facts.h"
#include "internal/otelreceiver/safe_shape.h"

namespace parvel::otelreceiver {
namespace {

namespace pb = google::protobuf;
namespace common = opentelemetry::proto::common::v1;

constexpr int kPriority = 10;
// The largest batch sequence number and the longest service version an
// upload body can carry.
constexpr uint64_t kMaxBatchSeq = 9007199254740991;  // 2^53 - 1
constexpr size_t kMaxDaemonVersionBytes = 64;

// Tells the prompt queue that a telemetry unit is being stored, for as long
// as this lives.
class TelemetryUnit {
 public:
  // Begin is told here and End in the destructor, so every return from accept ends the unit it
  // began, whether drop or error. A null activity means there is no prompt queue.
  explicit TelemetryUnit(TelemetryActivity* activity) : activity_(activity) {
    if (activity_ != nullptr) activity_->BeginTelemetry();
  }
  ~TelemetryUnit() {
    if (activity_ != nullptr) activity_->EndTelemetry();
  }
  TelemetryUnit(const TelemetryUnit&) = delete;
  TelemetryUnit& operator=(const TelemetryUnit&) = delete;

 private:
  TelemetryActivity* activity_;
};

bool KnownSignal(std::string_view signal) {
  return signal == "logs" || signal == "traces" || signal == "metrics";
}

// Stamps one resource with the product, after all its other attributes.
void StampProduct(opentelemetry::proto::resource::v1::Resource* resource,
                  std::string_view product) {
  // Removes every existing product attribute, keeps the others in their order, then appends one
  // product. Example from the tests: [product=codex, connector, service.name, product=claude_code,
  // product=copilot] becomes [connector, service.name, …], the three tail entries are deleted, and
  // product=copilot is appended.
  auto* attributes = resource->mutable_attributes();
  int kept = 0;
  for (int i = 0, n = attributes->size(); i < n; ++i) {
    if (attributes->Get(i).key() == kSafeProductKey) continue;
    // A swap is enough because the element at kept is always one already marked for removal.
    if (i != kept) attributes->SwapElements(i, kept);
    ++kept;
  }
  if (kept < attributes->size()) attributes->DeleteSubrange(kept, attributes->size() - kept);
  common::KeyValue* stamp = attributes->Add();
  stamp->set_key(std::string(kSafeProductKey));
  stamp->mutable_value()->set_string_value(std::string(product));
}

template <typename Elements>
void StampElements(Elements* elements, std::string_view product) {
  for (auto& element : *elements) StampProduct(element.mutable_resource(), product);
}

// The length of the largest upload body that could carry this item, its
// payload left out: the body with a placeholder payload "{}", less the 2
// bytes of the placeholder.
size_t WorstCaseBodyOverhead(std::string_view batch_id, const IngestScope& identity,
                             std::string_view signal) {
  // Writes the body as it would be uploaded, with the largest batch_seq and a version of the
  // longest allowed length. A real body for the same batch id, identity and signal can therefore
  // be no longer.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("schema_version").Uint(kIngestSchemaVersion);
  w.Key("batch_id").String(batch_id);
  w.Key("batch_seq").Uint(kMaxBatchSeq);
  w.Key("daemon_version").String(std::string(kMaxDaemonVersionBytes, 'x'));
  w.Key("identity");
  base::WriteJson(w, identity);
  w.Key("records").BeginArray().BeginObject();
  w.Key("signal").String(signal);
  w.Key("payload").Raw("{}");
  w.EndObject().EndArray();
  w.EndObject();
  // For example, a 400-byte body around "{}" gives an overhead of 398; the payload's real length
  // is added to that by the caller.
  return w.str().size() - 2;
}

// WorstCaseBodyOverhead for a batch id of a UUID's 36 characters, which
// leaves it to the identity and the signal: the last answer is kept per
// thread, for a binding's requests all share them.
size_t BodyOverhead(std::string_view batch_id, const IngestScope& identity,
                    std::string_view signal) {
  struct Last {
    IngestScope identity;
    std::string signal;
    size_t overhead = 0;
  };
  thread_local std::optional<Last> last;
  // The overhead depends on the batch id only through its length, so the cache serves only
  // 36-character ids, the length randomUUID produces. Any other length is measured afresh.
  if (batch_id.size() != 36) return WorstCaseBodyOverhead(batch_id, identity, signal);
  // Refreshed when the signal or any identity field differs. Being thread_local, the cache needs
  // no lock.
  if (!last || last->signal != signal || last->identity.OrgID != identity.OrgID ||
      last->identity.MemberID != identity.MemberID ||
      last->identity.DeviceID != identity.DeviceID) {
    last = Last{identity, std::string(signal), WorstCaseBodyOverhead(batch_id, identity, signal)};
  }
  return last->overhead;
}

}  // namespace

std::string_view productForConnector(std::string_view connector_id) {
  // Any other connector maps to an empty product, which both prepare functions refuse.
  if (connector_id == "codex") return "codex";
  if (connector_id == "claude_code") return "claude_code";
  if (connector_id == "github_copilot") return "copilot";
  return {};
}

base::Status prepareIngestPayloadInPlace(std::string_view connector_id, pb::Message* message) {
  const std::string_view product = productForConnector(connector_id);
  // Checked before anything is changed, so on this error the message stays as it was.
  if (product.empty()) return base::Fail(ErrRawOTLPInvalid);
  if (auto* logs = pb::DynamicCastToGenerated<LogsRequest>(message)) {
    StampElements(logs->mutable_resource_logs(), product);
  } else if (auto* traces = pb::DynamicCastToGenerated<TracesRequest>(message)) {
    StampElements(traces->mutable_resource_spans(), product);
    for (auto& rs : *traces->mutable_resource_spans()) {
      for (auto& ss : *rs.mutable_scope_spans()) {
        for (auto& span : *ss.mutable_spans()) {
          // Every stored span gets a name: a cleared name becomes "unknown", and a named span
          // keeps its own.
          if (span.name().empty()) span.set_name("unknown");
        }
      }
    }
  } else if (auto* metrics = pb::DynamicCastToGenerated<MetricsRequest>(message)) {
    StampElements(metrics->mutable_resource_metrics(), product);
  } else {
    return base::Fail(ErrRawOTLPInvalid);
  }
  // Runs after stamping, and the product attribute survives it, as the stored requests in the
  // tests show.
  stripLocalAttributes(message);
  return base::Ok();
}

base::Result<PreparedMessage> prepareIngestPayload(std::string_view connector_id,
                                                   const pb::Message& message) {
  // The connector is checked first, so an unknown one fails before any copy is made.
  if (productForConnector(connector_id).empty()) return base::Fail(ErrRawOTLPInvalid);
  // The copy is made on the source's arena when it has one; PreparedMessage's deleter then leaves
  // freeing it to the arena.
  PreparedMessage copy(message.New(message.GetArena()));
  copy->CopyFrom(message);
  PARVEL_RETURN_IF_ERROR(prepareIngestPayloadInPlace(connector_id, copy.get()));
  return copy;
}

base::Result<std::string> randomUUID() {
  auto uuid = base::RandomUUID();
  // Any failure to draw the UUID becomes ErrRawOTLPInvalid.
  if (!uuid) return base::Fail(ErrRawOTLPInvalid);
  return std::move(*uuid);
}

RawOTLPSink::RawOTLPSink(std::optional<storage::Outbox> outbox, std::optional<IngestScope> scope)
    : outbox_(std::move(outbox)) {
  // Without a scope, scope_ stays default-constructed, which enqueue answers with kIdentityInvalid
  // (see the ClearScope test).
  if (scope) scope_ = std::move(*scope);
}

void RawOTLPSink::SetPrompts(std::shared_ptr<TelemetryActivity> prompts) {
  std::unique_lock lock(mu_);
  prompts_ = std::move(prompts);
}

void RawOTLPSink::SetAuthorization(identity::DeviceAuthorization* authorization) {
  std::unique_lock lock(mu_);
  authorization_ = authorization;
}

identity::DeviceAuthorization* RawOTLPSink::Authorization() const {
  std::shared_lock lock(mu_);
  return authorization_;
}

base::Status RawOTLPSink::SetScope(IngestScope scope) {
  // Validated before taking the lock, so a refused scope leaves the current one in place.
  if (!scope.Valid()) return base::Fail(ErrRawOTLPInvalid);
  std::unique_lock lock(mu_);
  scope_ = std::move(scope);
  return base::Ok();
}

void RawOTLPSink::ClearScope() {
  std::unique_lock lock(mu_);
  scope_ = IngestScope{};
}

base::Result<Acceptance> RawOTLPSink::AcceptFiltered(const identity::TelemetryContext& ctx,
                                                     std::string_view connector_id,
                                                     std::string_view signal,
                                                     const pb::Message& message) {
  return accept(ctx, connector_id, signal, &message, nullptr);
}

base::Result<Acceptance> RawOTLPSink::AcceptFilteredInPlace(const identity::TelemetryContext& ctx,
                                                            std::string_view connector_id,
                                                            std::string_view signal,
                                                            pb::Message& message) {
  return accept(ctx, connector_id, signal, &message, &message);
}

base::Result<Acceptance> RawOTLPSink::accept(const identity::TelemetryContext& ctx,
                                             std::string_view connector_id, std::string_view signal,
                                             const pb::Message* message, pb::Message* in_place) {
  std::shared_ptr<TelemetryActivity> prompts;
  identity::DeviceAuthorization* authorization;
  IngestScope scope;
  {
    std::shared_lock lock(mu_);
    prompts = prompts_;
    authorization = authorization_;
    // With an authorization the binding supplies the identity, so the sink's own scope is copied
    // only when there is none.
    if (authorization == nullptr) scope = scope_;
  }
  // Declared before every check, so each outcome below, drops and errors included, falls inside
  // the unit.
  TelemetryUnit unit(prompts.get());

  // The receiver's request already holds its admission: this only checks
  // that the request is still live.
  identity::TelemetryAdmission admission = identity::AdmitTelemetry(authorization, ctx);
  // A drop, not an error: the tests get kNotAdmitted for an unpaired device and for a cancelled
  // context.
  if (!admission.admitted) return Acceptance::kNotAdmitted;

  // The order decides which error a caller sees. First the empty connector or uninitialized
  // message, then the signal name, then the connector's product and the message type during
  // preparation.
  if (connector_id.empty() || !message->IsInitialized()) return base::Fail(ErrRawOTLPInvalid);
  if (!KnownSignal(signal)) return base::Fail(ErrRawOTLPSignal);
  PreparedMessage copy;
  if (in_place != nullptr) {
    PARVEL_RETURN_IF_ERROR(prepareIngestPayloadInPlace(connector_id, in_place));
  } else {
    PARVEL_ASSIGN_OR_RETURN(copy, prepareIngestPayload(connector_id, *message));
    message = copy.get();
  }
  // Only its length is needed here: it bounds the upload body.
  PARVEL_ASSIGN_OR_RETURN(const size_t wire_bytes, SafeOTLPJSONLength(signal, *message));
  std::string payload;
  // An empty encoding is refused too. A request with no resource entries is already refused by the
  // re-validation above.
  if (!message->SerializeToString(&payload) || payload.empty()) {
    return base::Fail(ErrRawOTLPInvalid);
  }
  // The copy can go once its bytes are in payload. message may point into it, so message is not
  // read after this.
  copy.reset();
  const base::Context& live = admission.context.context();

  if (authorization == nullptr) {
    return enqueue(live, signal, payload, wire_bytes, scope, "ingest");
  }
  // Stays kBindingNotUsable only when Enqueue succeeds without running the callback, since enqueue
  // never returns that value itself. That is how a binding that is no longer usable reads as a
  // drop.
  Acceptance accepted = Acceptance::kBindingNotUsable;
  PARVEL_RETURN_IF_ERROR(authorization->Enqueue(
      admission.context, [&](const identity::ActiveBinding& binding) -> base::Status {
        const IngestScope bound{binding.Auth0OrganizationID, binding.Auth0UserID, binding.DeviceID};
        // The installation id is lower-cased into the destination; without an authorization the
        // destination is plain "ingest".
        auto stored = enqueue(live, signal, payload, wire_bytes, bound,
                              "ingest/" + identity::ASCIILower(binding.InstallationID));
        // A storage failure fails the callback, so Enqueue returns it and accepted is never set.
        if (!stored) return base::Fail(stored.error());
        accepted = *stored;
        return base::Ok();
      }));
  return accepted;
}

base::Result<Acceptance> RawOTLPSink::enqueue(const base::Context& ctx, std::string_view signal,
                                              const std::string& payload, size_t wire_bytes,
                                              const IngestScope& scope, std::string destination) {
  // An invalid identity is a drop reported to the caller, not an error.
  if (!scope.Valid()) return Acceptance::kIdentityInvalid;
  if (!outbox_) return base::Fail(ErrRawOTLPStore);
  IngestScope identity = scope;
  // Only the envelope's copy is lower-cased; sequence_key below keeps the scope's own spelling.
  identity.DeviceID = identity::ASCIILower(scope.DeviceID);
  PARVEL_ASSIGN_OR_RETURN(std::string batch_id, randomUUID());
  // Decided from lengths alone, before the envelope is built. A request whose largest possible
  // upload body passes the limit by a single byte is refused.
  if (BodyOverhead(batch_id, identity, signal) + wire_bytes > kMaxIngestPayloadBytes) {
    return base::Fail(ErrRawOTLPInvalid);
  }

  rawOTLPEnvelope envelope;
  envelope.BatchID = batch_id;
  envelope.Identity = std::move(identity);
  envelope.Signal = std::string(signal);
  std::string json = MarshalEnvelope(envelope, payload);
  // The envelope itself must also fit, checked on its actual size.
  if (json.size() > kMaxIngestPayloadBytes) return base::Fail(ErrRawOTLPInvalid);

  // now_ lets tests fix the time. Creation and first attempt share one instant, so the item is due
  // at once.
  const base::Time now = now_ ? now_() : base::Now();
  storage::OutboxItem item;
  item.event_id = "ingest-" + batch_id;
  // Stored rows still show a per-device count (1 then 2 in the binding test), not this 0.
  item.batch_seq = 0;
  item.sequence_key = scope.DeviceID;
  item.kind = "otel." + std::string(signal);
  item.destination = std::move(destination);
  item.priority = kPriority;
  item.attempt = 0;
  item.next_attempt_at = now;
  item.created_at = now;
  item.payload = std::move(json);
  PARVEL_RETURN_IF_ERROR(outbox_->Enqueue(ctx, std::move(item)));
  return Acceptance::kStored;
}

std::unique_ptr<RawOTLPSink> NewRawOTLPSink(std::optional<storage::Outbox> outbox,
                                            std::optional<IngestScope> scope) {
  return std::make_unique<RawOTLPSink>(std::move(outbox), std::move(scope));
}

}  // namespace parvel::otelreceiver
