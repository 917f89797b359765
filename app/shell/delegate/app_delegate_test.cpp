#include "app/shell/delegate/app_delegate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"

namespace parvel::app::shell {
namespace {

using namespace std::chrono_literals;
using screens::ProductStatusKind;

class RecordingApplication final : public Application {
 public:
  void Terminate() override { ++terminated; }
  Executor& MainExecutor() override { return executor; }

  int terminated = 0;
  ManualExecutor executor;
};

class FakeTray final : public Tray {
 public:
  FakeTray(const screens::ProductStatus& status, bool visible, std::function<void()> shown)
      : items(screens::BaseContextMenu("1.0.5", status.MenuOrganization())),
        visible_(visible),
        shown_(std::move(shown)) {}

  void Update(const screens::ProductStatus& status) override {
    statuses.push_back(status);
    items[1].title = status.MenuOrganization();
  }
  void ShowPopover() override {
    if (!visible_ || popover) return;
    popover = true;
    ++showings;
    shown_();
    on_interaction_changed();
  }
  bool StatusItemVisible() const override { return visible_; }
  void SetStatusItemVisible(bool visible) override { visible_ = visible; }
  size_t ContextMenuItemCount() const override { return items.size(); }
  void InsertContextMenuItem(size_t index, screens::MenuItem item) override {
    items.insert(items.begin() + static_cast<long>(index), std::move(item));
  }

  std::vector<screens::MenuItem> items;
  std::vector<screens::ProductStatus> statuses;
  std::vector<TrayContent> contents;
  bool popover = false;
  int showings = 0;

 private:
  bool visible_;
  std::function<void()> shown_;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-delegate");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    installed_ = dir_ + "/Applications/Parvel Desktop APP.app";
    elsewhere_ = dir_ + "/Downloads/Parvel Desktop APP.app";
    for (const std::string& bundle : {installed_, elsewhere_}) {
      ASSERT_TRUE(base::MakeDirs(bundle + "/Contents/MacOS", 0755));
      ASSERT_TRUE(base::WriteFileAtomic(bundle + "/Contents/MacOS/Parvel", "exe",
                                        {.mode = 0755, .sync_dir = false}));
    }
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  std::unique_ptr<AppDelegate> Make(const std::string& bundle) {
    AppDelegateOptions options;
    options.make_service_client = [](const std::string&) { return nullptr; };
    options.defaults = defaults_;
    options.launch_agents = agents_;
    options.terminate_orphans = [] { return true; };
    options.arguments = arguments_;
    options.make_update_ports = [this](const std::string&) { return UpdatePorts(); };
    return std::make_unique<AppDelegate>(
        application_, bundle,
        [this](const screens::ProductStatus& status, const TrayContent& content, bool visible,
               std::function<void()> shown) {
          auto tray = std::make_unique<FakeTray>(status, visible, std::move(shown));
          tray->contents.push_back(content);
          tray_ = tray.get();
          return tray;
        },
        InstallationGate(dir_ + "/Applications", [&](const std::string&) { return legacy_; }),
        options);
  }

  std::vector<std::string> MenuTitles() const { return screens::MenuTitles(tray_->items); }

  // A dev build whose update journal permits build_ for kToken; every
  // call is recorded.
  BackgroundUpdatePorts UpdatePorts() {
    BackgroundUpdatePorts ports = NoChannelUpdatePorts();
    ports.channel = [] { return service_client::InAppUpdateChannel::kDev; };
    ports.relaunch_build = [this](std::string_view token) -> std::optional<std::string> {
      update_calls_.push_back("relaunchBuild " + std::string(token));
      return build_;
    };
    ports.acknowledge_tray = [this](std::string_view token, const std::string& build) {
      update_calls_.push_back("acknowledgeTray " + std::string(token) + " " + build +
                              (tray_ && tray_->StatusItemVisible() ? " shown" : " hidden"));
      return acknowledged_;
    };
    return ports;
  }

  static constexpr std::string_view kToken = "6F1C1E8A-3B0E-4C2D-9A57-1E2F3A4B5C6D";
  std::vector<std::string> arguments_;
  std::optional<std::string> build_ = "1.0.6|abc";
  bool acknowledged_ = true;
  std::vector<std::string> update_calls_;

  std::string dir_, installed_, elsewhere_;
  bool legacy_ = false;
  std::shared_ptr<platform::fake::MemoryDefaults> defaults_ =
      std::make_shared<platform::fake::MemoryDefaults>();
  std::shared_ptr<platform::fake::MemoryLaunchAgents> agents_ =
      std::make_shared<platform::fake::MemoryLaunchAgents>();
  RecordingApplication application_;
  FakeTray* tray_ = nullptr;
};

TEST_F(AppDelegateTest, InstalledCopyLaunchesTheWholeTray) {
  auto delegate = Make(installed_);
  EXPECT_EQ(delegate->CurrentInstallationState(), InstallationState::kCanonical);
  EXPECT_EQ(delegate->BundledVersion(), "0.0.0");  // no Info.plist
  EXPECT_EQ(tray_, nullptr);                       // nothing before launch
  delegate->ApplicationDidFinishLaunching();
  ASSERT_NE(tray_, nullptr);

  EXPECT_EQ(MenuTitles(), (std::vector<std::string>{"Parvel Desktop APP 1.0.5", "Not connected",
                                                    "-", "Uninstall Parvel Desktop APP\u2026",
                                                    "Quit Parvel Desktop APP"}));
  EXPECT_EQ(tray_->contents[0].installation_state, InstallationState::kCanonical);
  // The first status at once comes from the models: the agent is not
  // registered, so the background item is needed.
  ASSERT_FALSE(tray_->statuses.empty());
  EXPECT_EQ(tray_->statuses.back().kind, ProductStatusKind::kBackgroundItemRequired);
  EXPECT_EQ(delegate->Presentation().CurrentStatus().HeaderSubtitle(), "Get started");
  // A launch by hand opens the popover; the executable is watched.
  EXPECT_TRUE(tray_->popover);
  EXPECT_TRUE(delegate->WatchingInstallation());

  // Every change of either model reaches the menu bar.
  const size_t before = tray_->statuses.size();
  delegate->BackgroundService().verified_ready = true;
  delegate->BackgroundService().PublishStatus(BackgroundServiceState::Enabled());
  EXPECT_EQ(tray_->statuses.size(), before + 1);
  EXPECT_EQ(tray_->statuses.back().kind, ProductStatusKind::kSignedOut);
  screens::OnboardingStatusProjection bound;
  bound.login_state = "enabled";
  bound.state = "bound";
  bound.organization_name = "Example Org";
  delegate->Onboarding().Status().Set(bound);
  EXPECT_EQ(tray_->statuses.back().kind, ProductStatusKind::kReporting);
  EXPECT_EQ(tray_->items[1].title, "Example Org");
  application_.executor.RunDue();
  EXPECT_EQ(application_.terminated, 0);
}

TEST_F(AppDelegateTest, CopyElsewhereShowsTheMoveNoticeOnly) {
  for (bool legacy : {false, true}) {
    legacy_ = legacy;
    auto delegate = Make(legacy ? installed_ : elsewhere_);
    delegate->ApplicationDidFinishLaunching();
    SCOPED_TRACE(legacy);
    EXPECT_EQ(tray_->contents[0].installation_state,
              legacy ? InstallationState::kLegacyInstallationPresent
                     : InstallationState::kMoveToApplications);
    EXPECT_EQ(MenuTitles(), (std::vector<std::string>{"Parvel Desktop APP 1.0.5", "Not connected",
                                                      "-", "Quit Parvel Desktop APP"}));
    EXPECT_FALSE(delegate->WatchingInstallation());
    EXPECT_TRUE(tray_->popover);  // still opens on a launch by hand
    // Touching it changes nothing: it is not watched.
    ASSERT_TRUE(base::WriteFileAtomic(elsewhere_ + "/Contents/MacOS/Parvel", "new",
                                      {.mode = 0755, .sync_dir = false}));
    application_.executor.Advance(10s);
    EXPECT_EQ(application_.terminated, 0);
  }
}

TEST_F(AppDelegateTest, ReplacedExecutableQuitsAtTheNextCheck) {
  const std::string exe = installed_ + "/Contents/MacOS/Parvel";
  const struct {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"rewritten in place",
       [&] {
         std::ofstream(exe, std::ios::app) << "x";
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
       }},
      {"replaced",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(exe, "exe", {.mode = 0755, .sync_dir = false})); }},
      {"removed", [&] { ASSERT_EQ(::unlink(exe.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::WriteFileAtomic(exe, "exe", {.mode = 0755, .sync_dir = false}));
    application_.terminated = 0;
    auto delegate = Make(installed_);
    delegate->ApplicationDidFinishLaunching();
    application_.executor.Advance(6s);  // three quiet checks
    EXPECT_EQ(application_.terminated, 0);
    c.change();
    application_.executor.Advance(1999ms);
    EXPECT_EQ(application_.terminated, 0);
    application_.executor.Advance(1ms);
    EXPECT_EQ(application_.terminated, 1);
    EXPECT_FALSE(delegate->WatchingInstallation());
    application_.executor.Advance(10s);
    EXPECT_EQ(application_.terminated, 1);
  }
  // Termination stops the watch, and so does the delegate's end: its
  // tasks then do nothing.
  ASSERT_TRUE(base::WriteFileAtomic(exe, "exe", {.mode = 0755, .sync_dir = false}));
  auto delegate = Make(installed_);
  delegate->ApplicationDidFinishLaunching();
  delegate->ApplicationWillTerminate();
  EXPECT_FALSE(delegate->WatchingInstallation());
  auto gone = Make(installed_);
  gone->ApplicationDidFinishLaunching();
  gone.reset();
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  application_.terminated = 0;
  application_.executor.Advance(10s);
  EXPECT_EQ(application_.terminated, 0);
}

TEST_F(AppDelegateTest, ReopenShowsThePopoverOfAVisibleTray) {
  auto delegate = Make(installed_);
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(false));  // no tray yet: nothing
  delegate->ApplicationDidFinishLaunching();
  EXPECT_EQ(tray_->showings, 1);
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(false));
  EXPECT_EQ(tray_->showings, 1);  // already open
  tray_->popover = false;
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(true));
  EXPECT_EQ(tray_->showings, 2);
  tray_->popover = false;
  tray_->SetStatusItemVisible(false);
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(false));
  EXPECT_EQ(tray_->showings, 2);
  application_.executor.Advance(1s);
  EXPECT_EQ(application_.terminated, 0);
}

// A launch by hand shows its popover once the first status is in, so it
// never flashes through the placeholder of a service still being checked,
// but never later than 300 ms.
TEST_F(AppDelegateTest, TheLaunchsPopoverWaitsForTheFirstStatusAtMost300ms) {
  ASSERT_TRUE(defaults_->Set(kFirstLaunchHandledKey, int64_t{2}));
  agents_->SetStatus(platform::kServiceAgentPlistName, platform::LaunchAgentStatus::kEnabled);
  auto delegate = Make(installed_);
  delegate->ApplicationDidFinishLaunching();
  // Enabled but not yet verified: the service is being checked.
  EXPECT_EQ(delegate->BackgroundService().CurrentState(), BackgroundServiceState::Registering());
  EXPECT_FALSE(tray_->popover);
  application_.executor.Advance(299ms);
  EXPECT_FALSE(tray_->popover);
  application_.executor.Advance(1ms);
  EXPECT_TRUE(tray_->popover);
  EXPECT_EQ(tray_->showings, 1);
}

TEST_F(AppDelegateTest, ARelaunchedTrayOpensOnlyOnThePermittedBuildAndAcknowledges) {
  arguments_ = {"--parvel-background-relaunch", "6f1c1e8a-3b0e-4c2d-9a57-1e2f3a4b5c6d"};
  auto delegate = Make(installed_);
  delegate->ApplicationDidFinishLaunching();
  ASSERT_NE(tray_, nullptr);
  // The acknowledgement waits for the event loop, the status item shown.
  EXPECT_EQ(update_calls_, std::vector<std::string>{"relaunchBuild " + std::string(kToken)});
  application_.executor.RunDue();
  EXPECT_EQ(update_calls_,
            (std::vector<std::string>{"relaunchBuild " + std::string(kToken),
                                      "acknowledgeTray " + std::string(kToken) + " 1.0.6|abc shown"}));
  EXPECT_EQ(application_.terminated, 0);
  // Started as by the updater: no popover, the rest of the tray as usual.
  EXPECT_FALSE(tray_->popover);
  EXPECT_TRUE(delegate->WatchingInstallation());
  EXPECT_EQ(MenuTitles(), (std::vector<std::string>{
                              "Parvel Desktop APP 1.0.5", "Not connected", "-",
                              "Update Settings\u2026", "Uninstall Parvel Desktop APP\u2026",
                              "Quit Parvel Desktop APP"}));
}

TEST_F(AppDelegateTest, ARelaunchThatIsNotPermittedQuitsSilently) {
  arguments_ = {"--parvel-background-relaunch", std::string(kToken)};
  {
    // No build: nothing shows and the service is never asked.
    build_.reset();
    auto delegate = Make(installed_);
    delegate->ApplicationDidFinishLaunching();
    application_.executor.RunDue();
    EXPECT_EQ(application_.terminated, 1);
    EXPECT_EQ(tray_, nullptr);
    EXPECT_FALSE(delegate->WatchingInstallation());
    EXPECT_EQ(agents_->Calls(), std::vector<std::string>{});
  }
  {
    // The acknowledgement refused: the tray goes before it starts.
    build_ = "1.0.6|abc";
    acknowledged_ = false;
    auto delegate = Make(installed_);
    delegate->ApplicationDidFinishLaunching();
    application_.executor.RunDue();
    EXPECT_EQ(application_.terminated, 2);
    EXPECT_FALSE(delegate->WatchingInstallation());
  }
}

TEST_F(AppDelegateTest, AnythingButAnExactRelaunchLineIsAnOrdinaryLaunch) {
  const std::vector<std::vector<std::string>> lines = {
      {"--parvel-background-relaunch"},
      {"--parvel-background-relaunch", "6F1C1E8A-3B0E-4C2D-9A57-1E2F3A4B5C6"},
      {"--parvel-background-relaunch", "{6F1C1E8A-3B0E-4C2D-9A57-1E2F3A4B5C6D}"},
      {"--parvel-background-relaunch", std::string(kToken), "extra"},
      {"--other", std::string(kToken)},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.size() > 1 ? line[1] : line[0]);
    arguments_ = line;
    update_calls_.clear();
    auto delegate = Make(installed_);
    delegate->ApplicationDidFinishLaunching();
    application_.executor.Advance(1s);
    EXPECT_EQ(update_calls_, std::vector<std::string>{});
    ASSERT_NE(tray_, nullptr);
    EXPECT_TRUE(tray_->popover);
  }
  // A copy outside the install folder is not the updater's to relaunch.
  arguments_ = {"--parvel-background-relaunch", std::string(kToken)};
  auto delegate = Make(elsewhere_);
  delegate->ApplicationDidFinishLaunching();
  EXPECT_EQ(update_calls_, std::vector<std::string>{});
  EXPECT_EQ(application_.terminated, 0);
}

}  // namespace
}  // namespace parvel::app::shell
