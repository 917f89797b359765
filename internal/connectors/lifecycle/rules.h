// The values of a connector snapshot: the default snapshots, how a probe
// result becomes a snapshot, the telemetry capability a version allows,
// the status derived from the other fields, and what telemetry evidence, a
// refused credential and a new scan do to a snapshot. Pure functions; the
// lifecycle service applies them under its lock.
//
// Times in snapshots are written as UTC RFC 3339 texts with at most nine
// fractional digits, trailing zeros dropped (base::FormatRecordTime).
#ifndef PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_RULES_H_
#define PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_RULES_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time_text.h"
#include "internal/connectors/lifecycle/surface.h"

namespace parvel::lifecycle {

// Feature names of the GitHub Copilot surface.
inline constexpr std::string_view kFeatureCopilotOTel = "github.copilot.chat.otel.enabled";
inline constexpr std::string_view kFeatureVSCodeSupported = "vscode.version.supported";

// Recovery words written here.
inline constexpr std::string_view kRecoveryDiscoveryUnavailable = "discovery_unavailable";
inline constexpr std::string_view kRecoveryTelemetryAuthFailed = "telemetry_auth_failed";
inline constexpr std::string_view kRecoveryAwaitingSurfaceDiscovery = "awaiting_surface_discovery";
inline constexpr std::string_view kRecoveryIdentifyOTelSurface = "identify_otel_surface";
inline constexpr std::string_view kRecoveryUnsupportedSurface = "unsupported_connector_surface";
inline constexpr std::string_view kRecoveryVersionInvalid = "version_unavailable_or_invalid";
inline constexpr std::string_view kRecoveryUpdateClient = "update_client_otel_version";

// The capability when no resolver is given: {"unknown", "unknown",
// "unsupported", "monitor_only", no recovery}.
Capability DefaultCapability();

// The telemetry capability of a surface at its version and features, with
// control "unsupported".
Capability ResolveCapability(const ProbeResult& result);

// "restart_codex", "restart_claude", "restart_vscode": they outrank a
// credential failure.
bool isRestartRecovery(std::string_view recovery);

// The provider of a connector id; "unknown" for an id outside the three.
std::string providerForConnector(std::string_view connector_id);

bool validSurface(std::string_view surface);

// The snapshot of one probe result at scan time now. resolver may be empty
// (the default capability); inspector may be null (configuration stays
// "unknown"), else it is asked with ctx for installed, supported surfaces.
ConnectorSnapshot snapshotFor(const base::Context& ctx, const ProbeResult& result, base::Time now,
                              const CapabilityResolver& resolver,
                              ConfigurationInspector* inspector);

// The snapshot of a surface whose probe failed.
ConnectorSnapshot unknownSnapshot(const SurfaceKey& key, base::Time now);
// The new snapshot of a surface known only from telemetry, before the
// evidence rules apply.
ConnectorSnapshot telemetryOnlySnapshot(const Evidence& evidence, base::Time now);
// The new snapshot of a surface known only from a refused credential,
// before the credential-failure rules apply.
ConnectorSnapshot authFailureSnapshot(const AuthFailure& failure, base::Time now);

std::string deriveStatus(const ConnectorSnapshot& snapshot);

// Equal in every field but "updated_at" and "last_seen".
bool sameSnapshot(const ConnectorSnapshot& a, const ConnectorSnapshot& b);

// The evidence rules: the surface is receiving, configured and seen at the
// evidence's time; updated at now.
void applyEvidence(ConnectorSnapshot& snapshot, const Evidence& evidence, base::Time now);
// The credential-failure rules.
void applyAuthFailure(ConnectorSnapshot& snapshot, const AuthFailure& failure, base::Time now);

// The new scan's list with what previous knew beyond a scan carried over:
// telemetry evidence, credential failures, the last picture of surfaces
// whose probe failed, and telemetry-only snapshots of the "unknown" surface.
// Sorted in snapshot order.
std::vector<ConnectorSnapshot> mergeEvidence(const std::vector<ConnectorSnapshot>& previous,
                                             std::vector<ConnectorSnapshot> next);

// Snapshot order: by connector id, then provider, then surface, bytewise.
void sortSnapshots(std::vector<ConnectorSnapshot>& list);
bool sameKey(const ConnectorSnapshot& a, const ConnectorSnapshot& b);

}  // namespace parvel::lifecycle

#endif  // PARVEL_INTERNAL_CONNECTORS_LIFECYCLE_RULES_H_
