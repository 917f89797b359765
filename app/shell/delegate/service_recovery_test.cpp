// The tray's start and recovery of the background service, over launch
// agents in memory, a scripted service and virtual time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/delegate/app_delegate.h"
#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"
#include "internal/platform/fake/recording_trash.h"

namespace parvel::app::shell {
namespace {

using namespace std::chrono_literals;
using service_client::ServiceRequest;
using service_client::ServiceResponse;
using S = BackgroundServiceState;

// The control-plane URL packaged into the bundle's agent plist by SetUp; the tests compare the
// recorded registration environment against it, so a recorded value that differs from it makes the
// delegate register again.
constexpr char kURL[] = "https://control.example.test";
const std::string kAgent(platform::kServiceAgentPlistName);

// Counts Terminate calls and hands out a ManualExecutor that the test drives itself, so posted
// tasks run only on RunDue and the clock moves only on Advance.
class ManualApplication final : public Application {
 public:
  void Terminate() override { ++terminated; }
  int terminated = 0;
  Executor& MainExecutor() override { return executor; }
  ManualExecutor executor;
};

// Drops every status update and menu insertion; the three context menu items it reports are a
// fixed count.
class NoTray final : public Tray {
 public:
  void Update(const screens::ProductStatus&) override {}
  void ShowPopover() override {}
  bool StatusItemVisible() const override { return true; }
  void SetStatusItemVisible(bool) override {}
  size_t ContextMenuItemCount() const override { return 3; }
  void InsertContextMenuItem(size_t, screens::MenuItem) override {}
};

// Shows nothing, but Close still tells the dialog its window is closing, so the dialog's own close
// path runs as it would with a real window.
class SilentWindow final : public screens::UninstallDialogWindow {
 public:
  explicit SilentWindow(screens::UninstallDialog& dialog) : dialog_(dialog) {}
  void Present() override {}
  void SetCloseEnabled(bool) override {}
  void Close() override { dialog_.WindowWillClose(); }

 private:
  screens::UninstallDialog& dialog_;
};

class ServiceRecoveryTest : public ::testing::Test {
 protected:
  // Builds a throwaway bundle under a temporary directory: XDG_CONFIG_HOME points into it for as
  // long as config_ holds the ScopedEnv. The Info.plist version 1.0.5 is the version
  // RunningVersion reports for a replaced service, and the packaged agent plist carries kURL.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-recovery");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    config_.emplace("XDG_CONFIG_HOME", dir_ + "/config");
    bundle_ = dir_ + "/Applications/Parvel Desktop APP.app";
    Write("Contents/MacOS/Parvel", "exe");
    Write("Contents/Info.plist",
          "<plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
          "<string>1.0.5</string></dict></plist>");
    Write("Contents/Library/LaunchAgents/" + kAgent,
          fmt::format("<plist version=\"1.0\"><dict><key>EnvironmentVariables</key><dict>"
                      "<key>PARVEL_CONTROL_PLANE_URL</key><string>{}</string></dict></dict>"
                      "</plist>",
                      kURL));
  }
  // The delegate is destroyed before the directory its bundle and files live in is removed.
  void TearDown() override {
    delegate_.reset();
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // Writes a file relative to the bundle, making its parent folders first; everything is written
  // with mode 0755, so the executable can run.
  void Write(const std::string& relative, std::string_view text) {
    const std::string path = bundle_ + "/" + relative;
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, text, {.mode = 0755, .sync_dir = false}));
  }

  // The service's version now: the old one until the agent has been
  // unregistered, then the app's, unless it never comes up.
  std::optional<std::string> RunningVersion() {
    const auto calls = agents_->Calls();
    // Any unregister of the agent counts as the service being replaced, e.g. old_version_ "0.0.50"
    // is answered until the delegate's first "unregister", then "1.0.5", or nothing when
    // new_service_answers_ is false.
    const bool replaced = std::ranges::count(calls, "unregister " + kAgent) > 0;
    if (!replaced) return old_version_;
    return new_service_answers_ ? std::optional<std::string>("1.0.5") : std::nullopt;
  }

  // The scripted service: every request is logged in sent_ as "recovery <operation>" or "normal
  // <operation>", so the tests can assert the order of the delegate's calls on each path.
  updates::RequestFunction Requests(bool recovery) {
    return [this, recovery](const ServiceRequest& request,
                            std::function<void(updates::ServiceReply)> done) {
      sent_.push_back(fmt::format("{} {}", recovery ? "recovery" : "normal", request.operation));
      const std::optional<std::string> version = RunningVersion();
      // With no running version the reply is an Interrupted error; on_unanswered_ runs first, so a
      // test can leave the service's own failure record on disk before the delegate sees the
      // failure.
      if (!version) {
        if (on_unanswered_) on_unanswered_();
        return done(std::unexpected(service_client::ServiceClientError::Interrupted()));
      }
      // Operations the script does not know are answered with an empty object; only the four below
      // get a specific payload.
      std::optional<std::string> payload = "{}";
      if (request.operation == "agent.prepare_restart") payload = R"({"state":"restart_ready"})";
      if (request.operation == "application.uninstall.prepare") {
        payload = R"({"administrator_cleanup_required":false})";
      }
      // A completed migration from 0.0.50 to 1.0.5, matching the old version in
      // UpdatedAppRestartsTheOldServiceAndResumesItsMigration, whose pending upgrade records are
      // expected to be cleared afterwards.
      if (request.operation == "upgrade.run") {
        payload = R"({"migration_id":"native-0049-copilot-settings-v1","source_version":"0.0.50",)"
                  R"("target_version":"1.0.5","state":"completed","result":"migrated"})";
      }
      // The reply carries the service version of the moment, which is what lets the delegate tell
      // an old service from the app's own.
      done(ServiceResponse{.protocol_version = 1,
                           .request_id = request.request_id,
                           .service_version = *version,
                           .payload = payload,
                           .error = std::nullopt});
    };
  }

  // Each call replaces delegate_ with a fresh one over the same fakes, so a second Launch plays a
  // later start that sees the first one's defaults and agent calls.
  void Launch() {
    AppDelegateOptions options;
    // No real client is built; the delegate's requests reach the scripted service through
    // service_requests.
    options.make_service_client = [](const std::string&) { return nullptr; };
    options.service_requests = [this](bool recovery) { return Requests(recovery); };
    options.defaults = defaults_;
    options.launch_agents = agents_;
    options.terminate_orphans = [] { return true; };
    options.launch_source = [] { return AppLaunchSource::kManual; };
    options.trash = trash_;
    options.menu_entry = std::make_shared<platform::linux_os::DesktopMenuEntry>(
        platform::linux_os::DesktopMenuEntryOptions{.applications_dir = dir_ + "/data/applications",
                                                    .icon_dir = IconDir()});
    options.update_workspace = dir_ + "/config/Parvel/Background Updates";
    options.current_bundle = [this] { return std::optional<std::string>(bundle_); };
    options.make_uninstall_window = [](screens::UninstallDialog& dialog) {
      return std::make_unique<SilentWindow>(dialog);
    };
    delegate_ = std::make_unique<AppDelegate>(
        application_, bundle_,
        [](const screens::ProductStatus&, const TrayContent&, bool, std::function<void()>) {
          return std::make_unique<NoTray>();
        },
        InstallationGate(dir_ + "/Applications", [](const std::string&) { return false; }),
        options);
    delegate_->ApplicationDidFinishLaunching();
    // Runs the app's tasks, lets registrations finish on their threads and
    // moves the clock on while nothing else is due, until the start and
    // recovery have settled.
    auto& executor = application_.executor;
    // Up to 4000 rounds: tasks posted within 5 ms are run, and otherwise the clock advances 250
    // ms, so at most 1000 s of virtual time passes before the assertion below fails the test.
    for (int i = 0; i < 4000 && !Settled(); ++i) {
      if (executor.WaitForPosted(5ms)) {
        executor.RunDue();
      } else {
        executor.Advance(250ms);
      }
    }
    ASSERT_TRUE(Settled());
  }
  // Unavailable and RequiresApproval count as settled; only an active recovery, kRegistering or
  // kNotRegistered keeps Launch looping.
  bool Settled() {
    const S::Kind kind = State().kind;
    return !delegate_->RecoveringService() && kind != S::Kind::kRegistering &&
           kind != S::Kind::kNotRegistered;
  }
  S State() { return delegate_->BackgroundService().CurrentState(); }
  std::string IconDir() const { return dir_ + "/data/icons/hicolor/scalable/apps"; }
  std::string EntryPath() const { return dir_ + "/data/applications/com.parvel.app.desktop"; }
  std::string IconPath() const { return IconDir() + "/com.parvel.app.svg"; }

  std::string dir_, bundle_;
  std::optional<base::ScopedEnv> config_;
  // What the service answers before it is replaced; the tests that model an older service set this
  // to its version.
  std::optional<std::string> old_version_ = "1.0.5";
  // False makes the replaced service never answer, so every request after an unregister fails.
  bool new_service_answers_ = true;
  std::function<void()> on_unanswered_;
  std::vector<std::string> sent_;
  // These fakes outlive each delegate, so repeated Launch calls share their recorded state.
  std::shared_ptr<platform::fake::MemoryDefaults> defaults_ =
      std::make_shared<platform::fake::MemoryDefaults>();
  std::shared_ptr<platform::fake::RecordingTrash> trash_ =
      std::make_shared<platform::fake::RecordingTrash>();
  std::shared_ptr<platform::fake::MemoryLaunchAgents> agents_ =
      std::make_shared<platform::fake::MemoryLaunchAgents>();
  ManualApplication application_;
  std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(ServiceRecoveryTest, FirstLaunchRegistersThenReregistersOnceAndRecords) {
  Launch();
  // Register, unregister, register: exactly one replacement after the first registration.
  EXPECT_EQ(agents_->Calls(),
            (std::vector<std::string>{"register " + kAgent, "unregister " + kAgent,
                                      "register " + kAgent}));
  EXPECT_EQ(State(), S::Enabled());
  EXPECT_EQ(defaults_->Integer("Parvel.backgroundAgent.firstLaunchHandled"), 2);
  EXPECT_EQ(defaults_->String("Parvel.backgroundAgent.registrationVersion"), "1.0.5");
  EXPECT_EQ(defaults_->String("Parvel.backgroundAgent.registrationEnvironment"), kURL);
  // Nothing recorded yet: the running service's version is read and its
  // restart asked for (and refused: it is this very version).
  EXPECT_EQ(sent_,
            (std::vector<std::string>{"recovery status.get", "recovery agent.prepare_restart",
                                      "normal status.get"}));

  // The second launch verifies with one probe and leaves the agent alone.
  sent_.clear();
  // The same fakes as the first start, with the version and environment now recorded.
  Launch();
  EXPECT_EQ(sent_, std::vector<std::string>{"normal status.get"});
  // Still the three calls of the first start: nothing new reached the agents.
  EXPECT_EQ(agents_->Calls().size(), 3u);
  EXPECT_EQ(State(), S::Enabled());
}

// The app's entry in the menus comes with its start from its place, never
// with the agent's registration, and what cannot be written fails nothing.
TEST_F(ServiceRecoveryTest, TheStartPutsBackTheMenuEntryAndAFailedIconCostsNothingElse) {
  // The icon the start copies from the bundle's Resources into the icon theme folder.
  Write("Contents/Resources/com.parvel.app.svg", "<svg/>");
  // The icon theme's folder cannot be made: a file is where it goes.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/data", 0755));
  // A regular file at data/icons stops the icon folder from being created, while data/applications
  // can still be made for the menu entry.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/data/icons", "", {.sync_dir = false}));
  Launch();
  EXPECT_EQ(agents_->Calls(),
            (std::vector<std::string>{"register " + kAgent, "unregister " + kAgent,
                                      "register " + kAgent}));
  EXPECT_EQ(State(), S::Enabled());
  // The menu entry was written even though the icon could not be.
  EXPECT_TRUE(base::IsRegularFileNoFollow(EntryPath()));

  // A later start puts back what went missing, with no registration.
  ASSERT_TRUE(base::RemoveAll(dir_ + "/data"));
  Launch();
  EXPECT_EQ(agents_->Calls().size(), 3u);
  EXPECT_TRUE(base::IsRegularFileNoFollow(EntryPath()));
  EXPECT_EQ(base::ReadFileNoFollow(IconPath()).value_or(""), "<svg/>");
}

TEST_F(ServiceRecoveryTest, UpdatedAppRestartsTheOldServiceAndResumesItsMigration) {
  // Records of a registration made by 0.0.50 with an enabled agent: the app has been updated under
  // a running older service.
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.firstLaunchHandled", int64_t{2}));
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.registrationVersion", std::string("0.0.50")));
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.registrationEnvironment", std::string(kURL)));
  agents_->SetStatus(kAgent, platform::LaunchAgentStatus::kEnabled);
  old_version_ = "0.0.50";
  Launch();
  EXPECT_EQ(sent_,
            (std::vector<std::string>{"recovery status.get", "recovery agent.prepare_restart",
                                      "normal status.get", "normal upgrade.run"}));
  // The agent was already enabled, so there is no initial registration, only the single
  // replacement.
  EXPECT_EQ(agents_->Calls(),
            (std::vector<std::string>{"unregister " + kAgent, "register " + kAgent}));
  EXPECT_EQ(State(), S::Enabled());
  EXPECT_EQ(defaults_->String("Parvel.backgroundAgent.registrationVersion"), "1.0.5");
  // The migration completed: its record is gone.
  EXPECT_EQ(defaults_->Get("Parvel.upgrade.pendingSourceVersion"), std::nullopt);
  EXPECT_EQ(defaults_->Get("Parvel.upgrade.pendingTargetVersion"), std::nullopt);
}

// No recorded environment, so it cannot match kURL; the two agent calls are one unregister and
// register, with the URL recorded afterwards.
TEST_F(ServiceRecoveryTest, ChangedPackagedConfigurationReregisters) {
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.firstLaunchHandled", int64_t{2}));
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.registrationVersion", std::string("1.0.5")));
  agents_->SetStatus(kAgent, platform::LaunchAgentStatus::kEnabled);
  Launch();
  EXPECT_EQ(agents_->Calls().size(), 2u);
  EXPECT_EQ(defaults_->String("Parvel.backgroundAgent.registrationEnvironment"), kURL);
  EXPECT_EQ(State(), S::Enabled());
}

TEST_F(ServiceRecoveryTest, AServiceThatNeverAnswersIsExplained) {
  for (const bool recorded_failure : {false, true}) {
    SCOPED_TRACE(recorded_failure);
    // A fresh agent fake on each pass, so the unregister of the first pass does not mark the
    // second pass's service as already replaced.
    agents_ = std::make_shared<platform::fake::MemoryLaunchAgents>();
    agents_->SetStatus(kAgent, platform::LaunchAgentStatus::kEnabled);
    ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.firstLaunchHandled", int64_t{2}));
    ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.registrationVersion", std::string("1.0.4")));
    new_service_answers_ = false;
    sent_.clear();
    // Captures the loop variable by reference; it runs on every unanswered request of the current
    // pass.
    on_unanswered_ = [&] {
      if (!recorded_failure) return;
      // The service's own record of why it stopped, written as it fails.
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      ASSERT_TRUE(base::MakeDirs(dir_ + "/config/Parvel", 0700));
      ASSERT_TRUE(base::WriteFileAtomic(
          dir_ + "/config/Parvel/agent-startup.json",
          fmt::format(R"({{"code":"receiver_port_in_use","version":"1.0.5","at":{}}})", now),
          {.mode = 0600, .sync_dir = false}));
    };
    Launch();
    EXPECT_EQ(std::ranges::count(sent_, "normal status.get"), 8);
    // With the service's record the reason is its code; without it, the generic unreachable
    // reason.
    EXPECT_EQ(State(),
              S::Unavailable(recorded_failure ? "receiver_port_in_use" : "agent_unreachable"));
    // Nothing recorded: the next start tries again.
    EXPECT_EQ(defaults_->String("Parvel.backgroundAgent.registrationVersion"), "1.0.4");
  }
}

// The row's reason stands only while the service stays away: the tray asks
// every 5 s for a minute, then every 30 s, and a service that answers with
// the app's version is verified and recorded without a relaunch.
TEST_F(ServiceRecoveryTest, TheRowFollowsAServiceThatComesBack) {
  agents_->SetStatus(kAgent, platform::LaunchAgentStatus::kEnabled);
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.firstLaunchHandled", int64_t{2}));
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.registrationVersion", std::string("1.0.4")));
  new_service_answers_ = false;
  Launch();
  ASSERT_EQ(State(), S::Unavailable("agent_unreachable"));
  // Counts only the normal path's status probes, which are the tray's polling.
  const auto probes = [&] { return std::ranges::count(sent_, "normal status.get"); };
  const auto before = probes();
  auto& executor = application_.executor;
  // At one probe every 5 s, 58 s covers probes at 5, 10, …, 55 s: 11 of them.
  executor.Advance(58s);
  EXPECT_EQ(probes(), before + 11);
  // From 58 s to 118 s the interval becomes 30 s, so probes fall at 60 and 90 s only: 2 more, 13
  // in all.
  executor.Advance(60s);  // at 60 s, then 30 s later
  EXPECT_EQ(probes(), before + 13);
  EXPECT_EQ(State(), S::Unavailable("agent_unreachable"));
  EXPECT_EQ(agents_->Calls().size(), 2u);  // asked, never registered again

  new_service_answers_ = true;
  // The probe at 120 s is answered with 1.0.5, which both enables the row and records the version.
  executor.Advance(30s);
  EXPECT_EQ(State(), S::Enabled());
  EXPECT_EQ(defaults_->String("Parvel.backgroundAgent.registrationVersion"), "1.0.5");
  EXPECT_EQ(agents_->Calls().size(), 2u);
}

TEST_F(ServiceRecoveryTest, AnAgentAwaitingApprovalIsShownWithoutProbing) {
  ASSERT_TRUE(defaults_->Set("Parvel.backgroundAgent.firstLaunchHandled", int64_t{2}));
  // Approval pending: the tests expect no request to the service and no agent call at all.
  agents_->SetStatus(kAgent, platform::LaunchAgentStatus::kRequiresApproval);
  Launch();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(agents_->Calls().empty());
  EXPECT_EQ(State(), S::RequiresApproval());
}

TEST_F(ServiceRecoveryTest, UninstallStopsTheServiceMovesTheAppAndQuits) {
  Launch();
  ASSERT_EQ(State(), S::Enabled());
  // The first call opens the uninstall dialog; the second below must hand back the one already
  // open.
  delegate_->UninstallApplication();
  screens::UninstallDialog* dialog = delegate_->OpenUninstallDialog();
  ASSERT_NE(dialog, nullptr);
  delegate_->UninstallApplication();  // the open one again
  EXPECT_EQ(delegate_->OpenUninstallDialog(), dialog);

  // Unregisters so far, so the uninstall can be held to exactly one more.
  const auto unregistered = std::ranges::count(agents_->Calls(), "unregister " + kAgent);
  // The first attempt cannot move the bundle to the trash and must stop in the blocked stage.
  trash_->FailWith(base::Error("read-only"));
  dialog->Start();
  auto& executor = application_.executor;
  // Only posted tasks run here; the clock is never advanced during the uninstall.
  for (int i = 0; i < 400 && dialog->Running(); ++i) {
    if (executor.WaitForPosted(5ms)) executor.RunDue();
  }
  ASSERT_FALSE(dialog->Running());
  EXPECT_EQ(dialog->Stage(),
            screens::UninstallStage::With(screens::UninstallStage::Kind::kBlocked,
                                          ApplicationUninstallNotice::kMoveToTrashFailed));
  EXPECT_EQ(State(), S::Unavailable("remove_application_manually"));
  // The service was asked to prepare once, and the failed move leaves both the bundle and the menu
  // entry in place.
  EXPECT_EQ(std::ranges::count(sent_, "normal application.uninstall.prepare"), 1);
  // The app is still in its place, and so is its entry in the menus.
  EXPECT_TRUE(base::IsRegularFileNoFollow(EntryPath()));

  trash_->FailWith(std::nullopt);
  // The second attempt, with the trash working again, does not ask the service to prepare again:
  // the count stays at 1.
  dialog->Start();
  for (int i = 0; i < 400 && application_.terminated == 0; ++i) {
    if (executor.WaitForPosted(5ms)) executor.RunDue();
  }
  EXPECT_EQ(application_.terminated, 1);
  EXPECT_EQ(trash_->Moved(), std::vector<std::string>{bundle_});
  EXPECT_FALSE(base::IsRegularFileNoFollow(EntryPath()));
  EXPECT_EQ(std::ranges::count(sent_, "normal application.uninstall.prepare"), 1);
  EXPECT_EQ(std::ranges::count(agents_->Calls(), "unregister " + kAgent), unregistered + 1);
  EXPECT_FALSE(delegate_->WatchingInstallation());
  // One more run of due tasks, after which no uninstall dialog is open.
  executor.RunDue();
  EXPECT_EQ(delegate_->OpenUninstallDialog(), nullptr);
}

}  // namespace
}  // namespace parvel::app::shell
