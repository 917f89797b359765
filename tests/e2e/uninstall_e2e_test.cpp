// Uninstalling from the tray as a person would: the stage-home app copied
// into a home folder's Applications, its service registered and started by
// the stand-in systemctl, the tray driven under Xvfb with that copy as its
// app, and what the uninstall leaves in the home folder.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/service_fixture.h"
#include "tests/e2e/stand_in_systemd.h"
#include "tests/e2e/tray_driving.h"

namespace parvel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kUserToml[] = "model = \"o3\"\n";
// The app's entry in the desktop's menus and its icon, below the home.
constexpr char kAppEntry[] = "/.local/share/applications/com.parvel.app.desktop";
constexpr char kAppIcon[] = "/.local/share/icons/hicolor/scalable/apps/com.parvel.app.svg";
constexpr char kMoveFailed[] = "Couldn\u2019t move Parvel to Trash";
constexpr char kRemoveManually[] =
    "Background observation has stopped. Move Parvel Desktop APP.app from Applications to Trash "
    "to finish uninstalling. Your device data is retained.";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UninstallE2ETest : public InstalledCopyE2ETest {
 protected:
  void SetUp() override {
    // Root moves an app out of a read-only folder, and the update
    // workspace's clean-up refuses root: CI runs this as its own user.
    if (::geteuid() == 0) GTEST_SKIP() << "runs as an unprivileged user (.ci/run)";
    InstalledCopyE2ETest::SetUp();
    if (IsSkipped()) return;
    StartFake();
    InstallCopy();
    if (HasFatalFailure()) return;

    // A Codex command line for the service's discovery, and the user's own
    // Codex settings.
    ASSERT_TRUE(base::MakeDirs(home_ + "/.local/bin", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.local/bin/codex",
                                      "#!/bin/sh\necho 'codex-cli 0.172.0'\n", {.mode = 0755}));
    ASSERT_TRUE(base::MakeDirs(home_ + "/.codex", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(CodexPath(), kUserToml, {.mode = 0600}));
    // The service restarts once as it is registered: it keeps its port.
    SeedReceiverPort();
  }

  void TearDown() override {
    if (!dir_.empty()) {
      for (const auto& [path, mode] :
           {std::pair{apps_, 0755}, std::pair{home_ + "/.codex", 0700}}) {
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
      }
    }
    InstalledCopyE2ETest::TearDown();
  }

  std::string CodexPath() const { return home_ + "/.codex/config.toml"; }
  std::string StandInState() const { return home_ + "/.local/state/fake-systemd"; }

  // The request ids of the uninstall preparations the app sent. (The
  // service answers them before its request log.)
  static std::vector<std::string> Preparations(Child& driver) {
    constexpr std::string_view kSent = "parvel-tray-driver: sent application.uninstall.prepare ";
    std::vector<std::string> ids;
    std::istringstream lines(driver.Stderr());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(kSent)) ids.push_back(line.substr(kSent.size()));
    }
    return ids;
  }

  // The stand-in's calls that change the units, each its arguments (the
  // service's own questions at each start, "show", left out).
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> calls;
    std::istringstream lines(ReadAll(StandInState() + "/calls.log"));
    for (std::string line; std::getline(lines, line);) {
      std::string args = line.substr(line.find(' ') + 1);
      if (!args.starts_with("--user show ")) calls.push_back(std::move(args));
    }
    return calls;
  }

  // Processes running a ParvelService from this test's home folder.
  std::vector<std::string> ServiceProcesses() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
      if (!link_ec && exe.string().starts_with(home_ + "/") && exe.filename() == "ParvelService") {
        found.push_back(entry.path().filename().string() + " " + exe.string());
      }
    }
    return found;
  }

  // Configures Codex through the service, as the dashboard's "Configure"
  // does: a preview, then its apply.
  void ConfigureCodex() {
    const boost::json::value preview =
        PayloadOf(Probe("connector.configure.preview", R"({"connector_ids":["codex"]})"));
    ASSERT_TRUE(preview.is_object());
    const boost::json::value applied = PayloadOf(Probe(
        "connector.configure.apply",
        R"({"preview_id":")" + Text(preview, "preview_id") + R"(","connector_ids":["codex"]})"));
    ASSERT_TRUE(applied.is_object());
    ASSERT_NE(ReadAll(CodexPath()).find("[otel"), std::string::npos) << ReadAll(CodexPath());
  }

  // Files of the product's units in a folder (links included).
  static std::vector<std::string> ProductFiles(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
      if (entry.path().filename().string().starts_with("com.parvel.")) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

};

// The service stops for good on the first try; the app stays where a
// read-only Applications folder holds it until the user retries.
TEST_F(UninstallE2ETest, StopsTheServiceOnceAndTrashesTheAppOnRetry) {
  std::unique_ptr<Child> driver =
      Drive({"press:Enable Background Service", "wait:Welcome to Parvel Desktop APP",
             "file:" + Flag("configured"), "menu:Uninstall Parvel Desktop APP\u2026",
             "wait:Uninstall Parvel?", "press:Uninstall", std::string("wait:") + kMoveFailed,
             "reopen", std::string("wait:") + kRemoveManually, "file:" + Flag("writable"),
             "press:Retry", "quit:60"});
  ASSERT_TRUE(Shows(*driver, "Welcome to Parvel Desktop APP"))
      << driver->Stderr() << driver->Stdout();
  // The first registration stops the service it has just started, to
  // register it again: a normal stop, never a failed start.
  EXPECT_EQ(Journal().find("runtime_unavailable"), std::string::npos) << Journal();
  EXPECT_EQ(Journal().find("ended with status 2"), std::string::npos) << Journal();
  // The service runs from the copy.
  const std::string service =
      app_ + "/Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService";
  ASSERT_EQ(ServiceProcesses().size(), 1u) << Journal();
  EXPECT_TRUE(ServiceProcesses()[0].ends_with(" " + service)) << ServiceProcesses()[0];
  // Registered: the units, the link enabling made, the login item.
  const std::vector<std::string> units = ProductFiles(home_ + "/.local/share/systemd/user");
  EXPECT_EQ(units.size(), 1u) << testing::PrintToString(units);
  EXPECT_EQ(ProductFiles(home_ + "/.config/systemd/user").size(), 1u);
  EXPECT_TRUE(fs::exists(home_ + "/.config/autostart/com.parvel.app.desktop"));
  EXPECT_TRUE(fs::exists(home_ + kAppEntry));
  EXPECT_TRUE(fs::exists(home_ + kAppIcon));
  ConfigureCodex();
  ASSERT_EQ(::chmod(apps_.c_str(), 0555), 0);
  const size_t calls_before = SystemctlCalls().size();
  Signal("configured");

  ASSERT_TRUE(Shows(*driver, kRemoveManually)) << driver->Stderr() << driver->Stdout();
  EXPECT_TRUE(ShowsButtons(
      *driver, kMoveFailed,
      R"("buttons":[{"text":"Close","enabled":true},)"
      R"({"text":"Show in Folder","enabled":true},{"text":"Retry","enabled":true}])"));
  EXPECT_EQ(Preparations(*driver).size(), 1u) << Journal() << driver->Stdout();
  const std::vector<std::string> calls = SystemctlCalls();
  ASSERT_GE(calls.size(), calls_before);
  const std::vector<std::string> uninstall_calls(calls.begin() + calls_before, calls.end());
  EXPECT_EQ(uninstall_calls,
            (std::vector<std::string>{"--user disable --now " + std::string(kServiceUnit),
                                      "--user daemon-reload"}));
  EXPECT_EQ(ServiceProcesses(), std::vector<std::string>{});
  EXPECT_EQ(ReadAll(CodexPath()), kUserToml);
  EXPECT_TRUE(fs::exists(app_));

  ASSERT_EQ(::chmod(apps_.c_str(), 0755), 0);
  Signal("writable");
  ExpectDone(*driver);

  // No second preparation or stop.
  EXPECT_EQ(Preparations(*driver).size(), 1u);
  EXPECT_EQ(SystemctlCalls().size(), calls_before + uninstall_calls.size());
  // The app in the Trash with its record; nothing of it left to start.
  const std::string trash = home_ + "/.local/share/Trash";
  EXPECT_FALSE(fs::exists(app_));
  EXPECT_TRUE(fs::is_regular_file(trash + "/files/Parvel Desktop APP.app/Contents/MacOS/Parvel"));
  const std::string info = ReadAll(trash + "/info/Parvel Desktop APP.app.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + apps_ + "/Parvel%20Desktop%20APP.app\n"))
      << info;
  EXPECT_EQ(ProductFiles(home_ + "/.local/share/systemd/user"), std::vector<std::string>{});
  EXPECT_EQ(ProductFiles(home_ + "/.config/systemd/user"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(home_ + "/.config/autostart/com.parvel.app.desktop"));
  EXPECT_FALSE(fs::exists(home_ + kAppEntry));
  EXPECT_FALSE(fs::exists(home_ + kAppIcon));
  EXPECT_EQ(ServiceProcesses(), std::vector<std::string>{});
  // The device's data stays.
  EXPECT_TRUE(fs::is_regular_file(StatePath()));

  // Installed again: its first launch lists it in the menus, before the
  // service is enabled.
  fs::copy(PARVEL_STAGE_HOME_APP, app_, fs::copy_options::recursive);
  std::unique_ptr<Child> again =
      Drive({"wait:Enable Background Service", "file:" + Flag("listed")});
  ASSERT_TRUE(Shows(*again, "Enable Background Service")) << Seen(*again);
  EXPECT_TRUE(fs::is_regular_file(home_ + kAppEntry));
  EXPECT_TRUE(fs::is_regular_file(home_ + kAppIcon));
  EXPECT_EQ(ProductFiles(home_ + "/.local/share/systemd/user"), std::vector<std::string>{});
  Signal("listed");
  ExpectDone(*again);
}

// Settings the service cannot restore: the user may retry (a new request)
// or remove the app anyway.
TEST_F(UninstallE2ETest, AFailedCleanupRetriesWithANewRequestOrRemovesTheApp) {
  constexpr char kCleanupFailed[] = "Some settings may remain";
  std::unique_ptr<Child> driver = Drive(
      {"press:Enable Background Service", "wait:Welcome to Parvel Desktop APP",
       "file:" + Flag("configured"), "menu:Uninstall Parvel Desktop APP\u2026",
       "wait:Uninstall Parvel?", "press:Uninstall", std::string("wait:") + kCleanupFailed,
       "press:Retry", std::string("gone:") + kCleanupFailed, std::string("wait:") + kCleanupFailed,
       "file:" + Flag("retried"), "press:Remove App", "quit:60"});
  ASSERT_TRUE(Shows(*driver, "Welcome to Parvel Desktop APP"))
      << driver->Stderr() << driver->Stdout();
  ConfigureCodex();
  // Codex's folder no longer takes the restored file.
  ASSERT_EQ(::chmod((home_ + "/.codex").c_str(), 0500), 0);
  Signal("configured");

  ASSERT_TRUE(Await([&] { return Preparations(*driver).size() == 2; }, kDriverPace))
      << Journal();
  ASSERT_TRUE(Shows(*driver, kCleanupFailed)) << driver->Stderr();
  EXPECT_TRUE(ShowsButtons(
      *driver, kCleanupFailed,
      R"("buttons":[{"text":"Details","enabled":true},{"text":"Cancel","enabled":true},)"
      R"({"text":"Retry","enabled":true},{"text":"Remove App","enabled":true}])"));
  const std::vector<std::string> ids = Preparations(*driver);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0].size(), 36u) << ids[0];
  Signal("retried");
  ExpectDone(*driver);

  EXPECT_EQ(Preparations(*driver).size(), 2u);
  EXPECT_FALSE(fs::exists(app_));
  EXPECT_EQ(ServiceProcesses(), std::vector<std::string>{});
  // What the service could not restore stays.
  EXPECT_NE(ReadAll(CodexPath()).find("[otel"), std::string::npos);
}

}  // namespace
}  // namespace parvel::e2e
