// A managed write or an apply killed with SIGKILL right after any of its
// durable steps (backup, temporary file, rename, folder flush, stored
// secure value) leaves every file with its old bytes or its new ones, never
// a mix, and a backup that is whole or absent; a new preview and apply then
// succeed and leave no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <toml++/toml.h>
#include <unistd.h>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/connectors_testing.h"
#include "internal/connectors/crash_testing.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using crash::kEndpoint;

// Runs the child; true when it was killed, false when it finished.
bool RunChild(const std::string& home, const char* scenario, int kill_after) {
  auto killed = base::testing::RunKilledChild(PARVEL_CONNECTORS_CRASH_CHILD,
                                              {home, scenario, std::to_string(kill_after)});
  EXPECT_TRUE(killed) << killed.error().Text();
  return killed.value_or(false);
}

// path holds old or, when it changed, exactly new; a whole backup or none.
void ExpectOldOrNew(const std::string& path, std::string_view old, std::string_view fresh) {
  const std::string bytes = ReadFile(path);
  EXPECT_TRUE(bytes == old || bytes == fresh) << path << " holds:\n" << bytes;
  const std::string backup = ReadFile(backupPath(path));
  EXPECT_TRUE(backup == "<missing>" || backup == old) << backupPath(path) << ":\n" << backup;
  EXPECT_FALSE(Exists(absentMarkerPath(path)));
}

std::string Secret(const std::string& home, std::string_view key) {
  platform::linux_os::FileSecureStore store(crash::StoreRoot(home),
                                            "com.parvel.app.agent.secure-store");
  auto got = store.Get(Bg(), key);
  return got ? std::string(got->view()) : "";
}

struct Rendered {
  std::string toml, hooks, settings;
};

// What an apply with the stored bearers writes (a bearer not yet stored
// renders nothing any file could hold).
Rendered RenderedFor(const std::string& home) {
  const std::string codex_bearer = Secret(home, "parvel/otel/codex/bearer");
  const std::string claude_bearer = Secret(home, "parvel/otel/claude_code/bearer");
  Rendered r;
  if (!codex_bearer.empty()) {
    r.toml = codex::RenderOTelConfig(crash::kUserToml, kEndpoint, codex_bearer, true).bytes;
  }
  r.hooks = codex::RemoveHooks(crash::kUserHooks).bytes;
  if (!claude_bearer.empty()) {
    r.settings =
        claude_code::RenderOTelSettings(crash::kUserSettings, kEndpoint, claude_bearer, true).bytes;
  }
  return r;
}

void SeedHome(const std::string& home) {
  WriteFile(crash::CodexPath(home), crash::kUserToml, 0644);
  WriteFile(crash::HooksPath(home), crash::kUserHooks, 0644);
  WriteFile(crash::ClaudePath(home), crash::kUserSettings, 0644);
  WriteFile(crash::WritePath(home), "old\n", 0644);
}

TEST(CrashTest, ManagedWriteKilledAtEveryStep) {
  int kills = 0;
  for (int kill_after = 1; kill_after < 20; ++kill_after) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_after));
    TempDir dir;
    SeedHome(dir.path());
    const std::string path = crash::WritePath(dir.path());
    const bool killed = RunChild(dir.path(), "write", kill_after);
    ExpectOldOrNew(path, "old\n", "new\n");

    // The next write finds what is there and finishes the job.
    const targetState now = StateOf(path);
    if (ReadFile(path) == "old\n") {
      fileChange again = writeExpected(newFileTransaction(), now, "new\n");
      ASSERT_TRUE(again.status) << again.status.error().Text();
    }
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(ReadFile(backupPath(path)), "old\n");
    ExpectNoTemporaries(base::ParentDir(path));
    if (!killed) break;
    ++kills;
  }
  // Backup flush, its folder, content flush, rename, folder.
  EXPECT_EQ(kills, 5);
}

TEST(CrashTest, ApplyKilledAtEveryStep) {
  int kills = 0;
  for (int kill_after = 1; kill_after < 100; ++kill_after) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_after));
    TempDir dir;
    const std::string home = dir.path();
    SeedHome(home);
    const bool killed = RunChild(home, "apply", kill_after);

    const Rendered r = RenderedFor(home);
    ExpectOldOrNew(crash::CodexPath(home), crash::kUserToml, r.toml);
    ExpectOldOrNew(crash::HooksPath(home), crash::kUserHooks, r.hooks);
    ExpectOldOrNew(crash::ClaudePath(home), crash::kUserSettings, r.settings);

    // A new preview and apply succeed and leave the configuration whole.
    auto recovery = crash::NewCrashConfigurator(home, nullptr);
    ASSERT_TRUE(crash::PreviewAndApply(*recovery));
    const Rendered done = RenderedFor(home);
    EXPECT_EQ(ReadFile(crash::CodexPath(home)), done.toml);
    EXPECT_EQ(ReadFile(crash::HooksPath(home)), done.hooks);
    EXPECT_EQ(ReadFile(crash::ClaudePath(home)), done.settings);
    EXPECT_NO_THROW(toml::parse(ReadFile(crash::CodexPath(home))));
    EXPECT_EQ(ReadFile(backupPath(crash::CodexPath(home))), crash::kUserToml);
    EXPECT_EQ(ReadFile(backupPath(crash::HooksPath(home))), crash::kUserHooks);
    EXPECT_EQ(ReadFile(backupPath(crash::ClaudePath(home))), crash::kUserSettings);
    ExpectNoTemporaries(home + "/.codex");
    ExpectNoTemporaries(home + "/.claude");
    for (const char* id : {"codex", "claude_code"}) {
      auto evidence = recovery->managedMarkerOwnership(Bg(), id);
      EXPECT_TRUE(evidence) << id << ": " << evidence.error().Text();
    }
    if (!killed) break;
    ++kills;
  }
  // Every secure value, flush and rename of both connectors' applies.
  EXPECT_GE(kills, 20);
}

}  // namespace
}  // namespace parvel::connectors
