// The raw OTLP sink: the last step of intake, which turns one filtered,
// admitted export request into one outbox item under the identity of the
// current binding.
//
// This build does not store telemetry yet: an admitted request is refused
// with ErrRawOTLPStore, so its sender keeps the data and retries, and no
// request is ever answered as stored when it was not. Requests that are no
// longer admitted are dropped with success, as they will be once storing
// exists.
//
// Thread-safe: AcceptFiltered runs on many request threads at once; the
// scope and the attached device authorization are guarded by one
// read-write lock.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_RAW_SINK_H_
#define PARVEL_INTERNAL_OTELRECEIVER_RAW_SINK_H_

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/identity/device_authorization.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/otelreceiver/safe_validation.h"
#include "internal/otelreceiver/sinks.h"
#include "internal/storage/outbox.h"

namespace parvel::otelreceiver {

// With ErrRawOTLPSignal and ErrRawOTLPInvalid (safe_validation.h).
inline const base::Error ErrRawOTLPStore("raw OTLP sink is unavailable");

class RawOTLPSink final : public RawSink {
 public:
  // outbox: the service outbox, or none.
  RawOTLPSink(std::optional<storage::Outbox> outbox, std::optional<IngestScope> scope);

  // The device authorization whose admission and binding every item is
  // stored under; the object must outlive the sink.
  void SetAuthorization(identity::DeviceAuthorization* authorization);
  identity::DeviceAuthorization* Authorization() const override;
  // The identity used when no device authorization is attached;
  // ErrRawOTLPInvalid for a scope that is not Valid.
  base::Status SetScope(IngestScope scope);
  void ClearScope();

  base::Status AcceptFiltered(const identity::TelemetryContext& ctx, std::string_view connector_id,
                              std::string_view signal,
                              const google::protobuf::Message& message) override;

 private:
  std::optional<storage::Outbox> outbox_;
  mutable std::shared_mutex mu_;
  IngestScope scope_;                                       // guarded by mu_
  identity::DeviceAuthorization* authorization_ = nullptr;  // guarded by mu_
};

// The sink over outbox, with scope as its own identity when given.
std::unique_ptr<RawOTLPSink> NewRawOTLPSink(std::optional<storage::Outbox> outbox,
                                            std::optional<IngestScope> scope = std::nullopt);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_RAW_SINK_H_
