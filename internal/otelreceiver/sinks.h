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

// Cuts a decoded request down to what may be stored; the request itself is
// left as it is. An error refuses the request.
class RawPrivacyFilter {
 public:
  virtual ~RawPrivacyFilter() = default;
  virtual base::Result<LogsRequest> Logs(std::string_view connector_id,
                                         const LogsRequest& request) = 0;
  virtual base::Result<TracesRequest> Traces(std::string_view connector_id,
                                             const TracesRequest& request) = 0;
  virtual base::Result<MetricsRequest> Metrics(std::string_view connector_id,
                                               const MetricsRequest& request) = 0;
};

// Stores one filtered request of a signal ("logs", "traces", "metrics").
// ctx carries the request's held admission; success also covers data the
// sink dropped because the telemetry is no longer admitted.
class RawSink {
 public:
  virtual ~RawSink() = default;
  virtual base::Status AcceptFiltered(const identity::TelemetryContext& ctx,
                                      std::string_view connector_id, std::string_view signal,
                                      const google::protobuf::Message& message) = 0;
  // The device authorization the sink stores under, if it has one; the
  // receiver admits requests with the same one.
  virtual identity::DeviceAuthorization* Authorization() const { return nullptr; }
};

// Takes the unfiltered logs and traces of admitted requests for prompt
// capture; never fails the request.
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
