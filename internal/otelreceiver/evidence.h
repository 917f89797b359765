// Connector evidence: which connector surface sent a request, read from its
// resources, and which surface a request with a refused credential claims
// to come from. The receiver queues the evidence for its evidence worker
// (receiver.h) and reports the refusals at once.
//
// Pure functions, safe from any thread.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_EVIDENCE_H_
#define PARVEL_INTERNAL_OTELRECEIVER_EVIDENCE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/otelreceiver/routing.h"
#include "internal/otelreceiver/sinks.h"

namespace parvel::otelreceiver {

// A connector surface named by a resource.
struct SurfaceRoute {
  std::string connector_id;
  std::string provider;
  std::string surface;
};

// The first attribute named key, trimmed, when its value is safe text;
// none otherwise (a later attribute of the same name is not consulted).
std::optional<std::string> evidenceAttribute(const Attributes& attributes, std::string_view key);

// The surface a resource's recognised "service.name" stands for; the Codex
// app server's "app.entrypoint" ("cli" or "desktop", exactly) names its
// surface.
std::optional<SurfaceRoute> routeFromResource(const Attributes& attributes);

// The evidence of one resource for the resolved connector: none when the
// resource claims another connector or its service is another connector's.
std::optional<Evidence> evidenceFromResource(std::string_view connector_id,
                                             const Attributes& attributes, base::Time received_at);

// The evidence of each resource in order, the first of each connector,
// provider and surface kept; nothing for an empty connector or a zero time.
std::vector<Evidence> extractEvidence(std::string_view connector_id,
                                      const ResourceAttributes& resources, base::Time received_at);

// Over the elements that have a resource.
std::vector<Evidence> ExtractLogsEvidence(std::string_view connector_id, const LogsRequest* request,
                                          base::Time received_at);
std::vector<Evidence> ExtractTracesEvidence(std::string_view connector_id,
                                            const TracesRequest* request, base::Time received_at);
std::vector<Evidence> ExtractMetricsEvidence(std::string_view connector_id,
                                             const MetricsRequest* request, base::Time received_at);

// The surface a request body of the signal's path names first; none when
// the body does not decode or names no recognised service.
std::optional<SurfaceRoute> connectorHint(std::string_view path, std::string_view body);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_EVIDENCE_H_
