// Restore of Codex and Claude Code over real files in a scratch HOME and an
// in-memory secure store: from the backup markers, and semantically for a
// connector configured in the legacy prompt-hook mode.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/connectors/connectors_testing.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Op = platform::fake::MemorySecureStore::Op;

// The Codex config.toml the user had before any apply; restores of Codex are checked against these
// exact bytes, the comment on the hooks line included.
constexpr char kUserToml[] = "model = \"o3\"\n\n[features]\nhooks = true # Parvel Memory default\n";
// The user's Claude Code settings; a semantic restore writes them back re-serialized, with env
// ahead of model and two-space indentation, not byte for byte.
constexpr char kUserSettings[] = "{\"model\": \"opus\", \"env\": {\"PATH\": \"/usr/bin\"}}\n";
// A hooks.json whose only entry is the earlier product's quota hook for codex; managedTargets adds
// a "hook" target only when such an entry is there, so writing this makes the apply back up and
// edit hooks.json.
constexpr char kQuotaHooks[] =
    R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"'/opt/parvel/parvel-cli' hook user-prompt-submit codex","statusMessage":"Checking Parvel quota","timeout":5}]}]},"version":1})";
// The same quota hook for claude_code as a single JSON object, spliced into a settings backup to
// check that an exact restore leaves it out.
constexpr char kClaudeQuotaHook[] =
    R"({"type":"command","command":"'/opt/parvel/parvel-cli' hook user-prompt-submit claude_code","statusMessage":"Checking Parvel quota","timeout":5})";

// Each test starts with both user files written at 0644, so a restore can be checked to bring back
// the user's bytes while leaving the file owner-only.
class RestoreTest : public ConfiguratorTest {
 protected:
  // The table tests call this again after wiping Home(), to rewrite both user files and call
  // Make() afresh for every case.
  void SetUp() override {
    WriteFile(CodexPath(), kUserToml, 0644);
    WriteFile(ClaudePath(), kUserSettings, 0644);
    Make();
  }
  // Any id other than kCodex maps to the Claude Code path.
  std::string PathOf(std::string_view id) const {
    return id == kCodex ? CodexPath() : ClaudePath();
  }
  // Gives the whole outcome, for callers that need the status and not just the summary string.
  ConnectorOutcome Run(std::string_view id, bool if_configured = false) {
    contracts::ConnectorRestoreRequest request;
    request.connector_id = std::string(id);
    request.if_configured = if_configured;
    return configurator_->RestoreConnector(Bg(), request);
  }
  // "status/recovery", and the error's text after " | " for a failure.
  std::string Restore(std::string_view id, bool if_configured = false) {
    ConnectorOutcome out = Run(id, if_configured);
    EXPECT_EQ(out.result.connector_id, id);
    std::string text = out.result.status + "/" + out.result.recovery;
    // Appending the error text makes one expected string pin both the reported recovery and the
    // exact error chain, e.g. "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: backup not found".
    if (!out.status) text += " | " + out.status.error().Text();
    return text;
  }
  // Preview and apply must report exactly one connector, and a bearer must be stored, since the
  // restores below are expected to delete it.
  void Configure(std::string_view id) {
    ASSERT_EQ(PreviewAndApply({std::string(id)}).size(), 1u);
    ASSERT_TRUE(store_->Value(BearerKey(id)));
  }
};

// An exact restore of Codex after an apply that also edited hooks.json, then a second apply and
// restore to check that backups do not outlive a restore.
TEST_F(RestoreTest, FromTheBackupTheUsersBytesComeBackAndNothingOfTheServiceStays) {
  WriteFile(HooksPath(), kQuotaHooks, 0644);
  Configure(kCodex);
  // The quota hook made hooks.json a managed target, so the apply left a backup beside it.
  ASSERT_TRUE(Exists(backupPath(HooksPath())));
  EXPECT_EQ(Restore(kCodex), "restored/");
  EXPECT_EQ(ReadFile(CodexPath()), kUserToml);
  // The user's file was 0644, yet the restored one is owner-only.
  EXPECT_EQ(ModeOf(CodexPath()), 0600u);
  EXPECT_EQ(Records(kCodex), std::vector<std::string>{});
  // Both side files went with it; the quota hook stays out of hooks.json.
  EXPECT_FALSE(Exists(backupPath(CodexPath())));
  EXPECT_FALSE(Exists(backupPath(HooksPath())));
  EXPECT_FALSE(hookconfig::Has(ReadFile(HooksPath()), "codex"));
  ExpectNoTemporaries(Home() + "/.codex");

  // The user's edit after the restore survives the next apply and restore:
  // no stale backup takes it back to before the first restore.
  const std::string edited = std::string(kUserToml) + "approval_policy = \"never\"\n";
  WriteFile(CodexPath(), edited, 0600);
  Configure(kCodex);
  // The first restore took the old backup away, so this apply's ensureBackup saved the edited
  // bytes as the new backup.
  EXPECT_EQ(ReadFile(backupPath(CodexPath())), edited);
  EXPECT_EQ(Restore(kCodex), "restored/");
  EXPECT_EQ(ReadFile(CodexPath()), edited);

  // Nothing is held any more: "if_configured" touches nothing.
  const int puts = store_->Calls(Op::kPut), deletes = store_->Calls(Op::kDelete);
  EXPECT_EQ(Restore(kCodex, true), "restored/");
  EXPECT_EQ(store_->Calls(Op::kPut), puts);
  EXPECT_EQ(store_->Calls(Op::kDelete), deletes);
  EXPECT_EQ(ReadFile(CodexPath()), edited);
}

// With no settings file before the apply, the restore deletes the file the apply made and its
// absent marker too.
TEST_F(RestoreTest, AFileTheServiceCreatedIsRemovedWithItsMarker) {
  ASSERT_TRUE(base::RemoveAll(ClaudePath()));
  Configure(kClaudeCode);
  // There were no bytes to save, so ensureBackup wrote the empty .parvel.backup.absent marker
  // instead of a backup.
  ASSERT_TRUE(Exists(absentMarkerPath(ClaudePath())));
  EXPECT_EQ(Restore(kClaudeCode), "restored/");
  EXPECT_FALSE(Exists(ClaudePath()));
  EXPECT_FALSE(Exists(absentMarkerPath(ClaudePath())));
  EXPECT_EQ(Records(kClaudeCode), std::vector<std::string>{});
}

// An if_configured restore with no records reports success and leaves the user's file as it was,
// for Claude Code and for Copilot alike.
TEST_F(RestoreTest, IfConfiguredRestoresWhatAnyRecordShowsAndOnlyThat) {
  EXPECT_EQ(Restore(kClaudeCode, true), "restored/");
  EXPECT_EQ(ReadFile(ClaudePath()), kUserSettings);
  EXPECT_EQ(Restore(kGitHubCopilot, true), "restored/");
  // A record left by itself is enough to try, and the restore then says
  // what is wrong.
  ASSERT_TRUE(store_->Put(Bg(), Key(kConfiguredTargetPrefix, kClaudeCode), ClaudePath()));
  // The lone configured-target record leads the restore to the user's file, still 0644, which
  // fails restore()'s owner-only check.
  EXPECT_EQ(Restore(kClaudeCode, true),
            "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: target is not owner-only");
  // hasConfiguredState is false for Copilot with no records, true once its bearer is stored, and
  // an ErrConfigConflict error for an id the configurator does not know.
  auto has = configurator_->hasConfiguredState(Bg(), kGitHubCopilot);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  ASSERT_TRUE(store_->Put(Bg(), BearerKey(kGitHubCopilot), "b"));
  EXPECT_TRUE(*configurator_->hasConfiguredState(Bg(), kGitHubCopilot));
  EXPECT_TRUE(
      base::Is(configurator_->hasConfiguredState(Bg(), "cursor").error(), ErrConfigConflict));
}

// Every row of the failure table of a restore from the backup markers, and
// what each leaves: the file, and whether the bearer is still held.
TEST_F(RestoreTest, FailureTable) {
  // The one error used by every injected secure-store failure, so the expected texts can quote it.
  const base::Error broken("secure storage operation failed");
  struct Case {
    std::string name;
    std::string id;
    bool if_configured;
    // Runs after Configure and before the restore; null leaves the configured state as it is.
    std::function<void()> arrange;
    std::string want;
    // The file afterwards: "managed" (as the apply left it), "user" (the
    // user's bytes) or exact bytes.
    std::string file;
    // Whether the Codex bearer is still in the store after the restore.
    bool bearer_kept;
  };
  const Case cases[] = {
      {"unknown connector", "cursor", false, nullptr,
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: unknown connector", "managed", true},
      {"configured-state test fails", std::string(kCodex), true,
       [&]() { store_->SetKeyFailure(Op::kGet, Key(kConfiguredTargetPrefix, kCodex), broken); },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: secure storage operation "
       "failed",
       "managed", true},
      {"no secure store", std::string(kCodex), false,
       [this]() {
         // Builds the configurator again without a secure store, after Configure has already
         // stored the records.
         Config config = BaseConfig();
         config.SecureStore = nullptr;
         Make(config);
       },
       "failed/CONFIG_PERMISSION | secure store is required", "managed", true},
      {"group-readable file", std::string(kCodex), false,
       [this]() { ASSERT_TRUE(base::Chmod(CodexPath(), 0640)); },
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION: target is not owner-only", "managed", true},
      {"block edited by the user", std::string(kCodex), false,
       [this]() {
         std::string toml = ReadFile(CodexPath());
         // 22 is the length of environment = "parvel", so only that value changes; the block then
         // no longer matches what the apply wrote, and the "" file column means these edited bytes
         // must survive.
         toml.replace(toml.find("environment = \"parvel\""), 22, "environment = \"mine\"");
         WriteFile(CodexPath(), toml, 0600);
       },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: target is not Parvel-managed", "", true},
      {"no bearer", std::string(kCodex), false,
       [this]() { ASSERT_TRUE(store_->Delete(Bg(), BearerKey(kCodex))); },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: target is not Parvel-managed", "managed", false},
      {"no backup marker", std::string(kCodex), false,
       [this]() { ASSERT_TRUE(base::RemoveAll(backupPath(CodexPath()))); },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: backup not found", "managed", true},
      {"file saved during the restore", std::string(kCodex), false,
       [this]() {
         // syncFile runs inside the restore temporary's Create, after restore() has read the
         // target and before swapIn compares it again, so the save lands in between and the
         // compare fails with CONFIG_CHANGED.
         faults_.syncFile = [this](const std::string& path) -> base::Status {
           // Only the restore's temporary triggers the save, not the config temporaries that
           // writeExclusive uses.
           if (path.find("/.parvel-restore-") != std::string::npos) {
             WriteFile(CodexPath(), "saved = 1\n", 0600);
           }
           return base::Ok();
         };
       },
       "failed/CONFIG_CHANGED | CONFIG_CHANGED", "saved = 1\n", true},
      {"bearer not deletable", std::string(kCodex), false,
       [&]() { store_->SetKeyFailure(Op::kDelete, BearerKey(kCodex), broken); },
       "failed/CONFIG_PERMISSION | secure storage operation failed", "managed", true},
      {"bearer not deletable, undo fails too", std::string(kCodex), false,
       [&]() {
         store_->SetKeyFailure(Op::kDelete, BearerKey(kCodex), broken);
         // The restore's rename succeeds, the undo's fails.
         faults_.replace = [n = 0](const std::string&) mutable -> base::Status {
           // With the undo's rename failing the user's bytes stay in place, and the error text
           // joins both causes with "; ".
           if (++n == 2) return base::Fail(base::Error("disk full"));
           return base::Ok();
         };
       },
       "failed/CONFIG_PERMISSION | secure storage operation failed; disk full", "user", true},
      {"restart marker stays", std::string(kCodex), false,
       [&]() { store_->SetKeyFailure(Op::kDelete, Key(kRestartMarkerPrefix, kCodex), broken); },
       "restored/verify_configuration_persistence", "user", false},
      {"configured target stays", std::string(kCodex), false,
       [&]() { store_->SetKeyFailure(Op::kDelete, Key(kConfiguredTargetPrefix, kCodex), broken); },
       "restored/verify_configuration_persistence", "user", false},
      {"evidence record stays", std::string(kCodex), false,
       [&]() { store_->SetKeyFailure(Op::kDelete, Key(kOwnershipPrefix, kCodex), broken); },
       "restored/verify_configuration_persistence", "user", false},
      {"folder flush fails", std::string(kCodex), false,
       [this]() {
         // The flush comes after the rename, so this case and the store failures above report
         // restored with verify_configuration_persistence, not failed, and the bearer is already
         // gone.
         faults_.syncDir = [](const std::string&) -> base::Status {
           return base::Fail(base::Error("EIO"));
         };
       },
       "restored/verify_configuration_persistence", "user", false},
      {"Copilot", std::string(kGitHubCopilot), false, nullptr,
       "failed/CONFIG_PERMISSION | CONFIG_PERMISSION", "managed", true},
  };
  // Every case starts over: no faults, a new store, an emptied HOME, fresh user files, and a new
  // apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults_ = {};
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    ASSERT_TRUE(base::RemoveAll(Home()));
    SetUp();
    Configure(kCodex);
    // The bytes the apply left, taken before arrange can change the file.
    const std::string managed = ReadFile(CodexPath());
    if (c.arrange) c.arrange();
    // Taken after arrange, for the case whose file column is "" and whose edits must stay.
    const std::string before = ReadFile(CodexPath());
    EXPECT_EQ(Restore(c.id, c.if_configured), c.want);
    // E.g. "managed" gives the applied bytes, "user" gives kUserToml, "" gives before, and "saved
    // = 1\n" is compared as it stands.
    const std::string want_file = c.file == "managed" ? managed
                                  : c.file == "user"  ? std::string(kUserToml)
                                  : c.file.empty()    ? before
                                                      : c.file;
    EXPECT_EQ(ReadFile(CodexPath()), want_file);
    EXPECT_EQ(store_->Value(BearerKey(kCodex)).has_value(), c.bearer_kept);
    ExpectNoTemporaries(Home() + "/.codex");
  }
}

// The contract entry Restore turns a failed outcome into an error of the same kind, and succeeds
// on a retry once the bearer can be deleted.
TEST_F(RestoreTest, TheContractErrorAgreesWithTheFailedResult) {
  Configure(kCodex);
  store_->SetKeyFailure(Op::kDelete, BearerKey(kCodex), base::Error("locked"));
  contracts::ConnectorRestoreRequest request;
  request.connector_id = "codex";
  auto answer = configurator_->Restore(Bg(), request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(base::Is(answer.error(), ErrConfigPermission)) << answer.error().Text();
  // Clears the injected failure; the retry succeeding shows the failed attempt left the connector
  // restorable.
  store_->SetKeyFailure(Op::kDelete, BearerKey(kCodex), std::nullopt);
  answer = configurator_->Restore(Bg(), request);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, "restored");
  EXPECT_EQ(answer->surfaces, std::nullopt);
}

// The legacy prompt-hook mode: the semantic way.
class SemanticRestoreTest : public RestoreTest {
 protected:
  // A hook-mode value of exactly "1" marks the legacy mode; "1\n" is rejected as invalid in
  // FailuresLeaveFilesAndRecordsAsTheyWere.
  void Legacy(std::string_view id) {
    Configure(id);
    ASSERT_TRUE(store_->Put(Bg(), Key(kHookModePrefix, id), "1"));
  }
  // The evidence of a side file as it is now, recorded for role.
  void RecordEvidence(std::string_view id, const std::string& role, const std::string& side,
                      std::string_view kind, std::string applied_digest) {
    auto read = Configurator::readMarker(side, kind);
    ASSERT_TRUE(read) << read.error().Text();
    read->evidence.applied_digest = std::move(applied_digest);
    ASSERT_TRUE(store_->Put(Bg(), Key(kOwnershipPrefix, id),
                            fmt::format(R"({{"{}":{}}})", role, base::ToJson(read->evidence))));
  }
  // An empty string when no bearer is stored.
  std::string Bearer(std::string_view id) { return store_->Value(BearerKey(id)).value_or(""); }
};

TEST_F(SemanticRestoreTest, CodexLosesOnlyTheBlockAndHooksJsonIsNotTouched) {
  WriteFile(HooksPath(), kQuotaHooks, 0644);
  Legacy(kCodex);
  const std::string hooks = ReadFile(HooksPath());
  // A profile the user added after the apply, which an exact restore from the backup would lose.
  const std::string edited = ReadFile(CodexPath()) + "\n[profiles.late]\nmodel = \"o4\"\n";
  WriteFile(CodexPath(), edited, 0600);
  EXPECT_EQ(Restore(kCodex), "restored/");
  // Only the managed block went; the user's original bytes and the later profile both stay.
  EXPECT_EQ(ReadFile(CodexPath()), std::string(kUserToml) + "\n[profiles.late]\nmodel = \"o4\"\n");
  EXPECT_EQ(ReadFile(HooksPath()), hooks);
  EXPECT_EQ(Records(kCodex), std::vector<std::string>{});
  // The config.toml backup matched its evidence; hooks.json is no target
  // of a semantic restore, so its backup stays.
  EXPECT_FALSE(Exists(backupPath(CodexPath())));
  EXPECT_TRUE(Exists(backupPath(HooksPath())));
}

TEST_F(SemanticRestoreTest, AnExactRestoreOfClaudeCodeDropsTheQuotaHook) {
  // A backup holding the quota hook and a model, which the exact restore must bring back without
  // the hook.
  const std::string original =
      fmt::format(R"({{"hooks":{{"UserPromptSubmit":[{{"hooks":[{}]}}]}},"model":"sonnet"}})",
                  kClaudeQuotaHook);
  Legacy(kClaudeCode);
  // The backup and its evidence are rewritten to match each other, with the applied digest taken
  // from the current file, so the restore trusts the backup.
  WriteFile(backupPath(ClaudePath()), original, 0600);
  RecordEvidence(kClaudeCode, "settings", backupPath(ClaudePath()), "backup",
                 Configurator::digestData(ReadFile(ClaudePath())));
  EXPECT_EQ(Restore(kClaudeCode), "restored/");
  // The quota hook is gone and with it the emptied hooks object; only the model is left.
  EXPECT_EQ(ReadFile(ClaudePath()), "{\n  \"model\": \"sonnet\"\n}\n");
  EXPECT_FALSE(Exists(backupPath(ClaudePath())));
  EXPECT_EQ(Records(kClaudeCode), std::vector<std::string>{});
}

TEST_F(SemanticRestoreTest, AStrippedFileTheServiceCreatedIsDeletedWhileItsMarkerHolds) {
  // Once with the absent marker as the apply made it and once with its times changed.
  for (bool touched : {false, true}) {
    SCOPED_TRACE(touched ? "marker touched" : "marker as made");
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    ASSERT_TRUE(base::RemoveAll(Home()));
    SetUp();
    ASSERT_TRUE(base::RemoveAll(ClaudePath()));
    Legacy(kClaudeCode);
    if (touched) {
      // A null times argument sets the marker's times to now, which is enough for it to stop
      // matching its recorded evidence.
      ASSERT_EQ(::utime(absentMarkerPath(ClaudePath()).c_str(), nullptr), 0);
    }
    EXPECT_EQ(Restore(kClaudeCode), "restored/");
    // A marker that still matches lets the restore delete the stripped file; a touched one leaves
    // it, empty.
    EXPECT_EQ(Exists(ClaudePath()), touched);
    if (touched) {
      EXPECT_EQ(ReadFile(ClaudePath()), "");
    }
    // A marker that no longer matches its evidence stays.
    EXPECT_EQ(Exists(absentMarkerPath(ClaudePath())), touched);
  }
}

// With no ownership evidence the managed parts are still stripped and every record cleared, but
// the backup is kept.
TEST_F(SemanticRestoreTest, WithoutEvidenceEverythingIsStrippedAndForgotten) {
  Legacy(kClaudeCode);
  ASSERT_TRUE(store_->Delete(Bg(), Key(kOwnershipPrefix, kClaudeCode)));
  EXPECT_EQ(Restore(kClaudeCode), "restored/");
  // The user's settings come back as pretty-printed JSON, not the bytes the user wrote.
  EXPECT_EQ(ReadFile(ClaudePath()),
            "{\n  \"env\": {\n    \"PATH\": \"/usr/bin\"\n  },\n  \"model\": "
            "\"opus\"\n}\n");
  EXPECT_EQ(Records(kClaudeCode), std::vector<std::string>{});
  EXPECT_TRUE(Exists(backupPath(ClaudePath())));  // no evidence: not known to be ours
}

TEST_F(SemanticRestoreTest, FailuresLeaveFilesAndRecordsAsTheyWere) {
  const base::Error broken("secure storage operation failed");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"target absent", [this]() { ASSERT_TRUE(base::RemoveAll(ClaudePath())); },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: managed target is absent"},
      {"not managed", [this]() { WriteFile(ClaudePath(), kUserSettings, 0600); },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: target is not "
       "Parvel-managed"},
      {"applied digest differs",
       [this]() {
         // An applied digest of 64 hex characters that is not the current file's, so the file
         // counts as changed since the apply.
         RecordEvidence(kClaudeCode, "settings", backupPath(ClaudePath()), "backup",
                        std::string(64, 'a'));
       },
       "failed/CONFIG_CHANGED | CONFIG_CHANGED"},
      {"marker differs from its evidence",
       [this]() {
         RecordEvidence(kClaudeCode, "settings", backupPath(ClaudePath()), "backup",
                        Configurator::digestData(ReadFile(ClaudePath())));
         // Replaces the backup after its evidence was recorded, so the marker no longer matches
         // its evidence.
         WriteFile(backupPath(ClaudePath()), "{}", 0600);
       },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT"},
      {"bearer not deletable",
       [&]() { store_->SetKeyFailure(Op::kDelete, BearerKey(kClaudeCode), broken); },
       "failed/CONFIG_PERMISSION | secure storage operation failed"},
      {"hook mode record broken",
       [this]() { ASSERT_TRUE(store_->Put(Bg(), Key(kHookModePrefix, kClaudeCode), "1\n")); },
       "failed/CONFIG_CONFLICT | CONFIG_CONFLICT: legacy hook mode record is "
       "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    ASSERT_TRUE(base::RemoveAll(Home()));
    SetUp();
    Legacy(kClaudeCode);
    c.arrange();
    // Snapshots taken after arrange; every failure must leave both exactly as they were.
    const std::string before = ReadFile(ClaudePath());
    const auto records = Records(kClaudeCode);
    EXPECT_EQ(Restore(kClaudeCode), c.want);
    EXPECT_EQ(ReadFile(ClaudePath()), before);
    EXPECT_EQ(Records(kClaudeCode), records);
  }
}

TEST_F(SemanticRestoreTest, WhenTheSecondWriteFailsTheFirstFileIsPutBack) {
  // Two Codex files in one restore, the second's rename failing.
  const std::string other = Home() + "/work/.codex/config.toml";
  WriteFile(other, kUserToml, 0644);
  Legacy(kCodex);
  const std::string bearer = Bearer(kCodex);
  // Rendered with the same endpoint and bearer, so both files hold the block the restore knows how
  // to strip.
  auto rendered = codex::RenderOTelConfig(kUserToml, kEndpoint, bearer, true);
  WriteFile(other, rendered.bytes, 0600);
  const std::string first = ReadFile(CodexPath());
  auto targets = configurator_->semanticRestoreTargets(kCodex, CodexPath(), kEndpoint, bearer);
  auto second = configurator_->semanticRestoreTargets(kCodex, other, kEndpoint, bearer);
  ASSERT_TRUE(targets && second);
  // Joins the second file's target to the first's list, making one restore over two files.
  targets->push_back(second->front());
  // The primary path sorts first, so it is written first and the failing rename on other comes
  // second.
  ASSERT_LT(CodexPath(), other);
  faults_.replace = [&](const std::string& to) -> base::Status {
    if (to == other) return base::Fail(base::Error("disk full"));
    return base::Ok();
  };
  ConnectorOutcome out = configurator_->semanticRestore(Bg(), kCodex, *targets, true);
  EXPECT_EQ(out.result.status + "/" + out.result.recovery, "failed/CONFIG_CONFLICT");
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().Text(), "disk full");
  // The first file, already stripped, was put back to its managed bytes.
  EXPECT_EQ(ReadFile(CodexPath()), first);
  EXPECT_EQ(ReadFile(other), rendered.bytes);
  // A failed restore keeps the bearer and the hook-mode record, so it can be run again.
  EXPECT_EQ(Bearer(kCodex), bearer);
  EXPECT_TRUE(store_->Value(Key(kHookModePrefix, kCodex)));

  // Without the fault both go, in path order.
  faults_.replace = nullptr;
  out = configurator_->semanticRestore(Bg(), kCodex, *targets, true);
  EXPECT_TRUE(out.status);
  EXPECT_EQ(ReadFile(CodexPath()), kUserToml);
  EXPECT_EQ(ReadFile(other), kUserToml);
  EXPECT_EQ(Records(kCodex), std::vector<std::string>{});
}

}  // namespace
}  // namespace parvel::connectors
