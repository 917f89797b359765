// The configurator's side of GitHub Copilot: its change in a preview, its
// apply through the launch-environment controller, its configuration state
// and the re-application of its environment, and the hand-off from an
// endpoint that the service's own Codex or Claude Code configuration
// proves.
#include <algorithm>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/otelreceiver/credentials.h"

namespace parvel::connectors {
namespace {

constexpr std::string_view kConfigured = "configured";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kRestartVSCode = "restart_vscode";
// The prefix of the settings line whose value is rewritten in the preview, so the shown capture
// flag matches what PromptAvailable returns at preview time.
constexpr std::string_view kCaptureSetting = "COPILOT_OTEL_CAPTURE_CONTENT=";

// The word of a failed controller operation.
std::string controllerWord(const base::Error& err) {
  // Only a controller conflict becomes CONFIG_CONFLICT; every other controller error, including an
  // unavailable environment, is reported as CONFIG_PERMISSION.
  return base::Is(err, github_copilot::ErrEnvironmentConflict) ? "CONFIG_CONFLICT"
                                                               : "CONFIG_PERMISSION";
}

}  // namespace

// Builds Copilot's change with the fixed "ide" surface, then picks at most one recovery word,
// first match wins: surfaces other than exactly {"ide"} without a handoff, or any non-empty admin
// target, give CONFIG_CONFLICT; no controller gives CONFIG_PERMISSION; otherwise the controller's
// handoff or plain check decides. The connector is recorded with no file targets whether or not a
// word was set.
contracts::ConnectorConfigChange Configurator::previewCopilot(
    const base::Context& ctx, const contracts::ConnectorConfigurePreviewRequest& request,
    previewRecord& record, const std::map<std::string, std::vector<std::string>>& surfaces) {
  const std::string key(kGitHubCopilot);
  // Without a snapshot source Copilot is taken as detected on "ide"; with one, a missing entry
  // leaves an empty list, which is a conflict unless a handoff is pending.
  std::vector<std::string> found = {"ide"};
  if (config_.SurfaceSnapshots) {
    auto it = surfaces.find(key);
    found = it == surfaces.end() ? std::vector<std::string>{} : it->second;
  }
  contracts::ConnectorConfigChange change = changeFor(kGitHubCopilot, *handler(kGitHubCopilot));
  change.surfaces = std::vector<std::string>{"ide"};
  // The capture flag as the controller will write it.
  const bool capture = config_.PromptAvailable && config_.PromptAvailable();
  for (std::string& setting : *change.settings) {
    if (setting.starts_with(kCaptureSetting)) {
      setting = std::string(kCaptureSetting) + (capture ? "true" : "false");
    }
  }

  // Copilot has no file target, so a non-empty admin target for it is a conflict; an empty string
  // is ignored.
  const bool admin_target = [&] {
    auto admin = request.admin_targets.find(key);
    return admin != request.admin_targets.end() && !admin->second.empty();
  }();
  const bool handoff = !record.copilotHandoffEndpoint.empty();
  std::string word;
  // Example: found = {"ide", "cli"} with no handoff gives CONFIG_CONFLICT; the same list with a
  // handoff endpoint falls through to the handoff check.
  if ((found != std::vector<std::string>{"ide"} && !handoff) || admin_target) {
    word = "CONFIG_CONFLICT";
  } else if (!config_.CopilotEnvironment) {
    word = "CONFIG_PERMISSION";
  } else if (handoff) {
    // A handoff needs a controller that also implements the handoff interface; any other
    // controller makes it a conflict.
    auto* handoffs = dynamic_cast<github_copilot::EnvironmentHandoffController*>(
        config_.CopilotEnvironment.get());
    if (handoffs == nullptr) {
      word = "CONFIG_CONFLICT";
    } else if (auto st = handoffs->CheckHandoff(ctx, record.copilotHandoffEndpoint); !st) {
      word = controllerWord(st.error());
    }
  } else if (auto st = config_.CopilotEnvironment->Check(ctx); !st) {
    word = controllerWord(st.error());
  }
  if (!word.empty()) {
    change.conflict = change.recovery = word;
    record.conflicts[key] = word;
    // A refused Copilot keeps no handoff in the record, so nothing later reads a stale endpoint or
    // connector list.
    record.copilotHandoffEndpoint.clear();
    record.copilotHandoffConnectors.clear();
  }
  record.targets[key] = {};
  record.surfaces[key] = {"ide"};
  record.connectorIDs.push_back(key);
  return change;
}

// Order matters: controller present, handoff still proven, bearer fetched or created, early return
// if an existing bearer's environment is already in place, then restart marker snapshot and write
// before the environment is touched. Failures undo the marker and any bearer this call created,
// except after an interrupted controller apply.
contracts::ConnectorConfigureResult Configurator::applyCopilot(
    const base::Context& ctx, const std::map<std::string, bool>& applied,
    const previewRecord& record) {
  auto failed = [](std::string_view word) {
    return connectorResult(kGitHubCopilot, kFailed, word);
  };
  const std::shared_ptr<github_copilot::EnvironmentController>& controller =
      config_.CopilotEnvironment;
  if (!controller) return failed("CONFIG_PERMISSION");
  const std::string& handoff = record.copilotHandoffEndpoint;
  if (!handoff.empty() && !revalidateCopilotHandoff(ctx, applied, record)) {
    return failed("CONFIG_CHANGED");
  }
  auto bearer = token(ctx, kGitHubCopilot);
  if (!bearer) return failed("CONFIG_PERMISSION");
  const std::string& endpoint = config_.ReceiverEndpoint;

  // Only a bearer that already existed can match what is in place; a freshly created one always
  // goes on to apply.
  if (!bearer->created && controller->Inspect(ctx, endpoint, bearer->value.view()).configured) {
    auto marker = readRestartMarker(ctx, kGitHubCopilot);
    if (!marker) return failed("CONFIG_PERMISSION");
    // Already configured: the stored restart marker decides whether restart_vscode is still
    // reported.
    return connectorResult(kGitHubCopilot, kConfigured, marker->present ? kRestartVSCode : "");
  }

  // Drops a bearer this apply created, so a failed apply leaves no new credential behind.
  auto dropCreatedToken = [&] {
    if (bearer->created) (void)deleteToken(ctx, kGitHubCopilot);
  };
  // The snapshot is taken before the marker is written, so a failed controller apply can put the
  // earlier marker state back.
  auto snapshot = snapshotRestartMarker(ctx, kGitHubCopilot);
  if (!snapshot || !writeRestartMarker(ctx, kGitHubCopilot, now())) {
    dropCreatedToken();
    return failed("CONFIG_PERMISSION");
  }

  base::Status applied_env = base::Ok();
  if (handoff.empty()) {
    applied_env = controller->Apply(ctx, endpoint, bearer->value.view());
  } else if (auto* handoffs =
                 dynamic_cast<github_copilot::EnvironmentHandoffController*>(controller.get())) {
    applied_env = handoffs->ApplyHandoff(ctx, endpoint, bearer->value.view(), handoff);
  } else {
    // A pending handoff on a controller without handoff support fails as a conflict and goes
    // through the same undo.
    applied_env = base::Fail(github_copilot::ErrEnvironmentConflict);
  }
  if (applied_env) return connectorResult(kGitHubCopilot, kConfigured, kRestartVSCode);

  // The controller left its record in a phase, with a pending digest made
  // from this bearer: the next apply recovers it only with the same bearer,
  // and the marker stays with it, as after a failed undo of a file apply.
  if (base::Is(applied_env.error(), github_copilot::ErrEnvironmentInterrupted)) {
    // The bearer is kept too, even one this apply created.
    return failed("CONFIG_PERMISSION");
  }
  // Undo runs marker first, then a created bearer; if either step fails, CONFIG_PERMISSION
  // replaces the controller's word.
  if (!restoreRestartMarker(ctx, kGitHubCopilot, *snapshot)) return failed("CONFIG_PERMISSION");
  if (bearer->created && !deleteToken(ctx, kGitHubCopilot)) return failed("CONFIG_PERMISSION");
  return failed(controllerWord(applied_env.error()));
}

// Returns true as soon as one handoff connector still proves the endpoint: either every previewed
// target reads as it did in the preview and its managed endpoint equals the recorded one, or this
// apply configured it and its file now holds the service's binding. Connectors without previewed
// targets are skipped, and an empty list gives false.
bool Configurator::revalidateCopilotHandoff(const base::Context& ctx,
                                            const std::map<std::string, bool>& applied,
                                            const previewRecord& record) {
  for (const std::string& id : record.copilotHandoffConnectors) {
    auto previewed = record.targets.find(id);
    if (previewed == record.targets.end()) continue;
    const std::vector<previewTarget>& targets = previewed->second;
    // all_of over an empty target list is true, so only the endpoint comparison then decides.
    const bool unchanged = std::ranges::all_of(targets, [](const previewTarget& t) {
      auto now_read = inspectTarget(t.state.path);
      return now_read && sameTarget(now_read->state, t.state);
    });
    if (unchanged && managedHandoffEndpoint(id, targets) == record.copilotHandoffEndpoint) {
      return true;
    }
    // This apply has just written the connector's file for the current
    // binding.
    auto configured = applied.find(id);
    if (configured != applied.end() && configured->second &&
        activeManagedHandoffProof(ctx, id, targets)) {
      return true;
    }
  }
  return false;
}

// Only Codex and Claude Code can prove a handoff, and only with a stored credential. Codex needs
// every target up to and including its telemetry one to exist; Claude Code looks only at settings
// targets. The first target with the role gives the answer; none gives false.
bool Configurator::activeManagedHandoffProof(const base::Context& ctx,
                                             std::string_view connector_id,
                                             const std::vector<previewTarget>& targets) {
  if (connector_id != kCodex && connector_id != kClaudeCode) return false;
  std::optional<base::SecretBytes> credential = storedCredential(ctx, connector_id);
  if (!credential) return false;
  const std::string_view role = connector_id == kCodex ? "telemetry" : "settings";
  for (const previewTarget& t : targets) {
    // Codex reads its targets in order up to the telemetry one; Claude Code
    // only its settings.
    if (connector_id == kClaudeCode && t.target.Role != role) continue;
    auto read = inspectTarget(t.state.path);
    // A missing or unreadable target reached before the role's target ends the proof with false.
    if (!read || !read->state.exists) return false;
    if (t.target.Role != role) continue;
    return connector_id == kCodex ? codex::IsParvelManagedBinding(
                                        read->bytes, config_.ReceiverEndpoint, credential->view())
                                  : claude_code::IsParvelManaged(
                                        read->bytes, config_.ReceiverEndpoint, credential->view());
  }
  return false;
}

// Maps Copilot to a configuration/recovery pair: no controller or store gives unknown, no
// credential gives needs_configuration, the controller's reasons map to conflict or unknown, and
// when the environment is in place a present restart marker gives needs_configuration with
// restart_vscode.
lifecycle::Inspection Configurator::inspectCopilot(const base::Context& ctx) {
  if (!config_.CopilotEnvironment || !config_.SecureStore) return {"unknown", "CONFIG_PERMISSION"};
  std::optional<base::SecretBytes> credential = storedCredential(ctx, kGitHubCopilot);
  if (!credential) return {"needs_configuration", "needs_configuration"};
  const github_copilot::EnvironmentInspection inspected =
      config_.CopilotEnvironment->Inspect(ctx, config_.ReceiverEndpoint, credential->view());
  if (!inspected.configured) {
    if (inspected.reason == github_copilot::kEnvironmentConflictReason) {
      return {"conflict", "CONFIG_CONFLICT"};
    }
    if (inspected.reason == github_copilot::kEnvironmentUnavailableReason) {
      return {"unknown", "CONFIG_PERMISSION"};
    }
    // Any other reason from the controller is passed through as the recovery word.
    return {"needs_configuration", inspected.reason};
  }
  auto marker = readRestartMarker(ctx, kGitHubCopilot);
  if (!marker) return {"unknown", "CONFIG_PERMISSION"};
  if (marker->present) return {"needs_configuration", std::string(kRestartVSCode)};
  return {"configured", ""};
}

// A missing or empty credential means Copilot was never configured, so there is nothing to
// reconcile and the call succeeds. Read failures and controller errors are wrapped as
// ErrConfigPermission, except controller conflicts, which are wrapped as ErrConfigConflict.
base::Status Configurator::ReconcileCopilot(const base::Context& ctx) {
  if (!config_.SecureStore) return base::Fail(ErrConfigPermission);
  auto credential = otelreceiver::ReadCredential(ctx, config_.SecureStore.get(), kGitHubCopilot);
  if (!credential) {
    if (base::Is(credential.error(), platform::ErrSecureValueNotFound)) return base::Ok();
    return base::Fail(base::WrapKind(ErrConfigPermission, credential.error()));
  }
  if (credential->empty()) return base::Ok();
  if (!config_.CopilotEnvironment) return base::Fail(ErrConfigPermission);
  auto st =
      config_.CopilotEnvironment->Reconcile(ctx, config_.ReceiverEndpoint, credential->view());
  if (st) return base::Ok();
  if (base::Is(st.error(), github_copilot::ErrEnvironmentConflict)) {
    return base::Fail(base::WrapKind(ErrConfigConflict, st.error()));
  }
  return base::Fail(base::WrapKind(ErrConfigPermission, st.error()));
}

}  // namespace parvel::connectors
