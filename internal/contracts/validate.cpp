/*
 * Field checks for connector snapshots and capability pairs, reporting the first fault as a
 * SCHEMA_INVALID error with a JSON pointer and an empty request id. Each enumerated member is
 * compared exactly against a fixed list of accepted words. The optional members accept the empty
 * string, while surface and both capability levels do not.
 */
#include "internal/contracts/validate.h"

#include <cmath>

#include "internal/base/time_text.h"

namespace parvel::contracts {
namespace {

// Upper bound on aggregate_samples: 64 samples pass, 65 fail.
constexpr size_t kMaxAggregateSamples = 64;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Accepted only when base::ParseRFC3339 parses the text; a bare date such as "2025-01-02" is
// refused, as the tests show.
bool validTimestamp(std::string_view v) { return base::ParseRFC3339(v).has_value(); }
bool validSurface(std::string_view v) { return OneOf(v, {"cli", "ide", "desktop", "unknown"}); }
bool validCapability(std::string_view v) {
  return OneOf(v, {"full", "partial", "unknown", "unsupported", "monitor_only"});
}
bool validOTelSupport(std::string_view v) {
  return OneOf(v, {"", "supported", "unsupported", "unknown"});
}
bool validConnectorConfiguration(std::string_view v) {
  return OneOf(v, {"", "configured", "needs_configuration", "conflict", "unknown"});
}
bool validConnectorTelemetry(std::string_view v) {
  return OneOf(v, {"", "receiving", "idle", "not_seen"});
}
bool validConfigurationMode(std::string_view v) { return OneOf(v, {"", "write", "monitor_only"}); }

}  // namespace

// recovery stays empty; pointer and id are copied into owned strings, so the error does not depend
// on the views passed in.
ContractError SchemaError(std::string_view pointer, std::string_view request_id) {
  return ContractError{.code = "SCHEMA_INVALID",
                       .json_pointer = std::string(pointer),
                       .request_id = std::string(request_id),
                       .recovery = {}};
}

// Either bad level yields the same "/capability" pointer, so the error does not say which level
// failed.
std::optional<ContractError> ValidateConnectorCapability(const ConnectorCapability& capability) {
  if (!validCapability(capability.telemetry) || !validCapability(capability.control)) {
    return SchemaError("/capability", "");
  }
  return std::nullopt;
}

std::optional<ContractError> ValidateConnectorSnapshot(const ConnectorSnapshot& s) {
  // Missing required members and an unparseable updated_at share the pointer "/", and this group
  // is checked before any per-member pointer.
  if (s.schema_version != kSchemaVersion || s.connector_id.empty() || s.provider.empty() ||
      s.surface.empty() || s.status.empty() || s.version.empty() || s.updated_at.empty() ||
      !validTimestamp(s.updated_at)) {
    return SchemaError("/", "");
  }
  if (!validSurface(s.surface)) return SchemaError("/surface", "");
  if (auto err = ValidateConnectorCapability(s.capability)) return err;
  // A connector may be installed and stopped, or neither, but a running one must be installed.
  if (s.running && !s.installed) return SchemaError("/running", "");
  if (!validOTelSupport(s.otel_support)) return SchemaError("/otel_support", "");
  if (!validConnectorConfiguration(s.configuration)) return SchemaError("/configuration", "");
  if (!validConnectorTelemetry(s.telemetry_state)) return SchemaError("/telemetry_state", "");
  if (!validConfigurationMode(s.configuration_mode)) return SchemaError("/configuration_mode", "");
  // last_seen is optional: only a non-empty value must parse.
  if (!s.last_seen.empty() && !validTimestamp(s.last_seen)) return SchemaError("/last_seen", "");
  if (s.aggregate_samples.size() > kMaxAggregateSamples) return SchemaError("/aggregate_samples", "");
  for (double sample : s.aggregate_samples) {
    // isfinite comes first because NaN compares false with both bounds and would otherwise pass; 0
    // and 1 themselves are accepted.
    if (!std::isfinite(sample) || sample < 0 || sample > 1) return SchemaError("/aggregate_samples", "");
  }
  return std::nullopt;
}

}  // namespace parvel::contracts
