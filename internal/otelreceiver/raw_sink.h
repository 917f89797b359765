// The raw OTLP sink: the last step of intake, which turns one filtered,
// admitted export request into one outbox item under the identity of the
// current binding.
//
// AcceptFiltered checks the admission once more, stamps the data with its
// product ("parvel.safe.product"), strips the local-only attributes, has
// MarshalSafeOTLP re-validate it, makes sure the upload body that will one
// day carry the item stays within 8 MiB (from lengths alone), wraps the
// protobuf bytes in the stored ingest envelope (ingest_envelope.h) and
// enqueues the item through the device authorization's Enqueue, which
// supplies the binding and holds its lock over the write, so a revocation
// can come neither between the binding check and the write nor after it.
//
// Data that may not be stored (not admitted, no usable binding, a binding
// identity that is not valid) is dropped without an error; the result says
// which, so that a caller that must not report success for a drop (the
// pull-request reporter) can tell.
//
// Thread-safe: AcceptFiltered runs on many request threads at once; the
// scope, the device authorization and the prompt queue are guarded by one
// read-write lock and read once per call.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_RAW_SINK_H_
#define PARVEL_INTERNAL_OTELRECEIVER_RAW_SINK_H_

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/identity/device_authorization.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/otelreceiver/safe_validation.h"
#include "internal/otelreceiver/sinks.h"
#include "internal/storage/outbox.h"

namespace parvel::otelreceiver {

// With ErrRawOTLPSignal and ErrRawOTLPInvalid (safe_validation.h).
inline const base::Error ErrRawOTLPStore("raw OTLP sink is unavailable");

// The product stamped on a connector's data: "codex", "claude_code",
// "copilot"; empty for any other connector.
std::string_view productForConnector(std::string_view connector_id);

// Deletes a message unless an arena owns it.
struct MessageDeleter {
  void operator()(google::protobuf::Message* m) const {
    if (m != nullptr && m->GetArena() == nullptr) delete m;
  }
};
using PreparedMessage = std::unique_ptr<google::protobuf::Message, MessageDeleter>;

// A copy of message (a logs, traces or metrics export request) ready to be
// stored, on message's arena if it has one: every resource element has a
// resource whose last attribute is "parvel.safe.product" (and no other),
// nameless spans are named "unknown", local-only attributes are gone.
// ErrRawOTLPInvalid for another connector or message type.
base::Result<PreparedMessage> prepareIngestPayload(std::string_view connector_id,
                                                   const google::protobuf::Message& message);
// The same preparation done on message itself; message is left untouched
// on an error.
base::Status prepareIngestPayloadInPlace(std::string_view connector_id,
                                         google::protobuf::Message* message);

// A version 4 UUID in lower case; ErrRawOTLPInvalid when the system has no
// randomness to give.
base::Result<std::string> randomUUID();

class RawOTLPSink final : public RawSink {
 public:
  // outbox: the service outbox, or none (every admitted request then fails
  // with ErrRawOTLPStore). scope: the identity used when no device
  // authorization is attached.
  RawOTLPSink(std::optional<storage::Outbox> outbox, std::optional<IngestScope> scope);

  // The prompt queue, told around every request that stores telemetry; none
  // is allowed.
  void SetPrompts(std::shared_ptr<TelemetryActivity> prompts);
  // The device authorization whose admission and binding every item is
  // stored under; the object must outlive the sink.
  void SetAuthorization(identity::DeviceAuthorization* authorization);
  identity::DeviceAuthorization* Authorization() const override;
  // The identity used when no device authorization is attached;
  // ErrRawOTLPInvalid for a scope that is not Valid.
  base::Status SetScope(IngestScope scope);
  void ClearScope();
  // The wall clock when none is set. Set before use.
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }

  // Stores one filtered request of signal as one outbox item: kStored, or
  // one of the drops. Errors: ErrRawOTLPInvalid (empty connector, invalid
  // or empty message, unknown connector, no randomness, an envelope or its
  // worst-case upload body above 8 MiB), ErrRawOTLPSignal, ErrRawOTLPStore
  // (no outbox), and those of MarshalSafeOTLP and of the outbox, unchanged.
  base::Result<Acceptance> AcceptFiltered(const identity::TelemetryContext& ctx,
                                          std::string_view connector_id, std::string_view signal,
                                          const google::protobuf::Message& message) override;
  // The same, preparing message in place rather than a copy of it.
  base::Result<Acceptance> AcceptFilteredInPlace(const identity::TelemetryContext& ctx,
                                                 std::string_view connector_id,
                                                 std::string_view signal,
                                                 google::protobuf::Message& message) override;

 private:
  // Both of the above: in_place is message itself, or null for a copy.
  base::Result<Acceptance> accept(const identity::TelemetryContext& ctx,
                                  std::string_view connector_id, std::string_view signal,
                                  const google::protobuf::Message* message,
                                  google::protobuf::Message* in_place);
  // Builds and stores the item; kIdentityInvalid when scope is not Valid.
  base::Result<Acceptance> enqueue(const base::Context& ctx, std::string_view signal,
                                   const std::string& payload, size_t wire_bytes,
                                   const IngestScope& scope, std::string destination);

  std::shared_ptr<TelemetryActivity> prompts_;  // guarded by mu_
  std::optional<storage::Outbox> outbox_;
  mutable std::shared_mutex mu_;
  IngestScope scope_;                                       // guarded by mu_
  std::function<base::Time()> now_;                         // optional
  identity::DeviceAuthorization* authorization_ = nullptr;  // guarded by mu_
};

// The sink over outbox, with scope as its own identity when given.
std::unique_ptr<RawOTLPSink> NewRawOTLPSink(std::optional<storage::Outbox> outbox,
                                            std::optional<IngestScope> scope = std::nullopt);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_RAW_SINK_H_
