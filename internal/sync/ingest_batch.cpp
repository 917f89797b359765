/*
 * Turns one stored outbox item into the body of one ingest upload. decodeIngestItem sends prompt
 * items to decodePromptItem, which takes the identity from the claims in the stored token.
 * Telemetry items pass through four stages. Cheap checks on the item come first. Then
 * readStoredEnvelope checks the envelope's shape, and its values are checked against the item.
 * Then the base64 protobuf is decoded. Last, otlpJSON picks the export-request type for the signal
 * and has SafeJSON parse it and write it as safe OTLP JSON. Each stage returns ErrIngestSchema on
 * any failure, and the first failure ends the decode.
 */
#include "internal/sync/ingest_batch.h"

#include <re2/re2.h>

#include <memory>

#include "internal/base/encoding.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/safe_shape.h"
#include "internal/sync/transport.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace parvel::sync {
namespace {

namespace collector = opentelemetry::proto::collector;

// Built once on first use. The anchors and the {1,64} bound give the 1 to 64 character rule that
// validDaemonVersion applies through FullMatch.
const RE2& daemonVersionPattern() {
  static const RE2 re("^[A-Za-z0-9.+-]{1,64}$");
  return re;
}

// The export request of signal decoded from protobuf, and its count of
// resource entries.
template <typename Request>
base::Result<std::string> SafeJSON(std::string_view signal, std::string_view protobuf,
                                   int (Request::*resources)() const) {
  // resources is the signal's *_size accessor, passed as a member pointer. A parse failure and a
  // request with no resource entries are refused alike.
  Request request;
  if (!request.ParseFromArray(protobuf.data(), static_cast<int>(protobuf.size())) ||
      (request.*resources)() == 0) {
    return base::Fail(ErrIngestSchema);
  }
  auto json = otelreceiver::MarshalSafeOTLP(signal, request);
  // An empty result is refused as well as a failure, because the payload is later embedded as raw
  // JSON and an empty string there is no JSON value.
  if (!json || json->empty()) return base::Fail(ErrIngestSchema);
  return std::move(*json);
}

}  // namespace

bool validBatchID(std::string_view text) {
  return identity::Matches(identity::uuidPattern(), text);
}

bool validDaemonVersion(std::string_view text) {
  return RE2::FullMatch(text, daemonVersionPattern());
}

base::Result<otelreceiver::rawOTLPEnvelope> readStoredEnvelope(std::string_view payload) {
  // The keys come from the member table at compile time. DecodeExactJSON enforces the exact member
  // set, null values, duplicate names and a single value. ReadStrictJson then reads the typed
  // fields.
  static constexpr auto kKeys = otelreceiver::rawOTLPEnvelope::JsonMembers().Keys();
  auto decoded = identity::DecodeExactJSON(payload, kKeys);
  if (!decoded) return base::Fail(ErrIngestSchema);
  otelreceiver::rawOTLPEnvelope envelope;
  if (!base::ReadStrictJson(*decoded, envelope)) return base::Fail(ErrIngestSchema);
  return envelope;
}

// The signal picks the protobuf type. Anything else, "prompts" included, is refused.
base::Result<std::string> otlpJSON(std::string_view signal, std::string_view protobuf) {
  if (signal == "logs") {
    return SafeJSON(signal, protobuf,
                    &collector::logs::v1::ExportLogsServiceRequest::resource_logs_size);
  }
  if (signal == "traces") {
    return SafeJSON(signal, protobuf,
                    &collector::trace::v1::ExportTraceServiceRequest::resource_spans_size);
  }
  if (signal == "metrics") {
    return SafeJSON(signal, protobuf,
                    &collector::metrics::v1::ExportMetricsServiceRequest::resource_metrics_size);
  }
  return base::Fail(ErrIngestSchema);
}

base::Result<otelreceiver::PromptContent> readStoredPrompt(std::string_view payload) {
  // Uses the same two-step read as readStoredEnvelope, against PromptContent's members.
  static constexpr auto kKeys = otelreceiver::PromptContent::JsonMembers().Keys();
  auto decoded = identity::DecodeExactJSON(payload, kKeys);
  otelreceiver::PromptContent content;
  if (!decoded || !base::ReadStrictJson(*decoded, content)) return base::Fail(ErrIngestSchema);
  return content;
}

base::Result<ingestBatch> decodePromptItem(std::string_view daemon_version,
                                           const storage::OutboxItem& item) {
  const auto invalid = [] { return base::Fail(ErrIngestSchema); };
  // The size limits are checked before any parsing, first on the whole payload and then on the
  // input and output texts.
  if (item.payload.size() > otelreceiver::kPromptPayloadLimit) return invalid();
  PARVEL_ASSIGN_OR_RETURN(otelreceiver::PromptContent content, readStoredPrompt(item.payload));
  if (content.Input.size() > otelreceiver::kPromptTextLimit ||
      content.Output.size() > otelreceiver::kPromptTextLimit) {
    return invalid();
  }
  // The identity comes from the stored policy's claims; its signature and
  // the rest of its claims are the admission's to judge.
  const std::string_view token = content.Authorization;
  // The token must have exactly three dot-separated parts. For "a.b.c", first is 1 and second is
  // 3, so middle is "b". With no dot, first is npos and second stays npos. A third dot is also
  // refused.
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return invalid();
  }
  const std::string_view middle = token.substr(first + 1, second - first - 1);
  auto claims = base::Base64URLDecode(middle);
  // A middle that holds '=' padding is refused even if it decodes.
  if (!claims || middle.find('=') != std::string_view::npos) return invalid();
  auto policy = base::FromJson<identity::PromptPolicy>(*claims);
  if (!policy) return invalid();
  if (item.batch_seq < 1) return invalid();
  std::string_view batch_id = item.event_id;
  // "prompt-<uuid>" gives "<uuid>". An id without the prefix is used whole, and must then be a
  // UUID itself.
  if (batch_id.starts_with(kPromptEventPrefix)) batch_id.remove_prefix(kPromptEventPrefix.size());
  if (!validBatchID(batch_id)) return invalid();
  otelreceiver::IngestScope identity{policy->OrganizationID, policy->UserID, policy->DeviceID};
  if (!identity.Valid()) return invalid();

  ingestBatch batch;
  batch.BatchID = std::string(batch_id);
  batch.BatchSeq = item.batch_seq;
  batch.DaemonVersion = std::string(daemon_version);
  batch.Identity = std::move(identity);
  // The stored payload becomes the single "prompts" record unchanged, and is embedded as raw JSON.
  batch.Records.push_back({"prompts", item.payload});
  return batch;
}

base::Result<ingestBatch> decodeIngestItem(std::string_view daemon_version,
                                           const storage::OutboxItem& item) {
  const auto invalid = [] { return base::Fail(ErrIngestSchema); };
  // The prompt kind is routed before the general checks, so prompt items skip the destination and
  // otel kind tests.
  if (item.kind == kPromptItemKind) return decodePromptItem(daemon_version, item);
  // Before parsing, the item needs an event id, a batch sequence from 1 to 2^53 - 1, a payload
  // within the size limit and a destination starting with "ingest/".
  if (item.event_id.empty() || item.batch_seq < 1 || item.batch_seq > kMaxBatchSeq ||
      item.payload.size() > otelreceiver::kMaxIngestPayloadBytes ||
      !item.destination.starts_with("ingest/")) {
    return invalid();
  }
  if (item.kind != "otel.logs" && item.kind != "otel.traces" && item.kind != "otel.metrics") {
    return invalid();
  }
  // An empty daemon version is accepted; the member is then left out of the body.
  if (!daemon_version.empty() && !validDaemonVersion(daemon_version)) return invalid();
  PARVEL_ASSIGN_OR_RETURN(otelreceiver::rawOTLPEnvelope envelope, readStoredEnvelope(item.payload));
  // readStoredEnvelope checks only the envelope's shape, so its values are checked here. The
  // signal must also match the item's kind, so a traces envelope in an otel.logs item is refused.
  if (envelope.SchemaVersion != otelreceiver::kIngestSchemaVersion ||
      !validBatchID(envelope.BatchID) || !envelope.Identity.Valid() ||
      envelope.ContentType != otelreceiver::kProtobufContentType ||
      item.kind != "otel." + envelope.Signal) {
    return invalid();
  }
  auto protobuf = base::Base64Decode(envelope.PayloadBase64);
  // Empty protobuf bytes are refused here, before any parsing.
  if (!protobuf || protobuf->empty()) return invalid();
  PARVEL_ASSIGN_OR_RETURN(std::string payload, otlpJSON(envelope.Signal, *protobuf));

  ingestBatch batch;
  // The envelope's fields are moved, since it is not used afterwards.
  batch.BatchID = std::move(envelope.BatchID);
  batch.BatchSeq = item.batch_seq;
  batch.DaemonVersion = std::string(daemon_version);
  batch.Identity = std::move(envelope.Identity);
  batch.Records.push_back({std::move(envelope.Signal), std::move(payload)});
  return batch;
}

}  // namespace parvel::sync
