/*
 * Exercises the metadata readers, the version runner and the program search against real files
 * built in a fresh temporary folder per test: bundles and folders written with chosen names,
 * links, sizes and value types, shell scripts run as version commands, and a private PATH and
 * prefix environment. The fixture's helpers take paths relative to that folder, so each test
 * builds only the tree it needs and TearDown removes it. The process tests also read /proc to
 * confirm that a timed-out command and its background child end up reaped.
 */
#include "internal/connectors/lifecycle/metadata.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/connectors/lifecycle/surface_probe.h"

namespace parvel::lifecycle {
namespace {

using namespace std::chrono_literals;

// Builds a minimal property list whose identifier and short version are string values inserted
// verbatim, so a test can plant spaces, line breaks or control characters in them; the " 1.2.3 "
// case below shows the reader trims the version to "1.2.3".
std::string Plist(const std::string& identifier, const std::string& version) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>)" +
         identifier + R"(</string>
<key>CFBundleShortVersionString</key><string>)" +
         version + "</string>\n</dict></plist>\n";
}

class MetadataTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE here stops the test before any helper builds a path on an empty dir_.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-metadata");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Creates the parent folders first, so a path several levels deep needs no separate mkdir;
  // Script passes mode 0755 to make its file executable.
  void Write(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + relative;
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, {.mode = mode, .sync_dir = false}));
  }
  void Link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/" + relative).c_str()), 0);
  }
  std::optional<ApplicationMetadata> Read(const std::string& relative) {
    return ReadApplicationMetadata(base::Context::Background(), dir_ + "/" + relative);
  }
  // A script printing what body prints.
  std::string Script(const std::string& name, const std::string& body) {
    Write(name, "#!/bin/sh\n" + body + "\n", 0755);
    return dir_ + "/" + name;
  }

  std::string dir_;
};

// Trailing slashes and ".." are cleaned before the last element is matched, while a relative path
// and an ended context both give nullopt.
TEST_F(MetadataTest, ApplicationBundles) {
  Write("Claude.app/Contents/Info.plist", Plist("com.anthropic.claudefordesktop", " 1.2.3 "));
  const ApplicationMetadata claude{"com.anthropic.claudefordesktop", "1.2.3"};
  EXPECT_EQ(Read("Claude.app"), claude);
  EXPECT_EQ(Read("Claude.app/"), claude) << "cleaned";
  EXPECT_EQ(Read("x/../Claude.app"), claude);
  EXPECT_EQ(ReadApplicationMetadata(base::Context::Background(), "Applications/Claude.app"),
            std::nullopt);
  EXPECT_EQ(ReadApplicationMetadataAtTrustedPath(base::Context::Background(), dir_ + "/Claude.app"),
            claude);
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(ReadApplicationMetadata(ended, dir_ + "/Claude.app"), std::nullopt);

  // Names outside the allowed set, with case.
  Write("Claude Beta.app/Contents/Info.plist", Plist("com.anthropic.claudefordesktop", "1.0.0"));
  Write("claude.app/Contents/Info.plist", Plist("com.anthropic.claudefordesktop", "1.0.0"));
  // Matching is exact and case-sensitive: a lowercase first letter or an extra word is refused
  // even though both property lists are valid.
  EXPECT_EQ(Read("Claude Beta.app"), std::nullopt);
  EXPECT_EQ(Read("claude.app"), std::nullopt);

  // Links: the bundle itself, its Info.plist.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/links", 0755));
  // A link to a valid bundle is refused, and so is a real bundle whose Info.plist is a link to a
  // valid one.
  Link(dir_ + "/Claude.app", "links/Claude.app");
  EXPECT_EQ(Read("links/Claude.app"), std::nullopt);
  ASSERT_TRUE(base::MakeDirs(dir_ + "/Codex.app/Contents", 0755));
  Link(dir_ + "/Claude.app/Contents/Info.plist", "Codex.app/Contents/Info.plist");
  EXPECT_EQ(Read("Codex.app"), std::nullopt);

  // Values: empty, a line break inside, a C1 control character.
  Write("empty/ChatGPT.app/Contents/Info.plist", Plist("com.openai.codex", "  "));
  Write("break/ChatGPT.app/Contents/Info.plist", Plist("com.openai\ncodex", "1.0.0"));
  // The escape puts the C1 character U+0085 inside the version, which the reader must reject just
  // like an ASCII control character.
  Write("c1/ChatGPT.app/Contents/Info.plist", Plist("com.openai.codex", "1.0\u00850"));
  // The version is an integer element rather than a string, so the right keys with the wrong value
  // type also fail.
  Write(
      "typed/ChatGPT.app/Contents/Info.plist",
      R"(<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.openai.codex</string>)"
      R"(<key>CFBundleShortVersionString</key><integer>1</integer></dict></plist>)");
  for (const char* bad : {"empty", "break", "c1", "typed"}) {
    EXPECT_EQ(Read(std::string(bad) + "/ChatGPT.app"), std::nullopt) << bad;
  }
}

// The identifier comes from product.json and the version from package.json under resources/app;
// extra keys such as nameShort and name are ignored.
TEST_F(MetadataTest, VSCodeFolders) {
  const std::string product =
      R"({"nameShort":"Code","darwinBundleIdentifier":"com.microsoft.VSCode"})";
  Write("VSCode-linux-x64/resources/app/product.json", product);
  Write("VSCode-linux-x64/resources/app/package.json", R"({"name":"code","version":"1.115.0"})");
  const ApplicationMetadata vscode{"com.microsoft.VSCode", "1.115.0"};
  EXPECT_EQ(Read("VSCode-linux-x64"), vscode);

  // The same folder under names that are not VS Code's.
  ASSERT_EQ(::rename((dir_ + "/VSCode-linux-x64").c_str(), (dir_ + "/code").c_str()), 0);
  EXPECT_EQ(Read("code"), vscode);
  // "Code" differs from the allowed "code" only in case and is refused.
  ASSERT_EQ(::rename((dir_ + "/code").c_str(), (dir_ + "/Code").c_str()), 0);
  EXPECT_EQ(Read("Code"), std::nullopt);

  // A link at each place below the folder; an oversized file; a wrong type.
  auto folder = [&](const std::string& name) {
    Write(name + "/resources/app/product.json", product);
    Write(name + "/resources/app/package.json", R"({"version":"1.115.0"})");
    EXPECT_EQ(Read(name), vscode) << name;
  };
  // Each case first builds a valid folder under a fresh parent and confirms it reads, then breaks
  // one thing, so the nullopt can only come from that change: a linked resources, a linked app
  // folder, a linked product.json, a package.json whose 1 << 20 padding bytes plus the JSON around
  // them exceed 1 MiB, and a numeric version.
  folder("a/code");
  ASSERT_EQ(::rename((dir_ + "/a/code/resources").c_str(), (dir_ + "/a/real").c_str()), 0);
  Link(dir_ + "/a/real", "a/code/resources");
  EXPECT_EQ(Read("a/code"), std::nullopt);

  folder("b/code");
  ASSERT_EQ(::rename((dir_ + "/b/code/resources/app").c_str(), (dir_ + "/b/app").c_str()), 0);
  Link(dir_ + "/b/app", "b/code/resources/app");
  EXPECT_EQ(Read("b/code"), std::nullopt);

  folder("c/code");
  ASSERT_EQ(::unlink((dir_ + "/c/code/resources/app/product.json").c_str()), 0);
  Link(dir_ + "/a/real/app/product.json", "c/code/resources/app/product.json");
  EXPECT_EQ(Read("c/code"), std::nullopt);

  folder("d/code");
  Write("d/code/resources/app/package.json",
        R"({"version":"1.115.0","pad":")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(Read("d/code"), std::nullopt);

  folder("e/code");
  Write("e/code/resources/app/package.json", R"({"version":1115})");
  EXPECT_EQ(Read("e/code"), std::nullopt);
}

// Both streams share one budget: 4000 bytes on standard error plus 96 on standard output is
// exactly kVersionOutputLimit and succeeds, while 97 makes 4097 and fails with ErrVersionOutput
// although the script exits 0.
TEST_F(MetadataTest, VersionCommandOutputIsBoundAcrossBothStreams) {
  const auto ctx = base::Context::Background();
  auto run = [&](const std::string& body) {
    return RunVersion(ctx, Script("tool", body), {"--version"});
  };
  // The script echoes its first argument, showing args reach the program unchanged and the padding
  // spaces are trimmed from the result.
  EXPECT_EQ(run("echo \"  codex-cli $1  \""), "codex-cli --version");
  // What standard error wrote first comes first: the streams are merged in write order, with the
  // inner line break kept.
  EXPECT_EQ(run("echo warning >&2; echo 0.101.0"), "warning\n0.101.0");

  // 4,000 bytes on standard error and the rest on standard output.
  auto exact = run("head -c 4000 /dev/zero | tr '\\0' e >&2; head -c 96 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size(), 4096u);
  auto over = run("head -c 4000 /dev/zero | tr '\\0' e >&2; head -c 97 /dev/zero | tr '\\0' o");
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrVersionOutput));
  EXPECT_EQ(over.error().Text(), "version command output exceeds 4 KiB");

  // Output alone is not success: a nonzero exit fails with the process error although 1.0.0 was
  // printed.
  auto failed = run("echo 1.0.0; exit 3");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::ErrProcessExit));

  // A relative program never runs.
  const std::string marker = dir_ + "/ran";
  // The script leaves a marker file if it runs; with the working folder set to dir_ the relative
  // name would find it, so the absent marker shows the name was refused before anything started.
  Script("relative", "touch " + marker);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto relative = RunVersion(ctx, "relative", {});
  ASSERT_FALSE(relative);
  EXPECT_TRUE(base::Is(relative.error(), ErrUnsafeExecutable));
  EXPECT_FALSE(base::IsRegularFileNoFollow(marker));
  EXPECT_TRUE(base::Is(RunVersion(ctx, "", {}).error(), ErrUnsafeExecutable));
}

// A missing /proc entry, or a stat line whose state after the last ')' is Z, counts as gone, since
// a zombie no longer runs; rfind is used because the command name in parentheses may itself
// contain ')'.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(MetadataTest, HungVersionCommandAndItsChildAreGoneAfterTwoSeconds) {
  const std::string pids = dir_ + "/pids";
  // The script backgrounds a long sleep, records its own pid and the sleep's, then waits, so it
  // never exits by itself; RunVersion must time out at 2 s and kill the whole process group, not
  // only the shell.
  const std::string tool = Script("hung", "sleep 600 & echo $$ $! > " + pids + "; wait");
  const auto started = std::chrono::steady_clock::now();
  auto hung = RunVersion(base::Context::Background(), tool, {"--version"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(hung);
  EXPECT_TRUE(base::Is(hung.error(), base::ErrProcessTimeout));
  EXPECT_GE(took, 2s);
  // The 10 s bound leaves room for a slow machine while still ruling out waiting on the 600 s
  // sleep.
  EXPECT_LT(took, 10s);
  pid_t shell = 0, child = 0;
  std::ifstream(pids) >> shell >> child;
  ASSERT_GT(child, 0);
  // Killed and reaped by the runner; the orphaned child is reaped by init.
  EXPECT_TRUE(Gone(shell));
  // The orphaned sleep is reaped by init asynchronously, so this polls up to 500 times 10 ms,
  // about 5 s, before the final check.
  for (int i = 0; i < 500 && !Gone(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(child));
}

class ExecutableSearchTest : public MetadataTest {
 protected:
  // Unsets PATH and both spellings of the prefix variable so the host's environment cannot steer
  // the search; TearDown restores only the variables that had values.
  void SetUp() override {
    MetadataTest::SetUp();
    for (const char* name : {"PATH", "NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    MetadataTest::TearDown();
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// PATH holds a relative entry that must be skipped, the scripts folder, and a missing folder;
// plain is a non-executable file and folder a directory, so neither is a hit.
TEST_F(ExecutableSearchTest, PathThenLocalBinThenNpmPrefix) {
  const std::string home = dir_ + "/home";
  Script("home/.local/bin/claude", "true");
  Script("npm/bin/codex", "true");
  Script("npm-env/bin/codex", "true");
  Script("path/tool", "true");
  Write("path/plain", "not executable");
  ASSERT_TRUE(base::MakeDirs(dir_ + "/path/folder", 0755));
  // The .npmrc parser must skip a comment line and another key, and accept a quoted prefix value.
  Write("home/.npmrc", "; comment\nprefix = \"" + dir_ + "/npm\"\ncolor=false\n");
  ::setenv("PATH", ("relative:" + dir_ + "/path:/nonexistent").c_str(), 1);
  const LookPathFunc look = ExecutableSearch(home);

  EXPECT_EQ(look("tool"), dir_ + "/path/tool");
  EXPECT_EQ(look("claude"), home + "/.local/bin/claude");
  // codex is in neither PATH nor ~/.local/bin, so it is found in the bin folder of the .npmrc
  // prefix.
  EXPECT_EQ(look("codex"), dir_ + "/npm/bin/codex");
  EXPECT_FALSE(look("plain"));
  EXPECT_FALSE(look("folder"));
  EXPECT_FALSE(look("missing"));
  // A name with a separator is checked as it stands.
  EXPECT_EQ(look(home + "/.local/bin/claude"), home + "/.local/bin/claude");
  EXPECT_FALSE(look(home + "/.local/bin/none"));

  // The environment's prefix first; "~/" is the home folder.
  ::setenv("NPM_CONFIG_PREFIX", (dir_ + "/npm-env").c_str(), 1);
  // While NPM_CONFIG_PREFIX is set its bin folder wins over .npmrc; once it is unset, a prefix
  // starting with ~/ expands to home.
  EXPECT_EQ(look("codex"), dir_ + "/npm-env/bin/codex");
  ::unsetenv("NPM_CONFIG_PREFIX");
  Script("home/.npm-global/bin/codex", "true");
  Write("home/.npmrc", "prefix=~/.npm-global\n");
  EXPECT_EQ(look("codex"), home + "/.npm-global/bin/codex");

  // A link is answered as found, not resolved: its name is what counts.
  ASSERT_EQ(::symlink((dir_ + "/path/tool").c_str(), (home + "/.local/bin/linked").c_str()), 0);
  // The search answers the link's own path, not the script in path/ it points to.
  EXPECT_EQ(look("linked"), home + "/.local/bin/linked");

  // Without a home folder only PATH is searched.
  EXPECT_FALSE(ExecutableSearch("")("claude"));
}

// The expected list shows cleaning (doubled and trailing slashes, ".."), exact case-sensitive name
// matching, an empty entry dropped, and the cleaned duplicate of Codex.app listed once.
TEST(SurfaceProbeTest, ApplicationCandidatesAreCleanedAcceptedAndListedOnce) {
  EXPECT_EQ(applicationCandidates({"/Applications/ChatGPT.app", "/Applications/Codex.app"},
                                  {"/Applications//Codex.app/", "/Applications/Codex Beta.app",
                                   "/opt/x/../Codex.app", "", "/Applications/codex.app"},
                                  {"ChatGPT.app", "Codex.app"}),
            (std::vector<std::string>{"/Applications/ChatGPT.app", "/Applications/Codex.app",
                                      "/opt/Codex.app"}));
}

}  // namespace
}  // namespace parvel::lifecycle
