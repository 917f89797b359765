/*
 * Turns probe results, telemetry evidence and refused credentials into connector snapshots, and
 * merges each new scan with what the previous list knew. Capability comes from a fixed rule table
 * keyed by connector id, provider and surface, checked in order for a matching rule, a valid
 * version, the minimum version and any required features. snapshotFor and the evidence and
 * credential functions fill fields first and call deriveStatus last, because status is computed
 * only from the other fields and goes stale if they change after it. mergeEvidence copies forward
 * telemetry, credential failures and the last good picture, then sorts.
 */
#include "internal/connectors/lifecycle/rules.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "internal/telemetry/semantic_version.h"

namespace parvel::lifecycle {
namespace {

constexpr uint32_t kSchemaVersion = 1;

struct RequiredFeature {
  std::string_view name;
  std::string_view recovery;
};

struct CapabilityRule {
  std::string_view connector_id;
  std::string_view provider;
  std::string_view surface;
  std::string_view minimum;
  std::string_view recovery_below_minimum;
  std::string_view mode;
  // A rule with fewer than two features leaves the rest value-initialized, and the loop in
  // resolveTelemetryCapability stops at the first empty name.
  std::array<RequiredFeature, 2> features;  // empty names end the list
};

// A probe must match a row on all three key fields; a codex "ide" probe, for example, has no row
// and resolves to unknown with the unsupported-surface recovery. Only the github_copilot row lists
// features, checked in the order written.
constexpr std::array<CapabilityRule, 5> kCapabilityRules{{
    {"codex", "openai-codex", "desktop", "0.100.0", kRecoveryUpdateClient, "write", {}},
    {"codex", "openai-codex", "cli", "0.100.0", kRecoveryUpdateClient, "write", {}},
    {"claude_code",
     "anthropic-claude-code",
     "desktop",
     "2.1.0",
     kRecoveryUpdateClient,
     "write",
     {}},
    {"claude_code", "anthropic-claude-code", "cli", "2.1.0", kRecoveryUpdateClient, "write", {}},
    {"github_copilot",
     "github-copilot",
     "ide",
     "0.44.0",
     "update_copilot_otel_extension",
     "write",
     {{{kFeatureCopilotOTel, "update_copilot_otel_extension"},
       {kFeatureVSCodeSupported, "update_vscode"}}}},
}};

bool oneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

bool capabilityLevel(std::string_view v) {
  return oneOf(v, {"full", "partial", "unknown", "unsupported", "monitor_only"});
}

// Leaves support "unknown" rather than "unsupported", so deriveStatus reports "unknown"; control
// is left empty for ResolveCapability to set.
Capability undetermined(std::string_view recovery) {
  return Capability{.support = "unknown",
                    .telemetry = "unknown",
                    .control = "",
                    .configure_mode = "monitor_only",
                    .recovery = std::string(recovery)};
}

// An unmatched surface outranks an invalid version, which outranks a version below the minimum,
// which outranks a missing feature. A feature counts only when present with a true value: for
// github_copilot, a map without the OTel flag yields update_copilot_otel_extension, and one with
// that flag true but the editor flag false yields update_vscode.
Capability resolveTelemetryCapability(const ProbeResult& result) {
  const auto rule =
      std::find_if(kCapabilityRules.begin(), kCapabilityRules.end(), [&](const auto& r) {
        return r.connector_id == result.key.connector_id && r.provider == result.key.provider &&
               r.surface == result.key.surface;
      });
  if (rule == kCapabilityRules.end()) return undetermined(kRecoveryUnsupportedSurface);
  if (!telemetry::ValidSemanticVersion(result.version)) {
    return undetermined(kRecoveryVersionInvalid);
  }
  if (!telemetry::SemanticVersionAtLeast(result.version, rule->minimum)) {
    return Capability{.support = "unsupported",
                      .telemetry = "unsupported",
                      .control = "",
                      .configure_mode = "monitor_only",
                      .recovery = std::string(rule->recovery_below_minimum)};
  }
  for (const RequiredFeature& feature : rule->features) {
    if (feature.name.empty()) break;
    const auto it = result.features.find(feature.name);
    if (it == result.features.end() || !it->second) return undetermined(feature.recovery);
  }
  // Success here is "partial" telemetry with the rule's mode and no recovery, so any recovery the
  // snapshot shows must come from the inspector.
  return Capability{.support = "supported",
                    .telemetry = "partial",
                    .control = "",
                    .configure_mode = std::string(rule->mode),
                    .recovery = ""};
}

// A snapshot with the fields every default snapshot shares.
ConnectorSnapshot baseSnapshot(const SurfaceKey& key, base::Time now) {
  // installed, running, status and recovery are not set here; callers fill them and then derive
  // the status.
  ConnectorSnapshot s;
  s.schema_version = kSchemaVersion;
  s.connector_id = key.connector_id;
  s.provider = key.provider;
  s.surface = key.surface;
  s.version = "unknown";
  s.capability = {.telemetry = "unknown", .control = "unsupported"};
  s.otel_support = "unknown";
  s.configuration = "unknown";
  s.configuration_mode = "monitor_only";
  s.telemetry_state = "not_seen";
  // updated_at records the scan or event time; last_seen stays empty until evidence arrives.
  s.updated_at = base::FormatRecordTime(now);
  return s;
}

// The key of evidence or a failure, with the connector's provider when
// none came with it.
SurfaceKey reportedKey(const SurfaceKey& key) {
  // A key {codex, "", cli} is reported under openai-codex; an unrecognized connector id gets
  // "unknown".
  SurfaceKey k = key;
  if (k.provider.empty()) k.provider = providerForConnector(k.connector_id);
  return k;
}

bool carriesTelemetry(const ConnectorSnapshot& s) {
  return !s.last_seen.empty() && (s.telemetry_state == "receiving" || s.telemetry_state == "idle");
}

// Returns the first entry with the same id, provider and surface; the pointer refers into list and
// stays valid only while list is not resized.
const ConnectorSnapshot* findByKey(const std::vector<ConnectorSnapshot>& list,
                                   const ConnectorSnapshot& like) {
  for (const auto& s : list) {
    if (sameKey(s, like)) return &s;
  }
  return nullptr;
}

}  // namespace

Capability DefaultCapability() {
  return Capability{.support = "unknown",
                    .telemetry = "unknown",
                    .control = "unsupported",
                    .configure_mode = "monitor_only",
                    .recovery = ""};
}

Capability ResolveCapability(const ProbeResult& result) {
  Capability c = resolveTelemetryCapability(result);
  // Overwritten whatever the rule produced, so capabilities from this resolver never claim
  // control.
  c.control = "unsupported";
  return c;
}

bool isRestartRecovery(std::string_view recovery) {
  return oneOf(recovery, {"restart_codex", "restart_claude", "restart_vscode"});
}

std::string providerForConnector(std::string_view connector_id) {
  if (connector_id == "codex") return "openai-codex";
  if (connector_id == "claude_code") return "anthropic-claude-code";
  if (connector_id == "github_copilot") return "github-copilot";
  return "unknown";
}

bool validSurface(std::string_view surface) {
  return oneOf(surface, {"cli", "ide", "desktop", "unknown"});
}

ConnectorSnapshot snapshotFor(const base::Context& ctx, const ProbeResult& result, base::Time now,
                              const CapabilityResolver& resolver,
                              ConfigurationInspector* inspector) {
  // A resolver may return any words, so each field is forced into its allowed set: other support
  // words and telemetry levels become "unknown", and any mode but "write" becomes "monitor_only".
  Capability c = resolver ? resolver(result) : DefaultCapability();
  if (!oneOf(c.support, {"supported", "unsupported", "unknown"})) c.support = "unknown";
  if (!capabilityLevel(c.telemetry)) c.telemetry = "unknown";
  if (!oneOf(c.configure_mode, {"write", "monitor_only"})) c.configure_mode = "monitor_only";

  ConnectorSnapshot s = baseSnapshot(result.key, now);
  if (!result.version.empty()) s.version = result.version;
  s.capability.telemetry = c.telemetry;
  s.installed = result.installed;
  // A running report without an install is ignored, so running implies installed.
  s.running = result.running && result.installed;
  s.otel_support = c.support;
  s.configuration_mode = c.configure_mode;
  s.recovery = c.recovery;
  // The inspector is asked only about installed surfaces whose capability is supported; an empty
  // configuration maps to "unknown", and a non-empty recovery replaces the capability's.
  if (s.installed && c.support == "supported" && inspector != nullptr) {
    Inspection found = inspector->Inspect(ctx, result.key);
    s.configuration = found.configuration.empty() ? "unknown" : std::move(found.configuration);
    if (!found.recovery.empty()) s.recovery = std::move(found.recovery);
  }
  s.status = deriveStatus(s);
  return s;
}

ConnectorSnapshot unknownSnapshot(const SurfaceKey& key, base::Time now) {
  ConnectorSnapshot s = baseSnapshot(key, now);
  // Set directly rather than derived, since installed was never filled.
  s.status = "unknown";
  s.recovery = kRecoveryDiscoveryUnavailable;
  return s;
}

ConnectorSnapshot telemetryOnlySnapshot(const Evidence& evidence, base::Time now) {
  // otel_support keeps its "unknown" from baseSnapshot, so deriveStatus returns "unknown" although
  // installed and configured are set.
  ConnectorSnapshot s = baseSnapshot(reportedKey(evidence.key), now);
  if (!evidence.version.empty()) s.version = evidence.version;
  s.installed = true;
  s.configuration = "configured";
  s.recovery = kRecoveryAwaitingSurfaceDiscovery;
  s.status = deriveStatus(s);
  return s;
}

ConnectorSnapshot authFailureSnapshot(const AuthFailure& failure, base::Time now) {
  ConnectorSnapshot s = baseSnapshot(reportedKey(failure.key), now);
  s.status = deriveStatus(s);
  return s;
}

// Order matters: install, then capability, then a credential failure ahead of live telemetry, so
// an installed, supported, receiving snapshot with telemetry_auth_failed reports "auth_failed".
// Only the three configuration words pass through as status.
std::string deriveStatus(const ConnectorSnapshot& s) {
  if (!s.installed) return "not_installed";
  if (s.otel_support == "unsupported") return "unsupported";
  if (s.otel_support == "unknown") return "unknown";
  if (s.recovery == kRecoveryTelemetryAuthFailed) return "auth_failed";
  if (s.telemetry_state == "receiving") return "receiving";
  if (s.telemetry_state == "idle") return "idle";
  if (oneOf(s.configuration, {"conflict", "configured", "needs_configuration"})) {
    return s.configuration;
  }
  return "unknown";
}

bool sameSnapshot(const ConnectorSnapshot& a, const ConnectorSnapshot& b) {
  // Works on copies so the callers' snapshots keep their times; two scans differing only in when
  // they ran compare equal.
  ConnectorSnapshot x = a, y = b;
  x.updated_at.clear();
  y.updated_at.clear();
  x.last_seen.clear();
  y.last_seen.clear();
  return x == y;
}

void applyEvidence(ConnectorSnapshot& s, const Evidence& evidence, base::Time now) {
  s.installed = true;
  s.configuration = "configured";
  s.telemetry_state = "receiving";
  s.last_seen = base::FormatRecordTime(evidence.received_at);
  s.updated_at = base::FormatRecordTime(now);
  // Fresh evidence always clears a credential failure, but clears a restart recovery only when the
  // evidence says its marker was cleared.
  if (s.recovery == kRecoveryTelemetryAuthFailed) {
    s.recovery.clear();
  } else if (evidence.restart_marker_cleared && isRestartRecovery(s.recovery)) {
    s.recovery.clear();
  }
  // A version from the probe is kept; evidence fills only one that is empty or "unknown".
  if (s.version.empty() || s.version == "unknown") {
    s.version = evidence.version.empty() ? "unknown" : evidence.version;
  }
  // Placed after the clearing above, so evidence on the "unknown" surface always ends with
  // identify_otel_surface.
  if (evidence.key.surface == "unknown") s.recovery = kRecoveryIdentifyOTelSurface;
  s.status = deriveStatus(s);
}

void applyAuthFailure(ConnectorSnapshot& s, const AuthFailure& failure, base::Time now) {
  s.updated_at = base::FormatRecordTime(now);
  // A credential failure on an "unknown" surface that has never seen telemetry leaves it not
  // installed, so deriveStatus returns "not_installed" whatever the recovery becomes.
  if (failure.key.surface == "unknown" && s.telemetry_state == "not_seen") {
    s.installed = false;
    s.configuration = "unknown";
    s.last_seen.clear();
  }
  // A pending restart recovery outranks the credential failure and is kept.
  if (!isRestartRecovery(s.recovery)) s.recovery = kRecoveryTelemetryAuthFailed;
  s.status = deriveStatus(s);
}

std::vector<ConnectorSnapshot> mergeEvidence(const std::vector<ConnectorSnapshot>& previous,
                                             std::vector<ConnectorSnapshot> next) {
  for (ConnectorSnapshot& n : next) {
    const ConnectorSnapshot* p = findByKey(previous, n);
    if (p == nullptr) continue;
    // Only snapshots with a previous match change. A failed probe takes the previous snapshot
    // whole, keeping just the new updated_at; a remembered credential failure stays and status is
    // rederived, otherwise recovery becomes discovery_unavailable with status "unknown".
    if (n.recovery == kRecoveryDiscoveryUnavailable) {
      // The probe failed: keep the last known picture.
      std::string updated = std::move(n.updated_at);
      n = *p;
      n.updated_at = std::move(updated);
      if (p->recovery == kRecoveryTelemetryAuthFailed) {
        n.status = deriveStatus(n);
      } else {
        n.recovery = kRecoveryDiscoveryUnavailable;
        n.status = "unknown";
      }
    } else if (p->recovery == kRecoveryTelemetryAuthFailed) {
      // A credential failure outlives scans until newer evidence clears it.
      if (!isRestartRecovery(n.recovery)) n.recovery = kRecoveryTelemetryAuthFailed;
      // Telemetry is copied only if the surface had been seen, so an unseen previous snapshot
      // leaves the scan's state alone.
      if (!p->last_seen.empty()) {
        n.telemetry_state = p->telemetry_state;
        n.last_seen = p->last_seen;
      }
      n.status = deriveStatus(n);
    } else if (carriesTelemetry(*p)) {
      // In write mode the scan's inspected configuration stands; otherwise the previous
      // configuration travels with its telemetry.
      if (n.configuration_mode != "write") n.configuration = p->configuration;
      n.telemetry_state = p->telemetry_state;
      n.last_seen = p->last_seen;
      n.status = deriveStatus(n);
    }
  }
  std::vector<ConnectorSnapshot> kept;
  // Previous "unknown"-surface snapshots carrying telemetry survive when the new list lacks them;
  // they are collected apart so next does not grow while findByKey searches it.
  for (const ConnectorSnapshot& p : previous) {
    if (p.surface == "unknown" && carriesTelemetry(p) && findByKey(next, p) == nullptr) {
      kept.push_back(p);
    }
  }
  next.insert(next.end(), kept.begin(), kept.end());
  // Sorting after the append places the kept snapshots by key among the rest.
  sortSnapshots(next);
  return next;
}

void sortSnapshots(std::vector<ConnectorSnapshot>& list) {
  // std::string comparison is bytewise, so "claude_code" sorts before "codex"; the stable sort
  // keeps equal keys in input order.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return std::tie(a.connector_id, a.provider, a.surface) <
           std::tie(b.connector_id, b.provider, b.surface);
  });
}

bool sameKey(const ConnectorSnapshot& a, const ConnectorSnapshot& b) {
  return a.connector_id == b.connector_id && a.provider == b.provider && a.surface == b.surface;
}

}  // namespace parvel::lifecycle
