// GitHub Copilot through the configurator: previews, applies and
// inspection over the real launch-environment controller, an in-memory
// launch environment and the VS Code settings of a scratch HOME.
#include <gtest/gtest.h>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/connectors/connectors_testing.h"
#include "internal/connectors/github_copilot/environment.h"
#include "internal/platform/fake/memory_launch_environment.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr char kCopilotBearer[] = "parvel/otel/github_copilot/bearer";
constexpr char kCopilotMarker[] = "parvel.connector.restart-required.github_copilot";
constexpr std::string_view kEarlier = "http://127.0.0.1:43999";
constexpr char kUserToml[] = "model = \"o3\"\n";
constexpr char kUserSettings[] = "{\"model\": \"opus\"}\n";

class CopilotTest : public ConfiguratorTest {
 protected:
  void SetUp() override {
    probe_ = std::make_shared<github_copilot::vscodeSettingsProbe>(ConfigHome());
    controller_ = Controller(true);
  }

  std::string ConfigHome() const { return Home() + "/.config"; }
  std::shared_ptr<github_copilot::environmentController> Controller(bool capture) {
    return std::make_shared<github_copilot::environmentController>(env_, store_, probe_,
                                                                   [capture] { return capture; });
  }
  Config CopilotConfig(std::string_view endpoint = kEndpoint) {
    Config c = BaseConfig();
    c.CopilotEnvironment = controller_;
    c.ReceiverEndpoint = std::string(endpoint);
    return c;
  }

  const contracts::ConnectorConfigChange& CopilotChange(
      const contracts::ConnectorConfigurePreview& preview) {
    static const contracts::ConnectorConfigChange kNone;
    for (const auto& change : *preview.changes) {
      if (change.connector_id == "github_copilot") return change;
    }
    ADD_FAILURE() << "no Copilot change";
    return kNone;
  }
  std::string Var(std::string_view name) {
    auto v = env_->Lookup(Bg(), name);
    EXPECT_TRUE(v);
    return v && *v ? **v : "<unset>";
  }
  // The values the service writes for endpoint and the stored Copilot
  // bearer.
  void ExpectManaged(std::string_view endpoint) {
    const std::string bearer = store_->Value(kCopilotBearer).value_or("<none>");
    auto want = github_copilot::ManagedIDEEnvironment(endpoint, bearer, true);
    ASSERT_TRUE(want) << bearer;
    for (const auto& [name, value] : *want) EXPECT_EQ(Var(name), value) << name;
    EXPECT_EQ(Var("OTEL_EXPORTER_OTLP_HEADERS"), "Authorization=Bearer " + bearer);
  }
  void SetManaged(std::string_view endpoint, std::string_view bearer) {
    auto values = github_copilot::ManagedIDEEnvironment(endpoint, bearer, true);
    ASSERT_TRUE(values);
    for (const auto& [name, value] : *values) ASSERT_TRUE(env_->Set(Bg(), name, value));
  }
  std::string Phase() {
    auto record = store_->Value(github_copilot::kEnvironmentBackupKey);
    if (!record) return "<none>";
    auto backup = base::FromJson<github_copilot::environmentBackup>(*record);
    return backup ? backup->phase : "<bad>";
  }

  std::shared_ptr<platform::fake::MemoryLaunchEnvironment> env_ =
      std::make_shared<platform::fake::MemoryLaunchEnvironment>();
  std::shared_ptr<github_copilot::SettingsProbe> probe_;
  std::shared_ptr<github_copilot::environmentController> controller_;
};

TEST_F(CopilotTest, ConfiguresTheLaunchEnvironment) {
  Make(CopilotConfig());
  EXPECT_EQ(Inspect("github_copilot", "ide"), "needs_configuration/needs_configuration");
  auto preview = Preview({"github_copilot"});
  const auto& change = CopilotChange(preview);
  EXPECT_EQ(change.conflict, "");
  EXPECT_EQ(change.target_path, "");
  EXPECT_EQ(change.surfaces, std::vector<std::string>{"ide"});
  // The preview shows the capture value that apply writes.
  EXPECT_EQ(change.settings,
            (std::vector<std::string>{
                "COPILOT_OTEL_ENABLED=true", "COPILOT_OTEL_ENDPOINT=<local_receiver>",
                "COPILOT_OTEL_PROTOCOL=http/protobuf", "COPILOT_OTEL_CAPTURE_CONTENT=true",
                "OTEL_EXPORTER_OTLP_ENDPOINT=<local_receiver>",
                "OTEL_EXPORTER_OTLP_HEADERS=<redacted>"}));

  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:configured/restart_vscode"});
  EXPECT_EQ(store_->Value(kCopilotBearer)->size(), 43u);
  ExpectManaged(kEndpoint);
  EXPECT_EQ(Phase(), "");
  EXPECT_EQ(Inspect("github_copilot", "ide"), "needs_configuration/restart_vscode");

  // Already in place: nothing changes, the marker still asks for a restart
  // until VS Code's telemetry arrives.
  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:configured/restart_vscode"});
  configurator_->RecordCopilotEvidence(Bg(), clock_.Now() + 1s);
  EXPECT_EQ(Inspect("github_copilot", "ide"), "configured/");
  EXPECT_EQ(PreviewAndApply({"github_copilot"}),
            std::vector<std::string>{"github_copilot:configured/"});

  // The receiver moved: the environment is the service's but no longer
  // right, and the start-up re-application moves it along.
  Make(CopilotConfig("http://127.0.0.1:43211"));
  EXPECT_EQ(Inspect("github_copilot", "ide"), "conflict/CONFIG_CONFLICT");
  ASSERT_TRUE(configurator_->ReconcileCopilot(Bg()));
  ExpectManaged("http://127.0.0.1:43211");
  EXPECT_EQ(Inspect("github_copilot", "ide"), "configured/");

  // The user changed a variable: nothing is written over it.
  ASSERT_TRUE(env_->Set(Bg(), "COPILOT_OTEL_ENDPOINT", "http://collector.test:4318"));
  EXPECT_TRUE(base::Is(configurator_->ReconcileCopilot(Bg()).error(), ErrConfigConflict));
  EXPECT_EQ(Var("COPILOT_OTEL_ENDPOINT"), "http://collector.test:4318");
  EXPECT_EQ(Inspect("github_copilot", "ide"), "conflict/CONFIG_CONFLICT");
}

TEST_F(CopilotTest, CaptureOffIsShownAndWrittenAsOff) {
  controller_ = Controller(false);
  Config config = CopilotConfig();
  config.PromptAvailable = [] { return false; };
  Make(config);
  auto preview = Preview({"github_copilot"});
  EXPECT_EQ((*CopilotChange(preview).settings)[3], "COPILOT_OTEL_CAPTURE_CONTENT=false");
  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:configured/restart_vscode"});
  EXPECT_EQ(Var("COPILOT_OTEL_CAPTURE_CONTENT"), "false");
  EXPECT_EQ(Var("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT"), "false");
}

TEST_F(CopilotTest, TheUsersConfigurationIsAConflict) {
  Make(CopilotConfig());
  // A VS Code setting that routes Copilot's telemetry elsewhere.
  WriteFile(ConfigHome() + "/Code/User/settings.json",
            "{\n  // mine\n  \"github.copilot.chat.otel.exporterType\": \"console\",\n}\n", 0600);
  auto preview = Preview({"github_copilot"});
  EXPECT_EQ(CopilotChange(preview).conflict, "CONFIG_CONFLICT");
  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:failed/CONFIG_CONFLICT"});
  EXPECT_EQ(Inspect("github_copilot", "ide"), "needs_configuration/needs_configuration");
  WriteFile(ConfigHome() + "/Code/User/settings.json",
            "{\"github.copilot.chat.otel.exporterType\": \"otlp-http\"}", 0600);
  EXPECT_EQ(CopilotChange(Preview({"github_copilot"})).conflict, "");

  // Settings that cannot be examined safely; a manager that cannot be
  // reached.
  ASSERT_TRUE(base::MakeDirs(ConfigHome() + "/Code/User/profiles", 0700));
  WriteFile(ConfigHome() + "/Code/User/profiles/stray", "{}", 0600);
  EXPECT_EQ(CopilotChange(Preview({"github_copilot"})).conflict, "CONFIG_PERMISSION");
  ASSERT_TRUE(base::RemoveAll(ConfigHome() + "/Code/User/profiles/stray"));
  env_->SetFailing(true);
  EXPECT_EQ(CopilotChange(Preview({"github_copilot"})).conflict, "CONFIG_PERMISSION");
  env_->SetFailing(false);

  // The user set a headers variable after the preview: the apply finds the
  // conflict itself and leaves no new token and the marker as it was.
  const std::string marker = R"({"created_at":"2026-03-04T05:00:00Z"})";
  ASSERT_TRUE(store_->Put(Bg(), kCopilotMarker, marker));
  preview = Preview({"github_copilot"});
  ASSERT_TRUE(env_->Set(Bg(), "OTEL_EXPORTER_OTLP_HEADERS", "x-api-key=mine"));
  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:failed/CONFIG_CONFLICT"});
  EXPECT_EQ(store_->Value(kCopilotBearer), std::nullopt);
  EXPECT_EQ(store_->Value(kCopilotMarker), marker);
  EXPECT_EQ(Var("COPILOT_OTEL_ENDPOINT"), "<unset>");
  EXPECT_EQ(Inspect("github_copilot", "ide"), "needs_configuration/needs_configuration");
}

// A write of the launch environment that fails once is undone with
// everything the apply made; one that keeps failing leaves the record in a
// phase, and with it the bearer and the marker, until the next apply
// finishes the change.
TEST_F(CopilotTest, AFailedApplyIsUndoneOrLeftForRecovery) {
  Make(CopilotConfig());
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    auto preview = Preview({"github_copilot"});
    env_->FailWrite(n);
    EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
              std::vector<std::string>{"github_copilot:failed/CONFIG_PERMISSION"});
    EXPECT_EQ(store_->Value(kCopilotBearer), std::nullopt);
    EXPECT_EQ(store_->Value(kCopilotMarker), std::nullopt);
    EXPECT_EQ(Phase(), "<none>");
    EXPECT_EQ(Var("COPILOT_OTEL_ENDPOINT"), "<unset>");
  }

  auto preview = Preview({"github_copilot"});
  env_->FailWrite(3, true);
  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:failed/CONFIG_PERMISSION"});
  EXPECT_EQ(Phase(), "interrupted_apply");
  EXPECT_NE(store_->Value(kCopilotBearer), std::nullopt);
  EXPECT_NE(store_->Value(kCopilotMarker), std::nullopt);
  EXPECT_EQ(Inspect("github_copilot", "ide"), "unknown/CONFIG_PERMISSION");

  env_->FailWrite(0);
  preview = Preview({"github_copilot"});
  EXPECT_EQ(CopilotChange(preview).conflict, "");
  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:configured/restart_vscode"});
  EXPECT_EQ(Phase(), "");
  ExpectManaged(kEndpoint);
}

// Codex's or Claude Code's own managed configuration for an earlier
// endpoint proves that Copilot variables for that endpoint are the
// service's: they are taken over instead of refused.
TEST_F(CopilotTest, HandOffFromTheServicesOwnFiles) {
  auto codex = codex::RenderOTelConfig(kUserToml, kEarlier, "codex-earlier", true);
  auto claude = claude_code::RenderOTelSettings(kUserSettings, kEarlier, "claude-earlier", true);
  ASSERT_TRUE(codex.status && claude.status);
  WriteFile(CodexPath(), codex.bytes, 0600);
  WriteFile(ClaudePath(), claude.bytes, 0600);
  SetManaged(kEarlier, "copilot-earlier");
  Make(CopilotConfig());

  EXPECT_EQ(CopilotChange(Preview({"codex", "claude_code", "github_copilot"})).conflict, "");
  // Alone, or with proofs that disagree, there is no hand-off.
  EXPECT_EQ(CopilotChange(Preview({"github_copilot"})).conflict, "CONFIG_CONFLICT");
  auto other = claude_code::RenderOTelSettings(kUserSettings, "http://127.0.0.1:43998", "b", true);
  WriteFile(ClaudePath(), other.bytes, 0600);
  EXPECT_EQ(CopilotChange(Preview({"codex", "claude_code", "github_copilot"})).conflict,
            "CONFIG_CONFLICT");

  // Copilot alone from a preview whose proving file changed since.
  auto preview = Preview({"codex", "github_copilot"});
  EXPECT_EQ(CopilotChange(preview).conflict, "");
  WriteFile(CodexPath(), codex.bytes + "\n", 0600);
  EXPECT_EQ(Apply(preview.preview_id, {"github_copilot"}),
            std::vector<std::string>{"github_copilot:failed/CONFIG_CHANGED"});
  EXPECT_EQ(Var("COPILOT_OTEL_ENDPOINT"), kEarlier);

  // Codex and Copilot together: Codex's file changes in the same apply and
  // then proves the current binding.
  preview = Preview({"codex", "github_copilot"});
  EXPECT_EQ(Apply(preview.preview_id, {"codex", "github_copilot"}),
            (std::vector<std::string>{"codex:configured/restart_codex",
                                      "github_copilot:configured/restart_vscode"}));
  ExpectManaged(kEndpoint);
  // The earlier service's values are not the user's: a restore unsets them.
  ASSERT_TRUE(controller_->Restore(Bg(), kEndpoint, *store_->Value(kCopilotBearer)));
  EXPECT_EQ(Var("COPILOT_OTEL_ENDPOINT"), "<unset>");
  EXPECT_EQ(Var("OTEL_EXPORTER_OTLP_HEADERS"), "<unset>");
}

TEST_F(CopilotTest, WithoutAControllerOrACredential) {
  Make();  // no controller
  EXPECT_EQ(Inspect("github_copilot", "ide"), "unknown/CONFIG_PERMISSION");
  EXPECT_TRUE(configurator_->ReconcileCopilot(Bg()));  // nothing to re-apply
  ASSERT_TRUE(store_->Put(Bg(), kCopilotBearer, "tok"));
  EXPECT_TRUE(base::Is(configurator_->ReconcileCopilot(Bg()).error(), ErrConfigPermission));

  Make(CopilotConfig());
  ASSERT_TRUE(configurator_->ReconcileCopilot(Bg()));  // the service owns nothing yet
  EXPECT_EQ(Var("COPILOT_OTEL_ENDPOINT"), "<unset>");
  store_->SetFailure(platform::fake::MemorySecureStore::Op::kGet, base::Error("locked"));
  EXPECT_TRUE(base::Is(configurator_->ReconcileCopilot(Bg()).error(), ErrConfigPermission));
  EXPECT_EQ(Inspect("github_copilot", "ide"), "needs_configuration/needs_configuration");
}

}  // namespace
}  // namespace parvel::connectors
