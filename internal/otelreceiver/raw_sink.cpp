#include "internal/otelreceiver/raw_sink.h"

#include <mutex>

namespace parvel::otelreceiver {

RawOTLPSink::RawOTLPSink(std::optional<storage::Outbox> outbox, std::optional<IngestScope> scope)
    : outbox_(std::move(outbox)) {
  if (scope) scope_ = std::move(*scope);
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
  if (!scope.Valid()) return base::Fail(ErrRawOTLPInvalid);
  std::unique_lock lock(mu_);
  scope_ = std::move(scope);
  return base::Ok();
}

void RawOTLPSink::ClearScope() {
  std::unique_lock lock(mu_);
  scope_ = IngestScope{};
}

base::Status RawOTLPSink::AcceptFiltered(const identity::TelemetryContext& ctx,
                                         std::string_view connector_id, std::string_view signal,
                                         const google::protobuf::Message& message) {
  identity::DeviceAuthorization* authorization = Authorization();
  if (authorization != nullptr) {
    identity::TelemetryAdmission admission = authorization->AdmitTelemetry(ctx);
    if (!admission.admitted) return base::Ok();
  } else if (ctx.context().Done()) {
    return base::Ok();
  }
  if (connector_id.empty() || !message.IsInitialized()) return base::Fail(ErrRawOTLPInvalid);
  if (signal != "logs" && signal != "traces" && signal != "metrics") {
    return base::Fail(ErrRawOTLPSignal);
  }
  // Admitted data is never reported stored before it is: the sender keeps
  // it and sends it again.
  return base::Fail(ErrRawOTLPStore);
}

std::unique_ptr<RawOTLPSink> NewRawOTLPSink(std::optional<storage::Outbox> outbox,
                                            std::optional<IngestScope> scope) {
  return std::make_unique<RawOTLPSink>(std::move(outbox), std::move(scope));
}

}  // namespace parvel::otelreceiver
