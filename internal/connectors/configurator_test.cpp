/*
 * Tests for the configurator's building blocks, each called directly rather than through Preview
 * or Apply: connector id checks, the mapping of errors to recovery words, random ids, the handler
 * table, bearer credentials, managed target lists, configured-target records and path
 * normalisation. The ConfiguratorTest fixture provides Make() and BaseConfig() for building
 * configurators, Bg() for a context, and store_, an in-memory secure store. Its SetKeyFailure
 * makes a chosen operation on one key fail a given number of times. The fixture's home, Codex and
 * Claude paths stand in for the user's files.
 */
#include "internal/connectors/configurator.h"

#include <gtest/gtest.h>

#include "internal/connectors/connectors_testing.h"
#include "internal/otelreceiver/credentials.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using Op = platform::fake::MemorySecureStore::Op;

// The ids come back in connector order, not alphabetical order, which would put "claude_code"
// first.
TEST(ConnectorIDs, ValidationSortsAndRefuses) {
  auto sorted = Configurator::validateConnectorIDs({"github_copilot", "claude_code", "codex"});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<std::string>{"codex", "claude_code", "github_copilot"}));
  // Each case pairs an input with the exact error text. The empty, duplicate, unknown and
  // wrong-case ids all fail the same way.
  const struct {
    std::vector<std::string> ids;
    std::string text;
  } refused[] = {
      {{}, "CONFIG_CONFLICT: connector selection is empty"},
      {{"codex", "codex"}, "CONFIG_CONFLICT: duplicate connector"},
      {{"codex", "cursor"}, "CONFIG_CONFLICT: unknown connector"},
      // The first bad id decides.
      {{"cursor", "codex", "codex"}, "CONFIG_CONFLICT: unknown connector"},
      {{"Codex"}, "CONFIG_CONFLICT: unknown connector"},
  };
  // Every refusal must also stay recognisable as ErrConfigConflict, not just carry its word in the
  // text.
  for (const auto& c : refused) {
    auto got = Configurator::validateConnectorIDs(c.ids);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_TRUE(base::Is(got.error(), ErrConfigConflict));
  }
}

// A named error keeps its word through base::Wrap, so callers can wrap freely.
TEST(RecoveryFor, NamedErrorsKeepTheirWordThroughWrapping) {
  // EACCES and EPERM system errors count as permission problems even when wrapped. ENOENT,
  // ErrPreviewExpired and unknown errors all fall back to CONFIG_CONFLICT.
  const struct {
    base::Error err;
    std::string word;
  } cases[] = {
      {ErrConfigChanged, "CONFIG_CHANGED"},
      {base::Wrap(namedError(ErrConfigChanged, "x"), "apply"), "CONFIG_CHANGED"},
      {base::Wrap(ErrConfigPermission, "store"), "CONFIG_PERMISSION"},
      {base::SysError("open", "/x", EACCES), "CONFIG_PERMISSION"},
      {base::Wrap(base::SysError("rename", "/x", EPERM), "write"), "CONFIG_PERMISSION"},
      {base::SysError("open", "/x", ENOENT), "CONFIG_CONFLICT"},
      {ErrPreviewExpired, "CONFIG_CONFLICT"},
      {base::Error("anything"), "CONFIG_CONFLICT"},
  };
  for (const auto& c : cases) EXPECT_EQ(recoveryFor(c.err), c.word) << c.err.Text();
  EXPECT_EQ(namedError(ErrConfigConflict, "preview not found").Text(),
            "CONFIG_CONFLICT: preview not found");
}

// Base64url without padding gives ceil(n*4/3) characters: 16 bytes become 22 and 32 bytes become
// 43, all from the URL-safe alphabet.
TEST(RandomString, LengthsOfIdsAndTokens) {
  auto id = Configurator::randomString(16);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 22u);
  EXPECT_EQ(
      id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(Configurator::randomString(32)->size(), 43u);
  // With 128 random bits, two draws are expected to differ.
  EXPECT_NE(*Configurator::randomString(16), *id);
}

// Checks the handler table as the app displays it: Codex's mode, capability pair and first
// setting, the sizes of the lists, Claude Code's redacted header line and Copilot's categories. An
// unknown id has no handler (nullptr).
TEST_F(ConfiguratorTest, HandlersAsTheAppShowsThem) {
  Configurator& c = Make();
  const connectorHandler* codex = c.handler("codex");
  ASSERT_NE(codex, nullptr);
  EXPECT_EQ(codex->mode, "write");
  EXPECT_EQ(codex->capability, (contracts::ConnectorCapability{"partial", "unsupported"}));
  EXPECT_EQ(codex->settings.front(), "otel.exporter=<local_receiver>");
  EXPECT_EQ(codex->dataCategories.size(), 6u);
  EXPECT_EQ(c.handler("claude_code")->settings.size(), 15u);
  EXPECT_EQ(c.handler("claude_code")->settings[5], "env.OTEL_EXPORTER_OTLP_HEADERS=<redacted>");
  EXPECT_EQ(c.handler("github_copilot")->dataCategories,
            (std::vector<std::string>{"usage_metrics", "email", "account_id", "account_uuid"}));
  EXPECT_EQ(c.handler("cursor"), nullptr);
}

// A credential is created once, stored under "parvel/otel/<id>/bearer", and reused on later calls.
// Its 43 characters match randomString(32).
TEST_F(ConfiguratorTest, TokenIsCreatedOnceAndDeletedWithRetries) {
  Configurator& c = Make();
  auto first = c.token(Bg(), "codex");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->value.size(), 43u);
  EXPECT_EQ(store_->Value("parvel/otel/codex/bearer"), std::string(first->value.view()));
  auto second = c.token(Bg(), "codex");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->value.view(), first->value.view());

  // A legacy credential is moved and kept.
  ASSERT_TRUE(store_->Put(Bg(), "parvel.otel.credential.claude_code", "legacy-bearer"));
  // A bearer under the legacy key "parvel.otel.credential.<id>" is copied to the new key, kept as
  // is and reported as not created.
  auto legacy = c.token(Bg(), "claude_code");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->created);
  EXPECT_EQ(legacy->value.view(), "legacy-bearer");
  EXPECT_EQ(store_->Value("parvel/otel/claude_code/bearer"), "legacy-bearer");

  EXPECT_EQ(c.token(Bg(), "cursor").error().Text(), "unknown connector credential");
  // A failing Put stops creation. A failing Get is returned with its own text, not rewritten.
  store_->SetKeyFailure(Op::kPut, "parvel/otel/github_copilot/bearer", base::Error("full"));
  EXPECT_FALSE(c.token(Bg(), "github_copilot"));
  store_->SetKeyFailure(Op::kGet, "parvel/otel/github_copilot/bearer", base::Error("locked"));
  EXPECT_EQ(c.token(Bg(), "github_copilot").error().Text(), "locked");

  // Deletion succeeds when the second of three attempts does.
  store_->SetKeyFailure(Op::kDelete, "parvel/otel/codex/bearer", base::Error("busy"), 1);
  EXPECT_TRUE(c.deleteToken(Bg(), "codex"));
  EXPECT_EQ(store_->Value("parvel/otel/codex/bearer"), std::nullopt);
  store_->SetKeyFailure(Op::kDelete, "parvel/otel/claude_code/bearer", base::Error("busy"), 3);
  EXPECT_FALSE(c.deleteToken(Bg(), "claude_code"));

  // With no secure store, both token and deleteToken refuse before touching anything.
  Config without = BaseConfig();
  without.SecureStore = nullptr;
  Configurator& bare = Make(without);
  EXPECT_EQ(bare.token(Bg(), "codex").error().Text(), "secure store is required");
  EXPECT_EQ(bare.deleteToken(Bg(), "codex").error().Text(), "secure store is required");
}

// A store that returns an empty value must not yield an empty bearer; token reports "secure
// credential is empty" instead.
TEST_F(ConfiguratorTest, EmptyStoredCredentialIsRefused) {
  Configurator& c = Make();
  // The store refuses empty values, so only a store that hands one out can
  // produce it: a credential file's value cut to nothing counts the same.
  class EmptyStore final : public platform::SecureStore {
   public:
    base::Status Delete(const base::Context&, std::string_view) override { return base::Ok(); }
    base::Result<base::SecretBytes> Get(const base::Context&, std::string_view) override {
      return base::SecretBytes();
    }
    base::Status Put(const base::Context&, std::string_view, std::string_view) override {
      return base::Ok();
    }
  };
  (void)c;
  Config config = BaseConfig();
  config.SecureStore = std::make_shared<EmptyStore>();
  EXPECT_EQ(Make(config).token(Bg(), "codex").error().Text(), "secure credential is empty");
}

// --- managed targets -------------------------------------------------------

constexpr char kManagedHooks[] =
    R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"'/opt/parvel/parvel-cli' hook user-prompt-submit codex","statusMessage":"Checking Parvel quota","timeout":5}]}]}})";

// Without a hooks file, Codex has one target, its config.toml, with the role "telemetry".
TEST_F(ConfiguratorTest, CodexTargetsTakeTheHooksFileOnlyForOneManagedHook) {
  Configurator& c = Make();
  targetList alone = c.managedTargets("codex", CodexPath(), kEndpoint, "tok");
  ASSERT_FALSE(alone.err);
  ASSERT_EQ(alone.targets.size(), 1u);
  EXPECT_EQ(alone.targets[0].Role, "telemetry");
  EXPECT_EQ(alone.targets[0].Path, CodexPath());

  // Exactly one managed quota hook group makes hooks.json a second target with the role "hook".
  // Its Managed check fails on the file as it is and passes on what Render produces from it.
  WriteFile(HooksPath(), kManagedHooks);
  ASSERT_TRUE(hookconfig::Has(ReadFile(HooksPath()), "codex"));
  targetList with_hook = c.managedTargets("codex", CodexPath(), kEndpoint, "tok");
  ASSERT_EQ(with_hook.targets.size(), 2u);
  const managedTarget& hook = with_hook.targets[1];
  EXPECT_EQ(hook.Role, "hook");
  EXPECT_EQ(hook.Path, HooksPath());
  EXPECT_FALSE(hook.Managed(ReadFile(HooksPath())));
  auto rendered = hook.Render(ReadFile(HooksPath()));
  ASSERT_TRUE(rendered);
  EXPECT_TRUE(hook.Managed(*rendered));

  // Two managed groups: not exactly one, so not a target.
  std::string two = kManagedHooks;
  const std::string group =
      R"({"hooks":[{"type":"command","command":"'/opt/parvel/parvel-cli' hook user-prompt-submit codex","statusMessage":"Checking Parvel quota","timeout":5}]})";
  // "]}}" first matches where the UserPromptSubmit array closes, so the copy becomes a second
  // group in that array.
  two.insert(two.find("]}}"), "," + group);
  WriteFile(HooksPath(), two);
  EXPECT_EQ(c.managedTargets("codex", CodexPath(), kEndpoint, "tok").targets.size(), 1u);

  // The configuration file itself named hooks.json.
  targetList collide = c.managedTargets("codex", HooksPath(), kEndpoint, "tok");
  ASSERT_TRUE(collide.err);
  EXPECT_EQ(collide.err->Text(), "CONFIG_CONFLICT: Codex targets collide");
  EXPECT_EQ(collide.targets.size(), 1u);

  // An unreadable hooks file: its error, no list.
  ASSERT_TRUE(base::RemoveAll(HooksPath()));
  ASSERT_TRUE(base::MakeDirs(HooksPath(), 0700));
  targetList unreadable = c.managedTargets("codex", CodexPath(), kEndpoint, "tok");
  EXPECT_TRUE(unreadable.err);
  EXPECT_TRUE(unreadable.targets.empty());

  targetList claude = c.managedTargets("claude_code", ClaudePath(), kEndpoint, "tok");
  ASSERT_EQ(claude.targets.size(), 1u);
  EXPECT_EQ(claude.targets[0].Role, "settings");
  // Copilot lives in the launch environment, so it has no file targets.
  EXPECT_TRUE(c.managedTargets("github_copilot", "", kEndpoint, "tok").targets.empty());

  // The restore list leaves Render unset, because restore only strips or restores. Copilot has no
  // restore list and gets a conflict error.
  auto restore_list = c.semanticRestoreTargets("codex", CodexPath(), kEndpoint, "tok");
  ASSERT_TRUE(restore_list);
  ASSERT_EQ(restore_list->size(), 1u);
  EXPECT_FALSE((*restore_list)[0].Render);
  EXPECT_TRUE(base::Is(c.semanticRestoreTargets("github_copilot", "", kEndpoint, "t").error(),
                       ErrConfigConflict));
}

// The first store records the path and answers true.
TEST_F(ConfiguratorTest, ConfiguredTargetIsWrittenOnce) {
  Configurator& c = Make();
  auto first = c.storeConfiguredTarget(Bg(), "codex", CodexPath());
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // A path that normalises to the stored one answers false and writes nothing.
  auto same = c.storeConfiguredTarget(Bg(), "codex", Home() + "/.codex/../.codex/config.toml");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // A different path for a connector that already has a record is a conflict, not an overwrite.
  auto other = c.storeConfiguredTarget(Bg(), "codex", Home() + "/elsewhere.toml");
  EXPECT_EQ(recoveryFor(other.error()), "CONFIG_CONFLICT");

  auto back = c.restoreTarget(Bg(), "codex");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, CodexPath());
  EXPECT_TRUE(back->stored);

  // Without a record: the default path, absolute.
  auto fallback = c.restoreTarget(Bg(), "claude_code");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->path, ClaudePath());
  EXPECT_FALSE(fallback->stored);

  // A relative path is stored absolute.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_TRUE(c.storeConfiguredTarget(Bg(), "claude_code", "rel/settings.json"));
  EXPECT_EQ(store_->Value("parvel.connector.configured-target.claude_code"),
            std::string(cwd) + "/rel/settings.json");

  // Stored values that are not in normal form are refused.
  for (const std::string& bad :
       std::vector<std::string>{CodexPath() + "/", Home() + "/x/../config.toml", "relative"}) {
    ASSERT_TRUE(store_->Put(Bg(), "parvel.connector.configured-target.codex", bad));
    EXPECT_TRUE(base::Is(c.restoreTarget(Bg(), "codex").error(), ErrConfigConflict)) << bad;
  }
  ASSERT_TRUE(c.clearConfiguredTarget(Bg(), "codex"));
  EXPECT_EQ(store_->Value("parvel.connector.configured-target.codex"), std::nullopt);

  // Copilot has no file, so no target can be stored for it. Store failures on get or delete map to
  // CONFIG_PERMISSION.
  EXPECT_TRUE(
      base::Is(c.storeConfiguredTarget(Bg(), "github_copilot", "/x").error(), ErrConfigConflict));
  store_->SetKeyFailure(Op::kGet, "parvel.connector.configured-target.codex", base::Error("x"));
  EXPECT_EQ(recoveryFor(c.storeConfiguredTarget(Bg(), "codex", CodexPath()).error()),
            "CONFIG_PERMISSION");
  store_->SetKeyFailure(Op::kDelete, "parvel.connector.configured-target.codex", base::Error("x"));
  EXPECT_EQ(recoveryFor(c.clearConfiguredTarget(Bg(), "codex").error()), "CONFIG_PERMISSION");
}

// "." and ".." are resolved and "//" collapses to one slash. A 4096-byte path passes and 4097
// bytes fail. An empty path, an embedded NUL and a 0xff byte are refused as conflicts.
TEST(NormalizedTarget, Limits) {
  EXPECT_EQ(*Configurator::normalizedTarget("/a//b/./c/../d"), "/a/b/d");
  const std::string long_path = "/" + std::string(4095, 'a');
  EXPECT_TRUE(Configurator::normalizedTarget(long_path));
  for (const std::string& bad : std::vector<std::string>{
           std::string(), long_path + "a", std::string("/a\0b", 4), std::string("/a\xff")}) {
    EXPECT_TRUE(base::Is(Configurator::normalizedTarget(bad).error(), ErrConfigConflict));
  }
}

}  // namespace
}  // namespace parvel::connectors
