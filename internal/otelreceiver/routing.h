// Source routing: which connector a decoded export request really comes
// from. The bearer names one connector (the admission connector); the
// resources name their senders in "service.name" and "parvel.connector.id".
// A contradiction anywhere rejects the request, the recognised services
// decide the source, the credential decides when the resources name
// nothing, and only the Copilot credential may carry another connector's
// data. Pure functions, safe from any thread.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_ROUTING_H_
#define PARVEL_INTERNAL_OTELRECEIVER_ROUTING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otelreceiver/service_identity.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace parvel::otelreceiver {

using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using Attributes = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;
// One attribute list per resource element of a request, in request order.
using ResourceAttributes = std::vector<const Attributes*>;

// What one resource says about its sender.
struct ResourceRoute {
  bool service_recognized = false;
  std::string service_connector;  // when recognised
  std::string claimed_connector;  // trimmed "parvel.connector.id", or ""
  bool claimed_connector_known = false;
};

// None for a malformed resource: a routing key spelled with capitals or
// blanks, a value that is no safe non-blank string, or a key given twice.
std::optional<ResourceRoute> parseResourceRoute(const Attributes& attributes);

// The connector the resources and the admission connector agree on, or none.
std::optional<std::string> resolveSourceConnector(std::string_view admission_connector_id,
                                                  const ResourceAttributes& resources);

// An element without a resource gives an empty list.
ResourceAttributes logsResourceAttributes(const LogsRequest& request);
ResourceAttributes traceResourceAttributes(const TracesRequest& request);
ResourceAttributes metricsResourceAttributes(const MetricsRequest& request);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_ROUTING_H_
