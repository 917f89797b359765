// The start-up reconciliation over real files in a scratch HOME and an
// in-memory secure store: a service restarted on another port re-points
// what it provably wrote and leaves alone what it cannot prove.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <utime.h>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/connectors/connectors_testing.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using Op = platform::fake::MemorySecureStore::Op;

// User content, including a profile table, that must survive apply and every re-pointing byte for
// byte.
constexpr char kUserToml[] = "model = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
constexpr char kUserSettings[] = "{\"model\": \"opus\", \"env\": {\"PATH\": \"/usr/bin\"}}\n";
// The same loopback host as kEndpoint on another port, standing for a restart.
constexpr std::string_view kEndpointB = "http://127.0.0.1:43211";

class ReconcileTest : public ConfiguratorTest {
 protected:
  // Every test starts from both connectors applied at kEndpoint over user files, a state the
  // service provably owns. OwnershipTest calls this again per case.
  void SetUp() override {
    WriteFile(CodexPath(), kUserToml, 0644);
    WriteFile(ClaudePath(), kUserSettings, 0644);
    At(kEndpoint);
    ASSERT_EQ(PreviewAndApply({"codex", "claude_code"}),
              (std::vector<std::string>{"codex:configured/restart_codex",
                                        "claude_code:configured/restart_claude"}));
  }
  // The service as started with its receiver at endpoint.
  void At(std::string_view endpoint) {
    Config config = BaseConfig();
    config.ReceiverEndpoint = std::string(endpoint);
    // Read through a lambda so a case can drop a surface after the configurator is made.
    config.SurfaceSnapshots = [this] { return snapshots_; };
    Make(config);
  }
  // Renders the outcome as "changed" or "unchanged", then " | " and the joined error text when the
  // status failed.
  std::string Reconcile() {
    ChangeOutcome out = configurator_->ReconcileOwned(Bg());
    return fmt::format("{}{}", out.changed ? "changed" : "unchanged",
                       out.status ? "" : " | " + out.status.error().Text());
  }
  std::string Owned(std::string_view id) {
    auto owned = configurator_->ownedFileConnector(Bg(), id);
    if (!owned) return owned.error().Text();
    return *owned ? "owned" : "not owned";
  }
  std::string Bearer(std::string_view id) { return store_->Value(BearerKey(id)).value_or(""); }

  std::vector<contracts::ConnectorSnapshot> snapshots_ = {WritableSurface("codex", "cli"),
                                                          WritableSurface("claude_code", "cli")};
};

TEST_F(ReconcileTest, ARestartOnAnotherPortRePointsOnlyWhatIsProvablyTheServices) {
  // The user changed a managed value in Claude Code's settings.
  std::string settings = ReadFile(ClaudePath());
  // 28 is the length of "OTEL_LOGS_EXPORTER": "otlp" with its quotes (20 + 2 + 6); the replacement
  // is the same length.
  const size_t at = settings.find("\"OTEL_LOGS_EXPORTER\": \"otlp\"");
  ASSERT_NE(at, std::string::npos);
  settings.replace(at, 28, "\"OTEL_LOGS_EXPORTER\": \"none\"");
  WriteFile(ClaudePath(), settings, 0600);

  At(kEndpointB);
  // Codex is re-pointed, so the outcome is changed, while Claude Code's edited file is refused and
  // left exactly as the user wrote it.
  EXPECT_EQ(Reconcile(), "changed | claude_code: CONFIG_CONFLICT: target is not Parvel-managed");
  // The re-pointed Codex file equals a fresh render of the user's TOML at the new endpoint with
  // the stored bearer.
  EXPECT_EQ(ReadFile(CodexPath()),
            codex::RenderOTelConfig(kUserToml, kEndpointB, Bearer("codex"), true).bytes);
  EXPECT_EQ(ReadFile(ClaudePath()), settings);
  // The re-pointed file is a hand-off: the evidence pins what was written.
  auto evidence = configurator_->managedMarkerOwnership(Bg(), "codex");
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->at("telemetry").applied_digest,
            Configurator::digestData(ReadFile(CodexPath())));

  // At the same port nothing more changes; after the user's edit of the
  // re-pointed file it is no longer provably the service's.
  EXPECT_EQ(Reconcile(), "unchanged | claude_code: CONFIG_CONFLICT: target is not Parvel-managed");
  WriteFile(CodexPath(), ReadFile(CodexPath()) + "\n[profiles.late]\nmodel = \"o4\"\n", 0600);
  const std::string edited = ReadFile(CodexPath());
  // Back on the first port, the edited Codex file fails the digest proof and stays as edited.
  At(kEndpoint);
  EXPECT_EQ(Reconcile(),
            "unchanged | codex: CONFIG_CONFLICT: configuration changed since "
            "it was written; "
            "claude_code: CONFIG_CONFLICT: target is not Parvel-managed");
  EXPECT_EQ(ReadFile(CodexPath()), edited);
}

// With nothing edited, both files follow the new port; a second run finds the states unchanged.
TEST_F(ReconcileTest, BothUntouchedFilesFollowTheNewEndpoint) {
  At(kEndpointB);
  EXPECT_EQ(Reconcile(), "changed");
  EXPECT_TRUE(codex::IsParvelManagedBinding(ReadFile(CodexPath()), kEndpointB, Bearer("codex")));
  EXPECT_TRUE(
      claude_code::IsParvelManaged(ReadFile(ClaudePath()), kEndpointB, Bearer("claude_code")));
  EXPECT_EQ(Reconcile(), "unchanged");
}

// The ownership test, step by step, for Codex after its apply.
TEST_F(ReconcileTest, OwnershipTest) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  // Each case breaks exactly one proof of ownership.
  const Case cases[] = {
      {"as applied", nullptr, "owned"},
      {"no configurable surface", [&] { snapshots_ = {WritableSurface("claude_code", "cli")}; },
       "not owned"},
      {"no configured target",
       [&] { ASSERT_TRUE(store_->Delete(Bg(), Key(kConfiguredTargetPrefix, kCodex))); },
       "not owned"},
      {"another configured target",
       [&] { ASSERT_TRUE(store_->Put(Bg(), Key(kConfiguredTargetPrefix, kCodex), HooksPath())); },
       "CONFIG_CONFLICT: another target is configured"},
      {"configured target unreadable",
       [&] {
         store_->SetKeyFailure(Op::kGet, Key(kConfiguredTargetPrefix, kCodex),
                               base::Error("locked"));
       },
       "CONFIG_PERMISSION: locked"},
      {"no credential", [&] { ASSERT_TRUE(store_->Delete(Bg(), BearerKey(kCodex))); }, "not owned"},
      {"file group-readable", [&] { ASSERT_TRUE(base::Chmod(CodexPath(), 0640)); },
       "CONFIG_PERMISSION: target is not owner-only"},
      {"block bound to another credential",
       [&] { ASSERT_TRUE(store_->Put(Bg(), BearerKey(kCodex), "another-bearer")); },
       "CONFIG_CONFLICT: target is not Parvel-managed"},
      {"no evidence", [&] { ASSERT_TRUE(store_->Delete(Bg(), Key(kOwnershipPrefix, kCodex))); },
       "not owned"},
      {"backup touched", [&] { ASSERT_EQ(::utime(backupPath(CodexPath()).c_str(), nullptr), 0); },
       "CONFIG_CONFLICT: configuration changed since it was written"},
      {"backup not private", [&] { ASSERT_TRUE(base::Chmod(backupPath(CodexPath()), 0644)); },
       "CONFIG_PERMISSION: target is not owner-only"},
  };
  // Surfaces, store and HOME are reset and SetUp re-applies, so no case sees another's damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots_ = {WritableSurface("codex", "cli"), WritableSurface("claude_code", "cli")};
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    ASSERT_TRUE(base::RemoveAll(Home()));
    SetUp();
    if (c.arrange) c.arrange();
    const std::string before = ReadFile(CodexPath());
    // Ownership is judged at the original endpoint, then the service restarts on the other port.
    EXPECT_EQ(Owned("codex"), c.want);
    At(kEndpointB);
    ChangeOutcome out = configurator_->ReconcileOwned(Bg());
    // A case that is not owned must leave the file byte-identical; an owned one must be
    // re-pointed.
    if (c.want != "owned") {
      // Nothing is written for a connector that is not provably owned.
      EXPECT_EQ(ReadFile(CodexPath()), before);
    } else {
      EXPECT_TRUE(out.changed);
    }
  }
}

// Without a store every file connector is simply not owned, and Copilot has no surface, so the
// outcome is "unchanged" with no error.
TEST_F(ReconcileTest, NothingWithoutAStoreOrAfterTheEnd) {
  auto [ended, cancel] = base::Context::WithCancel(Bg());
  cancel();
  ChangeOutcome out = configurator_->ReconcileOwned(ended);
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(base::Is(out.status.error(), ErrConfigPermission));
  Config config = BaseConfig();
  config.SecureStore = nullptr;
  config.SurfaceSnapshots = [this] { return snapshots_; };
  Make(config);
  EXPECT_EQ(Reconcile(), "unchanged");
}

}  // namespace
}  // namespace parvel::connectors
