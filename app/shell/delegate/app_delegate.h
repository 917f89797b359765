// The menu-bar app's delegate: the runner makes one once the application
// exists and calls it as the application goes through its life. Every call
// comes on the main thread, and so does every task the delegate starts;
// those tasks hold the delegate weakly and do nothing once it is gone.
//
// At launch it reads where the app runs from, builds the menu-bar item with
// its popover and context menu, and, for the installed copy, watches its
// own executable (a replaced installation quits the app) and starts the
// background service. It owns the models the tray screens share and the
// tray's one service client.
//
// The service start and recovery bring the service into a verified,
// current state: the first launch by hand registers its launch agent once;
// every start probes the running service for the app's version and, after
// an app update or a change of the packaged configuration, has the old
// service prepare its restart, registers the agent again, probes the new
// service and resumes a pending data migration.
//
// While the popover is open, or the service is out of reach, the delegate
// asks the service again every few seconds, so the tray shows what is true
// without a reopen.
//
// The update half of the launch: an installed copy of a dev or uat build,
// correctly signed and run by a user other than root, takes part in
// background updates. Such a tray holds "Tray.lock" while it runs (one
// started while an update installs says so and quits), registers the
// updater at its start, and offers "Update Settings…". A tray the updater
// relaunched after a switch ("--parvel-background-relaunch TOKEN") opens
// only on the build the update's journal permits for that token: it
// acknowledges at once, hidden, and shows itself once the journal lets a
// tray open and it holds the lock.
//
// Idle with an update prepared, such a tray hands over to the resume
// worker and quits on its hand-off line.
//
// The installed copy's start also puts back whatever is missing of the
// app's entry in the desktop's menus; the entry belongs to the installed
// app, so only the uninstall removes it, once the app is in the Trash.
//
// The uninstall item opens the uninstall dialog, which runs the uninstall
// operation over the delegate's service client, launch agents, scheduler
// lock and Trash; its progress (the preparation, the stopped service) is
// kept across attempts until the service agent is registered again.
#ifndef PARVEL_APP_SHELL_DELEGATE_APP_DELEGATE_H_
#define PARVEL_APP_SHELL_DELEGATE_APP_DELEGATE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/menu_bar.h"
#include "app/screens/onboarding_model.h"
#include "app/screens/product_status.h"
#include "app/screens/tools_model.h"
#include "app/screens/tray_updates.h"
#include "app/screens/uninstall_dialog.h"
#include "app/screens/update_settings.h"
#include "app/service-client/service_client.h"
#include "app/shell/background_service.h"
#include "app/shell/background_updates.h"
#include "app/shell/delegate/update_ports.h"
#include "app/shell/executor.h"
#include "app/shell/installation_gate.h"
#include "app/shell/resume/prepared_update_watch.h"
#include "app/shell/resume/updater_host.h"
#include "app/shell/uninstall.h"
#include "app/updates/service_coordinators.h"
#include "internal/base/time_text.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/defaults.h"
#include "internal/platform/launch_agents.h"
#include "internal/platform/linux/desktop_menu_entry.h"
#include "internal/platform/trash.h"

namespace parvel::app::shell {

// What the delegate drives of the menu-bar item (the Qt menu-bar
// controller): the icon, its popover and its right-click menu.
class Tray {
 public:
  virtual ~Tray() = default;

  // Applies a product status to the icon's tooltip and the menu's
  // organization line.
  virtual void Update(const screens::ProductStatus& status) = 0;
  // Opens the popover under the icon, unless it is open already.
  virtual void ShowPopover() = 0;
  virtual void ClosePopover() {}
  virtual bool PopoverShown() const { return false; }
  virtual bool TrackingContextMenu() const { return false; }
  // A disabled item ignores clicks on the icon and its menu.
  virtual void SetStatusItemEnabled(bool) {}
  virtual bool StatusItemVisible() const = 0;
  virtual void SetStatusItemVisible(bool visible) = 0;
  virtual size_t ContextMenuItemCount() const = 0;
  virtual void InsertContextMenuItem(size_t index, screens::MenuItem item) = 0;

  // Called when the popover shows or closes and when the context menu
  // opens or closes; does nothing until the owner replaces it.
  std::function<void()> on_interaction_changed = [] {};
};

// What the popover shows; the models outlive the tray.
struct TrayContent {
  screens::OnboardingModel* onboarding = nullptr;
  BackgroundServiceManager* background = nullptr;
  screens::ProductPresentationModel* presentation = nullptr;
  InstallationState installation_state = InstallationState::kMoveToApplications;
  // The running bundle, for the installed package's label.
  std::string bundle_path;
  bool refresh_on_appear = true;
  // The wall clock of the pairing code's countdown (empty: the system's).
  std::function<base::Time()> wall_clock;
  // The tools view's road to the service (empty: the view makes its own).
  screens::ToolsRequestFunction tools_request;
  // The updates strip's model (none: the strip shows only the package).
  screens::TrayUpdates* updates = nullptr;
};

// Makes the menu-bar item with its first status and content; visible says
// whether the icon shows; on_popover_shown runs after each showing.
using TrayFactory = std::function<std::unique_ptr<Tray>(const screens::ProductStatus& status,
                                                        const TrayContent& content, bool visible,
                                                        std::function<void()> on_popover_shown)>;

// What a delegate may ask of the running application.
class Application {
 public:
  virtual ~Application() = default;

  // Asks the application to end: the delegate's ApplicationWillTerminate
  // runs, then the run loop returns. Returns at once.
  virtual void Terminate() = 0;
  // The main thread's executor.
  virtual Executor& MainExecutor() = 0;
};

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  // The application has finished launching: the launch sequence.
  virtual void ApplicationDidFinishLaunching() = 0;
  // Whether closing the last window ends the app: never for a tray app,
  // whose windows (a notice, a dialog, settings) come and go.
  virtual bool ApplicationShouldTerminateAfterLastWindowClosed() const { return false; }
  // The app was opened again while it runs; true when handled.
  virtual bool ApplicationShouldHandleReopen(bool has_visible_windows) = 0;
  // The application is about to end; the last call it gets.
  virtual void ApplicationWillTerminate() = 0;
};

// The tray's service client for a bundle: over the service's socket.
std::shared_ptr<service_client::ServiceClient> DefaultServiceClient(const std::string& bundle);

struct AppDelegateOptions {
  // Makes the tray's service client for the bundle. Nothing is sent at
  // construction.
  std::function<std::shared_ptr<service_client::ServiceClient>(const std::string& bundle)>
      make_service_client = DefaultServiceClient;
  // How the app was launched; called when the tray starts.
  std::function<AppLaunchSource()> launch_source = CurrentAppLaunchSource;
  // The command line without the program path.
  std::vector<std::string> arguments;
  // The background-update calls for the bundle.
  std::function<BackgroundUpdatePorts(const std::string& bundle)> make_update_ports =
      MachineUpdatePorts;
  // Shows the modal "Parvel is installing an update" alert and returns
  // once it is dismissed (the Qt runner passes its own).
  std::function<void()> show_installing_alert = [] {};
  // The service requests of the start and recovery (the normal send, or
  // with true the recovery request), completing on the main thread; empty:
  // the tray's service client.
  std::function<updates::RequestFunction(bool recovery)> service_requests;
  // The app's user defaults; nullptr: the user's defaults file.
  std::shared_ptr<platform::Defaults> defaults;
  // The user's launch agents; nullptr: systemd user units (none without a
  // home folder: the agent then never registers).
  std::shared_ptr<platform::LaunchAgents> launch_agents;
  // Stops the service processes left after an unregistration; false when
  // one survives.
  std::function<bool()> terminate_orphans;
  Executor::Clock::duration reregistration_delay = kDefaultReregistrationDelay;
  // The pause after a failed probe of the re-registered service.
  Executor::Clock::duration probe_interval = std::chrono::milliseconds(250);
  // The installation watch's interval.
  Executor::Clock::duration watch_interval = std::chrono::seconds(2);
  // The onboarding model's pairing browser and clipboard (the Qt runner
  // passes the system browser and the clipboard); without them opening and
  // copying fail.
  screens::OnboardingModel::BrowserOpener browser_opener;
  screens::OnboardingModel::CodeCopier code_copier;
  // The uninstall dialog's window (the Qt runner passes its own); without
  // it the uninstall item does nothing.
  screens::UninstallDialog::WindowFactory make_uninstall_window;
  // Runs once the uninstall has removed the app, before the app quits.
  std::function<void()> on_uninstalled = [] {};
  // Shows a file in the file manager ("Show in Folder").
  std::function<void(const std::string& path)> reveal_in_folder = [](const std::string&) {};
  // The user's Trash; nullptr: the freedesktop home trash.
  std::shared_ptr<platform::Trash> trash;
  // The app's entry in the desktop's menus; nullptr: the user's (none
  // without a home folder).
  std::shared_ptr<const platform::linux_os::DesktopMenuEntry> menu_entry;
  // The update workspace; empty: "Parvel/Background Updates" in the user's
  // configuration folder.
  std::string update_workspace;
  // Where the running executable's bundle is now; empty: read from
  // /proc/self/exe.
  std::function<std::optional<std::string>()> current_bundle;
  // Hands the app's defaults to the updates strip as its background-update
  // defaults (the scheduler lock and the manual-install marker) even when
  // the tray takes no background updates.
  bool background_update_defaults = false;

  // The tray's update half.
  // The "Update Settings" window (the Qt runner passes its own); without
  // it the item does nothing.
  screens::UpdateSettingsWindowFactory make_update_settings_window;
  // Whether the application shows a modal window now.
  std::function<bool()> has_modal_window = [] { return false; };
  // What the updater pieces read and run; empty: this user's machine.
  std::function<std::optional<UpdaterHost>()> updater_host;
};

class AppDelegate final : public ApplicationDelegate {
 public:
  using Options = AppDelegateOptions;

  // The tray asks the service again this often while its popover is open
  // or the service is out of reach; after a minute out of reach with the
  // popover closed, at the longer interval.
  static constexpr auto kStatusInterval = std::chrono::seconds(5);
  static constexpr auto kOutageInterval = std::chrono::seconds(30);
  static constexpr auto kOutageBackOffAfter = std::chrono::minutes(1);
  // The launch's popover waits this long at most for its first screen.
  static constexpr auto kFirstScreenPatience = std::chrono::milliseconds(300);
  // A relaunched tray tries again this often, and gives up once its lock
  // attempts have failed this long.
  static constexpr auto kRelaunchPause = std::chrono::milliseconds(500);
  static constexpr auto kRelaunchLockWindow = std::chrono::seconds(3);

  // bundle_path: the running bundle, read once by the caller. application
  // outlives the delegate.
  AppDelegate(Application& application, std::string bundle_path, TrayFactory make_tray,
              InstallationGate gate = InstallationGate(), Options options = Options());
  ~AppDelegate() override;

  InstallationState CurrentInstallationState() const { return installation_state_; }
  const std::string& BundledVersion() const { return bundled_version_; }
  Tray* MenuBarController() const { return menu_bar_controller_.get(); }
  screens::OnboardingModel& Onboarding() { return onboarding_; }
  screens::ProductPresentationModel& Presentation() { return presentation_; }
  BackgroundServiceManager& BackgroundService() { return background_service_manager_; }
  const std::shared_ptr<service_client::ServiceClient>& Client() const { return service_client_; }
  // Whether the executable is being watched.
  bool WatchingInstallation() const { return installation_watch_.Active(); }
  bool RecoveringService() const { return recovering_service_; }
  platform::Defaults& Defaults() { return *defaults_; }
  // The uninstall item's action: opens the uninstall dialog (or brings the
  // open one to the front); nothing while a recovery runs or the
  // installation is not canonical.
  void UninstallApplication();
  screens::UninstallDialog* OpenUninstallDialog() const { return uninstall_dialog_.get(); }
  // The "Update Settings…" item's action: opens (or brings forward) the
  // window; the uninstall dialog comes forward instead while it is open.
  void ShowUpdateSettings();
  screens::BackgroundUpdatesSetting* UpdateSettings() const { return update_settings_.get(); }
  // A window closed, lost the focus or the app became active: the
  // prepared-update hand-off looks again.
  void WindowsChanged() { RequestPreparedUpdateEvaluation(); }
  // Expires as the delegate begins to go: a caller outside it checks it
  // before calling in.
  std::weak_ptr<const void> Weak() const { return lifetime_.Weak(); }
  // The tray may quit for a background update now.
  bool IdleForAutomaticUpdate() const;
  PreparedUpdateWatch* PreparedUpdates() const { return prepared_update_watch_.get(); }
  const UninstallProgress& UninstallProgressSoFar() const { return *uninstall_progress_; }

  void ApplicationDidFinishLaunching() override;
  bool ApplicationShouldHandleReopen(bool has_visible_windows) override;
  void ApplicationWillTerminate() override;

 private:
  // The relaunch token: the arguments are exactly the relaunch flag and a
  // UUID (either case); nothing otherwise.
  std::optional<std::string> AutomaticRelaunchToken() const;
  // Where the running executable's bundle is now.
  std::optional<std::string> CurrentBundle() const;
  // Whether this copy takes part in background updates, worked out once
  // at launch.
  bool WorkOutEligibility();
  // The launch of a tray the updater relaunched with token.
  void OpenRelaunchedTray(const std::string& token);
  // One pass of the relaunched tray's wait until the journal lets it open.
  void FinishAutomaticRelaunch(const std::string& token, const std::string& build);
  // An eligible ordinary launch takes Tray.lock; false when the tray must
  // not open (it is then terminating).
  bool TakeTrayLock();
  // Asks the application to end; the launch does nothing after it.
  void Refuse();
  void ConfigureTray(bool supports_background_updates, bool visible);
  void StartTray(bool supports_background_updates, AppLaunchSource launch_source);
  // The installed copy's entry in the desktop's menus and its icon,
  // whichever is missing; a failure is logged.
  void WriteMissingMenuEntry();
  void WatchInstallation();
  void CheckInstallation(const std::string& path, const service_client::FileImage& identity);
  void PresentPopover();
  // The launch's popover: once the first status is in (the first screen
  // is not a placeholder), or after kFirstScreenPatience.
  void PresentPopoverWhenSettled();
  bool FirstScreenSettled();

  using Done = std::function<void()>;
  void StartBackgroundService(AppLaunchSource launch_source);
  // Runs done when the recovery has ended, or at once when none starts.
  void RecoverBackgroundService(Done done);
  void SetRecoveringService(bool recovering);
  // The rest of a recovery once the registration is known not current.
  void Reregister(base::Time started, std::optional<std::string> environment,
                  std::optional<std::string> recorded_version, Done done);
  void ProbeReregistered(int attempt, base::Time started, std::optional<std::string> environment,
                         Done done);
  void RunPendingUpgrade(updates::RequestFunction request, Done done);
  // A good probe after a re-registration: the registration is recorded
  // and the service verified.
  void RecordVerifiedRegistration(std::optional<std::string> environment, Done done);

  // The status watch: while the popover is open, or the service is out of
  // reach (its requests fail, or the row shows why it did not start), the
  // tray asks again at intervals, one request at a time, so what it shows
  // follows the service within seconds.
  bool ServiceOutOfReach() const;
  void UpdateStatusWatch();
  void AskStatusAgain();
  // A "status.get" over request; done gets whether it answered with the
  // app's version, and the reply's version when it answered at all.
  void Probe(const updates::RequestFunction& request,
             std::function<void(bool current, std::optional<std::string> version)> done);
  // The service client's normal send, or its recovery request, completing
  // on the main thread.
  updates::RequestFunction ServiceRequests(bool recovery);
  std::optional<std::string> PackageEnvironment() const;
  // The prepared-update hand-off.
  void ObservePreparedUpdates();
  void RequestPreparedUpdateEvaluation();
  void StopObservingPreparedUpdates();
  // The updater registration with command, off the main thread; done on
  // it with the status.
  void Registration(const std::string& command,
                    std::function<void(std::optional<int32_t> status)> done);
  const std::optional<UpdaterHost>& Host();
  UninstallPorts MakeUninstallPorts();
  screens::TrayUpdatesPorts MakeUpdatePorts(bool supports_background_updates);
  std::string UpdateWorkspace() const;

  Application& application_;
  Executor& executor_;
  TrayFactory make_tray_;
  Options options_;

  std::string bundle_path_;
  InstallationGate installation_gate_;
  std::string bundled_version_;
  std::shared_ptr<service_client::ServiceClient> service_client_;
  std::shared_ptr<platform::Defaults> defaults_;
  std::shared_ptr<platform::LaunchAgents> launch_agents_;
  std::shared_ptr<const platform::linux_os::DesktopMenuEntry> menu_entry_;
  BackgroundUpdatePorts update_ports_;
  // Held while the tray runs; the lock ends with the process.
  base::UniqueFd update_tray_lock_;
  // The relaunched tray's wait: when its lock attempts began failing, and
  // whether the legacy recovery found nothing left to do.
  std::optional<Executor::Clock::time_point> relaunch_window_start_;
  bool legacy_recovery_clear_ = false;
  TaskHandle relaunch_wait_;
  BlockingCalls blocking_calls_;
  BackgroundServiceManager background_service_manager_;
  bool recovering_service_ = false;
  std::unique_ptr<screens::UninstallDialog> uninstall_dialog_;
  std::shared_ptr<UninstallProgress> uninstall_progress_ = std::make_shared<UninstallProgress>();
  InstallationState installation_state_;
  std::unique_ptr<Tray> menu_bar_controller_;
  screens::OnboardingModel onboarding_;
  screens::ProductPresentationModel presentation_;
  std::unique_ptr<screens::TrayUpdates> updates_;
  std::optional<std::optional<UpdaterHost>> updater_host_;
  std::unique_ptr<PreparedUpdateWatch> prepared_update_watch_;
  platform::Defaults::ObserverId prepared_update_defaults_ = 0;
  std::vector<Subscription> prepared_update_subscriptions_;
  std::unique_ptr<screens::BackgroundUpdatesSetting> update_settings_;
  std::unique_ptr<screens::UpdateSettingsWindow> update_settings_window_;
  TaskHandle background_service_startup_;
  TaskHandle installation_watch_;
  TaskHandle launch_popover_;
  std::vector<Subscription> first_screen_watch_;
  TaskHandle status_watch_;
  bool status_watch_asking_ = false;
  std::optional<Executor::Clock::time_point> last_asked_;
  std::optional<Executor::Clock::time_point> out_of_reach_since_;
  std::vector<Subscription> status_observation_;
  Subscription background_trace_;
  Subscription updates_trace_;
  // Held weakly by work that may finish after the delegate is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // Destroyed first, so no task of the delegate outlives its members.
  Lifetime lifetime_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_DELEGATE_APP_DELEGATE_H_
