/*
 * Tests the start-up side of the service: which code StartupErrorCode gives for an error chain,
 * which failures CutShortByAStop takes as a stop, what StartupReporter writes, and how
 * InstalledExecutablePathFor expands the install parent. The table tests build errors with
 * base::Wrap, base::WrapKind and base::SysError, so the matching error sits at different depths of
 * the chain. The report tests share a temporary folder made in SetUp and removed in TearDown.
 */
#include "cmd/parvel-service/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "cmd/parvel-service/capture_testing.h"
#include "cmd/parvel-service/settings.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/legacy_retirement.h"
#include "internal/serviceapp/instance.h"

namespace parvel::service {
namespace {

// Each rule is tried bare and under a wrap, so it must match anywhere in the chain; the last three
// cases match no rule, and ENOENT is neither an address in use nor a permission error.
TEST(StartupErrorCodeTest, FirstMatchingRuleAlongTheChain) {
  const struct {
    base::Error err;
    std::string code;
  } cases[] = {
      {serviceapp::ErrInstallationChanged, "installation_changed"},
      {base::Wrap(serviceapp::ErrInstallationChanged, "start"), "installation_changed"},
      {base::SysError("bind", "127.0.0.1:4318", EADDRINUSE), "receiver_port_in_use"},
      {base::Wrap(base::SysError("open", "/x", EACCES), "lock"), "permission_required"},
      {base::SysError("flock", "/x", EPERM), "permission_required"},
      {serviceapp::ErrPermissionDenied, "permission_required"},
      {base::Wrap(platform::ErrLegacyServiceConflict, "retire"), "legacy_service_conflict"},
      {platform::ErrLegacyServiceStopFailed, "legacy_service_stop_failed"},
      // The retirement's code, whatever the call it wraps.
      {base::WrapKind(platform::ErrLegacyServiceStopFailed, base::Error("exit status 1")),
       "legacy_service_stop_failed"},
      {base::WrapKind(platform::ErrLegacyServiceConflict,
                      base::SysError("open", "/etc/systemd/user/x.service", EACCES)),
       "legacy_service_conflict"},
      {base::Error("other", "some_code"), "runtime_unavailable"},
      {base::Error("HOME is not set"), "runtime_unavailable"},
      {base::Wrap(base::SysError("open", "/x", ENOENT), "db"), "runtime_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartupErrorCode(c.err), c.code) << c.err.Text();
  }
}

// A stop during start-up ends a stage that it cut short as a stop; a stage
// that failed for a cause of its own at the same moment is that failure.
TEST(CutShortByAStopTest, OnlyTheContextsEndOrAStopSignal) {
  // Children ended by a signal, as the manager's stop ends them.
  const auto ended_by = [](int sig) {
    // The shell kills itself with sig, so RunProcess fails with an error that records the signal
    // that ended the child, as a stop from the service manager would.
    auto run = base::RunProcess(base::Context::Background(), "/bin/sh",
                                {"-c", "kill -" + std::to_string(sig) + " $$"});
    EXPECT_FALSE(run);
    // A run that succeeded still yields an error here, so the case fails on its expected value
    // instead of reading an error from a success.
    return run ? base::Error("ran") : run.error();
  };
  // Wraps a cause in the legacy stop-failure kind, so the cases show that the kind alone does not
  // decide: only the cause under it does.
  const auto stop_failed = [](const base::Error& cause) {
    return base::WrapKind(platform::ErrLegacyServiceStopFailed, cause);
  };
  // SIGKILL, a plain failed command and a passed deadline count as the stage's own failures;
  // cancellation, the installation change and a child ended by SIGTERM or SIGINT count as a stop.
  const struct {
    base::Error err;
    bool stop;
  } cases[] = {
      {base::ErrCanceled, true},
      {base::Wrap(base::Wrap(base::ErrCanceled, "/usr/bin/systemctl"), "retire"), true},
      {stop_failed(base::Wrap(base::ErrCanceled, "/usr/bin/systemctl")), true},
      {stop_failed(ended_by(SIGTERM)), true},
      {stop_failed(ended_by(SIGINT)), true},
      {stop_failed(ended_by(SIGKILL)), false},
      {stop_failed(base::Error("systemctl show: exit status 1")), false},
      {serviceapp::ErrInstallationChanged, true},
      {base::SysError("bind", "127.0.0.1:4318", EADDRINUSE), false},
      {base::Wrap(base::SysError("open", "/x", EACCES), "lock"), false},
      {base::Wrap(platform::ErrLegacyServiceStopFailed, "retire"), false},
      {base::Error("database cannot be opened"), false},
      {base::ErrDeadlineExceeded, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CutShortByAStop(c.err), c.stop) << c.err.Text();
}

// TearDown asserts that the folder can be removed, so a test that leaves it unremovable fails.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-report");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }
  std::string dir_;
};

// A fixed clock makes the "at" field predictable. The first report comes before any folder is set,
// so only the line is written. The second replaces a 0644 file written in advance: the new file
// must be 0600, hold only the new report, and leave no temporary name behind.
TEST_F(ReportTest, LineAndReplacedPrivateFile) {
  Capture err;
  StartupReporter reporter("1.0.5", err.get(),
                           [] { return base::Time(std::chrono::seconds(1767225600)); });
  reporter.ReportStartupFailure("instance", serviceapp::ErrInstallationChanged);
  EXPECT_EQ(err.Text(), "parvel-service: instance installation_changed\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));  // no folder yet: no file

  reporter.SetReportDirectory(dir_);
  const std::string path = dir_ + "/agent-startup.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, "old report", {.mode = 0644}));
  reporter.ReportStartupFailure("runtime", base::Error("database cannot be opened"));
  EXPECT_EQ(err.Text(),
            "parvel-service: instance installation_changed\n"
            "parvel-service: runtime runtime_unavailable\n");
  auto text = base::ReadFileNoFollow(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"code":"runtime_unavailable","version":"1.0.5","at":1767225600})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the report is left: the temporary name is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

// The file write fails because the folder does not exist, yet the line still reaches err and
// nothing more is printed.
TEST_F(ReportTest, UnwritableFolderIsSilent) {
  Capture err;
  StartupReporter reporter("1.0.5", err.get());
  reporter.SetReportDirectory(dir_ + "/missing");
  reporter.ReportStartupFailure("startup", base::Error("x"));
  EXPECT_EQ(err.Text(), "parvel-service: startup runtime_unavailable\n");
}

// "$HOMEX" is left as written rather than expanded, and an empty HOME gives an empty path.
TEST(SettingsTest, InstalledPathFromTheInstallParent) {
  const std::string tail =
      "/Parvel Desktop APP.app/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
  EXPECT_EQ(InstalledExecutablePathFor("/opt/stage"), "/opt/stage" + tail);
  // HOME is saved so the last line can put it back; an unset HOME comes back as empty, not as
  // unset.
  const char* saved = std::getenv("HOME");
  const std::string home = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("HOME", "/home/dev", 1), 0);
  EXPECT_EQ(InstalledExecutablePathFor("$HOME/Applications"), "/home/dev/Applications" + tail);
  EXPECT_EQ(InstalledExecutablePathFor("$HOMEX/Applications"), "$HOMEX/Applications" + tail);
  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  EXPECT_EQ(InstalledExecutablePathFor("$HOME/Applications"), "");
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
}

}  // namespace
}  // namespace parvel::service
