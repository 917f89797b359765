/*
 * Tests that GenerateAgentUnits turns a launchd-style agent dictionary and a bundle path into
 * systemd user units. A plain agent becomes one restarting service. An agent with StartInterval
 * becomes a oneshot service plus a timer, and the timer is what gets enabled. Generated text is
 * parsed back with the parsers in fakes, so each argument and variable is checked as the manager
 * would split it rather than as raw text. A table of malformed definitions must each fail with
 * ErrAgentDefinition. The fixture tests pass the output to systemd-analyze verify and
 * desktop-file-validate in a scratch directory, so those tools must be installed.
 */
#include "internal/platform/linux/launch_agent_units.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "tests/fakes/systemd_unit.h"

namespace parvel::platform::linux_os {
namespace {

using Dict = PlistValue::Dictionary;
using Array = PlistValue::Array;

// Bundle path with spaces and capitals, which the manager would otherwise split ExecStart on;
// helper paths are joined to it with a slash.
constexpr std::string_view kBundle = "/home/ada/Applications/Parvel Desktop APP.app";
// Relative to the bundle; the expected argv[0] is kBundle + "/" + kService.
constexpr std::string_view kService =
    "Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
// Texts the manager would otherwise read as quotes, escapes, specifiers or
// variables, and one that is not ASCII.
const std::vector<std::string> kAwkward = {
    "two words",  "say \"hi\"", "it's", "back\\slash",     "100%", "%h", "$HOME", "${X}y", "$$",
    "semi;colon", ";",          "",     "caf\u00e9 \u2192"};

// Plain agent without StartInterval, so only a service unit is expected. The tests expect
// Restart=always, RestartSec=10 and WantedBy=default.target, and no trace of ProcessType or
// MachServices. The URL value holds % and &, which must come back unchanged.
Dict ServiceAgent() {
  return Dict{{"Label", "com.parvel.app.agent"},
              {"BundleProgram", std::string(kService)},
              {"RunAtLoad", true},
              {"KeepAlive", true},
              {"ProcessType", "Background"},
              {"MachServices", Dict{{"com.parvel.app.agent", true}}},
              {"EnvironmentVariables",
               Dict{{"PARVEL_CONTROL_PLANE_URL", "https://cp.example/v1?a=1&b=%20"}}}};
}

// Interval agent: StartInterval 900 is expected as OnUnitActiveSec=900, and with RunAtLoad set, as
// OnActiveSec=0. ProgramArguments[0] is replaced by the bundle program, so only the second entry
// stays as an argument.
Dict UpdaterAgent() {
  return Dict{{"Label", "com.parvel.app.updater"},
              {"BundleProgram", "Contents/MacOS/Parvel"},
              {"ProgramArguments", Array{"Parvel", "--parvel-background-update"}},
              {"ProcessType", "Background"},
              {"RunAtLoad", true},
              {"StartInterval", int64_t{900}}};
}

// Parses a unit's text with the test parser. On failure it records a non-fatal failure showing the
// text and returns a default-constructed parse, so the caller carries on.
fakes::UnitFileText Parsed(const UnitFile& unit) {
  auto parsed = fakes::UnitFileText::Parse(unit.text);
  EXPECT_TRUE(parsed) << unit.text;
  return parsed.value_or(fakes::UnitFileText());
}

// With no timer the activated unit is the service itself, named label + ".service". No Type line
// means the manager's default type applies.
TEST(LaunchAgentUnitsTest, ServiceAgentRunsAtLoginAndAgainAfterItEnds) {
  auto units = GenerateAgentUnits(ServiceAgent(), kBundle);
  ASSERT_TRUE(units) << units.error().Text();
  EXPECT_EQ(units->service.name, "com.parvel.app.agent.service");
  EXPECT_FALSE(units->timer);
  EXPECT_EQ(units->Activated(), "com.parvel.app.agent.service");
  const auto unit = Parsed(units->service);
  EXPECT_EQ(unit.Get("Service", "Restart"), "always");
  EXPECT_EQ(unit.Get("Service", "RestartSec"), "10");
  EXPECT_EQ(unit.Get("Service", "Type"), std::nullopt);
  EXPECT_EQ(unit.Get("Install", "WantedBy"), "default.target");
  // ProgramArguments is absent here, so argv is only the joined bundle program path.
  auto argv = fakes::ParseExecStart(*unit.Get("Service", "ExecStart"));
  ASSERT_TRUE(argv) << argv.error().Text();
  EXPECT_EQ(*argv, std::vector<std::string>{std::string(kBundle) + "/" + std::string(kService)});
  auto env = fakes::ParseEnvironment(*unit.Get("Service", "Environment"));
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(*env, (std::vector<std::pair<std::string, std::string>>{
                      {"PARVEL_CONTROL_PLANE_URL", "https://cp.example/v1?a=1&b=%20"}}));
  // Nothing else of the list reaches the unit.
  EXPECT_EQ(units->service.text.find("Background"), std::string::npos);
  EXPECT_EQ(units->service.text.find("MachServices"), std::string::npos);
}

// The service is oneshot, with no Restart and no [Install] section. The timer carries
// WantedBy=timers.target and is the unit that gets activated.
TEST(LaunchAgentUnitsTest, IntervalAgentIsATimerOverAOneshotService) {
  auto units = GenerateAgentUnits(UpdaterAgent(), kBundle);
  ASSERT_TRUE(units) << units.error().Text();
  ASSERT_TRUE(units->timer);
  EXPECT_EQ(units->Activated(), "com.parvel.app.updater.timer");
  const auto service = Parsed(units->service);
  EXPECT_EQ(service.Get("Service", "Type"), "oneshot");
  EXPECT_EQ(service.Get("Service", "Restart"), std::nullopt);
  EXPECT_FALSE(service.HasSection("Install"));
  // The first entry of ProgramArguments gives way to the absolute bundle program; the later
  // entries pass through in order.
  EXPECT_EQ(fakes::ParseExecStart(*service.Get("Service", "ExecStart")).value(),
            (std::vector<std::string>{std::string(kBundle) + "/Contents/MacOS/Parvel",
                                      "--parvel-background-update"}));
  const auto timer = Parsed(*units->timer);
  EXPECT_EQ(timer.Get("Timer", "OnActiveSec"), "0");  // RunAtLoad: at once
  EXPECT_EQ(timer.Get("Timer", "OnUnitActiveSec"), "900");
  EXPECT_EQ(timer.Get("Install", "WantedBy"), "timers.target");

  // Without RunAtLoad the first run waits a full interval, so OnActiveSec becomes 900 instead of
  // 0.
  Dict later = UpdaterAgent();
  later.erase("RunAtLoad");
  EXPECT_EQ(Parsed(*GenerateAgentUnits(later, kBundle)->timer).Get("Timer", "OnActiveSec"), "900");
}

// Round trip: each awkward text goes in both as an argument and as an environment value. What the
// manager's rules split back out must equal the input, in order.
TEST(LaunchAgentUnitsTest, EveryValueReachesTheProcessExactly) {
  Dict agent = ServiceAgent();
  // This element is expected to be dropped in favour of the bundle program path, as the expected
  // argv below shows.
  Array arguments = {"ignored: the manager passes the path"};
  Dict environment;
  for (size_t i = 0; i < kAwkward.size(); ++i) {
    arguments.emplace_back(kAwkward[i]);
    // Names V0, V1, … are plain identifiers, so only the values exercise quoting and escaping.
    environment.emplace("V" + std::to_string(i), kAwkward[i]);
  }
  agent.insert_or_assign("ProgramArguments", arguments);
  agent.insert_or_assign("EnvironmentVariables", environment);
  // Spaces and specifiers in the bundle path too.
  const std::string bundle = "/home/ada/My 100% Apps/Parvel Desktop APP.app";
  auto units = GenerateAgentUnits(agent, bundle);
  ASSERT_TRUE(units) << units.error().Text();
  const auto unit = Parsed(units->service);

  auto argv = fakes::ParseExecStart(*unit.Get("Service", "ExecStart"));
  ASSERT_TRUE(argv) << argv.error().Text() << "\n" << units->service.text;
  std::vector<std::string> expected = {bundle + "/" + std::string(kService)};
  expected.insert(expected.end(), kAwkward.begin(), kAwkward.end());
  EXPECT_EQ(*argv, expected);

  std::vector<std::pair<std::string, std::string>> seen;
  // Variables may be spread over several Environment= lines, so all of them are gathered and
  // compared in the dictionary's iteration order.
  for (const std::string& line : unit.All("Service", "Environment")) {
    auto assignments = fakes::ParseEnvironment(line);
    ASSERT_TRUE(assignments) << assignments.error().Text() << "\n" << line;
    seen.insert(seen.end(), assignments->begin(), assignments->end());
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [name, value] : environment) want.emplace_back(name, *value.AsString());
  EXPECT_EQ(seen, want);
}

// Each case starts from ServiceAgent, applies one change or swaps the bundle path, and must fail
// with ErrAgentDefinition.
TEST(LaunchAgentUnitsTest, RefusesWhatTheManagerCannotCarry) {
  struct Case {
    std::string name;
    std::function<void(Dict&)> change;
    // Only the bundle cases override this default.
    std::string bundle = std::string(kBundle);
  };
  // Labels become unit names, so a slash, a space or @ (template syntax) is refused. Programs must
  // be relative, inside the bundle and without .. parts. Newlines, tabs, DEL and invalid UTF-8 are
  // refused in values. Environment names with a dash, a leading digit, an = or no characters are
  // refused. A StartInterval that is zero or given as text is refused.
  const std::vector<Case> cases = {
      {"no label", [](Dict& d) { d.erase("Label"); }},
      {"label with a slash", [](Dict& d) { d.insert_or_assign("Label", "com/parvel"); }},
      {"label with a space", [](Dict& d) { d.insert_or_assign("Label", "com parvel"); }},
      {"template label", [](Dict& d) { d.insert_or_assign("Label", "com.parvel@x"); }},
      {"label not text", [](Dict& d) { d.insert_or_assign("Label", int64_t{1}); }},
      {"no program", [](Dict& d) { d.erase("BundleProgram"); }},
      {"absolute program", [](Dict& d) { d.insert_or_assign("BundleProgram", "/bin/sh"); }},
      {"program outside", [](Dict& d) { d.insert_or_assign("BundleProgram", "../x/sh"); }},
      {"program unclean", [](Dict& d) { d.insert_or_assign("BundleProgram", "Contents/../x"); }},
      {"bundle with a quote", [](Dict&) {}, "/home/ada/\"x\"/Parvel.app"},
      {"bundle with a backslash", [](Dict&) {}, "/home/ada/a\\b/Parvel.app"},
      {"bundle with a newline", [](Dict&) {}, "/home/ada/a\nb/Parvel.app"},
      {"arguments not a list",
       [](Dict& d) { d.insert_or_assign("ProgramArguments", "Parvel --x"); }},
      {"argument not text",
       [](Dict& d) {
         d.insert_or_assign("ProgramArguments", Array{"P", int64_t{2}});
       }},
      {"argument with a newline",
       [](Dict& d) {
         d.insert_or_assign("ProgramArguments", Array{"P", "a\nb"});
       }},
      {"argument with a tab",
       [](Dict& d) {
         d.insert_or_assign("ProgramArguments", Array{"P", "a\tb"});
       }},
      {"argument not UTF-8",
       [](Dict& d) {
         d.insert_or_assign("ProgramArguments", Array{"P", "a\xff"});
       }},
      {"environment not a dictionary",
       [](Dict& d) { d.insert_or_assign("EnvironmentVariables", Array{"A=1"}); }},
      {"environment value not text",
       [](Dict& d) {
         d.insert_or_assign("EnvironmentVariables", Dict{{"A", true}});
       }},
      {"environment value with a newline",
       [](Dict& d) {
         d.insert_or_assign("EnvironmentVariables", Dict{{"A", "1\n2"}});
       }},
      {"environment value with DEL",
       [](Dict& d) {
         d.insert_or_assign("EnvironmentVariables", Dict{{"A", "1\x7f"}});
       }},
      {"environment name with a dash",
       [](Dict& d) {
         d.insert_or_assign("EnvironmentVariables", Dict{{"A-B", "1"}});
       }},
      {"environment name with a digit first",
       [](Dict& d) {
         d.insert_or_assign("EnvironmentVariables", Dict{{"1A", "1"}});
       }},
      {"environment name with an equals sign",
       [](Dict& d) {
         d.insert_or_assign("EnvironmentVariables", Dict{{"A=B", "1"}});
       }},
      {"empty environment name",
       [](Dict& d) {
         d.insert_or_assign("EnvironmentVariables", Dict{{"", "1"}});
       }},
      {"interval zero", [](Dict& d) { d.insert_or_assign("StartInterval", int64_t{0}); }},
      {"interval as text", [](Dict& d) { d.insert_or_assign("StartInterval", "900"); }},
  };
  for (const Case& c : cases) {
    Dict agent = ServiceAgent();
    c.change(agent);
    auto units = GenerateAgentUnits(agent, c.bundle);
    // gtest evaluates the streamed message only when the assertion fails, so service.text is read
    // only when units unexpectedly holds a value.
    ASSERT_FALSE(units) << c.name << ":\n" << units->service.text;
    EXPECT_TRUE(base::Is(units.error(), ErrAgentDefinition)) << c.name;
  }
}

TEST(LaunchAgentUnitsTest, ActivatedUnitNeedsOnlyTheLabelAndInterval) {
  EXPECT_EQ(ActivatedUnitName(ServiceAgent()), "com.parvel.app.agent.service");
  EXPECT_EQ(ActivatedUnitName(UpdaterAgent()), "com.parvel.app.updater.timer");
  EXPECT_EQ(ActivatedUnitName(Dict{{"Label", "x y"}}), std::nullopt);
  EXPECT_EQ(ActivatedUnitName(Dict{}), std::nullopt);
}

// The manager's own checker reads every unit made here without a complaint.
class ManagerVerifyTest : public ::testing::Test {
 protected:
  // Builds a bundle whose path holds a space, % and $, and writes both helper programs as
  // executable stub scripts, so the ExecStart paths name real files.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-units");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    bundle_ = dir_ + "/My 100% $Apps/Parvel Desktop APP.app";
    for (const std::string& rel : {std::string(kService), std::string("Contents/MacOS/Parvel")}) {
      const std::string path = bundle_ + "/" + rel;
      ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n", {.mode = 0755, .sync_dir = false}));
    }
    // The units directory holds the files under check. The run directory, mode 0700, becomes
    // XDG_RUNTIME_DIR, so the user-mode check works in this scratch tree.
    ASSERT_TRUE(base::MakeDirs(dir_ + "/units", 0755));
    ASSERT_TRUE(base::MakeDirs(dir_ + "/run", 0700));
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  // systemd-analyze verify --user of the unit files; its complaints.
  std::string Verify(const AgentUnits& units) {
    // --man=no skips the verifier's check of man pages named in the units.
    std::vector<std::string> args = {"verify", "--user", "--man=no"};
    // Each file is named after its unit, because the verifier takes the unit name and type from
    // the path; the timer is skipped when absent.
    for (const UnitFile* unit : {&units.service, units.timer ? &*units.timer : nullptr}) {
      if (unit == nullptr) continue;
      const std::string path = dir_ + "/units/" + unit->name;
      EXPECT_TRUE(base::WriteFileAtomic(path, unit->text, {.mode = 0644, .sync_dir = false}));
      args.push_back(path);
    }
    base::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    options.merge_stderr = true;
    // Minimal environment: HOME and the runtime directory point into the scratch tree, and PATH is
    // fixed.
    options.env = std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_,
                                           "PATH=/usr/bin:/bin"};
    const auto analyze = base::FindExecutable("systemd-analyze", {"/usr/bin", "/bin"});
    // Returned as a complaint, so the test fails with an install hint instead of passing
    // unnoticed.
    if (!analyze) return "systemd-analyze is not installed (scripts/install-deps)";
    auto run = base::RunProcess(base::Context::Background(), *analyze, args, options);
    if (!run) return run.error().Text();
    // stderr is merged, so any output at all counts as a complaint even with exit status 0; an
    // empty string means no complaints.
    if (run->exit_status != 0 || !run->stdout_bytes.empty()) {
      return "status " + std::to_string(run->exit_status) + ": " + run->stdout_bytes;
    }
    return "";
  }

  std::string dir_, bundle_;
};

// Runs the awkward-value service agent and the interval agent, with its service and timer, through
// the real verifier.
TEST_F(ManagerVerifyTest, GeneratedUnitsPassTheManagersCheck) {
  Dict service = ServiceAgent();
  Array arguments = {"ParvelService"};
  Dict environment;
  for (size_t i = 0; i < kAwkward.size(); ++i) {
    arguments.emplace_back(kAwkward[i]);
    environment.emplace("V" + std::to_string(i), kAwkward[i]);
  }
  service.insert_or_assign("ProgramArguments", arguments);
  service.insert_or_assign("EnvironmentVariables", environment);
  for (const Dict& agent : {service, UpdaterAgent()}) {
    auto units = GenerateAgentUnits(agent, bundle_);
    ASSERT_TRUE(units) << units.error().Text();
    EXPECT_EQ(Verify(*units), "") << units->service.text;
  }
}

// Login-item and application entries are built for the real bundle path and for a path with
// quotes, backticks, $, backslash and %. Each must pass desktop-file-validate with no output. A
// newline in the executable must make both builders fail.
TEST_F(ManagerVerifyTest, LoginItemAndAppEntryPassTheDesktopEntryCheck) {
  const auto validate = base::FindExecutable("desktop-file-validate", {"/usr/bin", "/bin"});
  ASSERT_TRUE(validate) << "desktop-file-validate is not installed (scripts/install-deps)";
  for (const std::string& executable :
       {bundle_ + "/Contents/MacOS/Parvel", std::string("/a \"b\" `c` $d \\e 100%/Parvel")}) {
    for (auto entry :
         {LoginItemEntry("Parvel Desktop APP", "PARVEL_LAUNCH_SOURCE=login_item", executable),
          ApplicationEntry("Parvel Desktop APP", executable, "com.parvel.app")}) {
      ASSERT_TRUE(entry) << entry.error().Text();
      // Every round writes to the same name; the .desktop suffix is what the validator checks
      // entries under.
      const std::string path = dir_ + "/com.parvel.app.desktop";
      ASSERT_TRUE(base::WriteFileAtomic(path, *entry, {.mode = 0644, .sync_dir = false}));
      base::ProcessOptions options;
      options.timeout = std::chrono::seconds(60);
      options.merge_stderr = true;
      auto run = base::RunProcess(base::Context::Background(), *validate, {path}, options);
      ASSERT_TRUE(run) << run.error().Text();
      EXPECT_EQ(run->exit_status, 0) << run->stdout_bytes << *entry;
      EXPECT_EQ(run->stdout_bytes, "") << *entry;
    }
  }
  EXPECT_FALSE(LoginItemEntry("Parvel", "A=1", "/a\nb"));
  EXPECT_FALSE(ApplicationEntry("Parvel", "/a\nb", "com.parvel.app"));
}

}  // namespace
}  // namespace parvel::platform::linux_os
