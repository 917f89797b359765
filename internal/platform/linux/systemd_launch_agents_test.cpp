/*
 * Tests the systemd launch agents against a temporary folder tree and a recording systemctl
 * command, then UserSystemctl against real shell scripts named by PARVEL_SYSTEMCTL.
 * SystemdLaunchAgentsTest writes two property lists into a bundle, points every folder option into
 * its temporary directory, and replaces systemctl with a lambda that records each call and can
 * fail at a chosen one. Each helper builds a new SystemdLaunchAgents from options_, so changes to
 * options_ apply to the next call. The recording command never makes enable links, so tests make
 * them with Link to move Status to kEnabled. UserSystemctlTest writes one script per case and
 * checks how exit statuses, time limits and unrunnable programs become SystemdUser codes.
 */
#include "internal/platform/linux/systemd_launch_agents.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/domain_error.h"
#include "internal/platform/linux/systemctl_program.h"

namespace parvel::platform::linux_os {
namespace {

using namespace std::chrono_literals;

// An agent started at load and kept alive, with one environment variable that Register must carry
// into its unit as Environment="A=1".
constexpr std::string_view kAgentPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>com.parvel.app.agent</string>
  <key>BundleProgram</key><string>Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService</string>
  <key>RunAtLoad</key><true/>
  <key>KeepAlive</key><true/>
  <key>EnvironmentVariables</key><dict><key>A</key><string>1</string></dict>
</dict></plist>
)";
// With its StartInterval this agent's activated unit is a timer, as the enable call in the updater
// test shows.
constexpr std::string_view kUpdaterPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key><string>com.parvel.app.updater</string>
  <key>BundleProgram</key><string>Contents/MacOS/Parvel</string>
  <key>ProgramArguments</key><array><string>Parvel</string><string>--parvel-background-update</string></array>
  <key>ProcessType</key><string>Background</string>
  <key>RunAtLoad</key><true/>
  <key>StartInterval</key><integer>900</integer>
</dict></plist>
)";

class SystemdLaunchAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-agents");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The bundle path holds spaces, so the login item's Exec line must quote the executable.
    bundle_ = dir_ + "/Applications/Parvel Desktop APP.app";
    WritePlist(kServiceAgentPlistName, kAgentPlist);
    WritePlist(kUpdaterAgentPlistName, kUpdaterPlist);
    // The unit, user, administrator and autostart folders all sit under dir_, never under the real
    // home or /etc.
    options_.unit_dir = dir_ + "/data/systemd/user";
    options_.user_unit_dir = dir_ + "/config/systemd/user";
    options_.system_unit_dir = dir_ + "/etc/systemd/user";
    options_.autostart_dir = dir_ + "/config/autostart";
    // Each call is recorded as its args joined by spaces, without the --user that UserSystemctl's
    // runs add.
    options_.systemctl = [this](const base::Context&, const std::vector<std::string>& args) {
      calls_.push_back(fmt::format("{}", fmt::join(args, " ")));
      // fail_at_ counts down per call. With 2, the first call takes it to 1 and succeeds and the
      // second takes it to 0 and fails; at 0, every later call succeeds.
      if (fail_at_ > 0 && --fail_at_ == 0) {
        return base::Status(base::Fail(DomainError(kSystemdUserDomain, 1, "failed")));
      }
      return base::Status();
    };
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  void WritePlist(std::string_view name, std::string_view text) {
    const std::string folder = bundle_ + "/Contents/Library/LaunchAgents";
    ASSERT_TRUE(base::MakeDirs(folder, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(folder + "/" + std::string(name), text,
                                      {.mode = 0644, .sync_dir = false}));
  }
  void Link(const std::string& target, const std::string& path) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    // The link's target need not exist.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  }
  // Uses lstat, so a link counts even when its target is missing.
  bool Present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Each helper builds a fresh object from the current options_, so changing options_ between
  // calls, as the blocked-folder case does, takes effect.
  LaunchAgentStatus Status(std::string_view plist = kServiceAgentPlistName) {
    return SystemdLaunchAgents(options_).Status(bundle_, plist);
  }
  base::Status Register(std::string_view plist = kServiceAgentPlistName) {
    return SystemdLaunchAgents(options_).Register(base::Context::Background(), bundle_, plist);
  }
  base::Status Unregister(std::string_view plist = kServiceAgentPlistName) {
    return SystemdLaunchAgents(options_).Unregister(base::Context::Background(), bundle_, plist);
  }
  // Gives "ok" on success, else the domain code such as "SystemdUser:1", falling back to the error
  // text when the error has no domain.
  std::string Code(const base::Status& status) {
    return status ? "ok" : DomainCode(status.error()).value_or(status.error().Text());
  }

  std::string dir_, bundle_;
  SystemdLaunchAgentsOptions options_;
  std::vector<std::string> calls_;
  int fail_at_ = 0;  // the systemctl call (counting from 1) that fails
};

TEST_F(SystemdLaunchAgentsTest, RegisterWritesTheUnitsThenReloadsAndEnables) {
  // There is no unit file yet, so the agent reads as not registered.
  EXPECT_EQ(Status(), LaunchAgentStatus::kNotRegistered);
  ASSERT_EQ(Code(Register()), "ok");
  EXPECT_EQ(calls_, (std::vector<std::string>{"daemon-reload",
                                              "enable --now com.parvel.app.agent.service"}));
  const std::string unit = options_.unit_dir + "/com.parvel.app.agent.service";
  auto text = base::ReadFileNoFollow(unit);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Environment=\"A=1\"\n"), std::string::npos) << *text;
  struct stat st;
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // Masked with 0777, the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The login item comes with the service's agent.
  auto entry = base::ReadFileNoFollow(options_.autostart_dir + "/com.parvel.app.desktop");
  ASSERT_TRUE(entry);
  // The launch source variable is set through env, and the quoted executable keeps the spaced
  // bundle path one argument.
  EXPECT_NE(entry->find("Exec=env PARVEL_LAUNCH_SOURCE=login_item \"" + bundle_ +
                        "/Contents/MacOS/Parvel\"\n"),
            std::string::npos)
      << *entry;
  // Enabled once the manager has made its link (the recording command made
  // none).
  EXPECT_EQ(Status(), LaunchAgentStatus::kNotRegistered);
  // The link that enabling would make, created by hand; a link named after the unit in any *.wants
  // folder of user_unit_dir makes it enabled.
  Link(unit, options_.user_unit_dir + "/default.target.wants/com.parvel.app.agent.service");
  EXPECT_EQ(Status(), LaunchAgentStatus::kEnabled);
}

TEST_F(SystemdLaunchAgentsTest, UpdaterIsEnabledThroughItsTimerWithoutALoginItem) {
  // The updater is not login_item_plist, so no desktop entry is written.
  ASSERT_EQ(Code(Register(kUpdaterAgentPlistName)), "ok");
  EXPECT_EQ(calls_, (std::vector<std::string>{"daemon-reload",
                                              "enable --now com.parvel.app.updater.timer"}));
  // The service unit is written even though only the timer is enabled.
  EXPECT_TRUE(Present(options_.unit_dir + "/com.parvel.app.updater.service"));
  EXPECT_FALSE(Present(options_.autostart_dir + "/com.parvel.app.desktop"));
  Link(options_.unit_dir + "/com.parvel.app.updater.timer",
       options_.user_unit_dir + "/timers.target.wants/com.parvel.app.updater.timer");
  EXPECT_EQ(Status(kUpdaterAgentPlistName), LaunchAgentStatus::kEnabled);
  // The agent's other unit is not what enabling looks at.
  EXPECT_EQ(Status(), LaunchAgentStatus::kNotRegistered);

  calls_.clear();
  ASSERT_EQ(Code(Unregister(kUpdaterAgentPlistName)), "ok");
  // One disable names the timer and then the service, and the files are removed before the reload.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "disable --now com.parvel.app.updater.timer com.parvel.app.updater.service",
                        "daemon-reload"}));
  EXPECT_FALSE(Present(options_.unit_dir + "/com.parvel.app.updater.timer"));
  EXPECT_FALSE(Present(options_.unit_dir + "/com.parvel.app.updater.service"));
}

TEST_F(SystemdLaunchAgentsTest, StatusReadsMasksAndMissingLists) {
  // A missing list and a list whose Label has no string both read as kNotFound.
  EXPECT_EQ(Status("com.parvel.app.other.plist"), LaunchAgentStatus::kNotFound);
  WritePlist("broken.plist", "<plist><dict><key>Label</key></dict></plist>");
  EXPECT_EQ(Status("broken.plist"), LaunchAgentStatus::kNotFound);
  // A mask by the user or by the administrator, of either unit.
  Link("/dev/null", options_.user_unit_dir + "/com.parvel.app.agent.service");
  // A /dev/null link of the activated unit in the user's folder masks it.
  EXPECT_EQ(Status(), LaunchAgentStatus::kRequiresApproval);
  Link("/dev/null", options_.system_unit_dir + "/com.parvel.app.updater.service");
  // A mask of the updater's service in the administrator's folder masks the agent, although its
  // activated unit is the timer.
  EXPECT_EQ(Status(kUpdaterAgentPlistName), LaunchAgentStatus::kRequiresApproval);
  // A link elsewhere is no mask.
  Link("/etc/hostname", options_.user_unit_dir + "/com.parvel.app.updater.timer");
  ::unlink((options_.system_unit_dir + "/com.parvel.app.updater.service").c_str());
  // With the administrator's mask gone, only a link to a real file remains, and the timer unit is
  // still absent from unit_dir, so the result is kNotRegistered.
  EXPECT_EQ(Status(kUpdaterAgentPlistName), LaunchAgentStatus::kNotRegistered);
}

TEST_F(SystemdLaunchAgentsTest, UnregisterStopsRemovesAndReloads) {
  ASSERT_EQ(Code(Register()), "ok");
  calls_.clear();
  ASSERT_EQ(Code(Unregister()), "ok");
  // The service agent has no timer, so disable names only its service.
  EXPECT_EQ(calls_, (std::vector<std::string>{"disable --now com.parvel.app.agent.service",
                                              "daemon-reload"}));
  EXPECT_FALSE(Present(options_.unit_dir + "/com.parvel.app.agent.service"));
  // The login item goes with the service agent's units.
  EXPECT_FALSE(Present(options_.autostart_dir + "/com.parvel.app.desktop"));
  // Nothing registered: success, and the manager is not asked.
  calls_.clear();
  ASSERT_EQ(Code(Unregister()), "ok");
  // calls_ stays empty: with no unit file, the manager is not asked.
  EXPECT_TRUE(calls_.empty());
  // Also when the bundle's list is gone: the units go by the list's name.
  ASSERT_EQ(Code(Register()), "ok");
  // With the bundle gone, the label comes from the plist name minus ".plist".
  ASSERT_TRUE(base::RemoveAll(bundle_));
  calls_.clear();
  ASSERT_EQ(Code(Unregister()), "ok");
  EXPECT_EQ(calls_.front(), "disable --now com.parvel.app.agent.service");
  EXPECT_FALSE(Present(options_.unit_dir + "/com.parvel.app.agent.service"));
}

TEST_F(SystemdLaunchAgentsTest, FailuresNameTheirDomain) {
  // daemon-reload is call 1, so the failing call 2 is enable.
  fail_at_ = 2;  // enable
  EXPECT_EQ(Code(Register()), "SystemdUser:1");
  // The units were already written, but the login item was not, since enable failed first.
  EXPECT_FALSE(Present(options_.autostart_dir + "/com.parvel.app.desktop"));
  // The previous case left fail_at_ at 0; setting 1 makes the first call, the disable, fail.
  fail_at_ = 1;  // disable
  EXPECT_EQ(Code(Unregister()), "SystemdUser:1");
  // The service file from the failed Register stays because disable failed.
  EXPECT_TRUE(Present(options_.unit_dir + "/com.parvel.app.agent.service"));

  // A list that is missing cannot be read: ENOENT, 2.
  EXPECT_EQ(Code(Register("com.parvel.app.other.plist")), "LaunchAgentPlist:2");
  WritePlist("bad.plist", R"(<plist><dict><key>Label</key><string>a b</string></dict></plist>)");
  // This list reads but cannot be made into units: EINVAL, 22.
  EXPECT_EQ(Code(Register("bad.plist")), "LaunchAgentPlist:22");
  // A unit folder that cannot be made.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/blocked", "", {.sync_dir = false}));
  options_.unit_dir = dir_ + "/blocked/systemd/user";
  EXPECT_EQ(Code(Register()), "SystemdUnitFile:1");
}

class UserSystemctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-systemctl");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  void Script(std::string_view body) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/systemctl", fmt::format("#!/bin/sh\n{}\n", body),
                                      {.mode = 0755, .sync_dir = false}));
  }
  std::string Run(std::chrono::milliseconds timeout = 10s) {
    // PARVEL_SYSTEMCTL names the script only while this run lasts.
    base::ScopedEnv program(kSystemctlVariable, dir_ + "/systemctl");
    auto status = UserSystemctl(timeout)(base::Context::Background(), {"daemon-reload"});
    return status ? "ok" : DomainCode(status.error()).value_or(status.error().Text());
  }

  std::string dir_;
};

TEST_F(UserSystemctlTest, ExitStatusesBecomeCodes) {
  // The script exits 9 unless given exactly --user daemon-reload, so "ok" shows that the --user
  // prefix is added.
  Script(R"(test "$*" = "--user daemon-reload" || exit 9)");
  EXPECT_EQ(Run(), "ok");
  // Text on stderr does not change the code; the exit status becomes it.
  Script("echo nope >&2; exit 3");
  EXPECT_EQ(Run(), "SystemdUser:3");
  Script("exec sleep 30");
  // sleep outlives the 200 ms limit, giving 124.
  EXPECT_EQ(Run(200ms), "SystemdUser:124");
  // Marked executable but not a program, so it cannot run: 127.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/systemctl", "not a program", {.mode = 0755}));
  EXPECT_EQ(Run(), "SystemdUser:127");
  // A path that does not exist also gives 127.
  base::ScopedEnv program(kSystemctlVariable, dir_ + "/nowhere");
  auto status = UserSystemctl()(base::Context::Background(), {"daemon-reload"});
  ASSERT_FALSE(status);
  EXPECT_EQ(DomainCode(status.error()), "SystemdUser:127");
}

// One program for every call, whatever PATH holds: the variable counts only
// when it names an absolute path, else the system's own tool runs.
TEST_F(UserSystemctlTest, NeverSearchesPath) {
  Script("exit 0");
  base::ScopedEnv path("PATH", dir_ + ":/usr/bin:/bin");
  // Neither the empty value nor the bare name "systemctl" is used, although dir_ on PATH holds an
  // executable systemctl.
  for (const char* program : {"", "systemctl"}) {
    base::ScopedEnv variable(kSystemctlVariable, program);
    EXPECT_EQ(SystemctlProgram(), kSystemctlPath) << program;
  }
}

}  // namespace
}  // namespace parvel::platform::linux_os
