/*
 * Turns the resources of OTLP logs, traces and metrics requests into connector evidence and
 * routes. A resource's service.name is mapped to a connector, provider and surface through
 * serviceIdentityForName. Evidence for the resolved connector keeps only resources whose route and
 * optional connector claim agree with it, deduplicated in order. connectorHint instead decodes a
 * raw body chosen by path into an arena-backed request and returns the first recognised route.
 */
#include "internal/otelreceiver/evidence.h"

#include <set>
#include <utility>

#include "internal/base/lower_case.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/request_arena.h"
#include "internal/otelreceiver/service_identity.h"
#include "internal/otelreceiver/wire_objects.h"

namespace parvel::otelreceiver {
namespace {

constexpr std::string_view kServiceNameKey = "service.name";
constexpr std::string_view kConnectorIDKey = "parvel.connector.id";
constexpr std::string_view kEntrypointKey = "app.entrypoint";

// Collects pointers to the resources' attribute lists; they point into the request, which outlives
// this call.
template <typename Elements>
std::vector<Evidence> ExtractFrom(std::string_view connector_id, const Elements& elements,
                                  base::Time received_at) {
  ResourceAttributes resources;
  for (const auto& element : elements) {
    if (element.has_resource()) resources.push_back(&element.resource().attributes());
  }
  return extractEvidence(connector_id, resources, received_at);
}

// The pointer to member picks the resource list, so one body of code serves all three signal
// types; the arena-backed request is gone on return, and the route holds copied strings.
template <typename Request, typename Elements>
std::optional<SurfaceRoute> FirstRoute(std::string_view body,
                                       Elements (Request::*elements)() const) {
  RequestArena arena;
  Request& request = *google::protobuf::Arena::CreateMessage<Request>(arena.get());
  if (!decodeBounded(body, request)) return std::nullopt;
  for (const auto& element : (request.*elements)()) {
    if (!element.has_resource()) continue;
    // The first resource that names a recognised service decides; later resources are not looked
    // at.
    if (auto route = routeFromResource(element.resource().attributes())) return route;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> evidenceAttribute(const Attributes& attributes, std::string_view key) {
  for (const auto& attribute : attributes) {
    if (attribute.key() != key) continue;
    if (!attribute.value().has_string_value()) return std::nullopt;
    // Trimmed before the safety check, so surrounding whitespace neither fails it nor reaches the
    // result.
    const std::string_view text = identity::TrimSpace(attribute.value().string_value());
    if (!safeEvidenceString(text)) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<SurfaceRoute> routeFromResource(const Attributes& attributes) {
  const auto service = evidenceAttribute(attributes, kServiceNameKey);
  if (!service) return std::nullopt;
  const auto identity = serviceIdentityForName(*service);
  if (!identity) return std::nullopt;
  SurfaceRoute route{std::string(identity->connector_id), std::string(identity->provider),
                     std::string(identity->surface)};
  // The service name is matched ignoring case, so Codex-App-Server also qualifies, but the
  // entrypoint is compared exactly: CLI keeps the identity's own surface.
  if (base::ToLowerUnicode(*service) == "codex-app-server") {
    const auto entrypoint = evidenceAttribute(attributes, kEntrypointKey);
    if (entrypoint && (*entrypoint == "cli" || *entrypoint == "desktop")) {
      route.surface = *entrypoint;
    }
  }
  return route;
}

std::optional<Evidence> evidenceFromResource(std::string_view connector_id,
                                             const Attributes& attributes, base::Time received_at) {
  const auto claimed = evidenceAttribute(attributes, kConnectorIDKey);
  // A resource without a connector claim is accepted; only a claim naming another connector drops
  // it.
  if (claimed && *claimed != connector_id) return std::nullopt;
  auto route = routeFromResource(attributes);
  // Also dropped: a resource whose service is unrecognised or belongs to another connector.
  if (!route || route->connector_id != connector_id) return std::nullopt;
  Evidence evidence;
  evidence.ConnectorID = std::move(route->connector_id);
  evidence.Provider = std::move(route->provider);
  evidence.Surface = std::move(route->surface);
  evidence.ReceivedAt = received_at;
  return evidence;
}

std::vector<Evidence> extractEvidence(std::string_view connector_id,
                                      const ResourceAttributes& resources, base::Time received_at) {
  std::vector<Evidence> out;
  if (connector_id.empty() || base::IsZero(received_at)) return out;
  std::set<std::string, std::less<>> seen;
  for (const Attributes* attributes : resources) {
    auto evidence = evidenceFromResource(connector_id, *attributes, received_at);
    if (!evidence) continue;
    // NUL bytes separate the three parts, so provider a with surface bc and provider ab with
    // surface c give different keys.
    std::string key = evidence->ConnectorID;
    key.push_back('\0');
    key += evidence->Provider;
    key.push_back('\0');
    key += evidence->Surface;
    // A duplicate keeps its first occurrence, and the output follows the order of the resources.
    if (seen.insert(std::move(key)).second) out.push_back(std::move(*evidence));
  }
  return out;
}

std::vector<Evidence> ExtractLogsEvidence(std::string_view connector_id, const LogsRequest* request,
                                          base::Time received_at) {
  if (request == nullptr) return {};
  return ExtractFrom(connector_id, request->resource_logs(), received_at);
}

std::vector<Evidence> ExtractTracesEvidence(std::string_view connector_id,
                                            const TracesRequest* request, base::Time received_at) {
  if (request == nullptr) return {};
  return ExtractFrom(connector_id, request->resource_spans(), received_at);
}

std::vector<Evidence> ExtractMetricsEvidence(std::string_view connector_id,
                                             const MetricsRequest* request,
                                             base::Time received_at) {
  if (request == nullptr) return {};
  return ExtractFrom(connector_id, request->resource_metrics(), received_at);
}

// Paths are compared exactly, so a trailing slash or a query string gives no hint.
std::optional<SurfaceRoute> connectorHint(std::string_view path, std::string_view body) {
  if (path == "/v1/logs") return FirstRoute(body, &LogsRequest::resource_logs);
  if (path == "/v1/traces") return FirstRoute(body, &TracesRequest::resource_spans);
  if (path == "/v1/metrics") return FirstRoute(body, &MetricsRequest::resource_metrics);
  return std::nullopt;
}

}  // namespace parvel::otelreceiver
