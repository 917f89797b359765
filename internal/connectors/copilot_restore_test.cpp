// GitHub Copilot's restore, reconciliation and legacy settings migration
// over a fake launch-environment controller (and once the real one over an
// in-memory launch environment), a fake legacy settings migrator and an
// in-memory secure store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/connectors/configurator.h"
#include "internal/connectors/connectors_testing.h"
#include "internal/platform/fake/memory_launch_environment.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using Op = platform::fake::MemorySecureStore::Op;

// Store keys of Copilot's bearer and restart marker, used to check which records survive each
// case.
const std::string kBearerKey = BearerKey(kGitHubCopilot);
const std::string kMarkerKey = Key(kRestartMarkerPrefix, kGitHubCopilot);

// A launch-environment controller whose answers the test sets.
class FakeEnvironment final : public github_copilot::EnvironmentController {
 public:
  // Check always passes, so this fake never gives a preview a controller word.
  base::Status Check(const base::Context&) override { return base::Ok(); }
  // Each call is logged as "apply <endpoint> <bearer>" so tests can assert which bearer reached
  // the environment.
  base::Status Apply(const base::Context&, std::string_view endpoint,
                     std::string_view bearer) override {
    calls.push_back(fmt::format("apply {} {}", endpoint, bearer));
    return base::Ok();
  }
  // Answers are taken from the front but the last one is kept: with {A, B}, calls return A, B, B
  // and so on; with none set, a default inspection is returned.
  github_copilot::EnvironmentInspection Inspect(const base::Context&, std::string_view endpoint,
                                                std::string_view bearer) override {
    calls.push_back(fmt::format("inspect {} {}", endpoint, bearer));
    if (inspections.empty()) return {};
    github_copilot::EnvironmentInspection next = inspections.front();
    if (inspections.size() > 1) inspections.erase(inspections.begin());
    return next;
  }
  // Reconcile logs nothing, so the calls list shows only Inspect, Apply and Restore.
  base::Status Reconcile(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  // Logs the call, then returns whatever the test put in restore, which defaults to success.
  base::Status Restore(const base::Context&, std::string_view endpoint,
                       std::string_view bearer) override {
    calls.push_back(fmt::format("restore {} {}", endpoint, bearer));
    return restore;
  }
  // Answered in turn; the last one stays.
  std::vector<github_copilot::EnvironmentInspection> inspections;
  base::Status restore = base::Ok();
  std::vector<std::string> calls;
};

// Inspect returns the state the test set; Remove logs the expected state it was given and returns
// the set removal.
class FakeLegacySettings final : public github_copilot::LegacySettingsMigrator {
 public:
  base::Result<github_copilot::LegacySettingsState> Inspect(const base::Context&) override {
    return state;
  }
  github_copilot::LegacyRemoval Remove(const base::Context&,
                                       github_copilot::LegacySettingsState expected) override {
    removals.push_back(expected);
    return removal;
  }
  base::Result<github_copilot::LegacySettingsState> state = github_copilot::LegacySettingsNone;
  // The default removal reports files changed with no error.
  github_copilot::LegacyRemoval removal{true, base::Ok()};
  std::vector<github_copilot::LegacySettingsState> removals;
};

class CopilotRestoreTest : public ConfiguratorTest {
 protected:
  // Rebuilds the configurator over the current store_ and environment_; table tests replace those
  // and call SetUp again so each case starts clean. The snapshot lambda captures this, so later
  // changes to snapshots_ are seen.
  void SetUp() override {
    Config config = BaseConfig();
    config.CopilotEnvironment = environment_;
    config.SurfaceSnapshots = [this] { return snapshots_; };
    Make(config);
  }
  void StoreBearer() { ASSERT_TRUE(store_->Put(Bg(), kBearerKey, "copilot-bearer")); }
  // Gives "status/recovery", plus " | " and the error text when the outcome's status failed.
  std::string Restore() {
    contracts::ConnectorRestoreRequest request;
    request.connector_id = "github_copilot";
    ConnectorOutcome out = configurator_->RestoreConnector(Bg(), request);
    std::string text = out.result.status + "/" + out.result.recovery;
    if (!out.status) text += " | " + out.status.error().Text();
    return text;
  }

  std::shared_ptr<FakeEnvironment> environment_ = std::make_shared<FakeEnvironment>();
  std::vector<contracts::ConnectorSnapshot> snapshots_;
};

// A stored bearer and marker: the restore calls the controller once with the endpoint and the
// stored bearer, then both records are gone.
TEST_F(CopilotRestoreTest, RestorePutsTheEnvironmentBackThenForgetsMarkerAndBearer) {
  StoreBearer();
  ASSERT_TRUE(configurator_->writeRestartMarker(Bg(), kGitHubCopilot, clock_.Now()));
  EXPECT_EQ(Restore(), "restored/");
  EXPECT_EQ(environment_->calls,
            std::vector<std::string>{fmt::format("restore {} copilot-bearer", kEndpoint)});
  EXPECT_FALSE(store_->Value(kBearerKey));
  EXPECT_FALSE(store_->Value(kMarkerKey));
}

// Over the real controller: an apply sets the seven variables, the restore
// puts the user's earlier values back and forgets the service's records.
TEST_F(CopilotRestoreTest, RestoreOverTheRealControllerUndoesTheApply) {
  // The user's earlier COPILOT_OTEL_ENABLED=false must survive: the apply changes it to "true",
  // and the restore must put back "false".
  auto env = std::make_shared<platform::fake::MemoryLaunchEnvironment>();
  ASSERT_TRUE(env->Set(Bg(), "COPILOT_OTEL_ENABLED", "false"));
  Config config = BaseConfig();
  config.CopilotEnvironment = std::make_shared<github_copilot::environmentController>(
      env, store_, std::make_shared<github_copilot::vscodeSettingsProbe>(Home() + "/.config"),
      [] { return true; });
  config.SurfaceSnapshots = [] { return std::vector{WritableSurface(kGitHubCopilot, "ide")}; };
  Make(config);
  ASSERT_EQ(PreviewAndApply({"github_copilot"}),
            std::vector<std::string>{"github_copilot:configured/restart_vscode"});
  auto enabled = env->Lookup(Bg(), "COPILOT_OTEL_ENABLED");
  ASSERT_TRUE(enabled && *enabled);
  ASSERT_EQ(**enabled, "true");

  EXPECT_EQ(Restore(), "restored/");
  // Lookup succeeds for every managed name; after the restore only COPILOT_OTEL_ENABLED has a
  // value, and every other name is unset.
  for (std::string_view name : github_copilot::managedEnvironmentOrder) {
    auto value = env->Lookup(Bg(), name);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value_or("<unset>"), name == "COPILOT_OTEL_ENABLED" ? "false" : "<unset>")
        << name;
  }
  EXPECT_EQ(Records(kGitHubCopilot), std::vector<std::string>{});
  EXPECT_FALSE(store_->Value(github_copilot::kEnvironmentBackupKey));
  // Nothing is left to restore.
  contracts::ConnectorRestoreRequest again;
  again.connector_id = "github_copilot";
  // With if_configured and nothing left, a second restore still reports restored instead of
  // failing.
  again.if_configured = true;
  EXPECT_EQ(configurator_->RestoreConnector(Bg(), again).result.status, "restored");
}

// Each case gets a new store and fake controller and rebuilds the configurator. The expected text
// is compared as a prefix, so wrapped error detail after it may differ.
TEST_F(CopilotRestoreTest, RestoreFailureTable) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no bearer", [] {}, "failed/CONFIG_PERMISSION | CONFIG_PERMISSION"},
      {"the user's values are in the way",
       [&] {
         StoreBearer();
         environment_->restore =
             base::Fail(base::WrapKind(github_copilot::ErrEnvironmentConflict, base::Error("set")));
       },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: copilot launch environment conflicts"},
      {"the environment fails otherwise",
       [&] {
         StoreBearer();
         environment_->restore = base::Fail(base::Error("no user manager"));
       },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: no user manager"},
      {"the restart marker cannot be cleared",
       [&] {
         StoreBearer();
         store_->SetKeyFailure(Op::kDelete, kMarkerKey, base::Error("locked"));
       },
       "failed/CONFIG_PERMISSION"},
      {"the bearer cannot be deleted",
       [&] {
         StoreBearer();
         store_->SetKeyFailure(Op::kDelete, kBearerKey, base::Error("locked"));
       },
       "failed/CONFIG_PERMISSION"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    environment_ = std::make_shared<FakeEnvironment>();
    SetUp();
    c.arrange();
    const std::string got = Restore();
    // Example: want "failed/CONFIG_PERMISSION" matches "failed/CONFIG_PERMISSION | locked..."
    // whatever error text follows.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    // The bearer is kept on every failure; only the case that never stored one has none.
    EXPECT_EQ(store_->Value(kBearerKey).has_value(), c.name != "no bearer");
  }
  // Without a controller Copilot cannot be restored.
  store_ = std::make_shared<platform::fake::MemorySecureStore>();
  // BaseConfig sets no CopilotEnvironment, so even with a stored bearer the restore fails with
  // CONFIG_PERMISSION.
  Make(BaseConfig());
  StoreBearer();
  EXPECT_EQ(Restore(), "failed/CONFIG_PERMISSION | CONFIG_PERMISSION");
}

// reconcileOwnedCopilot yields whether it changed anything; Copilot is reconciled only when it is
// both detected and has a credential.
TEST_F(CopilotRestoreTest, Reconciliation) {
  // Detected but without a credential: nothing.
  snapshots_ = {WritableSurface(kGitHubCopilot, "ide")};
  // value_or(true) makes an error read as true, so an error fails this expectation too.
  EXPECT_EQ(configurator_->reconcileOwnedCopilot(Bg()).value_or(true), false);
  // A credential but no surface: nothing either.
  snapshots_.clear();
  StoreBearer();
  EXPECT_EQ(configurator_->reconcileOwnedCopilot(Bg()).value_or(true), false);
  // Neither case reached the controller.
  EXPECT_TRUE(environment_->calls.empty());
  // A credential that cannot be read.
  snapshots_ = {WritableSurface(kGitHubCopilot, "ide")};
  // A failing read of the bearer is an error of kind ErrConfigPermission, not a quiet false.
  store_->SetKeyFailure(Op::kGet, kBearerKey, base::Error("locked"));
  auto unreadable = configurator_->reconcileOwnedCopilot(Bg());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::Is(unreadable.error(), ErrConfigPermission));
  // The environment already in place for this endpoint: applied again,
  // unchanged; not in place: changed.
  store_->SetKeyFailure(Op::kGet, kBearerKey, std::nullopt);
  // A single answer stays for every Inspect: the environment is already in place, so nothing
  // changes.
  environment_->inspections = {{true, ""}};
  EXPECT_EQ(configurator_->reconcileOwnedCopilot(Bg()).value_or(true), false);
  environment_->inspections = {{false, "needs_configuration"}};
  environment_->calls.clear();
  // value_or(false) makes an error fail here; an environment not in place is applied again with
  // the stored bearer, and that apply is the last call.
  EXPECT_EQ(configurator_->reconcileOwnedCopilot(Bg()).value_or(false), true);
  EXPECT_EQ(environment_->calls.back(), fmt::format("apply {} copilot-bearer", kEndpoint));
}

// Each case starts from a new store and configurator, a fake migrator with the case's state and
// removal, and a migration controller (or none) answering with the case's inspection. It checks
// the changed flag and error, the states passed to Remove, whether a Copilot restart marker
// exists, and that the steady controller saw nothing.
TEST_F(CopilotRestoreTest, MigrationTable) {
  struct Case {
    std::string name;
    base::Result<github_copilot::LegacySettingsState> state;
    github_copilot::LegacyRemoval removal;
    bool detected;
    bool controller;
    std::string want;  // "changed"/"unchanged" and the error
    std::vector<github_copilot::LegacySettingsState> removals;
    // What the migration controller finds after the environment's apply
    // (which leaves a Copilot restart marker).
    github_copilot::EnvironmentInspection inspection{};
  };
  const auto managed = github_copilot::LegacySettingsManaged;
  const github_copilot::EnvironmentInspection in_place{true, ""};
  const base::Error gone("settings.json vanished");
  // For a detected block with a controller the result is "changed" even when the environment check
  // fails, because the environment's apply has already left a restart marker; Remove runs only
  // once the controller reports the environment in place. A removal that reports no change and no
  // error is a conflict.
  const std::vector<Case> cases = {
      {"nothing to migrate", github_copilot::LegacySettingsNone, {}, true, true, "unchanged", {}},
      {"only the side file is left",
       github_copilot::LegacySettingsCleanupPending,
       {true, base::Ok()},
       true,
       true,
       "changed",
       {github_copilot::LegacySettingsCleanupPending}},
      {"the side file cannot be removed",
       github_copilot::LegacySettingsCleanupPending,
       {false, base::Fail(gone)},
       true,
       true,
       "unchanged | settings.json vanished",
       {github_copilot::LegacySettingsCleanupPending}},
      {"an unknown state",
       github_copilot::LegacySettingsState{7},
       {},
       true,
       true,
       "unchanged | CONFIG_CONFLICT",
       {}},
      {"the settings cannot be read",
       base::Fail(gone),
       {},
       true,
       true,
       "unchanged | settings.json vanished",
       {}},
      {"a block while Copilot is not detected",
       github_copilot::LegacySettingsManaged,
       {true, base::Ok()},
       false,
       true,
       "changed",
       {github_copilot::LegacySettingsManaged}},
      {"a block without a migration controller",
       github_copilot::LegacySettingsManaged,
       {},
       true,
       false,
       "unchanged | CONFIG_PERMISSION",
       {}},
      // The environment is applied through the migration controller; the
      // block goes only once that controller sees it in place.
      {"the environment in place",
       managed,
       {true, base::Ok()},
       true,
       true,
       "changed",
       {managed},
       in_place},
      {"the user's values in the way",
       managed,
       {},
       true,
       true,
       "changed | CONFIG_CONFLICT",
       {},
       {false, "environment_conflict"}},
      {"no launch environment",
       managed,
       {},
       true,
       true,
       "changed | CONFIG_PERMISSION",
       {},
       {false, "environment_unavailable"}},
      {"another reason",
       managed,
       {},
       true,
       true,
       "changed | copilot environment verification failed",
       {},
       {false, "needs_configuration"}},
      {"the block cannot be removed",
       managed,
       {false, base::Fail(gone)},
       true,
       true,
       "changed | settings.json vanished",
       {managed},
       in_place},
      {"the block was already gone",
       managed,
       {false, base::Ok()},
       true,
       true,
       "changed | CONFIG_CONFLICT",
       {managed},
       in_place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    SetUp();
    FakeLegacySettings legacy;
    legacy.state = c.state;
    legacy.removal = c.removal;
    // "Detected" means a writable "ide" surface in the snapshots.
    snapshots_ = c.detected ? std::vector{WritableSurface(kGitHubCopilot, "ide")}
                            : std::vector<contracts::ConnectorSnapshot>{};
    // A null migration controller covers the case that ends in CONFIG_PERMISSION before any
    // removal.
    auto migration = c.controller ? std::make_shared<FakeEnvironment>() : nullptr;
    if (migration) migration->inspections = {c.inspection};
    ChangeOutcome out = configurator_->MigrateLegacyCopilotSettings(Bg(), &legacy, migration);
    EXPECT_EQ(fmt::format("{}{}", out.changed ? "changed" : "unchanged",
                          out.status ? "" : " | " + out.status.error().Text()),
              c.want);
    EXPECT_EQ(legacy.removals, c.removals);
    // A marker exists exactly when the block is managed, Copilot is detected and a controller is
    // present; the c.state check keeps a failed read from being dereferenced.
    EXPECT_EQ(store_->Value(kMarkerKey).has_value(),
              c.controller && c.detected && c.state && *c.state == managed);
    // The environment went through the migration controller, not the
    // steady one.
    EXPECT_TRUE(environment_->calls.empty());
  }
  // Without a migrator, or after the end, nothing is looked at.
  EXPECT_TRUE(base::Is(
      configurator_->MigrateLegacyCopilotSettings(Bg(), nullptr, environment_).status.error(),
      ErrConfigPermission));
  // A cancelled context must make the migration fail before anything is looked at.
  auto [ended, cancel] = base::Context::WithCancel(Bg());
  cancel();
  FakeLegacySettings legacy;
  EXPECT_FALSE(configurator_->MigrateLegacyCopilotSettings(ended, &legacy, environment_).status);
}

}  // namespace
}  // namespace parvel::connectors
