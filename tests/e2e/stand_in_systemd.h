// A home folder whose user service manager is the stand-in systemctl, for
// end-to-end tests of an installed copy of the app: the tray, driven under
// Xvfb, registers and runs its service through it, and the test stops and
// starts that service.
#ifndef PARVEL_TESTS_E2E_STAND_IN_SYSTEMD_H_
#define PARVEL_TESTS_E2E_STAND_IN_SYSTEMD_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "tests/e2e/service_fixture.h"
#include "tests/e2e/stand_in_journal.h"
#include "tests/e2e/tray_driving.h"

namespace parvel::e2e {

// Puts the stand-in first on env's PATH, gives xvfb-run a folder of its own
// in home where no other test's clean-up reaches it, keeps a sanitizer
// build's tray quiet about the libraries it loads, and hands the service
// manager env's PARVEL_ variables (the fake control plane, the root key).
// Without control_plane the manager names none: a unit then has one only
// if its own agent names it.
inline void UseStandInSystemd(const std::string& home, std::vector<std::string>& env,
                              bool control_plane = true) {
  std::erase_if(env, [](const std::string& e) { return e.starts_with("PATH="); });
  env.push_back(std::string("PATH=") + PARVEL_FAKE_SYSTEMCTL_DIR + ":/usr/bin:/bin");
  env.push_back("TMPDIR=" + home + "/tmp");
  ASSERT_TRUE(base::MakeDirs(home + "/tmp", 0700));
  env.push_back(TrayLsanOptions());
  std::string manager_env;
  for (const std::string& e : env) {
    if (e.starts_with("PARVEL_") &&
        (control_plane || !e.starts_with("PARVEL_CONTROL_PLANE_URL="))) {
      manager_env += e + "\n";
    }
  }
  ASSERT_TRUE(base::MakeDirs(home + "/.config/environment.d", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.config/environment.d/parvel.conf", manager_env,
                                    {.mode = 0600}));
}

// "systemctl --user VERB" of the service through the stand-in; its exit
// status, or -1 when it did not run.
inline int StandInSystemctl(const std::vector<std::string>& env, const std::string& verb) {
  using namespace std::chrono_literals;
  base::ProcessOptions options;
  options.env = env;
  options.timeout = Scaled(30s);
  auto run = base::RunProcess(base::Context::Background(),
                              std::string(PARVEL_FAKE_SYSTEMCTL_DIR) + "/systemctl",
                              {"--user", verb, kServiceUnit}, options);
  return run ? run->exit_status : -1;
}

// The stage-home app copied into the home folder's Applications, its units
// under the stand-in, and the tray driver for that copy.
class InstalledCopyE2ETest : public ControlPlaneE2ETest {
 protected:
  // Whatever still runs under the stand-in stops; each stop of the service,
  // the test's own and this one, was clean (when the service was started).
  void TearDown() override {
    if (!dir_.empty() && !IsSkipped()) {
      if (HasFailure()) std::cerr << "the service's journal:\n" << Journal() << "\n";
      (void)Systemctl("stop");
      if (StandInStartedService(home_)) ExpectCleanStops(home_);
    }
    ControlPlaneE2ETest::TearDown();
  }

  void InstallCopy() {
    apps_ = home_ + "/Applications";
    app_ = apps_ + "/Parvel Desktop APP.app";
    ASSERT_TRUE(base::MakeDirs(apps_, 0755));
    std::filesystem::copy(PARVEL_STAGE_HOME_APP, app_,
                          std::filesystem::copy_options::recursive);
    UseStandInSystemd(home_, env_);
  }

  // The tray driver for the copy, over the user's units and the real
  // service.
  std::unique_ptr<Child> Drive(std::vector<std::string> steps) {
    steps.insert(steps.begin(), {"--app", app_, "--background", "systemd"});
    return Start("/usr/bin/xvfb-run", DriverArguments(std::move(steps)));
  }
  // Lets the driver past its step "file:" + Flag(name).
  std::string Flag(const std::string& name) const { return dir_ + "/" + name; }
  void Signal(const std::string& name) {
    ASSERT_TRUE(base::WriteFileAtomic(Flag(name), "", {.mode = 0600}));
  }
  std::string Journal() const { return StandInJournal(home_); }
  int Systemctl(const std::string& verb) { return StandInSystemctl(env_, verb); }

  std::string apps_, app_;
};

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_STAND_IN_SYSTEMD_H_
