// The in-app install as a person meets it: a release of the stage-home app
// (parvel-release) served over HTTPS with its own CA, its installed copy
// in a home folder's Applications with the service running from it under
// the stand-in systemctl, the tray driven under Xvfb with its trace on.
// "Check for updates" downloads and verifies the newer build, "Install and
// Relaunch" swaps it into place and starts it again; a release that its
// own service lifecycle would refuse is never offered. Root: the image is
// attached with squashfuse.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "tests/e2e/stand_in_systemd.h"
#include "tests/e2e/tray_driving.h"
#include "internal/updates/release_feed.h"
#include "tests/fakes/release_server.h"

namespace parvel::e2e {
namespace {

constexpr char kReady[] = "Parvel Desktop APP 1.0.6 is verified and ready to install.";

class InAppInstallE2ETest : public InstalledCopyE2ETest {
 protected:
  // defect spoils the release's payload (parvel-release make --defect).
  explicit InAppInstallE2ETest(std::string defect = "") : defect_(std::move(defect)) {}

  void SetUp() override {
    InstalledCopyE2ETest::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "squashfuse needs /dev/fuse, which only root may open";
    StartFake();
    const std::string out = dir_ + "/release";
    auto server = fakes::ReleaseServer::Start(
        {.site = out + "/site", .tls_dir = dir_ + "/tls", .log_file = dir_ + "/requests"});
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    base::ProcessOptions options;
    options.max_stderr = 4096;
    options.timeout = Scaled(std::chrono::seconds(300));
    std::vector<std::string> make = {"make", "--from", PARVEL_STAGE_HOME_APP, "--version",
                                     "1.0.6", "--out", out, "--origin", server_->Origin(),
                                     "--control-plane", fake_->URL()};
    if (!defect_.empty()) make.insert(make.end(), {"--defect", defect_});
    auto made = base::RunCommand(base::Context::Background(), PARVEL_RELEASE_TOOL, make, options);
    ASSERT_TRUE(made) << made.error().Text();
    auto text = base::ReadFileNoFollow(out + "/release.json");
    ASSERT_TRUE(text);
    release_ = boost::json::parse(*text).as_object();
    release_dir_ = out;
    // The feed as a newer build of another processor would find it: its
    // 1.0.7 before this one's 1.0.6.
    const std::string url = Str("url");
    const std::string other = std::string(updates::kPlatformArch) == "arm64" ? "amd64" : "arm64";
    boost::json::object newer = Item(Size());
    newer["version"] = newer["display_version"] = "1.0.7";
    newer["arch"] = other;
    std::string newer_url = url.substr(0, url.rfind("-v1.0.6/")) + "-v1.0.7/Parvel-1.0.7-" +
                            other + ".dmg";
    newer["url"] = newer_url;
    WriteFeed({newer, Item(Size())});

    env_.push_back("PARVEL_RELEASE_TEST_ORIGIN=" + server_->Origin());
    env_.push_back("PARVEL_RELEASE_TEST_CA_FILE=" + server_->CAFile());
    env_.push_back("QT_LOGGING_RULES=com.parvel.app.ui.debug=true");
    env_.push_back("XDG_CACHE_HOME=" + home_ + "/.cache");
    apps_ = home_ + "/Applications";
    app_ = apps_ + "/Parvel Desktop APP.app";
    ASSERT_TRUE(base::MakeDirs(apps_, 0755));
    std::filesystem::copy(out + "/installed/Parvel Desktop APP.app", app_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
    // The installed copy's own agent names the fake control plane; a
    // spoiled release gets none from the manager either.
    UseStandInSystemd(home_, env_, /*control_plane=*/defect_.empty());
  }

  void TearDown() override {
    for (pid_t pid : AppProcesses()) ::kill(pid, SIGKILL);
    // Ended the regular way, the X server takes its socket and lock along.
    if (x_server_ && x_server_->Running()) {
      ::kill(x_server_->pid(), SIGTERM);
      x_server_->Wait(10s);
    }
    server_.reset();
    InstalledCopyE2ETest::TearDown();
  }

  // Whether the driver's last showing of text also showed "Check for
  // updates" enabled.
  static bool CheckEnabledWith(Child& driver, const std::string& text) {
    const std::string shown = driver.Stdout();
    const size_t at = shown.rfind(text);
    if (at == std::string::npos) return false;
    const size_t end = shown.find('\n', at);
    return shown.substr(at, end - at).find(R"({"text":"Check for updates","enabled":true})") !=
           std::string::npos;
  }

  std::string Str(const char* key) const { return std::string(release_.at(key).as_string()); }
  int64_t Size() const { return release_.at("size").to_number<int64_t>(); }

  // The release's appcast item, its length as given.
  boost::json::object Item(int64_t length) const {
    return {{"channel", Str("channel")},
            {"version", "1.0.6"},
            {"display_version", "1.0.6"},
            {"arch", std::string(updates::kPlatformArch)},
            {"url", Str("url")},
            {"length", length},
            {"ed_signature", Str("ed_signature")}};
  }

  // Replaces the served appcast by one of items, signed as the build's.
  void WriteFeed(const std::vector<boost::json::object>& items) {
    boost::json::array array;
    for (const auto& item : items) array.push_back(item);
    const std::string json = dir_ + "/items-" + std::to_string(feeds_) + ".json";
    const std::string feed = dir_ + "/appcast-" + std::to_string(feeds_++) + ".xml";
    ASSERT_TRUE(base::WriteFileAtomic(json, boost::json::serialize(array)));
    auto made = base::RunCommand(
        base::Context::Background(), PARVEL_RELEASE_TOOL,
        {"appcast", "--key-dir", PARVEL_CODESIGN_KEY_DIR, "--items", json, "--out", feed});
    ASSERT_TRUE(made) << made.error().Text();
    const std::string url = Str("url");
    const std::string tag_dir = url.substr(0, url.rfind('/'));
    const std::string feed_url =
        tag_dir.substr(0, tag_dir.rfind('/')) + "/" + Str("channel") + "-updates/appcast.xml";
    const std::string path =
        release_dir_ + "/site" + feed_url.substr(feed_url.find('/', feed_url.find("://") + 3));
    ASSERT_EQ(::rename(feed.c_str(), path.c_str()), 0) << path;
  }

  // The trace's events of one kind, in order.
  static std::vector<boost::json::object> Events(const std::string& trace, std::string_view kind) {
    std::vector<boost::json::object> events;
    size_t at = 0;
    while ((at = trace.find("{\"event\":\"", at)) != std::string::npos) {
      const size_t end = trace.find('\n', at);
      boost::system::error_code ec;
      auto value = boost::json::parse(trace.substr(at, end - at), ec);
      at = end;
      if (ec || !value.is_object()) continue;
      if (value.as_object().at("event").as_string() == kind) events.push_back(value.as_object());
    }
    return events;
  }

  // What the installation leaves beside the app and in the temp folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    for (const std::string& dir : {apps_, home_ + "/.cache/parvel/tmp"}) {
      if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
          const std::string_view name = e->d_name;
          if (name.find(".update-") != std::string_view::npos ||
              name.starts_with("Parvel-update-")) {
            left.emplace_back(name);
          }
        }
        ::closedir(d);
      }
    }
    return left;
  }

  std::string Identity() const {
    base::ProcessOptions options;
    options.env = env_;
    auto run = base::RunProcess(base::Context::Background(), PARVEL_BUNDLE_TRUST_TOOL,
                                {"identity", app_, Str("channel"), Str("public_key")}, options);
    return run ? run->stdout_bytes : "";
  }

  // The processes that run from the app's executable.
  std::vector<pid_t> AppProcesses() const {
    std::vector<pid_t> pids;
    if (app_.empty()) return pids;
    const std::string executable = app_ + "/Contents/MacOS/Parvel";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
      if (!link_ec && target.string() == executable) {
        pids.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
      }
    }
    return pids;
  }

  // An X server of the test's own that outlives the driver, so the
  // relaunched app has a display to run on; the driver on it, trace on.
  std::unique_ptr<Child> DriveOnOwnDisplay(std::vector<std::string> steps) {
    if (!x_server_) {
      const int display = 200 + static_cast<int>(::getpid() % 700);
      x_server_ = Start("/usr/bin/Xvfb", {":" + std::to_string(display), "-screen", "0",
                                          "1280x800x24", "-nolisten", "tcp"});
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
      EXPECT_TRUE(Await([&] { return base::Exists(socket).value_or(false); }, 30s));
      env_.push_back("DISPLAY=:" + std::to_string(display));
    }
    const auto step = std::chrono::duration_cast<std::chrono::seconds>(Scaled(60s));
    steps.insert(steps.begin(), {"--timeout", std::to_string(step.count()), "--app", app_,
                                 "--background", "systemd"});
    return Start(PARVEL_TRAY_DRIVER, std::move(steps));
  }

  const std::string defect_;
  std::unique_ptr<fakes::ReleaseServer> server_;
  std::unique_ptr<Child> x_server_;
  boost::json::object release_;
  std::string release_dir_;
  int feeds_ = 0;
};

TEST_F(InAppInstallE2ETest, ChecksDownloadsVerifiesInstallsAndRelaunches) {
  std::unique_ptr<Child> driver =
      DriveOnOwnDisplay({"press:Enable Background Service", "wait:Welcome to Parvel Desktop APP",
             "press:Check for updates", std::string("wait:") + kReady,
             "press:Install and Relaunch", "quit:40"});
  EXPECT_EQ(driver->Wait(400s), 0) << Seen(*driver);
  const std::string trace = driver->Stderr();

  std::vector<std::string> phases;
  double last_progress = -1;
  bool rising = true;
  for (const auto& e : Events(trace, "update_strip")) {
    const std::string phase(e.at("phase").as_string());
    if (phase == "downloading") {
      const double p = e.at("progress").to_number<double>();
      rising = rising && p >= last_progress;
      last_progress = p;
    }
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_TRUE(rising) << trace;
  EXPECT_EQ(phases, (std::vector<std::string>{"idle", "checking", "downloading", "verifying",
                                              "ready", "installing"}))
      << trace;

  std::string download;
  for (const auto& e : Events(trace, "in_app_install")) {
    if (e.at("step").as_string() == "download") download = std::string(e.at("url").as_string());
  }
  // http://127.0.0.1:<port>/<upper-case UUID>/Parvel.dmg
  const std::string prefix = "http://127.0.0.1:", suffix = "/Parvel.dmg";
  ASSERT_TRUE(download.starts_with(prefix) && download.ends_with(suffix)) << download;
  const std::string path = download.substr(download.find('/', prefix.size()));
  EXPECT_EQ(path.size(), 1 + 36 + suffix.size()) << download;
  EXPECT_EQ(path.find_first_not_of("/0123456789ABCDEF-"), path.size() - suffix.size() + 1)
      << download;
  int images = 0;
  for (const auto& r : server_->Requests()) images += r.target.ends_with(".dmg");
  EXPECT_EQ(images, 1);

  // Only the popover showed: no window of the installer's own.
  const std::string shown = driver->Stdout();
  for (size_t at = 0, end; at < shown.size(); at = end + 1) {
    end = shown.find('\n', at);
    if (end == std::string::npos) end = shown.size();
    const std::string line = shown.substr(at, end - at);
    size_t windows = 0;
    for (size_t w = line.find("{\"title\""); w != std::string::npos; w = line.find("{\"title\"", w + 1)) {
      ++windows;
    }
    EXPECT_LE(windows, 1u) << line;
  }
  EXPECT_EQ(Identity(), Str("identity") + "\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(Await([&] { return !AppProcesses().empty(); }, 15s));
}

// The driver killed just after the install's download began: the app is
// the old build or the new one, whole; the next run ends with the new one
// and leaves nothing of the kill behind.
TEST_F(InAppInstallE2ETest, AKillDuringTheInstallLeavesOneWholeBuild) {
  {
    std::unique_ptr<Child> driver = DriveOnOwnDisplay(
        {"press:Enable Background Service", "wait:Welcome to Parvel Desktop APP",
         "press:Check for updates", std::string("wait:") + kReady,
         "press:Install and Relaunch", "quit:40"});
    ASSERT_TRUE(Await([&] {
      return driver->Stderr().find(R"("step":"download")") != std::string::npos;
    }, kDriverPace)) << Seen(*driver);
    std::this_thread::sleep_for(300ms);
    ::kill(-driver->pid(), SIGKILL);
    driver->Wait(30s);
  }
  // A relaunch may have started the new build, which registers its
  // service itself: back to a service that is not registered, so the next
  // run starts as the first did.
  for (pid_t pid : AppProcesses()) ::kill(pid, SIGKILL);
  (void)Systemctl("stop");
  ASSERT_TRUE(base::RemoveAll(home_ + "/.local/share/systemd/user"));
  const std::string after_kill = Identity();
  EXPECT_TRUE(after_kill == Str("installed_identity") + "\n" ||
              after_kill == Str("identity") + "\n")
      << after_kill;

  // Again: an install when the old build survived, a check otherwise.
  const bool installed = after_kill == Str("identity") + "\n";
  std::vector<std::string> steps = {"press:Enable Background Service",
                                    "wait:Welcome to Parvel Desktop APP",
                                    "press:Check for updates"};
  if (installed) {
    steps.push_back("wait:Parvel Desktop APP is up to date.");
  } else {
    steps.insert(steps.end(), {std::string("wait:") + kReady, "press:Install and Relaunch",
                               "quit:40"});
  }
  std::unique_ptr<Child> again = DriveOnOwnDisplay(steps);
  EXPECT_EQ(again->Wait(kDriverPace * 2), 0) << Seen(*again);
  EXPECT_EQ(Identity(), Str("identity") + "\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The feed changed once the update is ready (its length one byte more):
// the framework finds no item for the verified image, nothing changes.
TEST_F(InAppInstallE2ETest, AFeedChangedAfterReadyInstallsNothing) {
  std::unique_ptr<Child> driver = DriveOnOwnDisplay(
      {"press:Enable Background Service", "wait:Welcome to Parvel Desktop APP",
       "press:Check for updates", std::string("wait:") + kReady, "touch:" + Flag("ready"),
       "file:" + Flag("rewritten"), "press:Install and Relaunch",
       "wait:Couldn\u2019t install the update. Check for updates and try again."});
  ASSERT_TRUE(Await([&] { return base::Exists(Flag("ready")).value_or(false); }, kDriverPace))
      << Seen(*driver);
  WriteFeed({Item(Size() + 1)});
  Signal("rewritten");
  EXPECT_EQ(driver->Wait(kDriverPace), 0) << Seen(*driver);
  EXPECT_TRUE(CheckEnabledWith(*driver, "Couldn\u2019t install the update")) << Seen(*driver);
  EXPECT_EQ(Identity(), Str("installed_identity") + "\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// With the background-update defaults handed over, the scheduler lock
// decides, and it refuses the superuser.
TEST_F(InAppInstallE2ETest, TheSchedulerLockKeepsAManualInstallOut) {
  std::unique_ptr<Child> driver = DriveOnOwnDisplay(
      {"--background-updates", "press:Enable Background Service",
       "wait:Welcome to Parvel Desktop APP", "press:Check for updates",
       std::string("wait:") + kReady, "press:Install and Relaunch",
       "wait:An automatic update is in progress. Try again when it finishes."});
  EXPECT_EQ(driver->Wait(kDriverPace * 2), 0) << Seen(*driver);
  EXPECT_TRUE(CheckEnabledWith(*driver, "An automatic update is in progress")) << Seen(*driver);
  EXPECT_EQ(Identity(), Str("installed_identity") + "\n");
}

// A signed release whose service agent names no control plane, with none
// in the service manager's environment: installed, it could neither pair
// nor start its service nor give way to another build. It is never offered
// as ready; the check fails as a download that did not verify, the log
// says why, and the installed app stays as it was with nothing left over.
class InAppRefusalE2ETest : public InAppInstallE2ETest {
 protected:
  InAppRefusalE2ETest() : InAppInstallE2ETest("no-control-plane") {}
};

TEST_F(InAppRefusalE2ETest, ABuildItsOwnLifecycleRefusesIsNeverOffered) {
  const std::string failed = "Couldn\u2019t download or verify the update. Try again.";
  std::unique_ptr<Child> driver = DriveOnOwnDisplay(
      {"press:Enable Background Service", "wait:Welcome to Parvel Desktop APP",
       "press:Check for updates", "wait:" + failed});
  EXPECT_EQ(driver->Wait(kDriverPace * 2), 0) << Seen(*driver);
  EXPECT_TRUE(CheckEnabledWith(*driver, failed)) << Seen(*driver);
  EXPECT_EQ(driver->Stdout().find("ready to install"), std::string::npos) << Seen(*driver);
  const std::string trace = driver->Stderr();
  // The strip's own trace: it came to the verification and showed the
  // failure there, never the ready phase.
  std::vector<std::string> phases;
  bool failure_shown = false;
  for (const auto& e : Events(trace, "update_strip")) {
    phases.emplace_back(e.at("phase").as_string());
    const boost::json::value& error = e.at("error");
    failure_shown = failure_shown || (error.is_string() && error.as_string() == failed);
  }
  EXPECT_NE(std::count(phases.begin(), phases.end(), "verifying"), 0) << trace;
  EXPECT_TRUE(failure_shown) << trace;
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "ready"), 0) << trace;
  const std::string why =
      "com.parvel.app updates error: The downloaded update will not be installed: the app's "
      "service agent names no control plane\n";
  const size_t said = trace.find(why);
  EXPECT_NE(said, std::string::npos) << trace;
  EXPECT_EQ(trace.find(why, said + 1), std::string::npos) << "said more than once\n" << trace;
  EXPECT_EQ(Identity(), Str("installed_identity") + "\n");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A managed copy never checks: its button says so and stays disabled.
TEST_F(InAppInstallE2ETest, AManagedCopyOffersNoCheck) {
  const std::string info_path = app_ + "/Contents/Info.plist";
  auto info = base::ReadFileNoFollow(info_path);
  ASSERT_TRUE(info);
  const size_t dict = info->find("<dict>");
  ASSERT_NE(dict, std::string::npos);
  info->insert(dict + 6, "<key>ParvelDistribution</key><string>apple-business</string>");
  ASSERT_TRUE(base::WriteFileAtomic(info_path, *info, {.mode = 0644}));
  std::unique_ptr<Child> driver = DriveOnOwnDisplay({"wait:Managed by your organization"});
  EXPECT_EQ(driver->Wait(kDriverPace), 0) << Seen(*driver);
  const std::string shown = driver->Stdout();
  EXPECT_NE(shown.find(R"({"text":"Managed by your organization","enabled":false})"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("Check for updates"), std::string::npos);
}

}  // namespace
}  // namespace parvel::e2e
