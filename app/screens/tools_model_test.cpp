/*
 * Drives ToolsModel against a scripted service over a manual executor, so time and queued work
 * advance only when a test says so. The fixture maps each operation to a canned reply or failure.
 * An operation without an entry gets no reply, which lets a test hold a request and answer it
 * later. Act presses a row's action, runs everything due and returns the message. PayloadOf finds
 * what a given operation sent.
 */
#include "app/screens/tools_model.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

#include "app/screens/testing/scripted_tools_service.h"

namespace parvel::app::screens {
namespace {

using testing::ReplyWith;
using testing::ServiceClient;
using testing::ServiceClientError;
using V = std::vector<std::string>;

// Codex needs configuration, so its row offers Configure. Claude Code carries a telemetry auth
// recovery, which its row shows as Credentials invalid.
constexpr char kNotConfigured[] =
    R"({"state":"running","connectors":[{"connector_id":"codex","installed":true,)"
    R"("otel_support":"supported","configuration_mode":"write",)"
    R"("configuration":"needs_configuration"},{"connector_id":"claude_code",)"
    R"("recovery":"telemetry_auth_failed","configuration":"configured",)"
    R"("configuration_mode":"write"}]})";
// All three connectors are configured, and codex asks for a restart. A load of this shows Restart
// Codex to finish.
constexpr char kAllConfigured[] =
    R"({"state":"running","connectors":[{"connector_id":"codex","configuration":"configured",)"
    R"("configuration_mode":"write","recovery":"restart_codex"},{"connector_id":"claude_code",)"
    R"("configuration":"configured","configuration_mode":"write"},)"
    R"({"connector_id":"github_copilot","configuration":"configured",)"
    R"("configuration_mode":"write"}]})";
// A preview that names both codex and github_copilot.
constexpr char kBothPreviewed[] = R"({"preview_id":"PV-1","changes":[{"connector_id":"codex"},)"
                                  R"({"connector_id":"github_copilot"}]})";
// Both connectors report a result. monitor_only is accepted here, since a configure with this
// reply ends as configured.
constexpr char kBothApplied[] = R"({"results":[{"connector_id":"codex","status":"configured"},)"
                                R"({"connector_id":"github_copilot","status":"monitor_only"}]})";

class ToolsModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service->replies =
        [this](const testing::ServiceRequest& request) -> std::optional<ServiceClient::Response> {
      // An operation without an entry gets no reply, and its request is left waiting.
      auto it = answers.find(request.operation);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
  void Answer(const std::string& operation, std::optional<std::string> payload) {
    // insert_or_assign lets a test change an operation's answer between steps.
    answers.insert_or_assign(operation, ReplyWith(std::move(payload)));
  }
  void Fail(const std::string& operation, ServiceClientError error) {
    answers.insert_or_assign(operation, std::unexpected(std::move(error)));
  }
  ToolsConnectorRow RowOf(const std::string& id) const {
    for (const ToolsConnectorRow& row : model.Current().rows) {
      if (row.id == id) return row;
    }
    // An unknown id yields a default-constructed row.
    return {};
  }
  // Presses the row's action and runs everything due.
  std::string Act(const std::string& id) {
    model.PressAction(RowOf(id));
    executor.RunDue();
    return model.Current().action_message.value_or("");
  }
  std::string PayloadOf(const std::string& operation) const {
    for (const auto& r : service->asked) {
      // Returns the first request of that operation, so a later round needs asked cleared before
      // it is checked.
      if (r.operation == operation) return r.payload;
    }
    return "";
  }

  shell::ManualExecutor executor;
  std::shared_ptr<testing::ScriptedToolsService> service =
      std::make_shared<testing::ScriptedToolsService>();
  std::map<std::string, ServiceClient::Response> answers;
  // Declared after executor and service, so both exist when the model is built.
  ToolsModel model{executor, service->Function()};
};

TEST_F(ToolsModelTest, LoadsAtOnceAndEveryTenSecondsWhileShown) {
  Answer("status.get", kNotConfigured);
  model.Appear();
  // Appear only spawns the loop. Nothing is sent until the executor runs, and then the first load
  // goes at once.
  executor.RunDue();
  EXPECT_EQ(service->Operations(), V{"status.get"});
  EXPECT_EQ(RowOf("codex").action_title, "Configure");
  EXPECT_EQ(RowOf("claude_code").status, "Credentials invalid");
  const testing::ServiceRequest first = service->asked[0];
  EXPECT_EQ(first.protocol_version, 1u);
  EXPECT_EQ(first.payload, "{}");
  // Each request carries a fresh uppercase id in UUID form.
  EXPECT_TRUE(RE2::FullMatch(first.request_id,
                             "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));

  // One millisecond short of the period sends nothing. The last millisecond sends the second load.
  executor.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(service->asked.size(), 1u);
  executor.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(service->asked.size(), 2u);
  EXPECT_NE(service->asked[1].request_id, first.request_id);

  // A failure keeps the rows and its message through later good loads.
  Fail("status.get", ServiceClientError::Transport(2, "refused"));
  executor.Advance(ToolsModel::kStatusPeriod);
  // The transport failure is reported with the code agent_unavailable.
  EXPECT_EQ(model.Current().action_message, "status.get failed (agent_unavailable).");
  EXPECT_EQ(RowOf("codex").action_title, "Configure");
  // A string where the connector list belongs cannot decode, which gives the
  // invalid_status_response message.
  Answer("status.get", R"({"state":"running","connectors":"x"})");
  executor.Advance(ToolsModel::kStatusPeriod);
  EXPECT_EQ(model.Current().action_message, "status.get failed (invalid_status_response).");
  Answer("status.get", kAllConfigured);
  executor.Advance(ToolsModel::kStatusPeriod);
  // A good load replaces the rows but not the message, so the old failure text stays while the
  // codex row shows the restart.
  EXPECT_EQ(model.Current().action_message, "status.get failed (invalid_status_response).");
  EXPECT_EQ(RowOf("codex").status, "Restart Codex to finish");

  // A refresh clears it; a later failed load replaces its message.
  Answer("connector.refresh", "{}");
  model.PressRefresh();
  executor.RunDue();
  EXPECT_EQ(model.Current().action_message, "Connector refresh complete.");
  EXPECT_FALSE(model.Current().is_refreshing);
  // An interruption is reported as agent_interrupted.
  Fail("status.get", ServiceClientError::Interrupted());
  executor.Advance(ToolsModel::kStatusPeriod);
  EXPECT_EQ(model.Current().action_message, "status.get failed (agent_interrupted).");

  // A typed error reports its own code, here busy.
  Fail("connector.refresh", ServiceClientError::Typed({"busy", "retry"}));
  model.PressRefresh();
  executor.RunDue();
  EXPECT_EQ(model.Current().action_message, "connector.refresh failed (busy).");

  const size_t asked = service->asked.size();
  // After Disappear, a full minute passes without a single new request.
  model.Disappear();
  executor.Advance(std::chrono::minutes(1));
  EXPECT_EQ(service->asked.size(), asked);
}

TEST_F(ToolsModelTest, ConfigurePreviewsThenAppliesWithCopilotOnlyWhenPreviewed) {
  Answer("status.get", kNotConfigured);
  Answer("connector.refresh", "{}");
  model.Appear();
  executor.RunDue();

  Answer("connector.configure.preview", kBothPreviewed);
  Answer("connector.configure.apply", kBothApplied);
  EXPECT_EQ(Act("codex"), "Codex configured. Restart it so Parvel can begin observing it.");
  // After the apply comes the refresh that Reapply always runs, and then that refresh's status
  // reload.
  EXPECT_EQ(service->Operations(),
            (V{"status.get", "connector.configure.preview", "connector.configure.apply",
               "connector.refresh", "status.get"}));
  EXPECT_EQ(PayloadOf("connector.configure.preview"),
            R"({"connector_ids":["codex","github_copilot"]})");
  EXPECT_EQ(PayloadOf("connector.configure.apply"),
            R"({"preview_id":"PV-1","connector_ids":["codex","github_copilot"]})");
  EXPECT_FALSE(model.Current().applying_connector_id);

  // Cleared so that PayloadOf finds this round's requests rather than the first round's.
  service->asked.clear();
  // When the preview names only codex, the apply confirms codex alone.
  Answer("connector.configure.preview",
         R"({"preview_id":"PV-2","changes":[{"connector_id":"codex"}]})");
  Answer("connector.configure.apply",
         R"({"results":[{"connector_id":"codex","status":"configured"}]})");
  Act("codex");
  EXPECT_EQ(PayloadOf("connector.configure.apply"),
            R"({"preview_id":"PV-2","connector_ids":["codex"]})");
}

TEST_F(ToolsModelTest, FailuresEndInTheirMessages) {
  Answer("connector.refresh", "{}");
  // A conflict without a recovery code reads as CONFIG_CONFLICT, an invalid response as the
  // generic Try again text, and a failed result without recovery as CONFIGURATION_FAILED.
  const struct {
    const char* name;
    std::string id;
    std::optional<std::string> preview;
    std::optional<std::string> apply;
    std::string message;
  } cases[] = {
      {"copilot conflict", "codex",
       R"({"preview_id":"P","changes":[{"connector_id":"codex"},)"
       R"({"connector_id":"github_copilot","conflict":"target_unavailable"}]})",
       kBothApplied, "Could not configure Codex (CONFIG_CONFLICT)."},
      {"own conflict with recovery", "codex",
       R"({"preview_id":"P","changes":[{"connector_id":"codex","conflict":"x",)"
       R"("recovery":"CONFIG_PERMISSION"}]})",
       kBothApplied, "Could not configure Codex (CONFIG_PERMISSION)."},
      {"only other connectors", "codex",
       R"({"preview_id":"P","changes":[{"connector_id":"claude_code"}]})", kBothApplied,
       "Could not configure Codex. Try again."},
      {"empty preview id", "codex", R"({"preview_id":"","changes":[{"connector_id":"codex"}]})",
       kBothApplied, "Could not configure Codex. Try again."},
      {"no preview payload", "codex", std::nullopt, kBothApplied,
       "Could not configure Codex. Try again."},
      {"apply failed", "codex", kBothPreviewed,
       R"({"results":[{"connector_id":"codex","status":"configured"},)"
       R"({"connector_id":"github_copilot","status":"failed"}]})",
       "Could not configure Codex (CONFIGURATION_FAILED)."},
      {"apply result missing", "codex", kBothPreviewed,
       R"({"results":[{"connector_id":"codex","status":"configured"}]})",
       "Could not configure Codex. Try again."},
      {"reapply refused", "claude_code",
       R"({"preview_id":"P","changes":[{"connector_id":"claude_code"}]})",
       R"({"results":[{"connector_id":"claude_code","status":"failed",)"
       R"("recovery":"CONFIG_PERMISSION"}]})",
       "Could not reapply Claude Code credentials (CONFIG_PERMISSION)."},
  };
  model.Appear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refreshed status confirms everything: a definite failure still
    // reads as one.
    Answer("status.get", kNotConfigured);
    // Each case starts from a fresh not-configured load, so the codex row carries the Configure
    // title when it is pressed.
    executor.Advance(ToolsModel::kStatusPeriod);
    Answer("status.get", kAllConfigured);
    Answer("connector.configure.preview", c.preview);
    Answer("connector.configure.apply", c.apply);
    model.PressAction(RowOf(c.id));
    executor.RunDue();
    EXPECT_EQ(model.Current().action_message, c.message);
    // Every path, success or failure, ends with the actions enabled again.
    EXPECT_FALSE(model.Current().applying_connector_id);
  }
}

TEST_F(ToolsModelTest, ConfigureWhoseApplyWasLostAsksTheRefreshedStatus) {
  Answer("status.get", kNotConfigured);
  Answer("connector.refresh", "{}");
  Answer("connector.configure.preview", kBothPreviewed);
  // A transport failure on apply leaves the outcome unknown, so the refreshed status decides the
  // message.
  Fail("connector.configure.apply", ServiceClientError::Transport(3, "timed out"));
  model.Appear();
  executor.RunDue();
  // The status still says not configured: the failure shows.
  EXPECT_EQ(Act("codex"), "Could not configure Codex. Try again.");

  // It says both were configured after all: the configure succeeded.
  Answer("status.get", kAllConfigured);
  // Two period loads put the rows back to not configured, so the codex row still offers Configure.
  // The next line stages the all-configured status for the refresh inside Act.
  executor.Advance(ToolsModel::kStatusPeriod);
  Answer("status.get", kNotConfigured);
  executor.Advance(ToolsModel::kStatusPeriod);
  Answer("status.get", kAllConfigured);
  EXPECT_EQ(Act("codex"), "Codex configured. Restart it so Parvel can begin observing it.");
}

TEST_F(ToolsModelTest, LoadReplacesRowsWhileAConfigureWaits) {
  Answer("status.get", kNotConfigured);
  Answer("connector.refresh", "{}");
  model.Appear();
  executor.RunDue();
  model.PressAction(RowOf("codex"));  // the preview is held
  executor.RunDue();
  // While the preview is held, only the applying row shows Configuring…, and no action can be
  // pressed.
  EXPECT_EQ(model.Current().applying_connector_id, "codex");
  EXPECT_EQ(model.Current().ActionTitle(RowOf("codex")), "Configuring\u2026");
  EXPECT_EQ(model.Current().ActionTitle(RowOf("claude_code")), "Reapply");
  EXPECT_FALSE(model.Current().ActionsEnabled());

  Answer("status.get", kAllConfigured);
  // A periodic load still runs during the configure and replaces the rows, but the applying id
  // stays as it was.
  executor.Advance(ToolsModel::kStatusPeriod);
  EXPECT_EQ(RowOf("codex").status, "Restart Codex to finish");
  EXPECT_EQ(model.Current().applying_connector_id, "codex");

  Answer("connector.configure.apply", kBothApplied);
  // Answering the held preview resumes the configure, which then applies, refreshes and sets its
  // message.
  service->Answer(ReplyWith(kBothPreviewed));
  executor.RunDue();
  EXPECT_EQ(model.Current().action_message,
            "Codex configured. Restart it so Parvel can begin observing it.");
  EXPECT_TRUE(model.Current().ActionsEnabled());
}

TEST_F(ToolsModelTest, InstructionsMoveBetweenRows) {
  // Toggling another row moves the open instructions there; toggling the same row again closes
  // them.
  model.ToggleInstructions("codex");
  EXPECT_EQ(model.Current().expanded_restart_connector_id, "codex");
  model.ToggleInstructions("claude_code");
  EXPECT_EQ(model.Current().expanded_restart_connector_id, "claude_code");
  model.ToggleInstructions("claude_code");
  EXPECT_FALSE(model.Current().expanded_restart_connector_id);
}

}  // namespace
}  // namespace parvel::app::screens
