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
// Stand-ins until their issues land, each named where it sits: the update
// half of the launch (this build never takes part in background updates,
// so there is no tray lock, relaunch hand-over or "Update Settings…"),
// the service start and recovery, the prepared-update hand-off, the
// uninstall flow behind its menu item, and the launch source (always a
// launch by hand).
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
#include "app/service-client/service_client.h"
#include "app/shell/background_service.h"
#include "app/shell/executor.h"
#include "app/shell/installation_gate.h"
#include "internal/base/time_text.h"

namespace parvel::app::shell {

enum class AppLaunchSource { kManual, kLoginItem, kBackgroundUpdate };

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
  // How the app was launched; called when the tray starts. Stand-in: a
  // launch at login cannot be told apart yet.
  std::function<AppLaunchSource()> launch_source = [] { return AppLaunchSource::kManual; };
  // The installation watch's interval.
  Executor::Clock::duration watch_interval = std::chrono::seconds(2);
  // The onboarding model's pairing browser and clipboard (the Qt runner
  // passes the system browser and the clipboard); without them opening and
  // copying fail.
  screens::OnboardingModel::BrowserOpener browser_opener;
  screens::OnboardingModel::CodeCopier code_copier;
  // The launch agent's registration state as the system reports it, and
  // whether the running service counts as verified (until it does, an
  // enabled agent reads as registering).
  BackgroundServiceManager::StatusProvider background_status =
      BackgroundServiceManager::DefaultStatus;
  bool service_verified = false;
};

class AppDelegate final : public ApplicationDelegate {
 public:
  using Options = AppDelegateOptions;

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

  void ApplicationDidFinishLaunching() override;
  bool ApplicationShouldHandleReopen(bool has_visible_windows) override;
  void ApplicationWillTerminate() override;

 private:
  void ConfigureTray(bool supports_background_updates, bool visible);
  void StartTray(bool supports_background_updates, AppLaunchSource launch_source);
  void WatchInstallation();
  void CheckInstallation(const std::string& path, const service_client::FileImage& identity);
  void PresentPopover();

  // Stand-in: the service start and recovery come with the launch agents.
  void StartBackgroundService(AppLaunchSource) {}
  void RecoverBackgroundService() {}
  // Stand-in: the prepared-update hand-off comes with background updates.
  void RequestPreparedUpdateEvaluation() {}
  void StopObservingPreparedUpdates() {}
  // Stand-in: the uninstall flow comes with its own issue.
  void UninstallApplication() {}

  Application& application_;
  Executor& executor_;
  TrayFactory make_tray_;
  Options options_;

  std::string bundle_path_;
  InstallationGate installation_gate_;
  std::string bundled_version_;
  std::shared_ptr<service_client::ServiceClient> service_client_;
  BackgroundServiceManager background_service_manager_;
  InstallationState installation_state_;
  std::unique_ptr<Tray> menu_bar_controller_;
  screens::OnboardingModel onboarding_;
  screens::ProductPresentationModel presentation_;
  TaskHandle background_service_startup_;
  TaskHandle installation_watch_;
  std::vector<Subscription> status_observation_;
  Subscription background_trace_;
  // Destroyed first, so no task of the delegate outlives its members.
  Lifetime lifetime_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_DELEGATE_APP_DELEGATE_H_
