/*
 * Tests the Codex surface probe against a temporary home with an Applications/Codex.app path, and
 * with every outside step faked in Probe(). look_path finds "codex" only when cli_ is set.
 * run_version records each executable in ran_ and answers from versions_, failing for unlisted
 * paths. The metadata reader answers identifier_ only for app_. Each test changes these fields
 * between Probe() calls and checks how the two results respond.
 */
#include "internal/connectors/codex/surface_probe.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/platform/fake/process_table.h"

namespace parvel::codex {
namespace {

using lifecycle::ApplicationMetadata;
using lifecycle::ProbeResult;

class CodexSurfaceProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-codex-probe");
    ASSERT_TRUE(dir);
    home_ = *dir;
    app_ = home_ + "/Applications/Codex.app";
  }
  // The removal result is discarded, so a failed cleanup does not fail the test.
  void TearDown() override { (void)base::RemoveAll(home_); }

  // An embedded executable inside the app.
  void Embed(const std::string& inside) {
    const std::string path = app_ + "/" + inside;
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n", {.mode = 0755, .sync_dir = false}));
  }

  std::vector<ProbeResult> Probe() {
    lifecycle::SurfaceProbeConfig config;
    config.home = home_;
    config.look_path = [this](std::string_view name) -> base::Result<std::string> {
      if (name == "codex" && !cli_.empty()) return cli_;
      return base::Fail("not found");
    };
    config.run_version = [this](const base::Context&, const std::string& exe,
                                const std::vector<std::string>&) -> base::Result<std::string> {
      // Recorded before the lookup, so programs whose run fails still show up in ran_, and the
      // order of runs can be checked.
      ran_.push_back(exe);
      auto it = versions_.find(exe);
      if (it == versions_.end()) return base::Fail("failed");
      return it->second;
    };
    config.read_application_metadata = [this](const base::Context&, const std::string& app) {
      // Only the exact app_ path yields metadata; resetting identifier_ makes the desktop app not
      // installed.
      return app == app_ ? identifier_ : std::nullopt;
    };
    config.processes = processes_;
    auto results = NewSurfaceProbe(config)->Discover(base::Context::Background());
    EXPECT_TRUE(results);
    // A failed Discover yields an empty vector, so the callers' indexing relies on the EXPECT
    // above having passed.
    return results.value_or(std::vector<ProbeResult>{});
  }

  std::string home_, app_, cli_;
  std::optional<ApplicationMetadata> identifier_ = ApplicationMetadata{"com.openai.codex", "26.1"};
  std::map<std::string, std::string> versions_;
  std::vector<std::string> ran_;
  std::shared_ptr<platform::fake::ProcessTable> processes_ =
      std::make_shared<platform::fake::ProcessTable>();
};

TEST_F(CodexSurfaceProbeTest, CommandLineVersionIsTheLastField) {
  cli_ = "/usr/local/bin/codex";
  versions_[cli_] = "codex-cli 0.101.0";
  // A process named "codex" is what makes the command-line result report running.
  processes_->Add({"/usr/local/lib/node_modules/@openai/codex/vendor/codex", "codex"});
  identifier_.reset();
  auto results = Probe();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].key.surface, "desktop");
  EXPECT_FALSE(results[0].installed);
  EXPECT_EQ(results[1].key, (lifecycle::SurfaceKey{"codex", "openai-codex", "cli"}));
  EXPECT_TRUE(results[1].installed);
  EXPECT_TRUE(results[1].running);
  EXPECT_EQ(results[1].version, "0.101.0");

  versions_[cli_] = "codex-cli 0.101.0 (nightly)";
  // The last field "(nightly)" is not a version, so the command line stays installed with
  // "unknown".
  EXPECT_EQ(Probe()[1].version, "unknown");
  EXPECT_EQ(finalSemanticVersion("WARNING: x\ncodex-cli 0.172.0\n"), "0.172.0");
  EXPECT_EQ(finalSemanticVersion(""), "");
}

TEST_F(CodexSurfaceProbeTest, DesktopTakesTheEmbeddedVersionElseTheCommandLines) {
  // No embedded program: the installed command line's version.
  cli_ = "/usr/local/bin/codex";
  versions_[cli_] = "codex-cli 0.101.0";
  ASSERT_TRUE(base::MakeDirs(app_ + "/Contents", 0755));
  // With only a Contents folder there is nothing embedded to run, so the desktop's "unknown" is
  // replaced by the command line's 0.101.0 in Discover.
  EXPECT_EQ(Probe()[0].version, "0.101.0");

  // The first embedded program, when it answers a version.
  Embed("Contents/Resources/codex");
  Embed("Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");
  versions_[app_ + "/Contents/Resources/codex"] = "codex-cli 0.102.0";
  versions_[app_ + "/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex"] =
      "codex-cli 0.103.0";
  auto results = Probe();
  EXPECT_TRUE(results[0].installed);
  // Both embedded programs answer, and the first path's 0.102.0 wins over 0.103.0.
  EXPECT_EQ(results[0].version, "0.102.0");

  // A first embedded program that is a link is not run; the second is.
  ASSERT_EQ(::unlink((app_ + "/Contents/Resources/codex").c_str()), 0);
  // A link at the first path fails the regular-file check, so ran_ starts with the second path.
  ASSERT_EQ(::symlink("/bin/true", (app_ + "/Contents/Resources/codex").c_str()), 0);
  ran_.clear();
  EXPECT_EQ(Probe()[0].version, "0.103.0");
  EXPECT_EQ(ran_.front(), app_ + "/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex");

  // A folder on the way that is a link skips that program too.
  const std::string moved = home_ + "/elsewhere";
  ASSERT_EQ(::rename((app_ + "/Contents/Resources/codex-cli").c_str(), moved.c_str()), 0);
  // The walk from the second program now meets a linked folder, so both embedded programs are
  // skipped; with cli_ cleared there is no command-line version to borrow.
  ASSERT_EQ(::symlink(moved.c_str(), (app_ + "/Contents/Resources/codex-cli").c_str()), 0);
  cli_.clear();
  results = Probe();
  EXPECT_TRUE(results[0].installed);
  EXPECT_EQ(results[0].version, "unknown");
  // The command-line probe returns before asking about processes when codex is not found, so the
  // last query is the desktop's three names.
  EXPECT_EQ(processes_->Asked().back(),
            (std::vector<std::string>{"ChatGPT", "Codex", "codex-app-server"}));
}

}  // namespace
}  // namespace parvel::codex
