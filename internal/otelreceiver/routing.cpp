/*
 * Reads each resource's routing attributes into a ResourceRoute and, from those routes and the
 * bearer's admission connector, picks the source connector of an export request or rejects it. The
 * signal helpers turn a request into one attribute-list pointer per resource element, and
 * resolveSourceConnector parses those lists in order with parseResourceRoute. The pointers point
 * into the request or to one static empty list, so the request must outlive the list built from
 * it.
 */
#include "internal/otelreceiver/routing.h"

#include "internal/base/lower_case.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/credentials.h"

namespace parvel::otelreceiver {
namespace {

constexpr std::string_view kServiceNameKey = "service.name";
constexpr std::string_view kConnectorIDKey = "parvel.connector.id";

bool knownConnectorID(std::string_view id) {
  return id == kCodex || id == kClaudeCode || id == kGitHubCopilot;
}

// A function-local static, so an element without a resource gets a pointer that stays valid for
// the whole program.
const Attributes& EmptyAttributes() {
  static const Attributes empty;
  return empty;
}

template <typename Elements>
ResourceAttributes Collect(const Elements& elements) {
  ResourceAttributes lists;
  lists.reserve(static_cast<size_t>(elements.size()));
  for (const auto& element : elements) {
    lists.push_back(element.has_resource() ? &element.resource().attributes() : &EmptyAttributes());
  }
  return lists;
}

}  // namespace

std::optional<ResourceRoute> parseResourceRoute(const Attributes& attributes) {
  ResourceRoute route;
  bool seen_service = false, seen_claim = false;
  for (const auto& attribute : attributes) {
    // Keys are folded only to find the routing keys; a folded match whose raw spelling differs is
    // rejected below, so "Service.Name" fails the request instead of being skipped.
    const std::string key = base::ToLowerUnicode(identity::TrimSpace(attribute.key()));
    if (key != kServiceNameKey && key != kConnectorIDKey) continue;
    if (key != attribute.key()) return std::nullopt;
    if (!attribute.has_value() ||
        attribute.value().value_case() !=
            opentelemetry::proto::common::v1::AnyValue::kStringValue ||
        !safeEvidenceString(attribute.value().string_value())) {
      return std::nullopt;
    }
    const std::string_view value = identity::TrimSpace(attribute.value().string_value());
    if (value.empty()) return std::nullopt;
    if (key == kServiceNameKey) {
      if (seen_service) return std::nullopt;
      seen_service = true;
      // An unrecognised service name is no error; it leaves service_recognized false, so that
      // resource does not decide the source.
      if (auto identity = serviceIdentityForName(value)) {
        route.service_recognized = true;
        route.service_connector = std::string(identity->connector_id);
      }
    } else {
      if (seen_claim) return std::nullopt;
      seen_claim = true;
      route.claimed_connector = std::string(value);
      route.claimed_connector_known = knownConnectorID(value);
    }
  }
  return route;
}

std::optional<std::string> resolveSourceConnector(std::string_view admission_connector_id,
                                                  const ResourceAttributes& resources) {
  const bool copilot = admission_connector_id == kGitHubCopilot;
  if (copilot && resources.empty()) return std::nullopt;
  std::string known_source;
  for (const Attributes* attributes : resources) {
    auto route = parseResourceRoute(*attributes);
    if (!route) return std::nullopt;
    // Every resource sent with the Copilot credential must name its service.
    if (copilot && !route->service_recognized) return std::nullopt;
    if (route->service_recognized) {
      // All recognised services must map to one connector; claude-code followed by codex_exec
      // fails here.
      if (!known_source.empty() && known_source != route->service_connector) return std::nullopt;
      if (!route->claimed_connector.empty() &&
          route->claimed_connector != route->service_connector) {
        return std::nullopt;
      }
      known_source = route->service_connector;
    } else if (route->claimed_connector_known &&
               route->claimed_connector != admission_connector_id) {
      // Without a recognised service, only a claim naming a known connector counts, and it must be
      // the credential's; an unknown claim is ignored.
      return std::nullopt;
    }
  }
  // Trace: admission codex, one resource with service claude-code and claim claude_code; the claim
  // matches its service, known_source becomes claude_code, which differs from codex, and the
  // credential is not Copilot, so the request is rejected.
  if (known_source.empty() || known_source == admission_connector_id) {
    return std::string(admission_connector_id);
  }
  // Only the Copilot credential may forward Claude Code or Codex data; every other mismatch is
  // rejected.
  if (copilot && (known_source == kClaudeCode || known_source == kCodex)) return known_source;
  return std::nullopt;
}

ResourceAttributes logsResourceAttributes(const LogsRequest& request) {
  return Collect(request.resource_logs());
}

ResourceAttributes traceResourceAttributes(const TracesRequest& request) {
  return Collect(request.resource_spans());
}

ResourceAttributes metricsResourceAttributes(const MetricsRequest& request) {
  return Collect(request.resource_metrics());
}

}  // namespace parvel::otelreceiver
