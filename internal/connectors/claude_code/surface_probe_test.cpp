/*
 * Tests the surface probe against a fake machine whose search path, version outputs, application
 * bundles and process table are maps the test fills in. Machine::Config wires every config hook to
 * those maps and records each lookup and version run, so tests check what the probe asked for as
 * well as what it reported. Probe builds a fresh probe per call and returns both results, desktop
 * first.
 */
#include "internal/connectors/claude_code/surface_probe.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/platform/fake/process_table.h"

namespace parvel::claude_code {
namespace {

using lifecycle::ApplicationMetadata;
using lifecycle::ProbeResult;

// The machine as the probe sees it: executables on the search path,
// version outputs, application bundles and processes.
struct Machine {
  std::map<std::string, std::string> path;          // name -> found path
  std::map<std::string, std::string> versions;      // executable -> output
  std::map<std::string, ApplicationMetadata> apps;  // bundle path -> metadata
  std::shared_ptr<platform::fake::ProcessTable> processes =
      std::make_shared<platform::fake::ProcessTable>();
  // Arguments of lookups and version runs, in call order.
  std::vector<std::string> looked_up, ran;

  // home defaults to /home/u; an empty string drops the per-user candidate.
  lifecycle::SurfaceProbeConfig Config(std::optional<std::string> home = "/home/u") {
    lifecycle::SurfaceProbeConfig config;
    config.home = std::move(home);
    config.look_path = [this](std::string_view name) -> base::Result<std::string> {
      looked_up.emplace_back(name);
      auto it = path.find(std::string(name));
      // A failed lookup is what lets the probe fall back to the process table.
      if (it == path.end()) return base::Fail("not found");
      return it->second;
    };
    config.run_version = [this](const base::Context&, const std::string& exe,
                                const std::vector<std::string>& args) -> base::Result<std::string> {
      // Every version run must pass exactly --version.
      EXPECT_EQ(args, std::vector<std::string>{"--version"});
      ran.push_back(exe);
      auto it = versions.find(exe);
      if (it == versions.end()) return base::Fail("failed");
      return it->second;
    };
    config.read_application_metadata = [this](const base::Context&, const std::string& app) {
      auto it = apps.find(app);
      return it == apps.end() ? std::nullopt : std::optional<ApplicationMetadata>(it->second);
    };
    config.processes = processes;
    return config;
  }

  std::vector<ProbeResult> Probe(std::optional<std::string> home = "/home/u") {
    auto probe = NewSurfaceProbe(Config(std::move(home)));
    auto results = probe->Discover(base::Context::Background());
    EXPECT_TRUE(results);
    EXPECT_EQ(results->size(), 2u);
    // On failure the expectations above have already flagged it and an empty vector comes back.
    return results.value_or(std::vector<ProbeResult>{});
  }
};

TEST(ClaudeSurfaceProbeTest, KeysAndNothingInstalled) {
  Machine m;
  auto probe = NewSurfaceProbe(m.Config());
  ASSERT_EQ(probe->Keys().size(), 2u);
  EXPECT_EQ(probe->Keys()[0].surface, "desktop");
  EXPECT_EQ(probe->Keys()[1],
            (lifecycle::SurfaceKey{"claude_code", "anthropic-claude-code", "cli"}));
  auto results = m.Probe();
  EXPECT_EQ(results[0].key, probe->Keys()[0]);
  for (const auto& r : results) {
    EXPECT_FALSE(r.installed);
    EXPECT_FALSE(r.running);
    EXPECT_EQ(r.version, "unknown");
  }
  // Both lookups fail and no process runs, so the program stays not installed.
  EXPECT_EQ(m.looked_up, (std::vector<std::string>{"claude", "/home/u/.local/bin/claude"}));
  // The desktop app's processes are asked about even when it is absent.
  EXPECT_EQ(m.processes->Asked().front(), (std::vector<std::string>{"Claude", "claude"}));

  // An empty home leaves only the bare name to look up.
  Machine homeless;
  (void)homeless.Probe("");
  EXPECT_EQ(homeless.looked_up, std::vector<std::string>{"claude"});
}

TEST(ClaudeSurfaceProbeTest, DesktopApp) {
  struct Case {
    std::string identifier, version, want_version;
    bool installed;
  };
  // Only the matching identifier makes the app installed; any version text other than exactly
  // "version unknown" is reported unchanged.
  const Case cases[] = {
      {"com.anthropic.claudefordesktop", "0.14.1", "0.14.1", true},
      {"com.anthropic.claudefordesktop", "version unknown", "unknown", true},
      {"com.anthropic.claudefordesktop", "build 7", "build 7", true},
      {"com.example.other", "0.14.1", "unknown", false},
  };
  for (const auto& c : cases) {
    Machine m;
    // The bundle sits where the defaults built from home look for it.
    m.apps["/home/u/Applications/Claude.app"] = {c.identifier, c.version};
    // Added in every case, so running is true even when the bundle's identifier does not match.
    m.processes->Add({"/home/u/Applications/Claude.app/Contents/MacOS/Claude", "Claude"});
    const ProbeResult desktop = m.Probe()[0];
    EXPECT_EQ(desktop.installed, c.installed) << c.version;
    EXPECT_EQ(desktop.version, c.want_version);
    EXPECT_TRUE(desktop.running) << "asked whether or not the app was found";
  }
}

TEST(ClaudeSurfaceProbeTest, CommandLineProgram) {
  // Found through the second candidate; the version is the first field.
  Machine local;
  local.path["/home/u/.local/bin/claude"] = "/home/u/.local/bin/claude";
  // Only the first field of the output, "2.1.5", becomes the version.
  local.versions["/home/u/.local/bin/claude"] = "2.1.5 (Claude Code)\n";
  ProbeResult cli = local.Probe()[1];
  EXPECT_TRUE(cli.installed);
  EXPECT_FALSE(cli.running);
  EXPECT_EQ(cli.version, "2.1.5");

  // A first field that is not a version gives "unknown".
  Machine prefixed;
  prefixed.path["claude"] = "/usr/bin/claude";
  prefixed.versions["/usr/bin/claude"] = "Claude Code 2.1.5";
  EXPECT_EQ(prefixed.Probe()[1].version, "unknown");
  // The first candidate succeeded, so the search stopped after one lookup.
  EXPECT_EQ(prefixed.looked_up.size(), 1u);

  // A program under another name is not Claude Code's.
  Machine renamed;
  renamed.path["claude"] = "/usr/bin/claude-2.1.5";
  renamed.versions["/usr/bin/claude-2.1.5"] = "2.1.5";
  // The name check fails, so no version is run.
  EXPECT_FALSE(renamed.Probe()[1].installed);
  EXPECT_TRUE(renamed.ran.empty());

  // Every lookup fails but the program runs from an absolute path.
  Machine running;
  running.processes->Add({"/home/u/.local/share/claude/versions/2.1.5", "claude"});
  running.processes->Add({"/usr/bin/node", "/opt/claude/bin/claude"});
  // The version is read from /opt/claude/bin/claude, so that is the executable the process table
  // yields.
  running.versions["/opt/claude/bin/claude"] = "2.1.6 (Claude Code)";
  cli = running.Probe()[1];
  EXPECT_TRUE(cli.installed);
  EXPECT_TRUE(cli.running);
  EXPECT_EQ(cli.version, "2.1.6");

  // A version command that fails leaves the version unknown.
  Machine broken;
  broken.path["claude"] = "/usr/bin/claude";
  // No version output exists for this path, so run_version fails.
  broken.processes->Add({"/usr/bin/claude", "claude"});
  cli = broken.Probe()[1];
  EXPECT_TRUE(cli.installed);
  EXPECT_TRUE(cli.running);
  EXPECT_EQ(cli.version, "unknown");
}

TEST(ClaudeSurfaceProbeTest, ParseClaudeVersion) {
  // Leading space and the trailing text are dropped; a prerelease suffix is kept, while a "v"
  // prefix or empty output gives "unknown".
  EXPECT_EQ(parseClaudeVersion("  2.1.346 (Claude Code)\n"), "2.1.346");
  EXPECT_EQ(parseClaudeVersion("2.1.0-beta.2"), "2.1.0-beta.2");
  EXPECT_EQ(parseClaudeVersion("v2.1.0"), "unknown");
  EXPECT_EQ(parseClaudeVersion(""), "unknown");
}

}  // namespace
}  // namespace parvel::claude_code
