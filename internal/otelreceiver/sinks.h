// What the receiver hands its neighbours: the privacy filter it runs on
// every admitted request, the raw sink that stores the filtered copy, the
// prompt sink that takes the unfiltered logs and traces, and the evidence
// sinks that learn which connector surfaces send data or present a refused
// credential. Implementations are called from many request threads at once.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_SINKS_H_
#define PARVEL_INTERNAL_OTELRECEIVER_SINKS_H_

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/identity/device_authorization.h"
#include "internal/otelreceiver/routing.h"

namespace parvel::otelreceiver {

// Cuts a decoded request down to what may be stored: writes the filtered
// copy of request into filtered, an empty message that may live on an
// arena (the copy's parts then live there too). The request itself is left
// as it is. An error refuses the request.
class RawPrivacyFilter {
 public:
  virtual ~RawPrivacyFilter() = default;
  virtual base::Status Logs(std::string_view connector_id, const LogsRequest& request,
                            LogsRequest& filtered) = 0;
  virtual base::Status Traces(std::string_view connector_id, const TracesRequest& request,
                              TracesRequest& filtered) = 0;
  virtual base::Status Metrics(std::string_view connector_id, const MetricsRequest& request,
                               MetricsRequest& filtered) = 0;
};

// What became of a request the raw sink accepted without an error.
enum class Acceptance {
  kStored,            // one outbox item was committed
  kNotAdmitted,       // the device did not admit the telemetry: dropped
  kBindingNotUsable,  // no binding usable for telemetry at the write: dropped
  kIdentityInvalid,   // the binding's identity is not valid: dropped
};

// Stores one filtered request of a signal ("logs", "traces", "metrics").
// ctx carries the request's held admission. Data the sink may not store is
// dropped without an error; the result tells a drop from a stored item.
class RawSink {
 public:
  virtual ~RawSink() = default;
  virtual base::Result<Acceptance> AcceptFiltered(const identity::TelemetryContext& ctx,
                                                  std::string_view connector_id,
                                                  std::string_view signal,
                                                  const google::protobuf::Message& message) = 0;
  // The same for a message the caller is done with: the sink may change it
  // (preparing it in place saves a copy of the whole request).
  virtual base::Result<Acceptance> AcceptFilteredInPlace(const identity::TelemetryContext& ctx,
                                                         std::string_view connector_id,
                                                         std::string_view signal,
                                                         google::protobuf::Message& message) {
    return AcceptFiltered(ctx, connector_id, signal, message);
  }
  // The device authorization the sink stores under, if it has one; the
  // receiver admits requests with the same one.
  virtual identity::DeviceAuthorization* Authorization() const { return nullptr; }
};

// The prompt queue's side of the rule that telemetry goes first: told when
// a telemetry unit starts being stored and when it is over, it holds its
// own work back meanwhile. Both calls are cheap and never block.
class TelemetryActivity {
 public:
  virtual ~TelemetryActivity() = default;
  virtual void BeginTelemetry() = 0;
  virtual void EndTelemetry() = 0;
};

// Takes the unfiltered logs and traces of admitted requests for prompt
// capture; never fails the request. The message is valid only during the
// call (it lives on the request's arena).
class PromptSink {
 public:
  virtual ~PromptSink() = default;
  virtual void AcceptPrompts(const identity::TelemetryContext& ctx, std::string_view connector_id,
                             const google::protobuf::Message& message) = 0;
};

// Telemetry of one connector surface arrived.
struct Evidence {
  // Carries the admission stamp of the request it came from.
  identity::TelemetryContext admission = base::Context::Background();
  std::string ConnectorID;
  std::string Provider;
  std::string Surface;
  base::Time ReceivedAt{};
};

// A request whose bearer matched no credential, naming the surface its body
// claims to come from.
struct AuthFailure {
  std::string ConnectorID;
  std::string Provider;
  std::string Surface;
  base::Time ReceivedAt{};
};

class EvidenceSink {
 public:
  virtual ~EvidenceSink() = default;
  virtual void Observe(const base::Context& ctx, const Evidence& evidence) = 0;
};

class AuthFailureSink {
 public:
  virtual ~AuthFailureSink() = default;
  virtual void ObserveAuthFailure(const base::Context& ctx, const AuthFailure& failure) = 0;
};

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_SINKS_H_
