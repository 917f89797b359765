/*
 * Exercises the record rules with gtest: tolerant but whole decoding, exact payload encoding,
 * snapshot selection and confirmation, failure codes and messages, reapply id lists, reapply
 * messages and the row rules. Each test builds its records inline and calls the functions
 * directly, with no service and no state shared between tests. Table-driven tests wrap each case
 * in SCOPED_TRACE so a failing case names itself.
 */
#include "app/screens/tools_records.h"

#include <gtest/gtest.h>

namespace parvel::app::screens {
namespace {

using service_client::ServiceClientError;
using service_client::ServiceError;

// One status reply covers unknown keys at the top level and inside a snapshot, and a null optional
// read as absent.
TEST(ToolsRecordsTest, RepliesReadTolerantlyAndWholly) {
  // Unknown keys ignored; a snapshot with only its id has every other field absent.
  auto status = DecodeToolsStatusPayload(
      R"({"schema_version":1,"state":"running","connectors":[{"connector_id":"codex",)"
      R"("provider":"openai","installed":true,"configuration":"configured"},)"
      R"({"connector_id":"claude_code","recovery":null}]})");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->connectors->at(0).installed, true);
  // An id followed by seven empty optionals in declaration order, showing the explicit null
  // recovery decoded as absent.
  EXPECT_EQ(status->connectors->at(1),
            (ToolsConnectorSnapshot{"claude_code", {}, {}, {}, {}, {}, {}, {}}));

  // Each input breaks a different rule: required state missing, required connector_id missing, an
  // optional of the wrong type, state of the wrong type, and two top-level non-objects that
  // DecodeObject rejects before reading members.
  for (const char* bad : {
           R"({"connectors":[]})",                                      // no state
           R"({"state":"running","connectors":[{"installed":true}]})",  // no connector_id
           R"({"state":"running","connector":{"connector_id":"codex","installed":"yes"}})",
           R"({"state":1})",
           "null",
           "[]",
       }) {
    EXPECT_FALSE(DecodeToolsStatusPayload(bad)) << bad;
  }

  // changes is required even though an empty list is accepted.
  EXPECT_FALSE(DecodeConnectorPreview(R"({"preview_id":"p"})"));  // changes missing
  auto preview = DecodeConnectorPreview(R"({"preview_id":"p","changes":[],"expires_at":"x"})");
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->changes.empty());
  // status is required in each result, so one incomplete result fails the whole reply.
  EXPECT_FALSE(DecodeConnectorApplyResponse(R"({"results":[{"connector_id":"codex"}]})"));
  auto applied = DecodeConnectorApplyResponse(
      R"({"results":[{"connector_id":"codex","status":"monitor_only","surfaces":[]}]})");
  ASSERT_TRUE(applied);
  // monitor_only counts as success alongside configured.
  EXPECT_TRUE(applied->results[0].Succeeded());
}

TEST(ToolsRecordsTest, PayloadsCarryExactlyTheirKeys) {
  // The expected strings pin compact output with keys in member-table order and nothing else.
  EXPECT_EQ(EncodeConnectorIDsPayload({{"codex", "github_copilot"}}),
            R"({"connector_ids":["codex","github_copilot"]})");
  EXPECT_EQ(EncodeConnectorApplyPayload({"P-1", {"codex"}}),
            R"({"preview_id":"P-1","connector_ids":["codex"]})");
}

TEST(ToolsRecordsTest, EffectiveSnapshotsAndConfirmation) {
  // Positional fields: id, installed, running, otel_support, configuration, configuration_mode,
  // telemetry_state, recovery.
  const ToolsConnectorSnapshot codex{"codex", true, {}, "supported", "configured", "write", {}, {}};
  ToolsConnectorSnapshot monitor = codex;
  monitor.configuration_mode = "monitor_only";
  const ToolsConnectorSnapshot copilot{"github_copilot", {}, {}, {}, "configured", "write", {}, {}};

  // An empty connectors list falls back to the single connector.
  const ToolsStatusPayload single{"running", codex, std::vector<ToolsConnectorSnapshot>{}};
  EXPECT_EQ(single.EffectiveSnapshots(), std::vector{codex});
  const ToolsStatusPayload none{"running", {}, {}};
  EXPECT_TRUE(none.EffectiveSnapshots().empty());
  // An empty id list confirms vacuously, but a requested id with no snapshot does not.
  EXPECT_TRUE(none.ConfirmsConfiguration({}));
  EXPECT_FALSE(none.ConfirmsConfiguration({"codex"}));

  // The list wins over connector. codex is confirmed by its write-mode snapshot even though a
  // monitor_only snapshot of codex comes first.
  const ToolsStatusPayload both{"running", monitor, std::vector{monitor, codex, copilot}};
  EXPECT_TRUE(both.ConfirmsConfiguration({"codex", "github_copilot"}));
  const ToolsStatusPayload monitor_only{"running", {}, std::vector{monitor}};
  // configured in monitor_only mode does not confirm.
  EXPECT_FALSE(monitor_only.ConfirmsConfiguration({"codex"}));
}

// Each case checks both functions on one failure: ToolsFailureCode always yields a code, while the
// message shows only a rejection's or a typed error's code.
TEST(ToolsRecordsTest, FailureCodesAndMessages) {
  const struct {
    ToolsFailure failure;
    std::string code;
    std::string message;  // verb "configure", label "Codex"
  } cases[] = {
      {ToolsError::Rejected("CONFIG_PERMISSION"), "CONFIG_PERMISSION",
       "Could not configure Codex (CONFIG_PERMISSION)."},
      {ToolsError::Rejected(""), "", "Could not configure Codex. Try again."},
      {ToolsError::InvalidResponse(), "invalid_response", "Could not configure Codex. Try again."},
      {ServiceClientError::Typed({"CONFIG_CONFLICT", "CONFIG_CONFLICT"}), "CONFIG_CONFLICT",
       "Could not configure Codex (CONFIG_CONFLICT)."},
      {ServiceClientError::Transport(3, "timed out"), "agent_interrupted",
       "Could not configure Codex. Try again."},
      {ServiceClientError::Transport(2, "refused"), "agent_unavailable",
       "Could not configure Codex. Try again."},
      {ServiceClientError::Interrupted(), "agent_interrupted",
       "Could not configure Codex. Try again."},
      {ServiceClientError::Invalidated(), "agent_unavailable",
       "Could not configure Codex. Try again."},
      {ServiceClientError::IncompatibleVersion(), "incompatible_version",
       "Could not configure Codex. Try again."},
      {base::Error("json: bad"), "invalid_response", "Could not configure Codex. Try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ToolsFailureCode(c.failure), c.code);
    EXPECT_EQ(ConnectorFailureMessage("configure", "Codex", c.failure), c.message);
  }
}

TEST(ToolsRecordsTest, ReapplyIDs) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ConnectorReapplyPreviewIDs("codex"), (V{"codex", "github_copilot"}));
  EXPECT_EQ(ConnectorReapplyPreviewIDs("claude_code"), (V{"claude_code", "github_copilot"}));
  EXPECT_EQ(ConnectorReapplyPreviewIDs("github_copilot"), V{"github_copilot"});
  // Acting on github_copilot applies it alone even though the preview also named codex.
  EXPECT_EQ(ConnectorReapplyApplyIDs("github_copilot", {"codex", "github_copilot"}),
            V{"github_copilot"});
  // github_copilot is left out when the preview omitted it.
  EXPECT_EQ(ConnectorReapplyApplyIDs("codex", {"codex"}), V{"codex"});
  EXPECT_EQ(ConnectorReapplyApplyIDs("codex", {"github_copilot", "codex"}),
            (V{"codex", "github_copilot"}));
}

TEST(ToolsRecordsTest, ReappliedMessages) {
  // Status and image are empty because only id and label affect ReappliedMessage; the last case
  // shows the label-built fallback.
  const std::pair<ToolsConnectorRow, std::string> cases[] = {
      {{"codex", "Codex", "", "", {}, {}},
       "Credentials reapplied. End active Codex sessions, then reopen them."},
      {{"claude_code", "Claude Code", "", "", {}, {}},
       "Credentials reapplied. End active Claude Code sessions, then reopen them."},
      {{"github_copilot", "GitHub Copilot", "", "", {}, {}},
       "Credentials reapplied. Fully quit VS Code (Ctrl+Q), then reopen it."},
      {{"cursor", "Cursor", "", "", {}, {}}, "Credentials reapplied. Restart Cursor."},
  };
  for (const auto& [row, message] : cases) EXPECT_EQ(row.ReappliedMessage(), message);
}

TEST(ToolsRecordsTest, RowRules) {
  using S = ToolsConnectorSnapshot;
  // A snapshot with only an id and every optional empty, used as the base for the variants below.
  const auto snap = [](std::string id) { return S{std::move(id), {}, {}, {}, {}, {}, {}, {}}; };
  const auto with_recovery = [&](std::string id, std::string recovery) {
    S s = snap(std::move(id));
    s.recovery = std::move(recovery);
    return s;
  };
  const auto telemetry = [&](std::string id, std::string state) {
    S s = snap(std::move(id));
    s.telemetry_state = std::move(state);
    return s;
  };
  // writable meets every Configure condition, and its not_seen telemetry keeps the observing rule
  // from applying.
  S writable = snap("codex");
  writable.installed = true;
  writable.otel_support = "supported";
  writable.configuration_mode = "write";
  writable.configuration = "needs_configuration";
  writable.telemetry_state = "not_seen";
  // The same fields under the github_copilot id, showing that id never gets Configure.
  S writable_copilot = writable;
  writable_copilot.connector_id = "github_copilot";
  // not_seen telemetry skips the observing rule, so this snapshot reaches the configured rule.
  S configured = snap("claude_code");
  configured.configuration = "configured";
  configured.configuration_mode = "write";
  configured.telemetry_state = "not_seen";
  // Only a monitor_only mode: detected, yet it meets no rule and lands in the fallback.
  S monitor = snap("codex");
  monitor.configuration_mode = "monitor_only";

  const std::string restart_codex =
      "Quit Codex in every editor that runs it and end active Codex CLI sessions, then reopen the "
      "surface you use.";
  // Cases run roughly in Row's rule order, from restart through the fallback, including one with
  // no snapshot for the id and one with no snapshots at all.
  const struct {
    std::string id;
    std::vector<S> snapshots;
    bool running;
    std::string status;
    std::string image;
    std::optional<std::string> action;
    bool restart;
  } cases[] = {
      // A restart, met on one surface, overrides an auth failure on another.
      {"codex",
       {with_recovery("codex", "telemetry_auth_failed"), with_recovery("codex", "restart_codex")},
       false,
       "Restart Codex to finish",
       "exclamationmark.triangle",
       {},
       true},
      {"claude_code",
       {with_recovery("claude_code", "telemetry_auth_failed")},
       false,
       "Credentials invalid",
       "exclamationmark.triangle",
       "Reapply",
       false},
      {"github_copilot",
       {with_recovery("github_copilot", "restart_vscode")},
       true,
       "Restart VS Code to finish",
       "exclamationmark.triangle",
       {},
       true},
      {"codex",
       {telemetry("codex", "receiving")},
       true,
       "Observing",
       "checkmark.circle",
       {},
       false},
      {"github_copilot",
       {telemetry("github_copilot", "idle")},
       true,
       "Monitor only",
       "eye",
       {},
       false},
      // A stopped service never observes.
      {"codex", {telemetry("codex", "receiving")}, false, "Not configured", "circle", {}, false},
      {"claude_code",
       {configured},
       true,
       "Configured \u2014 waiting for first usage",
       "clock",
       {},
       false},
      {"codex", {writable}, true, "Not configured", "circle", "Configure", false},
      {"github_copilot", {writable_copilot}, true, "Not configured", "eye", {}, false},
      {"codex", {monitor}, true, "Not configured", "circle", {}, false},
      {"codex", {snap("claude_code")}, true, "Not detected", "circle", {}, false},
      {"github_copilot", {}, true, "Not detected", "eye", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.status);
    // The label is a dummy because none of the checked fields depends on it for these ids.
    const ToolsConnectorRow row = ToolsConnectorRow::Row(c.id, "L", c.snapshots, c.running);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.system_image, c.image);
    EXPECT_EQ(row.action_title, c.action);
    EXPECT_EQ(row.restart_instructions.has_value(), c.restart);
  }
  // Checks the instruction text itself, not just its presence, for one restart row.
  EXPECT_EQ(
      ToolsConnectorRow::Row("codex", "Codex", {with_recovery("codex", "restart_codex")}, true)
          .restart_instructions,
      restart_codex);

  // An offline state with no snapshots still yields all three table rows in order, each "Not
  // detected" with no action.
  const std::vector<ToolsConnectorRow> rows =
      ToolsConnectorRow::Rows({"offline", std::nullopt, std::nullopt});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "Codex");
  EXPECT_EQ(rows[1].label, "Claude Code");
  EXPECT_EQ(rows[2].label, "GitHub Copilot");
  for (const ToolsConnectorRow& row : rows) {
    EXPECT_EQ(row.status, "Not detected");
    EXPECT_FALSE(row.action_title);
  }
}

}  // namespace
}  // namespace parvel::app::screens
