// The uninstall clean-up of Codex and Claude Code over real files in a
// scratch HOME and an in-memory secure store, and the look at the
// system-wide files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/connectors/connectors_testing.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using Op = platform::fake::MemorySecureStore::Op;

// A user's config.toml that already holds the memory-default line, marked by its trailing comment,
// next to the user's own `web = true`; every Codex clean-up must take out only that marked line.
constexpr char kUserToml[] =
    "model = \"o3\"\n\n[features]\nhooks = true # "
    "Parvel Memory default\nweb = true\n";
// What kUserToml must become after any Codex clean-up: the marked `hooks = true` line is gone,
// while the model key, the [features] table and `web = true` stay byte for byte.
constexpr char kCleanToml[] = "model = \"o3\"\n\n[features]\nweb = true\n";

// One hook entry that runs the memory-hook command for the given connector and event; fmt's
// doubled braces emit the literal JSON braces around it.
std::string MemoryHook(std::string_view connector, std::string_view event) {
  return fmt::format(
      R"({{"type":"command","statusMessage":"Parvel Memory","command":"'/opt/parvel/parvel-memory-hook' --client {} --event {}"}})",
      connector, event);
}
// A whole hook group (an object with its own "hooks" array) holding the quota check; it is placed
// directly in the UserPromptSubmit array, not inside another group.
std::string QuotaGroup(std::string_view connector) {
  return fmt::format(
      R"({{"hooks":[{{"type":"command","command":"'/opt/parvel/parvel-cli' hook user-prompt-submit {}","statusMessage":"Checking Parvel quota","timeout":5}}]}})",
      connector);
}
// The user's own hook: every expected result keeps it under "Stop", so it shows what the clean-up
// must not touch.
constexpr char kUserHook[] = R"({"type":"command","command":"~/bin/lint"})";

// A hook document with the quota hook, a memory-hook group and the user's
// own hook under "Stop".
std::string Hooks(std::string_view connector, std::string_view extra = "") {
  // `extra` is spliced right after the opening brace, so a non-empty value must end with a comma,
  // as the env/model prefix in SetUp does; Hooks("codex") yields SessionStart with the memory
  // hook, Stop with kUserHook and UserPromptSubmit with the quota group.
  return fmt::format(
      R"({{{}"hooks":{{"SessionStart":[{{"hooks":[{}]}}],"Stop":[{{"hooks":[{}]}}],"UserPromptSubmit":[{}]}}}})",
      extra, MemoryHook(connector, "SessionStart"), kUserHook, QuotaGroup(connector));
}
// What the user keeps of it, between the members before and after "hooks".
std::string UserHooks(std::string_view before = "", std::string_view after = "") {
  // The expected rewrite is pretty-printed with two-space indents, sorted keys ("command" before
  // "type") and a final newline, and only the Stop event is left; `before` must carry its own
  // trailing ",\n" and `after` its leading comma, as the kClaudeCode test passes them.
  return fmt::format(
      "{{\n{}  \"hooks\": {{\n    \"Stop\": [\n      {{\n       "
      " \"hooks\": [\n          {{\n"
      "            \"command\": \"~/bin/lint\",\n            "
      "\"type\": \"command\"\n          }}\n"
      "        ]\n      }}\n    ]\n  }}{}\n}}\n",
      before, after);
}

// Every test starts from user files that already contain the service's leftovers (memory default,
// memory hook, quota group) before any apply, so a clean-up always has something to remove.
class UninstallTest : public ConfiguratorTest {
 protected:
  // FailureTable calls this again for each case after wiping HOME, so it must recreate all three
  // files and rebuild the configurator with Make(); the kClaudeCode settings get an env PATH and a
  // model so that the tests can check that members the user owns survive.
  void SetUp() override {
    WriteFile(CodexPath(), kUserToml, 0644);
    WriteFile(HooksPath(), Hooks("codex"), 0644);
    WriteFile(ClaudePath(), Hooks("claude_code", R"("env":{"PATH":"/usr/bin"},"model":"opus",)"),
              0644);
    Make();
  }
  // The apply must report exactly "<id>:configured/<restart hint>", and the hint depends on the
  // connector, so a connector that needs no restart, or a second one in the outcome, fails this
  // check.
  void Configure(std::string_view id) {
    ASSERT_EQ(PreviewAndApply({std::string(id)}),
              std::vector<std::string>{std::string(id) + ":configured/" +
                                       (id == kCodex ? "restart_codex" : "restart_claude")});
  }
  // "status/recovery", and the error's text after " | " for a failure.
  std::string Cleanup(std::string_view id, const LegacyBearerReader& legacy = nullptr,
                      const base::Context& ctx = Bg()) {
    // A null legacy reader, the default, gives the clean-up no earlier bearers to check against.
    ConnectorOutcome out = configurator_->CleanupForUninstall(ctx, id, legacy);
    // The id is echoed even on failure, including for the unknown "github_copilot" in
    // FailureTable.
    EXPECT_EQ(out.result.connector_id, id);
    std::string text = out.result.status + "/" + out.result.recovery;
    // On success the text is only "status/recovery", for example "restored/" with an empty
    // recovery; a failure adds the error, as in "failed/CONFIG_CONFLICT | context canceled".
    if (!out.status) text += " | " + out.status.error().Text();
    return text;
  }
  // Each sentinel names a different gap (no parsable object, no env member, key missing or not a
  // string), so an expectation can tell a removed key from a removed env block.
  std::string Env(std::string_view key) {
    auto doc = base::ParseOneJsonValue(ReadFile(ClaudePath()));
    if (!doc || !doc->is_object()) return "<no document>";
    const auto* env = doc->as_object().if_contains("env");
    if (env == nullptr) return "<no env>";
    const auto* value = env->as_object().if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<none>";
  }
};

TEST_F(UninstallTest, ClaudeCodeKeepsOnlyWhatIsTheUsers) {
  Configure(kClaudeCode);
  ASSERT_EQ(Env("OTEL_EXPORTER_OTLP_ENDPOINT"), kEndpoint);
  // A managed key the user changed is theirs now.
  std::string settings = ReadFile(ClaudePath());
  // This search only matches the pretty-printed form with ": " between key and value, which is how
  // the apply writes the settings.
  const size_t at = settings.find("\"OTEL_METRICS_EXPORTER\": \"otlp\"");
  ASSERT_NE(at, std::string::npos);
  // 31 is the length of the matched text: 23 for the quoted key, 2 for ": " and 6 for "otlp" in
  // quotes; the value becomes one the apply would not have written.
  settings.replace(at, 31, "\"OTEL_METRICS_EXPORTER\": \"console\"");
  WriteFile(ClaudePath(), settings, 0600);

  // The success is "restored/" even though one managed key is left behind, because an edited value
  // counts as the user's.
  EXPECT_EQ(Cleanup(kClaudeCode), "restored/");
  // Only the edited exporter and the user's PATH remain in env, in sorted order, with "model"
  // written after "hooks"; the endpoint, the headers and all the service hooks are gone.
  EXPECT_EQ(ReadFile(ClaudePath()), UserHooks("  \"env\": {\n    \"OTEL_METRICS_EXPORTER\": "
                                              "\"console\",\n    \"PATH\": "
                                              "\"/usr/bin\"\n  },\n",
                                              ",\n  \"model\": \"opus\""));
  // After success the backup marker beside the settings file is deleted, along with every record
  // the secure store held for the connector.
  EXPECT_FALSE(Exists(backupPath(ClaudePath())));
  EXPECT_EQ(Records(kClaudeCode), std::vector<std::string>{});
  // Already clean: a second run changes nothing and succeeds.
  const std::string clean = ReadFile(ClaudePath());
  // A second run on an already clean file must neither rewrite it nor fail.
  EXPECT_EQ(Cleanup(kClaudeCode), "restored/");
  EXPECT_EQ(ReadFile(ClaudePath()), clean);
}

TEST_F(UninstallTest, CodexLosesItsBlockTheMemoryDefaultAndTheServicesHooks) {
  Configure(kCodex);
  // The apply took the quota hook out of hooks.json, which left a marker; the clean-up must delete
  // that marker too, not only the one for config.toml.
  ASSERT_TRUE(Exists(backupPath(HooksPath())));  // the apply took the quota hook out
  EXPECT_EQ(Cleanup(kCodex), "restored/");
  EXPECT_EQ(ReadFile(CodexPath()), kCleanToml);
  EXPECT_EQ(ReadFile(HooksPath()), UserHooks());
  EXPECT_FALSE(Exists(backupPath(CodexPath())));
  EXPECT_FALSE(Exists(backupPath(HooksPath())));
  EXPECT_EQ(Records(kCodex), std::vector<std::string>{});
  // The clean-up rewrites through temporary files in ~/.codex, and none may be left behind after
  // success.
  ExpectNoTemporaries(Home() + "/.codex");
}

TEST_F(UninstallTest, WithoutAnyApplyTheLeftoversOfEarlierProductsGoToo) {
  // A hooks file with only a memory-hook group, and a configuration with
  // only the memory default line.
  WriteFile(HooksPath(),
            fmt::format(R"({{"hooks":{{"SessionStart":[{{"hooks":[{}]}}]}}}})",
                        MemoryHook("codex", "SessionStart")),
            0644);
  EXPECT_EQ(Cleanup(kCodex), "restored/");
  // Once its only event is emptied, the whole "hooks" member goes, which leaves an empty object
  // with a final newline.
  EXPECT_EQ(ReadFile(HooksPath()), "{}\n");
  // The memory-default line is removed even though there was no apply and no record of one.
  EXPECT_EQ(ReadFile(CodexPath()), kCleanToml);
  // A file the clean-up does not change is not rewritten.
  const mode_t mode = ModeOf(CodexPath());
  int renames = 0;
  // The replace hook counts atomic renames; it still returns Ok, so the clean-up behaves exactly
  // as it would without the hook.
  faults_.replace = [&](const std::string&) -> base::Status {
    ++renames;
    return base::Ok();
  };
  EXPECT_EQ(Cleanup(kCodex), "restored/");
  // Zero renames and an unchanged mode show that the second pass compared the bytes and wrote
  // nothing.
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(ModeOf(CodexPath()), mode);
  // Files that do not exist are passed over.
  ASSERT_TRUE(base::RemoveAll(Home()));
  EXPECT_EQ(Cleanup(kCodex), "restored/");
  EXPECT_EQ(Cleanup(kClaudeCode), "restored/");
}

TEST_F(UninstallTest, UnprovenClaudeTelemetryStaysAndTheLegacyBearersMayProveIt) {
  // The rendered settings carry the legacy bearer but come from no apply, so the secure store
  // holds no ownership record for them.
  auto foreign =
      claude_code::RenderOTelSettings(ReadFile(ClaudePath()), kEndpoint, "legacy-bearer");
  ASSERT_TRUE(foreign.status);
  const std::string without_hooks = foreign.bytes;
  WriteFile(ClaudePath(), without_hooks, 0600);
  // The render took the quota hook out; the memory hooks are still there.
  ASSERT_NE(without_hooks.find("parvel-memory-hook"), std::string::npos);

  // Counts the calls to any reader built below, so the test can check that the store is asked
  // exactly once per clean-up.
  int reads = 0;
  // Builds a reader that answers with the given tokens and the optional error; each reader copies
  // its own list, while all of them share the one counter.
  auto legacy = [&](std::vector<std::string> tokens,
                    std::optional<base::Error> error = std::nullopt) -> LegacyBearerReader {
    return [&reads, tokens, error](const base::Context&) {
      ++reads;
      platform::LegacyBearers answer;
      for (const std::string& t : tokens) answer.tokens.emplace_back(t);
      answer.error = error;
      return answer;
    };
  };
  // No candidate proves it: the hooks go, the block stays.
  EXPECT_EQ(Cleanup(kClaudeCode, legacy({})),
            "failed/CONFIG_CONFLICT | uninstall requires ownership evidence "
            "for Claude Code "
            "telemetry");
  // One read per clean-up, even when none of the candidates matches.
  EXPECT_EQ(reads, 1);
  // The hooks are removed even though the run fails: the missing proof only holds back the
  // telemetry block.
  EXPECT_EQ(ReadFile(ClaudePath()).find("parvel-memory-hook"), std::string::npos);
  // The block stays exactly as rendered, bearer header included.
  EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_HEADERS"), "Authorization=Bearer legacy-bearer");
  // The legacy store could not be read: that may be where the proof was.
  EXPECT_EQ(Cleanup(kClaudeCode, legacy({}, platform::ErrLegacyKeychainUnavailable)),
            "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: legacy Keychain "
            "unavailable");
  // The earlier product's bearer proves it.
  EXPECT_EQ(Cleanup(kClaudeCode, legacy({"other", "legacy-bearer"})), "restored/");
  EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_HEADERS"), "<none>");
  // Removing the telemetry keys leaves the user's PATH in env.
  EXPECT_EQ(Env("PATH"), "/usr/bin");

  // An env that does not look like the service's is the user's: left alone.
  WriteFile(ClaudePath(), R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"https://collector"}})", 0600);
  EXPECT_EQ(Cleanup(kClaudeCode), "restored/");
  EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_ENDPOINT"), "https://collector");
}

// Every row of the clean-up's failure table, for Codex after an apply.
TEST_F(UninstallTest, FailureTable) {
  // The error injected into the store's deletes; it shows up in the expected text after
  // "CONFIG_PERMISSION: ".
  const base::Error broken("secure storage operation failed");
  struct Case {
    std::string name;
    std::string id;
    std::function<void()> arrange;
    std::string want;
    // config.toml afterwards: "before" (as before the clean-up), "clean"
    // or exact bytes.
    std::string file;
  };
  // A context that is already canceled when it is handed over; rows that set ctx_ended run with it
  // instead of Bg().
  auto [ended, cancel] = base::Context::WithCancel(Bg());
  cancel();
  bool ctx_ended = false;
  const Case cases[] = {
      {"unknown connector", "github_copilot", nullptr, "failed/CONFIG_CONFLICT | CONFIG_CONFLICT",
       "before"},
      {"no secure store", "codex",
       [&] {
         // A configuration with no secure store; the row expects a permission failure, with
         // config.toml left as it was.
         Config config = BaseConfig();
         config.SecureStore = nullptr;
         Make(config);
       },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION", "before"},
      {"context ended", "codex", [&] { ctx_ended = true; },
       "failed/CONFIG_CONFLICT | context canceled", "before"},
      {"another file configured", "codex",
       [&] { ASSERT_TRUE(store_->Put(Bg(), Key(kConfiguredTargetPrefix, kCodex), HooksPath())); },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: another target is configured", "before"},
      {"configuration named hooks.json", "codex",
       [&] {
         Config config = BaseConfig();
         // config.toml and hooks.json are now one path; the stored target, which names the old
         // path, is deleted so that the row reports the collision and not "another target is
         // configured".
         config.CodexPath = HooksPath();
         Make(config);
         ASSERT_TRUE(store_->Delete(Bg(), Key(kConfiguredTargetPrefix, kCodex)));
       },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: Codex targets collide", "before"},
      {"marker is a link", "codex",
       [&] {
         // The marker is swapped for a symlink to hooks.json, which counts as "not a regular file"
         // even though its target is one.
         ASSERT_TRUE(base::RemoveAll(backupPath(CodexPath())));
         ASSERT_EQ(::symlink(HooksPath().c_str(), backupPath(CodexPath()).c_str()), 0);
       },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: target is not a regular "
       "file",
       "before"},
      {"marker differs in size", "codex",
       [&] { WriteFile(backupPath(CodexPath()), std::string(kUserToml) + " ", 0600); },
       "failed/CONFIG_CHANGED | CONFIG_CHANGED", "before"},
      {"file does not parse", "codex", [&] { WriteFile(HooksPath(), "{\"hooks\": [", 0600); },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT", "before"},
      {"file saved while rewritten", "codex",
       [&] {
         // While the restore file for ~/.codex is being synced, config.toml is overwritten, as if
         // the user had saved it; the clean-up must notice and leave the saved bytes in place.
         faults_.syncFile = [&](const std::string& path) -> base::Status {
           if (path.find("/.codex/.parvel-restore-") != std::string::npos) {
             WriteFile(CodexPath(), "saved = 1\n", 0600);
           }
           return base::Ok();
         };
       },
       "failed/CONFIG_CHANGED | CONFIG_CHANGED", "saved = 1\n"},
      {"marker not owner-only at deletion", "codex",
       [&] { ASSERT_TRUE(base::Chmod(backupPath(CodexPath()), 0644)); },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: target is not owner-only", "clean"},
      {"bearer not deletable", "codex",
       [&] { store_->SetKeyFailure(Op::kDelete, BearerKey(kCodex), broken); },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: secure storage operation "
       "failed",
       "clean"},
      {"evidence record not deletable", "codex",
       [&] { store_->SetKeyFailure(Op::kDelete, Key(kOwnershipPrefix, kCodex), broken); },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: secure storage operation "
       "failed",
       "clean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from scratch: the injected faults, the context flag, a fresh store (put in
    // place before SetUp() calls Make()), an empty HOME, the user files and a new apply.
    faults_ = {};
    ctx_ended = false;
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    ASSERT_TRUE(base::RemoveAll(Home()));
    SetUp();
    Configure(kCodex);
    if (c.arrange) c.arrange();
    // Taken after arrange, so "before" includes whatever the row changed in config.toml.
    const std::string before = ReadFile(CodexPath());
    EXPECT_EQ(Cleanup(c.id, nullptr, ctx_ended ? ended : Bg()), c.want);
    EXPECT_EQ(ReadFile(CodexPath()), c.file == "before"  ? before
                                     : c.file == "clean" ? std::string(kCleanToml)
                                                         : c.file);
    // Not even a failed run may leave temporary files in ~/.codex.
    ExpectNoTemporaries(Home() + "/.codex");
  }
}

TEST_F(UninstallTest, AFailedCleanupRunsAgainFromWhereItStopped) {
  Configure(kCodex);
  Configure(kClaudeCode);
  // The records go in their order: the configured target before the
  // evidence, which stops the first run.
  store_->SetKeyFailure(Op::kDelete, Key(kOwnershipPrefix, kCodex), base::Error("locked"), 1);
  EXPECT_EQ(Cleanup(kCodex), "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: locked");
  // What remains shows the order: the configured target is gone, the ownership record failed to
  // go, and the restart marker was never reached.
  EXPECT_EQ(Records(kCodex), (std::vector<std::string>{Key(kRestartMarkerPrefix, kCodex),
                                                       Key(kOwnershipPrefix, kCodex)}));
  // The file was cleaned before the records were deleted, so the failed run has already restored
  // it.
  EXPECT_EQ(ReadFile(CodexPath()), kCleanToml);
  EXPECT_EQ(Cleanup(kCodex), "restored/");
  EXPECT_EQ(Records(kCodex), std::vector<std::string>{});

  // A marker that blocks its deletion: the file is already clean, the
  // bearer is still there; once the marker is private again the rest goes.
  ASSERT_TRUE(base::Chmod(backupPath(ClaudePath()), 0644));
  EXPECT_EQ(Cleanup(kClaudeCode),
            "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: target is not owner-only");
  // The telemetry block is already gone from the file, while the bearer is kept because the run
  // stopped before deleting it.
  EXPECT_EQ(Env("OTEL_EXPORTER_OTLP_ENDPOINT"), "<none>");
  EXPECT_TRUE(store_->Value(BearerKey(kClaudeCode)));
  ASSERT_TRUE(base::Chmod(backupPath(ClaudePath()), 0600));
  EXPECT_EQ(Cleanup(kClaudeCode), "restored/");
  EXPECT_FALSE(Exists(backupPath(ClaudePath())));
  EXPECT_EQ(Records(kClaudeCode), std::vector<std::string>{});
}

TEST_F(UninstallTest, SystemWideFiles) {
  Config config = BaseConfig();
  const std::string claude = config.ClaudeManagedSettingsPath;
  const std::string hooks = config.CodexSystemHooksPath;
  const std::string toml = config.CodexSystemConfigPath;
  // Presence and error are reported together, so one call can say "present" and also carry a
  // permission error from another file.
  auto presence = [&] {
    ManagedSettingsPresence got = configurator_->ManagedParvelSettingsPresent();
    return fmt::format("{}{}", got.present ? "present" : "absent",
                       got.status ? "" : " | " + got.status.error().Text());
  };
  // No system-wide file exists yet, which is "absent" with no error.
  EXPECT_EQ(presence(), "absent");
  WriteFile(claude, R"({"permissions":{}})");
  WriteFile(hooks, fmt::format(R"({{"hooks":{{"Stop":[{{"hooks":[{}]}}]}}}})", kUserHook));
  WriteFile(toml, kCleanToml);
  // Files that hold only the user's content are still "absent".
  EXPECT_EQ(presence(), "absent");

  // Each row writes one file and then puts its earlier bytes back, so each row sees only its own
  // change.
  const struct {
    std::string name;
    std::string path;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"Claude Code memory hook", claude, Hooks("claude_code"), "present"},
      {"Codex quota hook", hooks,
       fmt::format(R"({{"hooks":{{"UserPromptSubmit":[{}]}}}})", QuotaGroup("codex")), "present"},
      {"Codex block", toml, codex::RenderOTelConfig(kCleanToml, kEndpoint, "bearer").bytes,
       "present"},
      {"memory default", toml, kUserToml, "present"},
      {"hooks that do not parse", hooks, "{",
       "absent | CONFIG_CONFLICT: hook configuration "
       "conflicts with existing settings"},
      {"too large", claude, std::string(1048577, ' '),
       "absent | CONFIG_PERMISSION: managed settings are too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = ReadFile(c.path);
    WriteFile(c.path, c.bytes);
    EXPECT_EQ(presence(), c.want);
    WriteFile(c.path, before);
  }
  // 1 MiB exactly is read.
  WriteFile(claude, std::string(1048576, ' '));
  // A file of spaces at exactly the limit is read, finds nothing and reports no error.
  EXPECT_EQ(presence(), "absent");
  // A link, or a folder in the file's place, is refused; the rest is still
  // looked at.
  ASSERT_TRUE(base::RemoveAll(claude));
  // The symlink points at config.toml, which holds the memory default, so the check of config.toml
  // still finds it although the link is refused.
  ASSERT_EQ(::symlink(toml.c_str(), claude.c_str()), 0);
  WriteFile(toml, kUserToml);
  EXPECT_EQ(presence(), "present | CONFIG_PERMISSION: managed settings are not a regular file");
  ASSERT_TRUE(base::RemoveAll(claude));
  ASSERT_TRUE(base::MakeDirs(claude, 0755));
  // A directory where the settings file should be gives the same refusal as the link.
  EXPECT_EQ(presence(), "present | CONFIG_PERMISSION: managed settings are not a regular file");
  ASSERT_TRUE(base::RemoveAll(claude));
  // Only without root, since the mode 0 file below would still be readable as root.
  if (::geteuid() != 0) {
    // Unreadable (root reads everything).
    ASSERT_TRUE(base::Chmod(toml, 0));
    // An unreadable config.toml gives "absent" with a permission error, not a silent "absent".
    EXPECT_TRUE(presence().starts_with("absent | CONFIG_PERMISSION"));
  }
}

}  // namespace
}  // namespace parvel::connectors
