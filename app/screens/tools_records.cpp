/*
 * Turns the service's tool replies into the header's structs, encodes the two request payloads,
 * and derives failure codes, messages, reapply id lists and display rows. The three decoders share
 * DecodeObject, which parses exactly one JSON value, requires an object, then reads it with
 * kRules. EffectiveSnapshots feeds both ConfirmsConfiguration and Rows. Rows walks
 * kToolsConnectors so each table entry yields one row through Row's ordered rules. Nothing keeps
 * state between calls.
 */
#include "app/screens/tools_records.h"

#include <algorithm>
#include <utility>

#include "internal/base/json_read.h"

namespace parvel::app::screens {
namespace {

using service_client::ServiceClientError;

// Keys must be spelled exactly but unknown members are skipped, so extra reply fields such as a
// schema version do not fail decoding, while wrong types still do.
const base::JsonReadRules kRules = base::JsonReadRules::Exact(base::UnknownMembers::kIgnore);

// T must expose JsonMembers for ReadJson; any parse, type or member failure returns the error
// instead of a partly filled T.
template <typename T>
base::Result<T> DecodeObject(std::string_view bytes) {
  PARVEL_ASSIGN_OR_RETURN(boost::json::value value, base::ParseOneJsonValue(bytes));
  // A null would read as "nothing"; every reply here is an object.
  if (!value.is_object()) return base::Fail(kRules.TypeError("object", value).error());
  T out{};
  PARVEL_RETURN_IF_ERROR(base::ReadJson(value, out, kRules));
  return out;
}

// True only for a present value equal to want; an absent optional never matches, even when want is
// empty.
bool Is(const std::optional<std::string>& text, std::string_view want) {
  return text.has_value() && *text == want;
}

// The texts of a connector that asks for a restart.
struct RestartTexts {
  // Compared with the connector_id passed to Row.
  std::string_view id;
  // The snapshot recovery code that selects the restart row.
  std::string_view recovery;
  // Row status shown while the restart is pending.
  std::string_view status;
  // Copied into ToolsConnectorRow::restart_instructions.
  std::string_view instructions;
};
// Ids missing from this table can never get a restart row; since the search stops at the first
// match, each id should appear once.
constexpr RestartTexts kRestartTexts[] = {
    {kCodexID, "restart_codex", "Restart Codex to finish",
     "Quit Codex in every editor that runs it and end active Codex CLI sessions, then reopen "
     "the surface you use."},
    {kClaudeCodeID, "restart_claude", "Restart Claude to finish",
     "Quit Claude Code in every editor that runs it and end active Claude Code CLI sessions, "
     "then reopen the surface you use."},
    {kCopilotID, "restart_vscode", "Restart VS Code to finish",
     "Fully quit VS Code (Ctrl+Q), then reopen it."},
};

// Returns a pointer into the static table, so it stays valid for the program's life, or nullptr
// when the id has no restart texts.
const RestartTexts* RestartTextsFor(std::string_view id) {
  for (const RestartTexts& texts : kRestartTexts) {
    if (texts.id == id) return &texts;
  }
  return nullptr;
}

}  // namespace

// The list wins even when connector is also set; an empty list falls back to connector, so
// connectors=[] with connector=codex yields just codex.
std::vector<ToolsConnectorSnapshot> ToolsStatusPayload::EffectiveSnapshots() const {
  if (connectors && !connectors->empty()) return *connectors;
  if (connector) return {*connector};
  return {};
}

// Each requested id needs at least one snapshot that is "configured" in "write" mode; other
// snapshots of that id may differ. An empty id list passes vacuously, and an id with no snapshot
// fails.
bool ToolsStatusPayload::ConfirmsConfiguration(const std::vector<std::string>& ids) const {
  const std::vector<ToolsConnectorSnapshot> snapshots = EffectiveSnapshots();
  return std::ranges::all_of(ids, [&](const std::string& id) {
    return std::ranges::any_of(snapshots, [&](const ToolsConnectorSnapshot& s) {
      return s.connector_id == id && Is(s.configuration, "configured") &&
             Is(s.configuration_mode, "write");
    });
  });
}

base::Result<ToolsStatusPayload> DecodeToolsStatusPayload(std::string_view bytes) {
  return DecodeObject<ToolsStatusPayload>(bytes);
}
base::Result<ConnectorPreview> DecodeConnectorPreview(std::string_view bytes) {
  return DecodeObject<ConnectorPreview>(bytes);
}
base::Result<ConnectorApplyResponse> DecodeConnectorApplyResponse(std::string_view bytes) {
  return DecodeObject<ConnectorApplyResponse>(bytes);
}
std::string EncodeConnectorIDsPayload(const ConnectorIDsPayload& payload) {
  return base::ToJson(payload);
}
std::string EncodeConnectorApplyPayload(const ConnectorApplyPayload& payload) {
  return base::ToJson(payload);
}

// A rejected ToolsError passes its code through unchanged, even when empty. Service errors map by
// kind, and typed errors keep their own code. A base::Error, or a kind the switch does not name,
// falls to invalid_response.
std::string ToolsFailureCode(const ToolsFailure& failure) {
  if (const auto* tools = std::get_if<ToolsError>(&failure)) {
    return tools->kind == ToolsError::Case::kRejected ? tools->code : "invalid_response";
  }
  if (const auto* client = std::get_if<ServiceClientError>(&failure)) {
    switch (client->Kind()) {
      case ServiceClientError::Case::kTyped:
        return client->TypedError().code;
      case ServiceClientError::Case::kTransport:
        // Transport code 3 maps to agent_interrupted; every other transport code maps to
        // agent_unavailable.
        return client->Code() == 3 ? "agent_interrupted" : "agent_unavailable";
      case ServiceClientError::Case::kInterrupted:
        return "agent_interrupted";
      case ServiceClientError::Case::kInvalidated:
        return "agent_unavailable";
      case ServiceClientError::Case::kIncompatibleVersion:
        return "incompatible_version";
    }
  }
  return "invalid_response";
}

// Previewing kCodexID or kClaudeCodeID also previews kCopilotID. Any other id previews alone,
// including kCopilotID itself or an unknown id.
std::vector<std::string> ConnectorReapplyPreviewIDs(std::string_view connector_id) {
  if (connector_id == kCodexID || connector_id == kClaudeCodeID) {
    return {std::string(connector_id), std::string(kCopilotID)};
  }
  return {std::string(connector_id)};
}

// Starts with the acted-on id and adds kCopilotID only when the preview listed it and it is not
// already that id, so the list never repeats it. The other preview ids are ignored.
std::vector<std::string> ConnectorReapplyApplyIDs(
    std::string_view connector_id, const std::vector<std::string>& preview_connector_ids) {
  std::vector<std::string> ids{std::string(connector_id)};
  if (connector_id != kCopilotID &&
      std::ranges::find(preview_connector_ids, kCopilotID) != preview_connector_ids.end()) {
    ids.emplace_back(kCopilotID);
  }
  return ids;
}

// Shows only a rejection's code or a typed service code, never ToolsFailureCode's fallback names.
// An empty code, such as Rejected(""), gives the "Try again" form.
std::string ConnectorFailureMessage(std::string_view verb, std::string_view label,
                                    const ToolsFailure& failure) {
  std::string code;
  if (const auto* tools = std::get_if<ToolsError>(&failure)) {
    if (tools->kind == ToolsError::Case::kRejected) code = tools->code;
  } else if (const auto* client = std::get_if<ServiceClientError>(&failure)) {
    if (client->Kind() == ServiceClientError::Case::kTyped) code = client->TypedError().code;
  }
  std::string message = "Could not " + std::string(verb) + " " + std::string(label);
  return code.empty() ? message + ". Try again." : message + " (" + code + ").";
}

// Known ids have fixed wording; any other id builds the text from label, so label Cursor gives
// "Restart Cursor."
std::string ToolsConnectorRow::ReappliedMessage() const {
  if (id == kCodexID)
    return "Credentials reapplied. End active Codex sessions, then reopen them.";
  if (id == kClaudeCodeID) {
    return "Credentials reapplied. End active Claude Code sessions, then reopen them.";
  }
  if (id == kCopilotID) {
    return "Credentials reapplied. Fully quit VS Code (Ctrl+Q), then reopen "
           "it.";
  }
  return "Credentials reapplied. Restart " + label + ".";
}

// Gathers this connector's snapshots, then returns at the first rule that any one of them meets:
// restart recovery, auth failure, live telemetry while running, configured, configurable, then the
// fallback. Because one matching surface is enough, a restart on one snapshot beats an auth
// failure on another.
ToolsConnectorRow ToolsConnectorRow::Row(std::string_view connector_id, std::string_view label,
                                         const std::vector<ToolsConnectorSnapshot>& snapshots,
                                         bool service_is_running) {
  const bool copilot = connector_id == kCopilotID;
  // Pointers into snapshots, valid only for this call.
  std::vector<const ToolsConnectorSnapshot*> mine;
  for (const ToolsConnectorSnapshot& s : snapshots) {
    if (s.connector_id == connector_id) mine.push_back(&s);
  }
  const auto some = [&](auto&& holds) { return std::ranges::any_of(mine, holds); };
  // action_title and restart_instructions start empty; only the rules that assign them give the
  // row an action or instructions.
  ToolsConnectorRow row{std::string(connector_id), std::string(label), {}, {}, {}, {}};
  // Returns a copy of row, so any assignment to action_title or restart_instructions must happen
  // before set is called.
  const auto set = [&](std::string_view status, std::string_view image) {
    row.status = status;
    row.system_image = image;
    return row;
  };

  if (const RestartTexts* restart = RestartTextsFor(connector_id);
      restart != nullptr &&
      some([&](const auto* s) { return Is(s->recovery, restart->recovery); })) {
    row.restart_instructions = std::string(restart->instructions);
    return set(restart->status, "exclamationmark.triangle");
  }
  if (some([](const auto* s) { return Is(s->recovery, "telemetry_auth_failed"); })) {
    row.action_title = "Reapply";
    return set("Credentials invalid", "exclamationmark.triangle");
  }
  // Telemetry counts only while the service runs; with a stopped service, receiving telemetry
  // falls through to the later rules.
  if (service_is_running && some([](const auto* s) {
        return Is(s->telemetry_state, "receiving") || Is(s->telemetry_state, "idle");
      })) {
    return copilot ? set("Monitor only", "eye") : set("Observing", "checkmark.circle");
  }
  // Checks configuration alone, whatever the mode.
  if (some([](const auto* s) { return Is(s->configuration, "configured"); })) {
    return set("Configured \u2014 waiting for first usage", "clock");
  }
  // kCopilotID never gets a Configure action; other ids need one surface that is installed,
  // supported, writable and not yet configured.
  if (!copilot && some([](const auto* s) {
        return s->installed.value_or(false) && Is(s->otel_support, "supported") &&
               Is(s->configuration_mode, "write") && !Is(s->configuration, "configured");
      })) {
    row.action_title = "Configure";
    return set("Not configured", "circle");
  }
  // With no snapshot for the id the row reads "Not detected"; with snapshots that met no rule it
  // reads "Not configured".
  const std::string_view image = copilot ? "eye" : "circle";
  return set(mine.empty() ? "Not detected" : "Not configured", image);
}

// One row per kToolsConnectors entry, in table order; the service counts as running only when
// state is exactly "running".
std::vector<ToolsConnectorRow> ToolsConnectorRow::Rows(const ToolsStatusPayload& payload) {
  const std::vector<ToolsConnectorSnapshot> snapshots = payload.EffectiveSnapshots();
  std::vector<ToolsConnectorRow> rows;
  for (const ToolsConnectorInfo& info : kToolsConnectors) {
    rows.push_back(Row(info.id, info.label, snapshots, payload.state == "running"));
  }
  return rows;
}

// An unknown id serves as both id and label with a default icon and subtitle, so those two views
// refer to the caller's string and live only as long as it does.
ToolsConnectorInfo ToolsConnectorInfoFor(std::string_view connector_id) {
  for (const ToolsConnectorInfo& info : kToolsConnectors) {
    if (info.id == connector_id) return info;
  }
  return {connector_id, connector_id, "ParvelMark", "Governance observation"};
}

}  // namespace parvel::app::screens
