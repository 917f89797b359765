/*
 * Drives AppDelegate through launch, reopen, idleness, background-update relaunch and termination,
 * using fakes in place of the platform. A recording application counts Terminate calls and owns
 * the ManualExecutor whose clock the tests advance to reach timed checks. A tray fake records
 * statuses, menu items and popover showings, and scripted update ports log each call in order.
 * Make wires these fakes and the fixture's fields into AppDelegateOptions and keeps the tray the
 * delegate creates in tray_. Tests set those fields before calling Make, since the ports read them
 * on every call, and case loops reset them on each pass.
 */
#include "app/shell/delegate/app_delegate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/updates/child_runner.h"
#include "app/updates/worker_places.h"
#include "internal/base/files.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"
#include "tests/fakes/time_scale.h"

namespace parvel::app::shell {
namespace {

using namespace std::chrono_literals;
using screens::ProductStatusKind;

// Counts each quit request instead of ending the process. Its ManualExecutor is the main executor,
// so timed work runs only when a test calls RunDue, Advance or WaitForPosted.
class RecordingApplication final : public Application {
 public:
  void Terminate() override { ++terminated; }
  Executor& MainExecutor() override { return executor; }

  int terminated = 0;
  ManualExecutor executor;
};

// Menu-bar tray fake: keeps a context menu built from the base menu, records every status passed
// to Update, and counts the popover openings that actually happen.
class FakeTray final : public Tray {
 public:
  // The menu starts from BaseContextMenu with version "1.0.5" and the status's organization line;
  // shown is called on each real opening of the popover.
  FakeTray(const screens::ProductStatus& status, bool visible, std::function<void()> shown)
      : items(screens::BaseContextMenu("1.0.5", status.MenuOrganization())),
        visible_(visible),
        shown_(std::move(shown)) {}

  void Update(const screens::ProductStatus& status) override {
    statuses.push_back(status);
    // Index 1 is the organization line of the base menu: "Not connected" at first, then e.g.
    // "Example Org" once onboarding reports a bound organization.
    items[1].title = status.MenuOrganization();
  }
  void ShowPopover() override {
    // A hidden status item or an already open popover makes the call a no-op. Because of this,
    // showings stays at 1 on a repeated reopen, and a test must clear popover by hand to open it
    // again.
    if (!visible_ || popover) return;
    popover = true;
    ++showings;
    shown_();
    // on_interaction_changed is not declared here, so it comes from Tray; it runs after shown_,
    // once the popover counts as open.
    on_interaction_changed();
  }
  bool StatusItemVisible() const override { return visible_; }
  void SetStatusItemVisible(bool visible) override { visible_ = visible; }
  size_t ContextMenuItemCount() const override { return items.size(); }
  void InsertContextMenuItem(size_t index, screens::MenuItem item) override {
    // Inserting at index shifts later items, e.g. "Update Settings…" lands at 3, just after the
    // separator, for an eligible build.
    items.insert(items.begin() + static_cast<long>(index), std::move(item));
  }

  // Tests set tracking to stand for an open context menu, which alone makes the delegate not idle
  // for an automatic update.
  bool TrackingContextMenu() const override { return tracking; }

  std::vector<screens::MenuItem> items;
  std::vector<screens::ProductStatus> statuses;
  bool tracking = false;
  // Holds the TrayContent passed when Make's factory creates the tray; tests read contents[0] for
  // the installation state.
  std::vector<TrayContent> contents;
  bool popover = false;
  int showings = 0;

 private:
  bool visible_;
  std::function<void()> shown_;
};

class AppDelegateTest : public ::testing::Test {
 public:
  // Builds a temp tree with two bundles, each holding an executable "Contents/MacOS/Parvel" with
  // mode 0755. Only the one under dir_/Applications sits where the InstallationGate in Make looks,
  // so it launches as kCanonical; the Downloads copy gets kMoveToApplications.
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
  // Removes the whole temp tree, menu entry and worker files included.
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  // Returns a delegate for bundle wired to the fixture's fakes. change runs after every default is
  // set, so a test's override of any option wins. tray_ stays null until the delegate asks the
  // factory for a tray, which the tests show happens only at launch.
  std::unique_ptr<AppDelegate> Make(const std::string& bundle,
                                    std::function<void(AppDelegateOptions&)> change = nullptr) {
    AppDelegateOptions options;
    // No service client at all; the models start from their unconnected state, hence "Not
    // connected".
    options.make_service_client = [](const std::string&) { return nullptr; };
    options.defaults = defaults_;
    options.launch_agents = agents_;
    options.menu_entry = std::make_shared<platform::linux_os::DesktopMenuEntry>(
        platform::linux_os::DesktopMenuEntryOptions{.applications_dir = MenuEntryDir(),
                                                    .icon_dir = dir_ + "/icons"});
    // Reports success at once, so cleaning up orphans never holds up a launch.
    options.terminate_orphans = [] { return true; };
    options.arguments = arguments_;
    // Every call builds a fresh set of ports, and each port reads the fixture fields only when it
    // is called, so a field changed mid-test is seen at the next poll.
    options.make_update_ports = [this](const std::string&) { return UpdatePorts(); };
    // A set current_bundle_ overrides the launch bundle, standing for an app moved since it
    // started; the eligibility test expects such a build to stay out of updates.
    options.current_bundle = [this, bundle]() -> std::optional<std::string> {
      return current_bundle_.value_or(bundle);
    };
    options.show_installing_alert = [this] {
      // The lock was let go before the alert.
      update_calls_.push_back("alert");
      ++alerts_;
    };
    // Nothing of this user's update places.
    options.updater_host = [] { return std::optional<UpdaterHost>(); };
    // Applied last so a test can replace any option above, e.g. the settings window factory or the
    // registration port.
    if (change) change(options);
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
  std::string MenuEntryDir() const { return dir_ + "/applications"; }
  bool HasMenuEntry() const {
    // Checks the desktop file without following a symlink; the entry exists only while the
    // installation is canonical.
    return base::IsRegularFileNoFollow(MenuEntryDir() + "/com.parvel.app.desktop");
  }

  // The build's update calls as the fields below script them (with a
  // channel, an eligible dev build); every call but the registration's is
  // recorded in order.
  BackgroundUpdatePorts UpdatePorts() {
    // Starts from the ports of a build without a channel and replaces each one the tests script.
    BackgroundUpdatePorts ports = NoChannelUpdatePorts();
    ports.channel = [this] { return channel_; };
    ports.code_valid = [this] { return code_valid_; };
    ports.superuser = [this] { return superuser_; };
    // A reset build_ stands for a token with no build behind it, which makes a relaunched tray
    // quit at once.
    ports.relaunch_build = [this](std::string_view token) -> std::optional<std::string> {
      update_calls_.push_back("relaunchBuild " + std::string(token));
      return build_;
    };
    ports.acknowledge_tray = [this](std::string_view token, const std::string& build) {
      update_calls_.push_back("acknowledgeTray " + std::string(token) + " " + build +
                              (tray_ && tray_->StatusItemVisible() ? " shown" : " hidden"));
      return acknowledged_;
    };
    ports.permits_tray_launch = [this](std::string_view token, const std::string& build) {
      update_calls_.push_back("permitsTrayLaunch " + std::string(token) + " " + build);
      return permits_;
    };
    ports.blocks_tray_opening = [this] {
      update_calls_.push_back("blocksTrayOpening");
      // Blocked again just after the lock was taken.
      const bool again = tray_lock_blocks_ && just_locked_;
      just_locked_ = false;
      return blocks_ || again;
    };
    ports.acquire_tray_lock = [this] {
      update_calls_.push_back("Tray.lock");
      // The kind comes from lock_ with no descriptor; only kAcquired opens /dev/null, so the
      // delegate has a real descriptor to hold and close.
      updates::LockResult result{lock_, base::UniqueFd(), ""};
      if (lock_ == updates::LockResult::Kind::kAcquired) {
        result.fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        just_locked_ = true;
      }
      return result;
    };
    ports.recover_legacy_commit = [this] {
      update_calls_.push_back("recoverLegacyCommit");
      return legacy_recovery_;
    };
    ports.registration = [this](const base::Context&,
                                std::string_view command) -> std::optional<int32_t> {
      // Tests poll Registrations from the main thread while this port may be called from the
      // delegate's own worker, so both sides take registrations_mu_.
      std::lock_guard lock(registrations_mu_);
      registrations_.emplace_back(command);
      // Every registration reports status 1, whatever the command.
      return 1;
    };
    return ports;
  }
  std::vector<std::string> Registrations() {
    std::lock_guard lock(registrations_mu_);
    // Returns a copy taken under the lock, so the caller never reads the vector while it grows.
    return registrations_;
  }
  // Runs what the app's tasks posted until want() holds or 2 s passed.
  template <typename Want>
  bool Await(Want want) {
    // At most 400 rounds, each waiting up to 5 ms for a post: 400 × 5 ms gives the 2 s limit. Due
    // tasks run first, so work already queued is seen without any wait.
    for (int i = 0; i < 400 && !want(); ++i) {
      application_.executor.RunDue();
      if (!want()) application_.executor.WaitForPosted(5ms);
    }
    return want();
  }

  // Uppercase; the relaunch test passes the lowercase form on the command line, yet the ports
  // receive this spelling, so the delegate accepts either case and hands on the uppercase one.
  static constexpr std::string_view kToken = "6F1C1E8A-3B0E-4C2D-9A57-1E2F3A4B5C6D";
  std::vector<std::string> arguments_;
  // Nothing: a build that takes no background updates.
  std::optional<service_client::InAppUpdateChannel> channel_;
  bool code_valid_ = true;
  bool superuser_ = false;
  std::optional<std::string> current_bundle_;  // nothing: the bundle itself
  // The build answered for any token; the "version|id" shape shows up verbatim in the recorded
  // calls.
  std::optional<std::string> build_ = "1.0.6|abc";
  bool acknowledged_ = true;
  bool permits_ = true;
  bool blocks_ = false;
  bool tray_lock_blocks_ = false;
  bool just_locked_ = false;
  // kBusy or kUnsafe stand for a lock held elsewhere or not safe to take; the eligible-launch test
  // expects each to quit.
  updates::LockResult::Kind lock_ = updates::LockResult::Kind::kAcquired;
  // kClear means no legacy commit is left; once the delegate sees it, it stops asking (relaunch
  // test, after 59 s).
  LegacyCommitRecovery legacy_recovery_ = LegacyCommitRecovery::kClear;
  int alerts_ = 0;
  std::vector<std::string> update_calls_;
  std::mutex registrations_mu_;
  std::vector<std::string> registrations_;

  std::string dir_, installed_, elsewhere_;
  bool legacy_ = false;
  std::shared_ptr<platform::fake::MemoryDefaults> defaults_ =
      std::make_shared<platform::fake::MemoryDefaults>();
  std::shared_ptr<platform::fake::MemoryLaunchAgents> agents_ =
      std::make_shared<platform::fake::MemoryLaunchAgents>();
  RecordingApplication application_;
  // Not owned: the delegate owns the tray. Tests reset this to null before each case so a tray
  // from an earlier delegate is not inspected.
  FakeTray* tray_ = nullptr;
};

TEST_F(AppDelegateTest, InstalledCopyLaunchesTheWholeTray) {
  auto delegate = Make(installed_);
  EXPECT_EQ(delegate->CurrentInstallationState(), InstallationState::kCanonical);
  // The fake bundle has no Info.plist, so the bundled version falls back to "0.0.0".
  EXPECT_EQ(delegate->BundledVersion(), "0.0.0");  // no Info.plist
  EXPECT_EQ(tray_, nullptr);                       // nothing before launch
  delegate->ApplicationDidFinishLaunching();
  ASSERT_NE(tray_, nullptr);

  // No "Update Settings…" here because channel_ is empty; "Uninstall…" appears only for the
  // canonical copy, as the move-notice test shows by its absence.
  EXPECT_EQ(MenuTitles(), (std::vector<std::string>{"Parvel Desktop APP 1.0.5", "Not connected",
                                                    "-", "Uninstall Parvel Desktop APP\u2026",
                                                    "Quit Parvel Desktop APP"}));
  EXPECT_EQ(tray_->contents[0].installation_state, InstallationState::kCanonical);
  // The first status at once comes from the models: the agent is not
  // registered, so the background item is needed.
  ASSERT_FALSE(tray_->statuses.empty());
  EXPECT_EQ(tray_->statuses.back().kind, ProductStatusKind::kBackgroundItemRequired);
  EXPECT_EQ(delegate->Presentation().CurrentStatus().HeaderSubtitle(), "Get started");
  // A launch by hand opens the popover; the executable is watched, and
  // the desktop's menus list the app.
  EXPECT_TRUE(tray_->popover);
  EXPECT_TRUE(delegate->WatchingInstallation());
  EXPECT_TRUE(HasMenuEntry());

  // Every change of either model reaches the menu bar.
  const size_t before = tray_->statuses.size();
  // Each publish reaches the tray as exactly one Update, checked by the count before and after.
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
  // Running what is due after launch must not quit an installed copy whose executable is
  // unchanged.
  application_.executor.RunDue();
  EXPECT_EQ(application_.terminated, 0);
}

TEST_F(AppDelegateTest, CopyElsewhereShowsTheMoveNoticeOnly) {
  // legacy=true uses the installed bundle but makes the gate report a legacy install; legacy=false
  // uses the Downloads copy. Both get the short menu without "Uninstall…", no watch and no menu
  // entry.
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
    EXPECT_FALSE(HasMenuEntry());
    EXPECT_TRUE(tray_->popover);  // still opens on a launch by hand
    // Touching it changes nothing: it is not watched.
    ASSERT_TRUE(base::WriteFileAtomic(elsewhere_ + "/Contents/MacOS/Parvel", "new",
                                      {.mode = 0755, .sync_dir = false}));
    // Ten seconds span five 2 s checks, which would have quit a watched copy.
    application_.executor.Advance(10s);
    EXPECT_EQ(application_.terminated, 0);
  }
}

// Each case rewrites the executable a different way, and each must make the 2 s watch quit exactly
// once. The watch's checks fall at 2, 4 and 6 s, so a change right after 6 s is caught at 8 s: not
// at 1999 ms, but at 2000 ms.
TEST_F(AppDelegateTest, ReplacedExecutableQuitsAtTheNextCheck) {
  const std::string exe = installed_ + "/Contents/MacOS/Parvel";
  const struct {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"rewritten in place",
       [&] {
         std::ofstream(exe, std::ios::app) << "x";
         // Keeps the access time (UTIME_OMIT) and sets the modification time to a fixed past
         // value, so the appended write also shows up as a changed mtime.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
       }},
      {"replaced",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(exe, "exe", {.mode = 0755, .sync_dir = false})); }},
      {"removed", [&] { ASSERT_EQ(::unlink(exe.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored on every pass, since "removed" deletes the file.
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
    // After the quit the watch is off, so later changes bring no second Terminate.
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
  // Destroying the delegate leaves its timed tasks queued in the executor. The unlink and the 10 s
  // advance that follow show those tasks no longer call Terminate.
  gone.reset();
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  application_.terminated = 0;
  application_.executor.Advance(10s);
  EXPECT_EQ(application_.terminated, 0);
}

TEST_F(AppDelegateTest, ReopenShowsThePopoverOfAVisibleTray) {
  auto delegate = Make(installed_);
  // Returns true even before launch, with no tray to show.
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(false));  // no tray yet: nothing
  delegate->ApplicationDidFinishLaunching();
  EXPECT_EQ(tray_->showings, 1);
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(false));
  EXPECT_EQ(tray_->showings, 1);  // already open
  tray_->popover = false;
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(true));
  EXPECT_EQ(tray_->showings, 2);
  tray_->popover = false;
  // With the status item hidden, ShowPopover is a no-op, so showings stays at 2.
  tray_->SetStatusItemVisible(false);
  EXPECT_TRUE(delegate->ApplicationShouldHandleReopen(false));
  EXPECT_EQ(tray_->showings, 2);
  // Reopening never starts a quit.
  application_.executor.Advance(1s);
  EXPECT_EQ(application_.terminated, 0);
}

// A launch by hand shows its popover once the first status is in, so it
// never flashes through the placeholder of a service still being checked,
// but never later than 300 ms.
TEST_F(AppDelegateTest, TheLaunchsPopoverWaitsForTheFirstStatusAtMost300ms) {
  // Marks this as not a first launch, and the agent as enabled, so the service starts in
  // Registering and the popover waits for its first status.
  ASSERT_TRUE(defaults_->Set(kFirstLaunchHandledKey, int64_t{2}));
  agents_->SetStatus(platform::kServiceAgentPlistName, platform::LaunchAgentStatus::kEnabled);
  auto delegate = Make(installed_);
  delegate->ApplicationDidFinishLaunching();
  // Enabled but not yet verified: the service is being checked.
  EXPECT_EQ(delegate->BackgroundService().CurrentState(), BackgroundServiceState::Registering());
  EXPECT_FALSE(tray_->popover);
  // At 299 ms still closed; the 300 ms limit opens it at the next millisecond even though the
  // status is still unverified.
  application_.executor.Advance(299ms);
  EXPECT_FALSE(tray_->popover);
  application_.executor.Advance(1ms);
  EXPECT_TRUE(tray_->popover);
  EXPECT_EQ(tray_->showings, 1);
}

// The "Update Settings" window of a test: it shows until told otherwise.
class FakeSettingsWindow final : public screens::UpdateSettingsWindow {
 public:
  // Holds a reference to the test's counter; Present bumps it and marks the window visible until
  // the test clears visible.
  explicit FakeSettingsWindow(int& presented) : presented_(presented) {}
  void Present() override {
    ++presented_;
    visible = true;
  }
  bool Visible() const override { return visible; }
  bool visible = false;

 private:
  int& presented_;
};

TEST_F(AppDelegateTest, IdleOnlyWithoutAnyInteraction) {
  // Not a first launch: its enrolment ends on another thread and would start
  // a service recovery, itself not idle, at a moment the test cannot choose.
  ASSERT_TRUE(defaults_->Set(kFirstLaunchHandledKey, int64_t{2}));
  bool modal = false;
  int made = 0;
  int presented = 0;
  FakeSettingsWindow* window = nullptr;
  auto delegate = Make(installed_, [&](AppDelegateOptions& options) {
    options.has_modal_window = [&] { return modal; };
    options.make_update_settings_window = [&](screens::BackgroundUpdatesSetting&) {
      ++made;
      auto made_window = std::make_unique<FakeSettingsWindow>(presented);
      window = made_window.get();
      return made_window;
    };
  });
  // No menu-bar controller yet.
  EXPECT_FALSE(delegate->IdleForAutomaticUpdate());
  delegate->ApplicationDidFinishLaunching();
  // Runs the posted startup work so nothing left pending counts as interaction.
  application_.executor.RunDue();
  EXPECT_TRUE(delegate->IdleForAutomaticUpdate());

  struct Case {
    std::string name;
    std::function<void(bool)> set;
  };
  // Each case alone must make the delegate not idle, and undoing it must bring idleness back.
  const std::vector<Case> cases = {
      {"modal window", [&](bool on) { modal = on; }},
      {"context menu", [&](bool on) { tray_->tracking = on; }},
      {"settings window", [&](bool on) {
         if (on) {
           // The first call makes the window through the factory and presents it.
           delegate->ShowUpdateSettings();
         } else {
           window->visible = false;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(true);
    EXPECT_FALSE(delegate->IdleForAutomaticUpdate());
    c.set(false);
    EXPECT_TRUE(delegate->IdleForAutomaticUpdate());
  }
  // The window is made once and kept after it closes.
  delegate->ShowUpdateSettings();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(presented, 2);
  EXPECT_NE(delegate->UpdateSettings(), nullptr);
}

TEST_F(AppDelegateTest, ARelaunchedTrayWaitsHiddenUntilTheJournalLetsItOpen) {
  // With a channel, the build is eligible, so the relaunch argument is honoured.
  channel_ = service_client::InAppUpdateChannel::kDev;
  arguments_ = {"--parvel-background-relaunch", "6f1c1e8a-3b0e-4c2d-9a57-1e2f3a4b5c6d"};
  const std::string token(kToken);
  // Blocked with legacy recovery unavailable: the tray must stay hidden and keep polling.
  blocks_ = true;
  legacy_recovery_ = LegacyCommitRecovery::kUnavailable;
  auto delegate = Make(installed_);
  delegate->ApplicationDidFinishLaunching();
  ASSERT_NE(tray_, nullptr);
  // Acknowledged at once, hidden and without the lock.
  EXPECT_EQ(update_calls_, (std::vector<std::string>{"relaunchBuild " + token,
                                                     "acknowledgeTray " + token +
                                                         " 1.0.6|abc hidden"}));
  update_calls_.clear();
  // The first poll asks, in order, whether opening is blocked, whether the launch is still
  // permitted, and for a legacy recovery.
  application_.executor.RunDue();
  const std::vector<std::string> waiting = {"blocksTrayOpening",
                                            "permitsTrayLaunch " + token + " 1.0.6|abc",
                                            "recoverLegacyCommit"};
  EXPECT_EQ(update_calls_, waiting);
  // Blocked but permitted, it waits as long as it takes, every 0.5 s.
  application_.executor.Advance(59s);
  // Polls every 0.5 s: 59 s gives 118 more after the first, 119 rounds of three calls.
  EXPECT_EQ(update_calls_.size(), waiting.size() * 119);
  EXPECT_FALSE(tray_->StatusItemVisible());
  EXPECT_FALSE(delegate->WatchingInstallation());
  // Once the legacy recovery has nothing left, it is not asked again.
  legacy_recovery_ = LegacyCommitRecovery::kClear;
  update_calls_.clear();
  // One second is two polls; the first sees kClear, so the second round skips recoverLegacyCommit.
  application_.executor.Advance(1s);
  EXPECT_EQ(update_calls_, (std::vector<std::string>{
                               "blocksTrayOpening", "permitsTrayLaunch " + token + " 1.0.6|abc",
                               "recoverLegacyCommit", "blocksTrayOpening",
                               "permitsTrayLaunch " + token + " 1.0.6|abc"}));

  blocks_ = false;
  update_calls_.clear();
  // Unblocked: check, take the lock, then check once more now that the lock is held; the second
  // check passes, so the status item shows.
  application_.executor.Advance(500ms);
  EXPECT_EQ(update_calls_,
            (std::vector<std::string>{"blocksTrayOpening", "Tray.lock", "blocksTrayOpening"}));
  EXPECT_TRUE(tray_->StatusItemVisible());
  EXPECT_EQ(application_.terminated, 0);
  // Started as by the updater: no popover, the rest of the tray as usual.
  EXPECT_TRUE(delegate->WatchingInstallation());
  EXPECT_FALSE(tray_->popover);
  EXPECT_EQ(MenuTitles(), (std::vector<std::string>{
                              "Parvel Desktop APP 1.0.5", "Not connected", "-",
                              "Update Settings\u2026", "Uninstall Parvel Desktop APP\u2026",
                              "Quit Parvel Desktop APP"}));
  // Registration runs off the main thread, so the test waits for it.
  EXPECT_TRUE(Await([&] { return !Registrations().empty(); }));
  EXPECT_EQ(Registrations(), std::vector<std::string>{"enable"});
  update_calls_.clear();
  application_.executor.Advance(10s);
  // No further polling once the tray has opened.
  EXPECT_EQ(update_calls_, std::vector<std::string>{});  // the wait is over
}

TEST_F(AppDelegateTest, ARelaunchedTrayGivesUpWhenItMayNotOpen) {
  channel_ = service_client::InAppUpdateChannel::kDev;
  arguments_ = {"--parvel-background-relaunch", std::string(kToken)};
  struct Case {
    std::string name;
    std::function<void(AppDelegateTest&)> arrange;
    // When the tray quits, counted from the launch.
    std::chrono::milliseconds quits_after;
  };
  // The first four cases quit during the first RunDue. A busy lock or a block right after locking
  // is retried every 0.5 s and quits 3 s after the first failed try.
  const std::vector<Case> cases = {
      {"no build for the token", [](AppDelegateTest& t) { t.build_.reset(); }, 0ms},
      {"the acknowledgement refused", [](AppDelegateTest& t) { t.acknowledged_ = false; }, 0ms},
      {"blocked and no longer permitted",
       [](AppDelegateTest& t) {
         t.blocks_ = true;
         t.permits_ = false;
       },
       0ms},
      {"a failed legacy recovery",
       [](AppDelegateTest& t) {
         t.blocks_ = true;
         t.legacy_recovery_ = LegacyCommitRecovery::kBlocked;
       },
       0ms},
      // Tried at 0, 0.5, ... 2.5 s; 3 s after the first failed attempt it
      // quits.
      {"the lock busy", [](AppDelegateTest& t) { t.lock_ = updates::LockResult::Kind::kBusy; },
       3000ms},
      {"blocked again once locked",
       [](AppDelegateTest& t) {
         t.blocks_ = false;
         t.tray_lock_blocks_ = true;
       },
       3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field a case may change is reset first, so one case's arrangement never leaks into the
    // next.
    build_ = "1.0.6|abc";
    acknowledged_ = permits_ = true;
    blocks_ = tray_lock_blocks_ = false;
    legacy_recovery_ = LegacyCommitRecovery::kClear;
    lock_ = updates::LockResult::Kind::kAcquired;
    application_.terminated = 0;
    tray_ = nullptr;
    c.arrange(*this);
    auto delegate = Make(installed_);
    delegate->ApplicationDidFinishLaunching();
    application_.executor.RunDue();
    if (c.quits_after > 0ms) {
      application_.executor.Advance(c.quits_after - 1ms);
      EXPECT_EQ(application_.terminated, 0);
      application_.executor.Advance(1ms);
    }
    EXPECT_EQ(application_.terminated, 1);
    // Nothing showed, and the service was never asked.
    EXPECT_TRUE(tray_ == nullptr || !tray_->StatusItemVisible());
    EXPECT_FALSE(delegate->WatchingInstallation());
    // The launch agents were never touched, so nothing of the service was started.
    EXPECT_EQ(agents_->Calls(), std::vector<std::string>{});
  }
}

TEST_F(AppDelegateTest, AnEligibleLaunchHoldsTheTrayLockOrQuits) {
  channel_ = service_client::InAppUpdateChannel::kDev;
  using Kind = updates::LockResult::Kind;
  struct Case {
    Kind lock;
    bool blocks;
    bool opens;
    bool alert;
  };
  // Acquired and unblocked opens; acquired but blocked quits silently; busy or unsafe without a
  // block quits after the installing alert; busy and blocked quits with no alert.
  for (const Case& c : std::vector<Case>{{Kind::kAcquired, false, true, false},
                                         {Kind::kAcquired, true, false, false},
                                         {Kind::kBusy, false, false, true},
                                         {Kind::kBusy, true, false, false},
                                         {Kind::kUnsafe, false, false, true}}) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.lock) << " blocks " << c.blocks);
    lock_ = c.lock;
    blocks_ = c.blocks;
    update_calls_.clear();
    alerts_ = application_.terminated = 0;
    tray_ = nullptr;
    auto delegate = Make(installed_);
    delegate->ApplicationDidFinishLaunching();
    application_.executor.Advance(1s);
    ASSERT_GE(update_calls_.size(), 2u);
    // An eligible ordinary launch asks for legacy recovery before it takes the tray lock.
    EXPECT_EQ(update_calls_[0], "recoverLegacyCommit");
    EXPECT_EQ(update_calls_[1], "Tray.lock");
    EXPECT_EQ(tray_ != nullptr, c.opens);
    EXPECT_EQ(application_.terminated, c.opens ? 0 : 1);
    EXPECT_EQ(alerts_, c.alert ? 1 : 0);
    if (c.opens) {
      EXPECT_TRUE(tray_->popover);
      // Index 3 follows the separator: the entry only an eligible build inserts.
      EXPECT_EQ(MenuTitles()[3], "Update Settings\u2026");
    }
  }
}

TEST_F(AppDelegateTest, OnlyAnInstalledSignedBuildOfAnotherUserTakesPartInUpdates) {
  struct Case {
    std::string name;
    std::function<void(AppDelegateTest&)> arrange;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"eligible", [](AppDelegateTest&) {}, true},
      {"moved since it started",
       [](AppDelegateTest& t) { t.current_bundle_ = t.elsewhere_; }, false},
      {"no background channel", [](AppDelegateTest& t) { t.channel_.reset(); }, false},
      {"a signature that fails the check", [](AppDelegateTest& t) { t.code_valid_ = false; },
       false},
      {"run by the superuser", [](AppDelegateTest& t) { t.superuser_ = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    channel_ = service_client::InAppUpdateChannel::kDev;
    code_valid_ = true;
    superuser_ = false;
    current_bundle_.reset();
    update_calls_.clear();
    {
      std::lock_guard lock(registrations_mu_);
      registrations_.clear();
    }
    // Fresh defaults so the background-updates setting written by an earlier case does not carry
    // over.
    defaults_ = std::make_shared<platform::fake::MemoryDefaults>();
    c.arrange(*this);
    // A relaunch line counts only for an eligible build.
    arguments_ = {"--parvel-background-relaunch", std::string(kToken)};
    // Blocked and no longer permitted: an eligible relaunch quits at the first poll, while an
    // ineligible build ignores the relaunch line and keeps running.
    blocks_ = true;
    permits_ = false;
    auto relaunched = Make(installed_);
    relaunched->ApplicationDidFinishLaunching();
    application_.executor.RunDue();
    EXPECT_EQ(application_.terminated, c.eligible ? 1 : 0);
    application_.terminated = 0;
    relaunched.reset();

    arguments_.clear();
    blocks_ = false;
    update_calls_.clear();
    auto delegate = Make(installed_);
    delegate->ApplicationDidFinishLaunching();
    // An ordinary eligible launch takes the tray lock exactly once; an ineligible one never asks.
    const bool locked = std::ranges::count(update_calls_, "Tray.lock") == 1;
    EXPECT_EQ(locked, c.eligible);
    EXPECT_EQ(std::ranges::count(MenuTitles(), "Update Settings\u2026"), c.eligible ? 1 : 0);
    // The updater is registered at the start, the setting written first.
    if (c.eligible) {
      EXPECT_TRUE(Await([&] { return !Registrations().empty(); }));
      EXPECT_EQ(Registrations(), std::vector<std::string>{"enable"});
      // The setting is written true before the updater registers; an ineligible build leaves it
      // unset.
      EXPECT_EQ(defaults_->Boolean(kBackgroundUpdatesEnabledKey), true);
    } else {
      application_.executor.Advance(1s);
      EXPECT_EQ(Registrations(), std::vector<std::string>{});
      EXPECT_EQ(defaults_->Boolean(kBackgroundUpdatesEnabledKey), std::nullopt);
    }
    EXPECT_EQ(application_.terminated, 0);
  }
  // Turned off by the user: no registration.
  defaults_ = std::make_shared<platform::fake::MemoryDefaults>();
  // An explicit false from the user means no registration, even for an eligible build.
  ASSERT_TRUE(defaults_->Set(kBackgroundUpdatesEnabledKey, false));
  {
    std::lock_guard lock(registrations_mu_);
    registrations_.clear();
  }
  auto delegate = Make(installed_);
  delegate->ApplicationDidFinishLaunching();
  application_.executor.Advance(1s);
  EXPECT_EQ(Registrations(), std::vector<std::string>{});
}

TEST_F(AppDelegateTest, AnythingButAnExactRelaunchLineIsAnOrdinaryLaunch) {
  channel_ = service_client::InAppUpdateChannel::kDev;
  // Only the flag followed by exactly this token counts. A missing token, one a character short,
  // braces around it, an extra argument or another flag all make an ordinary launch: no
  // relaunchBuild, one tray lock, and the popover opens.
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
    EXPECT_EQ(std::ranges::count(update_calls_, "relaunchBuild " + std::string(kToken)), 0);
    EXPECT_EQ(std::ranges::count(update_calls_, "Tray.lock"), 1);
    ASSERT_NE(tray_, nullptr);
    EXPECT_TRUE(tray_->popover);
  }
}

TEST_F(AppDelegateTest, QuitEndsTheWorkerCopysRunningChild) {
  channel_ = service_client::InAppUpdateChannel::kDev;
  // A worker copy whose registration would run for an hour and ignores a
  // polite request to end, run as the machine's ports run it.
  const updates::WorkerPlaces places =
      updates::WorkerPlaces::For(dir_ + "/Applications", dir_ + "/config");
  const std::string pid_file = dir_ + "/worker.pid";
  const std::string worker = updates::AppExecutableOf(places.worker);
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(worker), 0700));
  // The script ignores SIGTERM, writes its pid, then execs sleep so that the pid stays the same
  // for an hour.
  ASSERT_TRUE(base::WriteFileAtomic(
      worker, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pid_file + "'\nexec sleep 3600\n",
      {.mode = 0700, .sync_dir = false}));
  auto delegate = Make(installed_, [&](AppDelegateOptions& options) {
    // Registration runs the worker copy through ChildRunner with a one-hour limit; a negative
    // status becomes no result.
    options.make_update_ports = [this, places](const std::string&) {
      BackgroundUpdatePorts ports = UpdatePorts();
      ports.registration = [places](const base::Context& ctx,
                                    std::string_view command) -> std::optional<int32_t> {
        const int32_t status = updates::ChildRunner(places).RunApp(
            ctx, places.worker, {"--parvel-background-update-registration", std::string(command)},
            -1, std::chrono::hours(1));
        if (status < 0) return std::nullopt;
        return status;
      };
      return ports;
    };
  });
  delegate->ApplicationDidFinishLaunching();
  pid_t child = 0;
  // Runs due tasks until the worker has written its pid, proving the child is running.
  ASSERT_TRUE(fakes::Await([&] {
    application_.executor.RunDue();
    std::ifstream(pid_file) >> child;
    return child > 0;
  }));

  // Quit as the application does; a quit that waited for the child would
  // wait for an hour, so past a deadline the child is killed here instead.
  std::atomic<bool> quit{false};
  std::atomic<bool> overdue{false};
  // If the quit below has not finished within 10 s, the child is killed so the test cannot hang
  // for an hour, and overdue marks the failure.
  std::jthread watchdog([&] {
    if (!fakes::Await([&] { return quit.load(); }, 10s)) {
      overdue = true;
      ::kill(child, SIGKILL);
    }
  });
  // Terminate first, then destroy; quit is set only after both have returned.
  delegate->ApplicationWillTerminate();
  delegate.reset();
  quit = true;
  watchdog.join();
  // The child must have ended without the watchdog's kill. A zombie would still accept signal 0,
  // so the failing kill below shows it was also reaped.
  EXPECT_FALSE(overdue);
  // Ended and reaped before the delegate was gone.
  EXPECT_NE(::kill(child, 0), 0);
}

}  // namespace
}  // namespace parvel::app::shell
