#include "cmd/parvel-service/service.h"

#include <stdlib.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/parvel-service/settings.h"
#include "internal/base/files.h"
#include "internal/platform/legacy_retirement.h"
#include "internal/serviceapp/instance.h"

namespace parvel::service {
namespace {

// Everything written to a FILE*.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* get() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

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
      {base::Error("other", "some_code"), "runtime_unavailable"},
      {base::Error("HOME is not set"), "runtime_unavailable"},
      {base::Wrap(base::SysError("open", "/x", ENOENT), "db"), "runtime_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartupErrorCode(c.err), c.code) << c.err.Text();
  }
}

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

TEST_F(ReportTest, LineAndReplacedPrivateFile) {
  Capture err;
  StartupReporter reporter("1.0.5", err.get(), [] {
    return base::Time(std::chrono::seconds(1767225600));
  });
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

TEST_F(ReportTest, UnwritableFolderIsSilent) {
  Capture err;
  StartupReporter reporter("1.0.5", err.get());
  reporter.SetReportDirectory(dir_ + "/missing");
  reporter.ReportStartupFailure("startup", base::Error("x"));
  EXPECT_EQ(err.Text(), "parvel-service: startup runtime_unavailable\n");
}

TEST(SettingsTest, InstalledPathFromTheInstallParent) {
  const std::string tail =
      "/Parvel Desktop APP.app/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
  EXPECT_EQ(InstalledExecutablePathFor("/opt/stage"), "/opt/stage" + tail);
  const char* saved = std::getenv("HOME");
  const std::string home = saved != nullptr ? saved : "";
  ASSERT_EQ(::setenv("HOME", "/home/dev", 1), 0);
  EXPECT_EQ(InstalledExecutablePathFor("$HOME/Applications"), "/home/dev/Applications" + tail);
  EXPECT_EQ(InstalledExecutablePathFor("$HOMEX/Applications"), "$HOMEX/Applications" + tail);
  ASSERT_EQ(::setenv("HOME", "", 1), 0);
  EXPECT_EQ(InstalledExecutablePathFor("$HOME/Applications"), "");
  ASSERT_EQ(::setenv("HOME", home.c_str(), 1), 0);
}

TEST(UpdateCommandTest, CommandLines) {
  const std::string usage = "usage: ParvelService --check-updates [--repository owner/repo]\n";
  const struct {
    std::vector<std::string> args;
    bool handled;
    int status;
    std::string err_ends_with;
  } cases[] = {
      {{}, false, 0, ""},
      {{"--verbose"}, false, 0, ""},
      {{"serve", "--check-updates"}, false, 0, ""},  // not the first argument
      {{"--check-updates"}, true, 1, "update check: update_profile_unavailable\n"},
      {{"--check-updates", "extra"}, true, 2, usage},
      {{"--check-updates", "--repository"}, true, 2, usage},
      {{"--check-updates", "--unknown"}, true, 2, usage},
      {{"--check-updates", "-h"}, true, 2, usage},
      {{"--check-updates", "--repository", "o/r", "extra"}, true, 2, usage},
      // The repository is checked before anything is fetched.
      {{"--check-updates", "--repository=-bad/name"}, true, 1,
       "update check: invalid_repository\n"},
      {{"--check-updates", "-repository", ""}, true, 1, "update check: invalid_repository\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Capture out, err;
    const UpdateCommandResult r = RunUpdateCommand(c.args, out.get(), err.get());
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(err.Text().ends_with(c.err_ends_with)) << err.Text();
    if (c.err_ends_with.empty()) {
      EXPECT_EQ(err.Text(), "");
    }
    EXPECT_EQ(out.Text(), "");
  }
  Capture out, err;
  RunUpdateCommand({"--check-updates", "--nope"}, out.get(), err.get());
  EXPECT_TRUE(err.Text().starts_with("flag provided but not defined: -nope\n")) << err.Text();
}

}  // namespace
}  // namespace parvel::service
