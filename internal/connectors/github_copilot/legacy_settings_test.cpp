/*
 * Tests the legacy settings migrator's pieces and its Inspect and Remove path against real files
 * in the temporary VS Code folder of the VSCodeFolderTest fixture. Block rebuilds the managed
 * block the earlier service wrote, and BlockValues changes one part of it at a time to make
 * invalid variants. The fixture's Managed lays out a removable state, while Inspect and Remove
 * build a fresh migrator on config_ for each call, so every check reads the files anew. Removal
 * results are cross-checked with VS Code's JSONC reader through ReadWithJsoncParser.
 */
#include "internal/connectors/github_copilot/legacy_settings.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

#include "internal/connectors/github_copilot/copilot_testing.h"
#include "internal/connectors/github_copilot/settings_probe.h"

namespace parvel::github_copilot {
namespace {

// One background context for every call; no test cancels it.
const base::Context kCtx = base::Context::Background();

// The defaults are values validLegacyBlock accepts; each bad case in AcceptsOnlyTheManagedValues
// changes exactly one field.
struct BlockValues {
  std::string endpoint = "http://127.0.0.1:43180";
  std::string capture = "false";
  std::string headers = R"({"Authorization": "Bearer tok-1"})";
  // Text placed right after the headers value, e.g. "," for a trailing comma before the end
  // marker, or a whole seventh member.
  std::string last = "";  // after the last member, before the end marker's line
};

// The block as the earlier service wrote it, without the indentation of
// its first line.
std::string Block(const BlockValues& v = {}) {
  // Each member sits on its own line with two spaces of indentation and the end marker follows "\n
  // ", so only the start marker's indentation is left to the caller.
  return std::string(kLegacyStartMarker) +
         "\n  \"github.copilot.chat.otel.enabled\": true,\n"
         "  \"github.copilot.chat.otel.exporterType\": \"otlp-http\",\n"
         "  \"github.copilot.chat.otel.otlpEndpoint\": \"" +
         v.endpoint +
         "\",\n"
         "  \"github.copilot.chat.otel.protocol\": \"http/protobuf\",\n"
         "  \"github.copilot.chat.otel.captureContent\": " +
         v.capture + ",\n  \"github.copilot.chat.otel.headers\": " + v.headers + v.last + "\n  " +
         std::string(kLegacyEndMarker);
}

// A comment and trailing commas, as in a real user file; used as backup content and as a settings
// file without a block.
const std::string kUserSettings =
    "{\n  // mine\n  \"editor.fontSize\": 14,\n  \"b\": [1, 2,],\n}\n";

class LegacySettingsTest : public testing::VSCodeFolderTest {
 protected:
  // The settings path plus the same suffix as kLegacyBackupSuffix.
  std::string Backup() const { return Primary() + ".parvel.backup"; }
  // The settings path plus the same suffix as kLegacyAbsentSuffix; tests write it empty unless
  // checking a non-empty marker.
  std::string Absent() const { return Primary() + ".parvel.backup.absent"; }

  // settings.json with the block as its last member, and its backup.
  std::string Managed(mode_t mode = 0600) {
    // The block is the last member, with a comma before it and none after, so removal takes that
    // comma too and leaves "{\n  \"editor.fontSize\": 14\n\n}\n".
    const std::string text = "{\n  \"editor.fontSize\": 14,\n  " + Block() + "\n}\n";
    Write(Primary(), text, mode);
    Write(Backup(), kUserSettings);
    return text;
  }
  // A new migrator per call; the migrator keeps no state, so this matches reusing one.
  base::Result<LegacySettingsState> Inspect() {
    return legacySettingsMigrator(config_).Inspect(kCtx);
  }
  LegacyRemoval Remove(LegacySettingsState expected) {
    return legacySettingsMigrator(config_).Remove(kCtx, expected);
  }
};

// True only for a failure whose error matches want through base::Is; a success never counts.
bool Failed(const base::Status& st, const base::Error& want) {
  return !st && base::Is(st.error(), want);
}
template <typename T>
bool Failed(const base::Result<T>& r, const base::Error& want) {
  return !r && base::Is(r.error(), want);
}

// The block goes with its indentation and the one comma that joined it; the
// rest of the file stays byte for byte, and VS Code's reader finds the same
// settings without the six.
TEST_F(LegacySettingsTest, RemovesTheBlockAndItsCommaOnly) {
  BlockValues trailing;
  trailing.last = ",";
  struct Case {
    std::string text;
    std::string want;
  };
  // The comment after the comma makes the trailing-comma case differ from the one where the block
  // closes the object.
  const std::string head = "{\n  \"a\": 1, // kept\n";
  // Traced for the first case: the block's two-space indentation, the block and the comma after it
  // go, leaving "\n" then "  " then " \"b\"", so three spaces precede "b".
  const std::vector<Case> cases = {
      // A comma after the end marker goes with the block.
      {head + "  " + Block() + "\n  , \"b\": 2\n}\n", head + "\n   \"b\": 2\n}\n"},
      // The block closed the object: the comma before it goes.
      {"{\n  \"a\": 1,\n\t " + Block() + "\n}\n", "{\n  \"a\": 1\n\n}\n"},
      // Unless a comment follows that comma: it stays, a trailing comma that
      // VS Code reads.
      {head + "  " + Block() + "\n}\n", head + "\n}\n"},
      // Another member follows without a comma: only the block and its
      // indentation go.
      {head + "  " + Block(trailing) + "\n  \"b\": 2\n}\n", head + "\n  \"b\": 2\n}\n"},
      // The block alone.
      {"{\n  " + Block() + "\n}", "{\n\n}"},
  };
  // Paths alternate between original and result, so case i's readings sit at 2i and 2i+1.
  std::vector<std::string> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = removeLegacyBlock(cases[i].text);
    ASSERT_TRUE(got) << cases[i].text;
    EXPECT_EQ(*got, cases[i].want) << cases[i].text;
    EXPECT_TRUE(validateLegacySettingsRemainder(*got)) << *got;
    paths.push_back(dir_ + "/with" + std::to_string(i));
    paths.push_back(dir_ + "/without" + std::to_string(i));
    Write(paths[paths.size() - 2], cases[i].text);
    Write(paths.back(), *got);
  }
  // Readings come back in the order of paths, each with the parser's errors and the settings as
  // JSON text that boost::json parses below.
  auto readings = testing::ReadWithJsoncParser(paths);
  ASSERT_EQ(readings.size(), paths.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& with = readings[2 * i];
    const auto& without = readings[2 * i + 1];
    EXPECT_TRUE(with.errors.empty()) << cases[i].text;
    EXPECT_TRUE(without.errors.empty()) << cases[i].want;
    auto expected = boost::json::parse(with.jsonc).as_object();
    for (const char* key :
         {"github.copilot.chat.otel.enabled", "github.copilot.chat.otel.exporterType",
          "github.copilot.chat.otel.otlpEndpoint", "github.copilot.chat.otel.protocol",
          "github.copilot.chat.otel.captureContent", "github.copilot.chat.otel.headers"}) {
      // A count of 1 proves each of the six was read from the original file.
      EXPECT_EQ(expected.erase(key), 1u) << key;
    }
    // Equal objects after erasing show the removal dropped exactly the six settings and changed no
    // other value.
    EXPECT_EQ(boost::json::value(expected), boost::json::parse(without.jsonc)) << cases[i].text;
  }
}

TEST(LegacyBlockTest, AcceptsOnlyTheManagedValues) {
  EXPECT_TRUE(validLegacyBlock(Block()));
  BlockValues v;
  // The IPv6 loopback form of the endpoint is accepted as well.
  v.endpoint = "http://[::1]:43180";
  EXPECT_TRUE(validLegacyBlock(Block(v)));

  // Trailing slash on the endpoint, capture turned on, an extra header, a changed token, and a
  // seventh member.
  std::vector<BlockValues> bad(5);
  bad[0].endpoint = "http://127.0.0.1:43180/";
  bad[1].capture = "true";
  bad[2].headers = R"({"Authorization": "Bearer tok-1", "X": "y"})";
  bad[3].headers = R"({"Authorization": "Bearer tok 1"})";
  bad[4].last = ",\n  \"github.copilot.chat.otel.outfile\": \"\"";
  for (const BlockValues& b : bad) EXPECT_FALSE(validLegacyBlock(Block(b))) << Block(b);
  // A second end marker after a valid block makes the block invalid.
  EXPECT_FALSE(validLegacyBlock(Block() + "\n" + std::string(kLegacyEndMarker)));

  const std::string start(kLegacyStartMarker), end(kLegacyEndMarker);
  // Each text has a lone marker, markers in the wrong order, or a doubled marker.
  for (const std::string& text :
       {"{" + end + "}", "{" + start + "}", "{" + end + "\n" + start + "}",
        "{" + start + "\n" + start + "\n" + end + "}",
        "{" + start + "\n" + end + "\n" + end + "}"}) {
    EXPECT_TRUE(Failed(legacyMarkerBounds(text), ErrLegacySettingsConflict)) << text;
  }
  // Text without either marker is a success holding nullopt, not an error.
  auto none = legacyMarkerBounds("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(LegacySettingsTest, InspectsAndRemovesAManagedBlock) {
  // Before Managed writes anything there is no VS Code folder, and Inspect reports None instead of
  // failing.
  EXPECT_EQ(*Inspect(), LegacySettingsNone);  // no VS Code folder
  const std::string text = Managed(0644);
  EXPECT_EQ(*Inspect(), LegacySettingsManaged);

  // The files changed since the caller looked.
  EXPECT_TRUE(Failed(Remove(LegacySettingsCleanupPending).status, ErrLegacySettingsConflict));
  // The rejected removal left the settings file byte for byte.
  EXPECT_EQ(Read(Primary()), text);

  LegacyRemoval removed = Remove(LegacySettingsManaged);
  ASSERT_TRUE(removed.status) << removed.status.error().Text();
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(Read(Primary()), "{\n  \"editor.fontSize\": 14\n\n}\n");
  // The rewrite keeps the file's 0644 mode rather than using a fixed one.
  EXPECT_EQ(ModeOf(Primary()), 0644u);
  EXPECT_FALSE(*base::Exists(Backup()));
  EXPECT_EQ(*Inspect(), LegacySettingsNone);
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(UserDir())) {
    // Only settings.json remains: the backup is deleted and the write's temporary file is gone.
    EXPECT_EQ(entry.path().filename(), "settings.json");
  }
}

TEST_F(LegacySettingsTest, ALeftOverBackupIsCleanedUp) {
  // Settings without a block plus a backup is CleanupPending, and its removal deletes only the
  // backup.
  Write(Primary(), kUserSettings);
  Write(Backup(), kUserSettings);
  EXPECT_EQ(*Inspect(), LegacySettingsCleanupPending);
  LegacyRemoval removed = Remove(LegacySettingsCleanupPending);
  ASSERT_TRUE(removed.status);
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(Read(Primary()), kUserSettings);
  EXPECT_FALSE(*base::Exists(Backup()));

  // Without a settings file, an absence marker alone.
  ASSERT_EQ(::unlink(Primary().c_str()), 0);
  // An empty absence marker with no settings file is also CleanupPending.
  Write(Absent(), "");
  EXPECT_EQ(*Inspect(), LegacySettingsCleanupPending);
  EXPECT_TRUE(Remove(LegacySettingsCleanupPending).status);
  EXPECT_EQ(*Inspect(), LegacySettingsNone);
  // Once nothing is left, expecting CleanupPending or passing None (0) is a conflict either way.
  EXPECT_TRUE(Failed(Remove(LegacySettingsCleanupPending).status, ErrLegacySettingsConflict));
  EXPECT_TRUE(Failed(Remove(0).status, ErrLegacySettingsConflict));
}

TEST_F(LegacySettingsTest, FailsClosed) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const base::Error* want;
  };
  // Each case changes one thing in the Managed layout; Inspect and Remove must both fail with the
  // same error and Remove must report nothing removed.
  const std::vector<Case> cases = {
      {"block without backup", [&] { ASSERT_EQ(::unlink(Backup().c_str()), 0); },
       &ErrLegacySettingsConflict},
      {"both backups", [&] { Write(Absent(), ""); }, &ErrLegacySettingsConflict},
      {"backup 0644", [&] { ASSERT_TRUE(base::Chmod(Backup(), 0644)); },
       &ErrLegacySettingsPermission},
      {"settings 0664", [&] { ASSERT_TRUE(base::Chmod(Primary(), 0664)); },
       &ErrLegacySettingsPermission},
      {"settings 0700", [&] { ASSERT_TRUE(base::Chmod(Primary(), 0700)); },
       &ErrLegacySettingsPermission},
      {"backup holding a legacy setting",
       [&] { Write(Backup(), R"({"github.copilot.chat.otel.enabled": false})"); },
       &ErrLegacySettingsConflict},
      {"backup holding the marker",
       [&] { Write(Backup(), "{\n" + std::string(kLegacyStartMarker) + "\n}"); },
       &ErrLegacySettingsConflict},
      {"non-empty absence marker",
       [&] {
         ASSERT_EQ(::unlink(Backup().c_str()), 0);
         Write(Absent(), "{}");
       },
       &ErrLegacySettingsConflict},
      {"a legacy setting outside the block",
       [&] {
         Write(Primary(),
               "{\n  \"github.copilot.chat.otel.protocol\": \"grpc\",\n  " + Block() + "\n}\n");
       },
       &ErrLegacySettingsConflict},
      {"settings as a link",
       [&] {
         ASSERT_EQ(::rename(Primary().c_str(), (dir_ + "/real.json").c_str()), 0);
         ASSERT_EQ(::symlink((dir_ + "/real.json").c_str(), Primary().c_str()), 0);
       },
       &ErrLegacySettingsPermission},
  };
  for (const Case& c : cases) {
    // Clearing config_ first keeps one case's arrangement from carrying into the next.
    ASSERT_TRUE(base::RemoveAll(config_));
    const std::string text = Managed();
    c.arrange();
    auto state = Inspect();
    EXPECT_TRUE(Failed(state, *c.want)) << c.name;
    LegacyRemoval removed = Remove(LegacySettingsManaged);
    EXPECT_TRUE(Failed(removed.status, *c.want)) << c.name;
    EXPECT_FALSE(removed.removed) << c.name;
  }

  // Changing a file's owner to another user needs root, so this check runs only as root.
  if (::geteuid() == 0) {
    ASSERT_TRUE(base::RemoveAll(config_));
    Managed();
    ASSERT_EQ(::chown(Backup().c_str(), 4242, 4242), 0);
    EXPECT_TRUE(Failed(Inspect(), ErrLegacySettingsPermission));
  }
}

TEST_F(LegacySettingsTest, TheWriteComparesBeforeItReplaces) {
  const std::string text = Managed(0644);
  auto next = removeLegacyBlock(text);
  ASSERT_TRUE(next);
  // The user saved the file after the migration read it.
  const std::string edited = text + " ";
  Write(Primary(), edited, 0644);
  // The current content is compared with text before anything is replaced, so the edit survives.
  LegacyRemoval written = writeLegacySettings(Primary(), text, *next);
  EXPECT_TRUE(Failed(written.status, ErrLegacySettingsConflict));
  EXPECT_FALSE(written.removed);
  EXPECT_EQ(Read(Primary()), edited);

  // With the edited content as expected, next replaces the whole file, dropping the appended space
  // too.
  written = writeLegacySettings(Primary(), edited, *next);
  ASSERT_TRUE(written.status);
  EXPECT_TRUE(written.removed);
  EXPECT_EQ(Read(Primary()), *next);
  EXPECT_EQ(ModeOf(Primary()), 0644u);
}

TEST_F(LegacySettingsTest, TheMigratingProbeSkipsThePrimaryFileWithTheBlock) {
  // A legacy-looking member outside the block, beside a managed block and its backup.
  const std::string text =
      "{\n  \"github.copilot.chat.otel.outfile\": \"/tmp/x\",\n  " + Block() + "\n}\n";
  Write(Primary(), text);
  Write(Backup(), kUserSettings);
  auto migrator = std::make_shared<legacySettingsMigrator>(config_);
  // With the migrator the probe skips the primary file holding a managed block; without it, the
  // same files report copilot_exporter_conflict.
  EXPECT_EQ(*vscodeSettingsProbe(config_, migrator).Conflict(kCtx), "");
  EXPECT_EQ(*vscodeSettingsProbe(config_).Conflict(kCtx), "copilot_exporter_conflict");
  // A profile is still examined.
  Write(Profile("work"), R"({"github.copilot.chat.otel.exporterType": "console"})");
  // The skip covers only the primary file: a profile's conflicting exporterType is still reported.
  EXPECT_EQ(*vscodeSettingsProbe(config_, migrator).Conflict(kCtx), "copilot_exporter_conflict");
  // The migrator's error fails the probe.
  ASSERT_TRUE(base::Chmod(Backup(), 0644));
  auto got = vscodeSettingsProbe(config_, migrator).Conflict(kCtx);
  EXPECT_TRUE(Failed(got, ErrLegacySettingsPermission));
}

}  // namespace
}  // namespace parvel::github_copilot
