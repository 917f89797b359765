/*
 * Checks the rules the lifecycle service builds on: how a status is chosen from a snapshot's
 * fields, how a probe's version and features become a capability, and how a probe result becomes a
 * snapshot with an optional inspector. It also checks how telemetry evidence and credential
 * failures change a snapshot afterwards. The last tests merge an earlier snapshot list with a
 * fresh scan, and compare snapshots while ignoring their times. Snapshots are built only through
 * the rule functions, in the order the service uses: scan first, then evidence and failures on
 * top.
 */
#include "internal/connectors/lifecycle/rules.h"

#include <gtest/gtest.h>

#include "internal/connectors/lifecycle/lifecycle_testing.h"

namespace parvel::lifecycle {
namespace {

using namespace std::chrono_literals;

using namespace testing;

// An inspector that gives the same inspection for every surface and records each key it was asked
// about, so a test can show whether a surface was inspected at all.
class FixedInspector final : public ConfigurationInspector {
 public:
  explicit FixedInspector(Inspection answer) : answer_(std::move(answer)) {}
  Inspection Inspect(const base::Context&, const SurfaceKey& key) override {
    asked.push_back(key);
    return answer_;
  }
  // Keys in call order. It is checked empty to show that a surface that is not installed skips
  // inspection.
  std::vector<SurfaceKey> asked;

 private:
  Inspection answer_;
};

// Rows run from the highest-priority rule down. Each row keeps the fields that would trigger later
// rules, so its expected word proves the earlier rule won. For example, the second row is
// installed with a credential-failure recovery and receiving telemetry, yet unsupported OTel
// support gives "unsupported". The sixth row shows that a restart recovery does not count as a
// failure, and that idle telemetry outranks a conflicting configuration.
TEST(RulesTest, DeriveStatusTakesTheFirstMatchingRule) {
  struct Case {
    bool installed;
    std::string otel, recovery, telemetry, configuration, want;
  };
  const Case cases[] = {
      {false, "supported", "telemetry_auth_failed", "receiving", "configured", "not_installed"},
      {true, "unsupported", "telemetry_auth_failed", "receiving", "configured", "unsupported"},
      {true, "unknown", "telemetry_auth_failed", "receiving", "configured", "unknown"},
      {true, "supported", "telemetry_auth_failed", "receiving", "configured", "auth_failed"},
      {true, "supported", "", "receiving", "configured", "receiving"},
      {true, "supported", "restart_codex", "idle", "conflict", "idle"},
      {true, "supported", "", "not_seen", "conflict", "conflict"},
      {true, "supported", "", "not_seen", "needs_configuration", "needs_configuration"},
      {true, "supported", "", "not_seen", "configured", "configured"},
      {true, "supported", "", "not_seen", "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    ConnectorSnapshot s;
    s.installed = c.installed;
    s.otel_support = c.otel;
    s.recovery = c.recovery;
    s.telemetry_state = c.telemetry;
    s.configuration = c.configuration;
    // The expected word is streamed so a failing row can be told apart from the others.
    EXPECT_EQ(deriveStatus(s), c.want) << c.want;
  }
}

// Each row is an installed probe result, and the five capability words are compared as a whole.
// Version thresholds are checked on both sides. For Codex CLI, 0.99.9 and the pre-release
// 0.100.0-beta.1 fall below while 0.100.0 passes. For Claude CLI, 2.0.99 fails and 2.1.0 passes.
// Copilot needs both a high enough version and its features: at 0.44.0 it asks for an extension
// update without the OTel feature and an editor update with only that feature, and 0.46.0 with
// both features is supported.
TEST(RulesTest, CapabilityFromVersionAndFeatures) {
  const Features otel{{std::string(kFeatureCopilotOTel), true}};
  const Features both{{std::string(kFeatureCopilotOTel), true},
                      {std::string(kFeatureVSCodeSupported), true}};
  struct Case {
    ProbeResult result;
    Capability want;
  };
  // The expected answer for a known client below its minimum version: monitored only, with a
  // recovery asking the user to update.
  const Capability unsupported_client{"unsupported", "unsupported", "unsupported", "monitor_only",
                                      "update_client_otel_version"};
  const Case cases[] = {
      {Installed(kCodexCLI, "0.99.9"), unsupported_client},
      // A pre-release of the minimum is lower than it.
      {Installed(kCodexCLI, "0.100.0-beta.1"), unsupported_client},
      {Installed(kCodexCLI, "0.100.0"), {"supported", "partial", "unsupported", "write", ""}},
      {Installed(kClaudeCLI, "2.1.0"), {"supported", "partial", "unsupported", "write", ""}},
      {Installed(kClaudeCLI, "2.0.99"), unsupported_client},
      {Installed(kClaudeCLI, "unknown"),
       {"unknown", "unknown", "unsupported", "monitor_only", "version_unavailable_or_invalid"}},
      {Installed(kClaudeCLI, ""),
       {"unknown", "unknown", "unsupported", "monitor_only", "version_unavailable_or_invalid"}},
      {Installed({"codex", "someone-else", "cli"}, "1.0.0"),
       {"unknown", "unknown", "unsupported", "monitor_only", "unsupported_connector_surface"}},
      {Installed(kCopilot, "0.43.9", both),
       {"unsupported", "unsupported", "unsupported", "monitor_only",
        "update_copilot_otel_extension"}},
      {Installed(kCopilot, "0.44.0"),
       {"unknown", "unknown", "unsupported", "monitor_only", "update_copilot_otel_extension"}},
      {Installed(kCopilot, "0.44.0", {{std::string(kFeatureCopilotOTel), false}}),
       {"unknown", "unknown", "unsupported", "monitor_only", "update_copilot_otel_extension"}},
      {Installed(kCopilot, "0.44.0", otel),
       {"unknown", "unknown", "unsupported", "monitor_only", "update_vscode"}},
      {Installed(kCopilot, "0.46.0", both), {"supported", "partial", "unsupported", "write", ""}},
  };
  for (const auto& c : cases) {
    // The key and version are streamed so a failing row names its surface.
    EXPECT_EQ(ResolveCapability(c.result), c.want)
        << c.result.key.connector_id << "/" << c.result.key.provider << " " << c.result.version;
  }
}

// Walks snapshotFor through four paths: inspected, not installed, an inspector that overrides the
// recovery, and a resolver that gives words outside the allowed set or is missing.
TEST(RulesTest, SnapshotOfAProbeResult) {
  const auto ctx = base::Context::Background();

  // Supported and installed: the inspector decides the configuration.
  FixedInspector needs({"needs_configuration", ""});
  // The inspector's configuration word becomes the status because telemetry starts as not_seen, so
  // deriveStatus falls through to the configuration rule.
  ConnectorSnapshot claude =
      snapshotFor(ctx, Installed(kClaudeCLI, "2.1.0"), kT0, ResolveCapability, &needs);
  EXPECT_EQ(claude.otel_support, "supported");
  EXPECT_EQ(claude.capability, (contracts::ConnectorCapability{"partial", "unsupported"}));
  EXPECT_EQ(claude.configuration_mode, "write");
  EXPECT_EQ(claude.status, "needs_configuration");
  EXPECT_EQ(claude.telemetry_state, "not_seen");
  // kT0 formats as this UTC text, so updated_at is the time passed to snapshotFor.
  EXPECT_EQ(claude.updated_at, "2025-03-04T00:00:00Z");
  EXPECT_EQ(claude.schema_version, 1u);

  // Not installed: never inspected.
  FixedInspector restart({"configured", "restart_codex"});
  // A default ProbeResult is not installed and has no version. The snapshot reports the version as
  // unknown, with the invalid-version recovery.
  ProbeResult absent;
  absent.key = {"codex", "openai-codex", "desktop"};
  ConnectorSnapshot desktop = snapshotFor(ctx, absent, kT0, ResolveCapability, &restart);
  EXPECT_TRUE(restart.asked.empty());
  EXPECT_EQ(desktop.status, "not_installed");
  EXPECT_EQ(desktop.version, "unknown");
  EXPECT_EQ(desktop.recovery, "version_unavailable_or_invalid");
  EXPECT_FALSE(desktop.running);

  // The inspector's recovery replaces the capability's; running needs
  // installed.
  ProbeResult running = Installed(kCodexCLI, "0.101.0");
  running.running = true;
  ConnectorSnapshot codex = snapshotFor(ctx, running, kT0, ResolveCapability, &restart);
  EXPECT_EQ(codex.recovery, "restart_codex");
  EXPECT_EQ(codex.status, "configured");
  EXPECT_TRUE(codex.running);

  // Words outside the allowed ones are normalised.
  auto odd = [](const ProbeResult&) {
    return Capability{"maybe", "lots", "full", "sometimes", "odd_recovery"};
  };
  ConnectorSnapshot normalised = snapshotFor(ctx, running, kT0, odd, nullptr);
  EXPECT_EQ(normalised.otel_support, "unknown");
  EXPECT_EQ(normalised.capability, (contracts::ConnectorCapability{"unknown", "unsupported"}));
  EXPECT_EQ(normalised.configuration_mode, "monitor_only");
  // Unlike the other words, the recovery passes through unchanged.
  EXPECT_EQ(normalised.recovery, "odd_recovery");
  EXPECT_EQ(normalised.status, "unknown");

  // With neither a resolver nor an inspector, the snapshot still gets unknown support and
  // monitor_only, and the recovery stays empty.
  ConnectorSnapshot defaulted = snapshotFor(ctx, running, kT0, nullptr, nullptr);
  EXPECT_EQ(defaulted.otel_support, "unknown");
  EXPECT_EQ(defaulted.configuration_mode, "monitor_only");
  EXPECT_EQ(defaulted.recovery, "");
}

// Evidence and credential failures are applied on top of a scanned Claude CLI snapshot whose
// recovery asks for a restart.
TEST(RulesTest, EvidenceAndCredentialFailures) {
  const auto ctx = base::Context::Background();
  ConnectorSnapshot claude =
      snapshotFor(ctx, Installed(kClaudeCLI, "2.1.0"), kT0, ResolveCapability, nullptr);
  claude.recovery = "restart_claude";

  ConnectorSnapshot kept = claude;
  // Evidence received 1.5 s after kT0 is applied at 2 s. last_seen takes the received time and
  // updated_at takes the apply time. An empty evidence version keeps the scanned 2.1.0.
  applyEvidence(kept, Evidence{.key = kClaudeCLI, .version = "", .received_at = kT0 + 1500ms},
                kT0 + 2s);
  // Evidence alone keeps a restart recovery; only a cleared restart marker removes it, as the next
  // case shows.
  EXPECT_EQ(kept.recovery, "restart_claude");
  EXPECT_EQ(kept.status, "receiving");
  EXPECT_EQ(kept.configuration, "configured");
  EXPECT_EQ(kept.last_seen, "2025-03-04T00:00:01.5Z");
  EXPECT_EQ(kept.updated_at, "2025-03-04T00:00:02Z");
  EXPECT_EQ(kept.version, "2.1.0");

  ConnectorSnapshot cleared = claude;
  applyEvidence(
      cleared,
      Evidence{
          .key = kClaudeCLI, .version = "", .received_at = kT0, .restart_marker_cleared = true},
      kT0);
  EXPECT_EQ(cleared.recovery, "");

  // A credential failure never hides a restart request.
  ConnectorSnapshot vscode = snapshotFor(ctx,
                                         Installed(kCopilot, "0.46.0",
                                                   {{std::string(kFeatureCopilotOTel), true},
                                                    {std::string(kFeatureVSCodeSupported), true}}),
                                         kT0, ResolveCapability, nullptr);
  vscode.recovery = "restart_vscode";
  // The restart recovery survives the failure, and the status is not turned into auth_failed.
  applyAuthFailure(vscode, AuthFailure{.key = kCopilot, .failed_at = kT0}, kT0);
  EXPECT_EQ(vscode.recovery, "restart_vscode");
  EXPECT_EQ(vscode.status, "unknown");

  ConnectorSnapshot failed = claude;
  failed.recovery = "";
  applyAuthFailure(failed, AuthFailure{.key = kClaudeCLI, .failed_at = kT0}, kT0);
  EXPECT_EQ(failed.status, "auth_failed");
  // Fresh evidence after a credential failure clears the failure's recovery, and the status
  // returns to receiving.
  applyEvidence(failed, Evidence{.key = kClaudeCLI, .version = "", .received_at = kT0}, kT0);
  EXPECT_EQ(failed.recovery, "");
  EXPECT_EQ(failed.status, "receiving");

  // Snapshots known only from one report.
  ConnectorSnapshot lone = authFailureSnapshot(
      AuthFailure{.key = {"claude_code", "", "unknown"}, .failed_at = kT0}, kT0);
  applyAuthFailure(lone, AuthFailure{.key = {"claude_code", "", "unknown"}, .failed_at = kT0}, kT0);
  EXPECT_EQ(lone.provider, "anthropic-claude-code");
  EXPECT_EQ(lone.status, "not_installed");
  EXPECT_EQ(lone.recovery, "telemetry_auth_failed");

  const Evidence stranger{.key = {"cursor", "", "desktop"}, .version = "3.0.0", .received_at = kT0};
  // A connector no probe knows gets an unknown provider, takes its version from the evidence, and
  // waits for discovery.
  ConnectorSnapshot seen = telemetryOnlySnapshot(stranger, kT0);
  applyEvidence(seen, stranger, kT0);
  EXPECT_EQ(seen.provider, "unknown");
  EXPECT_EQ(seen.version, "3.0.0");
  EXPECT_EQ(seen.status, "unknown");
  EXPECT_EQ(seen.telemetry_state, "receiving");
  EXPECT_EQ(seen.recovery, "awaiting_surface_discovery");

  const Evidence unknown_surface{
      .key = {"codex", "", "unknown"}, .version = "", .received_at = kT0};
  ConnectorSnapshot unidentified = telemetryOnlySnapshot(unknown_surface, kT0);
  applyEvidence(unidentified, unknown_surface, kT0);
  // A known connector on the unknown surface is asked to identify its surface instead.
  EXPECT_EQ(unidentified.recovery, "identify_otel_surface");
}

// The earlier list is built from scans and telemetry at kT0. It is then merged with a scan ten
// minutes later, in which Claude's probe failed and neither telemetry-only surface appears.
TEST(RulesTest, MergeCarriesWhatAScanCannotSee) {
  const auto ctx = base::Context::Background();
  const base::Time later = kT0 + 10min;
  auto scanned = [&](const ProbeResult& r, base::Time at) {
    return snapshotFor(ctx, r, at, ResolveCapability, nullptr);
  };

  // Previously receiving at 2.3.1; now its probe failed.
  ConnectorSnapshot receiving = scanned(Installed(kClaudeCLI, "2.3.1"), kT0);
  applyEvidence(receiving, Evidence{.key = kClaudeCLI, .version = "", .received_at = kT0}, kT0);
  // Credential failure on Codex; the next scan finds it again.
  ConnectorSnapshot refused = scanned(Installed(kCodexCLI, "0.101.0"), kT0);
  applyEvidence(refused, Evidence{.key = kCodexCLI, .version = "", .received_at = kT0}, kT0);
  applyAuthFailure(refused, AuthFailure{.key = kCodexCLI, .failed_at = kT0}, kT0);
  // Telemetry-only snapshots of the "unknown" and "desktop" surfaces.
  const Evidence unknown_surface{
      .key = {"codex", "", "unknown"}, .version = "", .received_at = kT0};
  ConnectorSnapshot unidentified = telemetryOnlySnapshot(unknown_surface, kT0);
  applyEvidence(unidentified, unknown_surface, kT0);
  const Evidence stranger{.key = {"cursor", "", "desktop"}, .version = "", .received_at = kT0};
  ConnectorSnapshot foreign = telemetryOnlySnapshot(stranger, kT0);
  applyEvidence(foreign, stranger, kT0);
  // Copilot was receiving in monitor-only mode.
  ConnectorSnapshot copilot = scanned(Installed(kCopilot, "0.44.0"), kT0);
  applyEvidence(copilot, Evidence{.key = kCopilot, .version = "", .received_at = kT0}, kT0);

  std::vector<ConnectorSnapshot> previous{receiving, refused, unidentified, foreign, copilot};
  sortSnapshots(previous);
  const auto merged = mergeEvidence(previous, {unknownSnapshot(kClaudeCLI, later),
                                               scanned(Installed(kCodexCLI, "0.101.0"), later),
                                               scanned(Installed(kCopilot, "0.44.0"), later)});

  // Four entries, not five: the cursor telemetry-only snapshot is gone, while the unidentified
  // codex surface is kept unchanged.
  ASSERT_EQ(merged.size(), 4u);
  const ConnectorSnapshot& claude = merged[0];
  EXPECT_EQ(claude.connector_id, "claude_code");
  // A failed probe keeps the earlier version, installed flag and telemetry, but takes the
  // discovery-unavailable recovery, an unknown status and the new scan time.
  EXPECT_EQ(claude.version, "2.3.1");
  EXPECT_TRUE(claude.installed);
  EXPECT_EQ(claude.recovery, "discovery_unavailable");
  EXPECT_EQ(claude.status, "unknown");
  EXPECT_EQ(claude.updated_at, base::FormatRecordTime(later));
  EXPECT_EQ(claude.telemetry_state, "receiving");

  const ConnectorSnapshot& codex_cli = merged[1];
  EXPECT_EQ(codex_cli.surface, "cli");
  // A rescan neither clears a credential failure nor loses the earlier last_seen.
  EXPECT_EQ(codex_cli.recovery, "telemetry_auth_failed");
  EXPECT_EQ(codex_cli.status, "auth_failed");
  EXPECT_EQ(codex_cli.last_seen, refused.last_seen);

  EXPECT_EQ(merged[2].surface, "unknown");
  EXPECT_EQ(merged[2], unidentified);

  const ConnectorSnapshot& ide = merged[3];
  EXPECT_EQ(ide.connector_id, "github_copilot");
  EXPECT_EQ(ide.telemetry_state, "receiving");
  EXPECT_EQ(ide.configuration, "configured") << "monitor-only keeps the evidence's configuration";
  EXPECT_EQ(ide.status, "unknown");
}

// a and b differ in the time passed in and in last_seen, which sameSnapshot ignores;
// aggregate_samples is compared.
TEST(RulesTest, SameSnapshotIgnoresOnlyTheTimes) {
  ConnectorSnapshot a = unknownSnapshot(kCodexCLI, kT0);
  ConnectorSnapshot b = unknownSnapshot(kCodexCLI, kT0 + 1s);
  b.last_seen = "2025-01-01T00:00:00Z";
  EXPECT_TRUE(sameSnapshot(a, b));
  b.aggregate_samples = {0.5};
  EXPECT_FALSE(sameSnapshot(a, b));
}

}  // namespace
}  // namespace parvel::lifecycle
