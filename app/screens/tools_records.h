// What the tools view exchanges with the service and the rules it applies
// to those records without a screen: the part of the "status.get" reply it
// reads, the connector snapshots, the configure operations' payloads and
// replies, the row record, and the pure functions that turn failures into
// codes and messages.
//
// Replies are read tolerantly: keys spelled exactly, unknown keys ignored,
// null the same as absent for an optional key; a required key absent or
// null, or any value of the wrong type, fails the whole record. The two
// request payloads are written compactly with exactly their keys, since the
// service refuses any other. Plain values; nothing keeps state.
#ifndef PARVEL_APP_SCREENS_TOOLS_RECORDS_H_
#define PARVEL_APP_SCREENS_TOOLS_RECORDS_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/service-client/wire_records.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace parvel::app::screens {

inline constexpr std::string_view kCodexID = "codex";
inline constexpr std::string_view kClaudeCodeID = "claude_code";
inline constexpr std::string_view kCopilotID = "github_copilot";

// One connector surface as the service reports it.
struct ToolsConnectorSnapshot {
  std::string connector_id;
  std::optional<bool> installed;  // absent: not installed
  std::optional<bool> running;
  std::optional<std::string> otel_support;
  std::optional<std::string> configuration;
  std::optional<std::string> configuration_mode;
  std::optional<std::string> telemetry_state;
  std::optional<std::string> recovery;

  bool operator==(const ToolsConnectorSnapshot&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using S = ToolsConnectorSnapshot;
    return base::MemberTable(Member("connector_id", &S::connector_id, base::kRequired),
                             Member("installed", &S::installed, base::kOmitEmpty),
                             Member("running", &S::running, base::kOmitEmpty),
                             Member("otel_support", &S::otel_support, base::kOmitEmpty),
                             Member("configuration", &S::configuration, base::kOmitEmpty),
                             Member("configuration_mode", &S::configuration_mode, base::kOmitEmpty),
                             Member("telemetry_state", &S::telemetry_state, base::kOmitEmpty),
                             Member("recovery", &S::recovery, base::kOmitEmpty));
  }
};

// The part of the "status.get" reply that the tools view reads.
struct ToolsStatusPayload {
  std::string state;  // "running" while the service runs normally
  std::optional<ToolsConnectorSnapshot> connector;
  std::optional<std::vector<ToolsConnectorSnapshot>> connectors;

  bool operator==(const ToolsStatusPayload&) const = default;

  // connectors when present and not empty, else the one connector, else
  // nothing.
  std::vector<ToolsConnectorSnapshot> EffectiveSnapshots() const;
  // Whether every listed connector has a surface configured in write mode
  // (true for an empty list).
  bool ConfirmsConfiguration(const std::vector<std::string>& connector_ids) const;

  static constexpr auto JsonMembers() {
    using base::Member;
    using S = ToolsStatusPayload;
    return base::MemberTable(Member("state", &S::state, base::kRequired),
                             Member("connector", &S::connector, base::kOmitEmpty),
                             Member("connectors", &S::connectors, base::kOmitEmpty));
  }
};

// One change of a configure preview.
struct ConnectorChange {
  std::string connector_id;
  std::optional<std::string> conflict;  // why the target cannot be changed
  std::optional<std::string> recovery;  // the code that goes with the conflict

  bool operator==(const ConnectorChange&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("connector_id", &ConnectorChange::connector_id, base::kRequired),
        Member("conflict", &ConnectorChange::conflict, base::kOmitEmpty),
        Member("recovery", &ConnectorChange::recovery, base::kOmitEmpty));
  }
};

// The payload of the "connector.configure.preview" reply.
struct ConnectorPreview {
  std::string preview_id;
  std::vector<ConnectorChange> changes;

  bool operator==(const ConnectorPreview&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("preview_id", &ConnectorPreview::preview_id, base::kRequired),
                             Member("changes", &ConnectorPreview::changes, base::kRequired));
  }
};

// One connector's outcome of an apply: "configured" and "monitor_only"
// are success, any other status a failure.
struct ConnectorResult {
  std::string connector_id;
  std::string status;
  std::optional<std::string> recovery;

  bool operator==(const ConnectorResult&) const = default;
  bool Succeeded() const { return status == "configured" || status == "monitor_only"; }

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("connector_id", &ConnectorResult::connector_id, base::kRequired),
        Member("status", &ConnectorResult::status, base::kRequired),
        Member("recovery", &ConnectorResult::recovery, base::kOmitEmpty));
  }
};

// The payload of the "connector.configure.apply" reply.
struct ConnectorApplyResponse {
  std::vector<ConnectorResult> results;

  bool operator==(const ConnectorApplyResponse&) const = default;

  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("results", &ConnectorApplyResponse::results, base::kRequired));
  }
};

// The payload of "connector.configure.preview".
struct ConnectorIDsPayload {
  std::vector<std::string> connector_ids;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("connector_ids", &ConnectorIDsPayload::connector_ids));
  }
};

// The payload of "connector.configure.apply".
struct ConnectorApplyPayload {
  std::string preview_id;
  std::vector<std::string> connector_ids;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("preview_id", &ConnectorApplyPayload::preview_id),
                             Member("connector_ids", &ConnectorApplyPayload::connector_ids));
  }
};

// One JSON object read by the rules of the file comment.
base::Result<ToolsStatusPayload> DecodeToolsStatusPayload(std::string_view bytes);
base::Result<ConnectorPreview> DecodeConnectorPreview(std::string_view bytes);
base::Result<ConnectorApplyResponse> DecodeConnectorApplyResponse(std::string_view bytes);
std::string EncodeConnectorIDsPayload(const ConnectorIDsPayload& payload);
std::string EncodeConnectorApplyPayload(const ConnectorApplyPayload& payload);

// A failure the tools view raises itself.
struct ToolsError {
  enum class Case { kRejected, kInvalidResponse };
  Case kind = Case::kInvalidResponse;
  std::string code;  // kRejected: the failure code the reply named

  static ToolsError Rejected(std::string code) { return {Case::kRejected, std::move(code)}; }
  static ToolsError InvalidResponse() { return {Case::kInvalidResponse, {}}; }
  bool operator==(const ToolsError&) const = default;
};

// Any failure of a tools operation: the view's own, the service client's,
// or a JSON reader's.
using ToolsFailure = std::variant<ToolsError, service_client::ServiceClientError, base::Error>;

// The short code of a failure for the view's "... failed (code)." lines.
std::string ToolsFailureCode(const ToolsFailure& failure);

// The ids to preview when the user acts on a connector's row: Codex and
// Claude Code bring GitHub Copilot along.
std::vector<std::string> ConnectorReapplyPreviewIDs(std::string_view connector_id);
// The ids to apply: the connector, and GitHub Copilot with Codex or Claude
// Code only when the preview named it.
std::vector<std::string> ConnectorReapplyApplyIDs(
    std::string_view connector_id, const std::vector<std::string>& preview_connector_ids);

// "Could not <verb> <label> (<code>)." when the failure names a code (a
// rejection's or the service's), else "Could not <verb> <label>. Try
// again."
std::string ConnectorFailureMessage(std::string_view verb, std::string_view label,
                                    const ToolsFailure& failure);

// One row of the tools view.
struct ToolsConnectorRow {
  std::string id;
  std::string label;
  std::string status;
  std::string system_image;
  std::optional<std::string> action_title;  // "Configure" or "Reapply"
  std::optional<std::string> restart_instructions;

  bool operator==(const ToolsConnectorRow&) const = default;

  // What a successful reapply says.
  std::string ReappliedMessage() const;

  // One row from the snapshots of every connector (the first of seven
  // rules that holds).
  static ToolsConnectorRow Row(std::string_view connector_id, std::string_view label,
                               const std::vector<ToolsConnectorSnapshot>& snapshots,
                               bool service_is_running);
  // The three rows, in display order.
  static std::vector<ToolsConnectorRow> Rows(const ToolsStatusPayload& payload);
};

// A connector of the table: label, icon asset and subtitle; other ids get
// "ParvelMark" and "Governance observation".
struct ToolsConnectorInfo {
  std::string_view id;
  std::string_view label;
  std::string_view icon;
  std::string_view subtitle;
};
inline constexpr ToolsConnectorInfo kToolsConnectors[] = {
    {kCodexID, "Codex", "CodexIcon", "Governance observation"},
    {kClaudeCodeID, "Claude Code", "ClaudeIcon", "Governance observation"},
    {kCopilotID, "GitHub Copilot", "CopilotIcon", "VS Code monitor only"},
};
ToolsConnectorInfo ToolsConnectorInfoFor(std::string_view connector_id);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_TOOLS_RECORDS_H_
