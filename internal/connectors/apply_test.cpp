// Preview, apply and inspection of Codex and Claude Code over real files
// in a scratch HOME and an in-memory secure store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <thread>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/connectors/connectors_testing.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Op = platform::fake::MemorySecureStore::Op;

// The tests require this user TOML to remain the exact prefix of the rendered config and the exact
// content of its backup.
constexpr char kUserToml[] = "model = \"o3\"\n\n[profiles.work]\nmodel = \"gpt-5\"\n";
constexpr char kUserSettings[] = "{\"model\": \"opus\", \"env\": {\"PATH\": \"/usr/bin\"}}\n";
// Secure-store keys the tests read straight from the memory store to see what an apply left
// behind.
constexpr char kCodexBearer[] = "parvel/otel/codex/bearer";
constexpr char kClaudeBearer[] = "parvel/otel/claude_code/bearer";
constexpr char kCodexMarker[] = "parvel.connector.restart-required.codex";
constexpr char kClaudeMarker[] = "parvel.connector.restart-required.claude_code";
constexpr char kCodexTarget[] = "parvel.connector.configured-target.codex";
constexpr char kCodexEvidence[] = "parvel.connector.configured-backups.codex";
constexpr char kClaudeEvidence[] = "parvel.connector.configured-backups.claude_code";

// Returns nullopt on a parse error instead of throwing, so tests can check the result with
// EXPECT_TRUE.
std::optional<toml::table> ParseToml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

class ApplyTest : public ConfiguratorTest {
 protected:
  // Both files start at mode 0644 so tests can see an apply tighten them to 0600; the
  // store-failure test calls this again after wiping HOME.
  void SetUp() override {
    WriteFile(CodexPath(), kUserToml, 0644);
    WriteFile(ClaudePath(), kUserSettings, 0644);
  }
  // Whatever a test left in config.toml, Codex's TOML reader still reads.
  void TearDown() override {
    // Skipped when the file is missing or is not a regular file reached without following a link.
    if (base::IsRegularFileNoFollow(CodexPath())) {
      EXPECT_TRUE(ParseToml(ReadFile(CodexPath()))) << ReadFile(CodexPath());
    }
  }

  // An absent key reads as an empty string.
  std::string Bearer(const char* key) { return store_->Value(key).value_or(""); }
};

// Changes come out in a fixed connector order, codex first, whatever the request order; the
// preview expires ten minutes after the clock's current time.
TEST_F(ApplyTest, PreviewShowsTheChangesInConnectorOrder) {
  Make();
  auto preview = Preview({"claude_code", "codex"});
  EXPECT_EQ(preview.preview_id.size(), 22u);
  EXPECT_EQ(preview.expires_at, "2026-03-04T05:16:07Z");
  ASSERT_EQ(preview.changes->size(), 2u);
  const auto& codex = (*preview.changes)[0];
  EXPECT_EQ(codex.connector_id, "codex");
  EXPECT_EQ(codex.mode, "write");
  EXPECT_EQ(codex.target_path, CodexPath());
  EXPECT_EQ(codex.target_paths, std::vector<std::string>{CodexPath()});
  EXPECT_EQ(codex.conflict, "");
  EXPECT_EQ(codex.surfaces, std::nullopt);  // no snapshot source
  EXPECT_EQ(codex.settings->size(), 4u);
  const auto& claude = (*preview.changes)[1];
  EXPECT_EQ(claude.connector_id, "claude_code");
  EXPECT_EQ(claude.target_path, ClaudePath());
  // The preview wrote nothing.
  EXPECT_EQ(ReadFile(CodexPath()), kUserToml);
  EXPECT_EQ(store_->Calls(Op::kPut), 0);
  // An empty conflict is left out of the JSON entirely.
  EXPECT_EQ(base::ToJson(codex).find("conflict"), std::string::npos);
}

TEST_F(ApplyTest, ApplyWritesBothFilesWithBackupsCredentialsAndEvidence) {
  Make();
  // Before any apply, no bearer exists, so inspection cannot decide.
  EXPECT_EQ(Inspect("codex"), "unknown/credential_unavailable");
  auto results = PreviewAndApply({"codex", "claude_code"});
  EXPECT_EQ(results, (std::vector<std::string>{"codex:configured/restart_codex",
                                               "claude_code:configured/restart_claude"}));

  const std::string codex_bearer = Bearer(kCodexBearer);
  const std::string claude_bearer = Bearer(kClaudeBearer);
  ASSERT_EQ(codex_bearer.size(), 43u);
  ASSERT_EQ(claude_bearer.size(), 43u);
  const std::string toml = ReadFile(CodexPath());
  // The managed section is appended after the user's own content, which stays untouched.
  EXPECT_TRUE(toml.starts_with(kUserToml)) << toml;
  EXPECT_TRUE(codex::IsParvelManagedBinding(toml, kEndpoint, codex_bearer));
  auto parsed = ParseToml(toml);
  ASSERT_TRUE(parsed) << toml;
  EXPECT_EQ((*parsed)["model"].value<std::string>(), "o3");
  EXPECT_EQ((*parsed)["otel"]["exporter"]["otlp-http"]["endpoint"].value<std::string>(),
            std::string(kEndpoint) + "/v1/logs");
  EXPECT_EQ((*parsed)["otel"]["log_user_prompt"].value<bool>(), true);
  EXPECT_TRUE(claude_code::IsParvelManaged(ReadFile(ClaudePath()), kEndpoint, claude_bearer));
  // Both written files and their backups end up at 0600, and no temporary is left in either
  // folder.
  for (const std::string& path : {CodexPath(), ClaudePath()}) {
    EXPECT_EQ(ModeOf(path), 0600) << path;
    EXPECT_EQ(ModeOf(backupPath(path)), 0600) << path;
    ExpectNoTemporaries(base::ParentDir(path));
  }
  EXPECT_EQ(ReadFile(backupPath(CodexPath())), kUserToml);
  EXPECT_EQ(ReadFile(backupPath(ClaudePath())), kUserSettings);

  EXPECT_EQ(store_->Value(kCodexMarker), R"({"created_at":"2026-03-04T05:06:07Z"})");
  EXPECT_EQ(store_->Value(kCodexTarget), CodexPath());
  auto evidence = configurator_->managedMarkerOwnership(Bg(), "codex");
  ASSERT_TRUE(evidence) << evidence.error().Text();
  // Codex gets exactly one evidence entry: the backup that this apply created for the telemetry
  // file.
  ASSERT_EQ(evidence->size(), 1u);
  const managedMarkerEvidence& e = evidence->at("telemetry");
  EXPECT_EQ(e.kind, "backup");
  EXPECT_EQ(e.digest, Configurator::digestData(kUserToml));
  EXPECT_EQ(e.size, static_cast<int64_t>(std::string_view(kUserToml).size()));
  EXPECT_TRUE(*Configurator::markerEvidenceMatches(backupPath(CodexPath()), e));
  EXPECT_TRUE(store_->Value(kCodexEvidence)->starts_with(R"({"telemetry":{"kind":"backup",)"));
  EXPECT_TRUE(configurator_->managedMarkerOwnership(Bg(), "claude_code")->contains("settings"));

  // Configured, waiting for a restart until telemetry arrives.
  EXPECT_EQ(Inspect("codex"), "needs_configuration/restart_codex");
  EXPECT_EQ(Inspect("claude_code", "desktop"), "needs_configuration/restart_claude");
  // Recording telemetry after the apply clears the restart state for codex only.
  EXPECT_TRUE(configurator_->RecordConnectorEvidence(Bg(), "codex", kT0 + 1s));
  EXPECT_EQ(Inspect("codex"), "configured/");

  // Nothing left to change: nothing written, the marker decides the word.
  const int puts = store_->Calls(Op::kPut);
  EXPECT_EQ(
      PreviewAndApply({"codex", "claude_code"}),
      (std::vector<std::string>{"codex:configured/", "claude_code:configured/restart_claude"}));
  EXPECT_EQ(store_->Calls(Op::kPut), puts);
  EXPECT_EQ(Bearer(kCodexBearer), codex_bearer);
}

TEST_F(ApplyTest, AFileChangedAfterThePreviewIsNotWritten) {
  Make();
  ASSERT_TRUE(store_->Put(Bg(), kCodexMarker, R"({"created_at":"2026-03-04T05:00:00Z"})"));
  auto preview = Preview({"codex"});
  // The file is edited after the preview, so the apply's re-check fails before any bearer, marker
  // or backup is touched.
  WriteFile(CodexPath(), std::string(kUserToml) + "#", 0644);
  EXPECT_EQ(Apply(preview.preview_id, {"codex"}),
            std::vector<std::string>{"codex:failed/CONFIG_CHANGED"});
  EXPECT_EQ(ReadFile(CodexPath()), std::string(kUserToml) + "#");
  EXPECT_EQ(store_->Value(kCodexMarker), R"({"created_at":"2026-03-04T05:00:00Z"})");
  EXPECT_EQ(store_->Value(kCodexBearer), std::nullopt);
  EXPECT_EQ(store_->Value(kCodexTarget), std::nullopt);
  EXPECT_FALSE(Exists(backupPath(CodexPath())));

  // Applying a preview twice: the first apply changed the file, so the
  // second finds it no longer as previewed.
  auto again = Preview({"codex"});
  EXPECT_EQ(Apply(again.preview_id, {"codex"}),
            std::vector<std::string>{"codex:configured/restart_codex"});
  // The id is still within its lifetime; the failure comes from the file re-check.
  EXPECT_EQ(Apply(again.preview_id, {"codex"}),
            std::vector<std::string>{"codex:failed/CONFIG_CHANGED"});
}

TEST_F(ApplyTest, AMissingFileIsCreatedWithAnAbsentMarker) {
  // An assistant installed but never run has neither its file nor its folder.
  struct Case {
    const char* connector;
    std::string path;
    const char* role;
    const char* result;
    bool folder_too;
  };
  // Each connector runs once with only its file missing and once with its folder missing too.
  const Case cases[] = {
      {"claude_code", ClaudePath(), "settings", "claude_code:configured/restart_claude", false},
      {"claude_code", ClaudePath(), "settings", "claude_code:configured/restart_claude", true},
      {"codex", CodexPath(), "telemetry", "codex:configured/restart_codex", false},
      {"codex", CodexPath(), "telemetry", "codex:configured/restart_codex", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connector) + (c.folder_too ? " without its folder" : ""));
    const std::string folder = base::ParentDir(c.path);
    ASSERT_TRUE(base::RemoveAll(folder));
    if (!c.folder_too) {
      ASSERT_TRUE(base::MakeDirs(folder, 0755));
    }
    // A fresh store per case makes each apply create its own bearer.
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    Make();
    EXPECT_EQ(PreviewAndApply({c.connector}), std::vector<std::string>{c.result});
    EXPECT_EQ(ModeOf(c.path), 0600);
    if (c.folder_too) {
      // A folder created by the apply gets mode 0700.
      EXPECT_EQ(ModeOf(folder), 0700);
    }
    // The absent marker is an empty file, and its evidence records size 0 and the digest of empty
    // data.
    EXPECT_EQ(ReadFile(absentMarkerPath(c.path)), "");
    ExpectNoTemporaries(folder);
    auto evidence = configurator_->managedMarkerOwnership(Bg(), c.connector);
    ASSERT_TRUE(evidence);
    const managedMarkerEvidence& e = evidence->at(c.role);
    EXPECT_EQ(e.kind, "absent");
    EXPECT_EQ(e.size, 0);
    EXPECT_EQ(e.digest, Configurator::digestData(""));
  }
  // The last case was codex, so its created file holds the managed configuration.
  EXPECT_TRUE(codex::IsParvelManaged(ReadFile(CodexPath())));
}

// A hooks.json that already holds a codex hook, which a successful apply removes.
constexpr char kManagedHooks[] =
    R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"'/opt/parvel/parvel-cli' hook user-prompt-submit codex","statusMessage":"Checking Parvel quota","timeout":5}]}]},"version":1})";

TEST_F(ApplyTest, LegacyHookWritesGoInPathOrderAndAFailureUndoesTheFirst) {
  WriteFile(HooksPath(), kManagedHooks, 0644);
  Config config = BaseConfig();
  fileTransaction tx = newFileTransaction();
  // Only the replace into hooks.json fails. Because writes go in path order, config.toml has
  // already been written at that point and must be rolled back.
  tx.replace = [&, real = tx.replace](const std::string& from, const std::string& to) {
    if (to == HooksPath()) return base::Status(base::Fail(base::Error("disk full")));
    return real(from, to);
  };
  config.Transaction = tx;
  Make(config);
  auto preview = Preview({"codex"});
  // hooks.json joins the targets after config.toml.
  EXPECT_EQ((*preview.changes)[0].target_paths,
            (std::vector<std::string>{CodexPath(), HooksPath()}));
  // The plain error from the replace maps to CONFIG_CONFLICT, and `undo` returns that word once
  // the rollback succeeded.
  EXPECT_EQ(Apply(preview.preview_id, {"codex"}),
            std::vector<std::string>{"codex:failed/CONFIG_CONFLICT"});
  EXPECT_EQ(ReadFile(CodexPath()), kUserToml);
  EXPECT_EQ(ReadFile(HooksPath()), kManagedHooks);
  EXPECT_FALSE(Exists(backupPath(CodexPath())));
  EXPECT_FALSE(Exists(backupPath(HooksPath())));
  // The bearer, marker and target record created by the failed apply are all removed again.
  EXPECT_EQ(store_->Value(kCodexBearer), std::nullopt);
  EXPECT_EQ(store_->Value(kCodexMarker), std::nullopt);
  EXPECT_EQ(store_->Value(kCodexTarget), std::nullopt);
  ExpectNoTemporaries(Home() + "/.codex");

  // Without the failure both are written: the hook taken out.
  Make();
  EXPECT_EQ(PreviewAndApply({"codex"}), std::vector<std::string>{"codex:configured/restart_codex"});
  EXPECT_FALSE(hookconfig::Has(ReadFile(HooksPath()), "codex"));
  EXPECT_EQ(ReadFile(backupPath(HooksPath())), kManagedHooks);
  EXPECT_TRUE(configurator_->managedMarkerOwnership(Bg(), "codex")->contains("hook"));
}

TEST_F(ApplyTest, HandOffFromAnotherEndpointKeepsADevelopmentBackup) {
  const std::string other = "http://127.0.0.1:43999";
  // The file is already managed for another endpoint with an old bearer, and a backup of the user
  // TOML is already present.
  auto old = codex::RenderOTelConfig(kUserToml, other, "old-bearer");
  ASSERT_TRUE(old.status);
  WriteFile(CodexPath(), old.bytes, 0600);
  WriteFile(backupPath(CodexPath()), kUserToml, 0600);
  Make();
  EXPECT_EQ(Inspect("codex"), "unknown/credential_unavailable");
  ASSERT_TRUE(store_->Put(Bg(), kCodexBearer, "current-bearer"));
  // A bearer that does not match the one in the file makes inspection report a conflict.
  EXPECT_EQ(Inspect("codex"), "conflict/CONFIG_CONFLICT");

  EXPECT_EQ(PreviewAndApply({"codex"}), std::vector<std::string>{"codex:configured/restart_codex"});
  // The handoff keeps the old managed bytes as a development backup and leaves the existing backup
  // untouched.
  EXPECT_EQ(ReadFile(developmentBackupPath(CodexPath())), old.bytes);
  EXPECT_EQ(ReadFile(backupPath(CodexPath())), kUserToml);
  auto evidence = configurator_->managedMarkerOwnership(Bg(), "codex");
  ASSERT_TRUE(evidence);
  const managedMarkerEvidence& e = evidence->at("telemetry");
  // The handoff evidence overwrites the backup entry for the role; its applied_digest matches the
  // file as written.
  EXPECT_EQ(e.kind, "handoff");
  EXPECT_EQ(e.digest, Configurator::digestData(old.bytes));
  EXPECT_EQ(e.applied_digest, Configurator::digestData(ReadFile(CodexPath())));
  EXPECT_TRUE(codex::IsParvelManagedBinding(ReadFile(CodexPath()), kEndpoint, "current-bearer"));
}

TEST_F(ApplyTest, RefusalsBeforeAndAfterTheWrites) {
  Make();
  // Evidence that breaks the rules: the writes are undone.
  ASSERT_TRUE(
      store_->Put(Bg(), kCodexEvidence,
                  R"({"control":{"kind":"handoff","digest":"d","size":1,"modified_nano":1}})"));
  EXPECT_EQ(PreviewAndApply({"codex"}), std::vector<std::string>{"codex:failed/CONFIG_PERMISSION"});
  EXPECT_EQ(ReadFile(CodexPath()), kUserToml);
  EXPECT_FALSE(Exists(backupPath(CodexPath())));
  EXPECT_EQ(store_->Value(kCodexMarker), std::nullopt);
  EXPECT_EQ(store_->Value(kCodexTarget), std::nullopt);
  EXPECT_EQ(store_->Value(kCodexBearer), std::nullopt);
  ASSERT_TRUE(store_->Delete(Bg(), kCodexEvidence));

  // Another configured file: refused before anything is written.
  ASSERT_TRUE(store_->Put(Bg(), kCodexTarget, Home() + "/other/config.toml"));
  EXPECT_EQ(PreviewAndApply({"codex"}), std::vector<std::string>{"codex:failed/CONFIG_CONFLICT"});
  EXPECT_EQ(ReadFile(CodexPath()), kUserToml);
  EXPECT_EQ(store_->Value(kCodexMarker), std::nullopt);
  EXPECT_EQ(store_->Value(kCodexTarget), Home() + "/other/config.toml");
}

TEST_F(ApplyTest, AFolderFlushFailureAfterTheRenameIsReportedNotUndone) {
  Config config = BaseConfig();
  fileTransaction tx = newFileTransaction();
  // The folder's first flush is the backup's; the second follows the rename.
  int flushes = 0;
  // Failing the second flush of ~/.codex makes writeExpected report a failure after the file has
  // changed.
  tx.syncDir = [&, real = tx.syncDir](const std::string& dir) {
    if (dir == Home() + "/.codex" && ++flushes == 2) {
      return base::Status(base::Fail(base::Error("EIO")));
    }
    return real(dir);
  };
  config.Transaction = tx;
  Make(config);
  EXPECT_EQ(PreviewAndApply({"codex"}),
            std::vector<std::string>{"codex:configured/verify_configuration_persistence"});
  EXPECT_TRUE(codex::IsParvelManaged(ReadFile(CodexPath())));
  EXPECT_EQ(flushes, 2);
}

// Every row of the apply's outcomes that a secure-store failure decides,
// over a store that fails one key at a time.
TEST_F(ApplyTest, SecureStoreFailuresDecideTheResult) {
  const base::Error broken("secure storage operation failed");
  constexpr char kEdited[] = "model = \"o4\"\n";
  struct Case {
    std::string name;
    std::optional<Op> op;
    std::string key;
    // The user saves the file while the apply writes it, so the write
    // fails with CONFIG_CHANGED and the clean-ups run.
    bool edit;
    std::string result;
    bool token_kept, marker_kept, record_kept;
  };
  // Store failures before the writes all end in CONFIG_PERMISSION and leave nothing behind. With
  // the edit, the clean-ups run, and the key whose delete fails is the only one kept.
  const Case cases[] = {
      {"credential unreadable", Op::kGet, kCodexBearer, false, "CONFIG_PERMISSION", false, false,
       false},
      {"credential not storable", Op::kPut, kCodexBearer, false, "CONFIG_PERMISSION", false, false,
       false},
      {"marker unreadable", Op::kGet, kCodexMarker, false, "CONFIG_PERMISSION", false, false,
       false},
      {"marker not writable", Op::kPut, kCodexMarker, false, "CONFIG_PERMISSION", false, false,
       false},
      {"target record unreadable", Op::kGet, kCodexTarget, false, "CONFIG_PERMISSION", false, false,
       false},
      {"target record not writable", Op::kPut, kCodexTarget, false, "CONFIG_PERMISSION", false,
       false, false},
      {"evidence unreadable", Op::kGet, kCodexEvidence, false, "CONFIG_PERMISSION", false, false,
       false},
      {"evidence not storable", Op::kPut, kCodexEvidence, false, "CONFIG_PERMISSION", false, false,
       false},
      {"file edited, clean-ups succeed", std::nullopt, "", true, "CONFIG_CHANGED", false, false,
       false},
      {"file edited, marker not removable", Op::kDelete, kCodexMarker, true, "CONFIG_PERMISSION",
       false, true, false},
      {"file edited, credential not deletable", Op::kDelete, kCodexBearer, true,
       "CONFIG_PERMISSION", true, false, false},
      {"file edited, target record not deletable", Op::kDelete, kCodexTarget, true,
       "CONFIG_PERMISSION", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store and a fresh HOME for each case; SetUp rewrites both user files.
    store_ = std::make_shared<platform::fake::MemorySecureStore>();
    ASSERT_TRUE(base::RemoveAll(Home()));
    SetUp();
    Config config = BaseConfig();
    fileTransaction tx = newFileTransaction();
    // When a temporary named /.parvel-config- is flushed after the backup holds the user TOML,
    // config.toml is overwritten so that the expected-state write finds it changed.
    tx.syncFile = [&, real = tx.syncFile](int fd, const std::string& path) {
      if (c.edit && path.find("/.parvel-config-") != std::string::npos &&
          ReadFile(backupPath(CodexPath())) == kUserToml) {
        WriteFile(CodexPath(), kEdited, 0644);
      }
      return real(fd, path);
    };
    config.Transaction = tx;
    Make(config);
    auto preview = Preview({"codex"});
    // The failure is injected after the preview, so the preview's own store reads succeed.
    if (c.op) store_->SetKeyFailure(*c.op, c.key, broken);
    EXPECT_EQ(Apply(preview.preview_id, {"codex"}),
              std::vector<std::string>{"codex:failed/" + c.result});
    EXPECT_EQ(ReadFile(CodexPath()), c.edit ? kEdited : kUserToml);
    EXPECT_EQ(store_->Value(kCodexBearer).has_value(), c.token_kept);
    EXPECT_EQ(store_->Value(kCodexMarker).has_value(), c.marker_kept);
    EXPECT_EQ(store_->Value(kCodexTarget).has_value(), c.record_kept);
    // In no row is ownership evidence ever stored, and the backup created by the apply is always
    // removed.
    EXPECT_EQ(store_->Value(kCodexEvidence), std::nullopt);
    EXPECT_FALSE(Exists(backupPath(CodexPath())));
    ExpectNoTemporaries(Home() + "/.codex");
  }
}

// A preview applies at 599 s and is expired at 600 s. The expired id is remembered for another 600
// s, after which it reads as not found, the same as an empty id.
TEST_F(ApplyTest, PreviewLifetimeAndTheMemoryOfExpiredIds) {
  Make();
  auto first = Preview({"codex"});
  clock_.Advance(599s);
  EXPECT_EQ(Apply(first.preview_id, {"codex"}),
            std::vector<std::string>{"codex:configured/restart_codex"});
  clock_.Advance(1s);
  auto expired = TryApply(first.preview_id, {"codex"});
  EXPECT_TRUE(base::Is(expired.error(), ErrPreviewExpired));
  clock_.Advance(599s);
  EXPECT_TRUE(base::Is(TryApply(first.preview_id, {"codex"}).error(), ErrPreviewExpired));
  clock_.Advance(1s);
  EXPECT_EQ(TryApply(first.preview_id, {"codex"}).error().Text(),
            "CONFIG_CONFLICT: preview not found");
  EXPECT_EQ(TryApply("", {"codex"}).error().Text(), "CONFIG_CONFLICT: preview not found");

  // 257 expired ids: the earliest to expire is forgotten first; at equal
  // times the byte-wise smaller id.
  std::vector<std::string> ids;
  // 257 previews: the first two share a timestamp, and each later one is 1 ms after the one
  // before.
  for (int i = 0; i < 257; ++i) {
    ids.push_back(Preview({"codex"}).preview_id);
    if (i != 0) clock_.Advance(1ms);
  }
  clock_.Advance(600s + 1s);
  // Pruning keeps at most 256 remembered expired ids.
  Preview({"codex"});  // prunes
  EXPECT_EQ(configurator_->rememberedExpiredPreviews(), 256u);
  // ids[0] and ids[1] expired at the same time; only the smaller one went.
  const auto [smaller, larger] = std::minmax(ids[0], ids[1]);
  EXPECT_EQ(TryApply(smaller, {"codex"}).error().Text(), "CONFIG_CONFLICT: preview not found");
  EXPECT_TRUE(base::Is(TryApply(larger, {"codex"}).error(), ErrPreviewExpired));
  EXPECT_TRUE(base::Is(TryApply(ids[256], {"codex"}).error(), ErrPreviewExpired));
}

TEST_F(ApplyTest, SnapshotsDecideWhichConnectorsArePreviewed) {
  Config config = BaseConfig();
  std::vector<contracts::ConnectorSnapshot> snapshots;
  auto snapshot = [](std::string id, std::string surface, bool installed) {
    contracts::ConnectorSnapshot s = WritableSurface(id, surface);
    s.installed = installed;
    return s;
  };
  // Codex is not installed, so it gets no change. The three claude_code snapshots collapse into
  // one change with two surfaces, and Copilot has only an ide surface.
  snapshots = {snapshot("codex", "cli", false), snapshot("claude_code", "cli", true),
               snapshot("claude_code", "desktop", true), snapshot("claude_code", "cli", true),
               snapshot("github_copilot", "ide", true)};
  config.SurfaceSnapshots = [&] { return snapshots; };
  Make(config);
  auto preview = Preview({"codex", "claude_code", "github_copilot"});
  ASSERT_EQ(preview.changes->size(), 2u);
  EXPECT_EQ((*preview.changes)[0].connector_id, "claude_code");
  EXPECT_EQ((*preview.changes)[0].surfaces, (std::vector<std::string>{"desktop", "cli"}));
  const auto& copilot = (*preview.changes)[1];
  EXPECT_EQ(copilot.connector_id, "github_copilot");
  EXPECT_EQ(copilot.surfaces, std::vector<std::string>{"ide"});
  // Copilot's change has no target path and carries CONFIG_PERMISSION as both conflict and
  // recovery.
  EXPECT_EQ(copilot.target_path, "");
  EXPECT_EQ(copilot.conflict, "CONFIG_PERMISSION");
  EXPECT_EQ(copilot.recovery, "CONFIG_PERMISSION");
  // An apply must name the same connectors as its preview.
  EXPECT_EQ(TryApply(preview.preview_id, {"codex"}).error().Text(),
            "CONFIG_CONFLICT: connector selection differs from preview");
  auto applied = TryApply(preview.preview_id, {"claude_code", "github_copilot"});
  ASSERT_TRUE(applied);
  EXPECT_EQ((*applied->results)[0].surfaces, (std::vector<std::string>{"desktop", "cli"}));
  EXPECT_EQ((*applied->results)[1].status, "failed");
  EXPECT_EQ((*applied->results)[1].recovery, "CONFIG_PERMISSION");
  EXPECT_EQ((*applied->results)[1].surfaces, std::vector<std::string>{"ide"});

  // An admin target for Copilot is a conflict; without a Copilot surface
  // and without a hand-off Copilot is not previewed at all.
  EXPECT_EQ((*Preview({"github_copilot"}, {{"github_copilot", "/x"}}).changes)[0].conflict,
            "CONFIG_CONFLICT");
  snapshots.pop_back();
  EXPECT_TRUE(Preview({"github_copilot"}).changes->empty());
  // A hand-off proved by Claude Code's file brings it back.
  auto managed = claude_code::RenderOTelSettings(kUserSettings, "http://127.0.0.1:43999", "b");
  WriteFile(ClaudePath(), managed.bytes, 0600);
  auto handoff = Preview({"claude_code", "github_copilot"});
  ASSERT_EQ(handoff.changes->size(), 2u);
  EXPECT_EQ((*handoff.changes)[1].conflict, "CONFIG_PERMISSION");
}

TEST_F(ApplyTest, PreviewConflicts) {
  Make();
  // Without a snapshot source every requested connector gets a change.
  auto all = Preview({"github_copilot", "codex"});
  ASSERT_EQ(all.changes->size(), 2u);
  EXPECT_EQ((*all.changes)[1].surfaces, std::vector<std::string>{"ide"});

  // The Codex configuration named hooks.json: recorded, apply fails at once.
  auto collide = Preview({"codex"}, {{"codex", HooksPath()}});
  EXPECT_EQ((*collide.changes)[0].conflict, "CONFIG_CONFLICT");
  EXPECT_EQ((*collide.changes)[0].target_path, HooksPath());
  EXPECT_EQ(Apply(collide.preview_id, {"codex"}),
            std::vector<std::string>{"codex:failed/CONFIG_CONFLICT"});
  // The conflict fails the apply before a bearer is created.
  EXPECT_EQ(store_->Value(kCodexBearer), std::nullopt);

  // A target that cannot be read: the word of its error; apply finds the
  // same by its own re-check.
  ASSERT_TRUE(base::RemoveAll(ClaudePath()));
  // Turning the settings path into a directory makes the target unreadable.
  ASSERT_TRUE(base::MakeDirs(ClaudePath(), 0700));
  auto unreadable = Preview({"claude_code"});
  EXPECT_EQ((*unreadable.changes)[0].conflict, "CONFIG_CONFLICT");
  EXPECT_EQ(Apply(unreadable.preview_id, {"claude_code"}),
            std::vector<std::string>{"claude_code:failed/CONFIG_CONFLICT"});
  // The failed apply created no bearer.
  EXPECT_EQ(Inspect("claude_code"), "unknown/credential_unavailable");

  // Content the editor refuses: a render conflict.
  WriteFile(CodexPath(), "[otel]\nenvironment = \"mine\"\n", 0644);
  EXPECT_EQ((*Preview({"codex"}).changes)[0].conflict, "CONFIG_CONFLICT");

  // Without a configured codex path there is no target; the recovery asks the user to select one.
  Config no_paths = BaseConfig();
  no_paths.CodexPath.clear();
  Make(no_paths);
  const auto unknown = (*Preview({"codex"}).changes)[0];
  EXPECT_EQ(unknown.conflict, "target_unavailable");
  EXPECT_EQ(unknown.recovery, "select_target");
  EXPECT_EQ(Inspect("codex"), "unknown/target_unavailable");
}

TEST_F(ApplyTest, InspectionWords) {
  Make();
  // Copilot has a defined word only for the ide surface.
  EXPECT_EQ(Inspect("github_copilot", "ide"), "unknown/CONFIG_PERMISSION");
  EXPECT_EQ(Inspect("github_copilot", "cli"), "unknown/unsupported_connector_surface");
  EXPECT_EQ(Inspect("cursor"), "unknown/unsupported_connector_surface");
  // A bearer alone is not enough: the settings file still lacks the managed binding.
  ASSERT_TRUE(store_->Put(Bg(), kClaudeBearer, "bearer"));
  EXPECT_EQ(Inspect("claude_code"), "needs_configuration/apply_parvel_otel_configuration");

  auto managed = claude_code::RenderOTelSettings(kUserSettings, kEndpoint, "bearer");
  WriteFile(ClaudePath(), managed.bytes, 0600);
  EXPECT_EQ(Inspect("claude_code"), "configured/");
  // A marker from 31 days back, or ahead after a clock step, is gone.
  for (const char* stale : {"2026-02-01T05:06:07Z", "2026-03-04T05:11:08Z"}) {
    ASSERT_TRUE(
        store_->Put(Bg(), kClaudeMarker, std::string(R"({"created_at":")") + stale + "\"}"));
    EXPECT_EQ(Inspect("claude_code"), "configured/") << stale;
  }
  ASSERT_TRUE(store_->Put(Bg(), kClaudeMarker, R"({"created_at":"2026-03-04T05:11:07Z"})"));
  EXPECT_EQ(Inspect("claude_code"), "needs_configuration/restart_claude");
  // An unparseable marker makes the state undecidable instead of being treated as absent.
  ASSERT_TRUE(store_->Put(Bg(), kClaudeMarker, "garbage"));
  EXPECT_EQ(Inspect("claude_code"), "unknown/CONFIG_PERMISSION");

  // Mode 0 on the folder makes the settings unreadable for a non-root user.
  ASSERT_TRUE(base::Chmod(Home() + "/.claude", 0));
  if (CanChown()) {
    // Root reads any folder: nothing to see here.
  } else {
    EXPECT_EQ(Inspect("claude_code"), "unknown/check_configuration_permissions");
  }
  // Permissions are restored so TearDown and the cleanup can read the folder.
  ASSERT_TRUE(base::Chmod(Home() + "/.claude", 0755));
}

// Applies, evidence and inspections at once: the locks keep every file and
// record whole (run under ThreadSanitizer too).
TEST_F(ApplyTest, ConcurrentAppliesEvidenceAndInspection) {
  Make();
  auto preview = Preview({"codex", "claude_code"});
  // Three threads apply the same preview while a fourth records evidence and inspects.
  std::vector<std::jthread> threads;
  std::vector<std::vector<std::string>> results(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Apply(preview.preview_id, {"codex", "claude_code"});
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      (void)configurator_->RecordConnectorEvidence(Bg(), "codex", kT0 + 1s);
      (void)Inspect("claude_code");
    }
  });
  // Clearing the jthreads joins them before the results are read.
  threads.clear();
  int configured = 0;
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 2u);
    for (const std::string& word : r) {
      if (word.find(":configured/") != std::string::npos) {
        ++configured;
      } else {
        EXPECT_TRUE(word.ends_with("failed/CONFIG_CHANGED")) << word;
      }
    }
  }
  // Across all threads each connector is configured exactly once; every other result is
  // CONFIG_CHANGED.
  EXPECT_EQ(configured, 2);  // each file written once
  EXPECT_TRUE(ParseToml(ReadFile(CodexPath())));
  // The backup still holds the user TOML, so no second apply backed up a managed version.
  EXPECT_EQ(ReadFile(backupPath(CodexPath())), kUserToml);
}

}  // namespace
}  // namespace parvel::connectors
