#include "app/shell/delegate/app_delegate.h"

#include "app/screens/service_onboarding_client.h"
#include "app/screens/ui_trace.h"
#include "app/service-client/app_bridge.h"
#include "internal/base/files.h"
#include "internal/installation/settings.h"

namespace parvel::app::shell {

std::shared_ptr<service_client::ServiceClient> DefaultServiceClient(const std::string& bundle) {
  return std::make_shared<service_client::ServiceClient>(
      service_client::NewServiceBridge(bundle, installation::InstallParent()));
}

AppDelegate::AppDelegate(Application& application, std::string bundle_path, TrayFactory make_tray,
                         InstallationGate gate, Options options)
    : application_(application),
      executor_(application.MainExecutor()),
      make_tray_(std::move(make_tray)),
      options_(std::move(options)),
      bundle_path_(std::move(bundle_path)),
      installation_gate_(std::move(gate)),
      bundled_version_(InstallationGate::ShortVersion(bundle_path_).value_or("0.0.0")),
      service_client_(options_.make_service_client ? options_.make_service_client(bundle_path_)
                                                   : nullptr),
      background_service_manager_(options_.background_status),
      // Reads only file-system metadata; nothing is sent to the service.
      installation_state_(installation_gate_.State(bundle_path_)),
      onboarding_(executor_, std::make_shared<screens::ServiceOnboardingClient>(service_client_),
                  options_.browser_opener, options_.code_copier) {
  background_service_manager_.verified_ready = options_.service_verified;
}

AppDelegate::~AppDelegate() { installation_watch_.Cancel(); }

void AppDelegate::ApplicationDidFinishLaunching() {
  // An accessory app has no Dock icon; a Linux tray app has none anyway.
  installation_state_ = installation_gate_.State(bundle_path_);
  // Stand-in for the update half: this build never takes part in
  // background updates, so there is no relaunch token, tray lock or
  // updater registration to handle.
  const bool eligible = false;
  ConfigureTray(eligible, /*visible=*/true);
  StartTray(eligible, options_.launch_source());
}

void AppDelegate::ConfigureTray(bool supports_background_updates, bool visible) {
  const screens::ProductStatus initial{screens::ProductStatusKind::kStarting, std::nullopt,
                                       std::nullopt, std::nullopt};
  TrayContent content{&onboarding_,   &background_service_manager_,
                      &presentation_, installation_state_,
                      bundle_path_,   true,
                      nullptr,        screens::ToolsRequestsOver(service_client_)};
  status_observation_.clear();
  menu_bar_controller_.reset();
  menu_bar_controller_ = make_tray_(initial, content, visible, lifetime_.Guard([this] {
    executor_.Post(lifetime_.Guard([this] {
      if (background_service_manager_.CurrentState().kind ==
          BackgroundServiceState::Kind::kEnabled) {
        onboarding_.Spawn(onboarding_.Refresh());
      }
    }));
  }));
  menu_bar_controller_->on_interaction_changed = lifetime_.Guard(
      [this] { executor_.Post(lifetime_.Guard([this] { RequestPreparedUpdateEvaluation(); })); });

  if (installation_state_ == InstallationState::kCanonical) {
    if (supports_background_updates) {
      menu_bar_controller_->InsertContextMenuItem(
          screens::OwnerItemIndex(menu_bar_controller_->ContextMenuItemCount()),
          {screens::MenuItem::Role::kPlain, std::string(screens::kUpdateSettingsTitle), true,
           nullptr});
    }
    menu_bar_controller_->InsertContextMenuItem(
        screens::OwnerItemIndex(menu_bar_controller_->ContextMenuItemCount()),
        {screens::MenuItem::Role::kPlain, std::string(screens::kUninstallTitle), true,
         lifetime_.Guard([this] { UninstallApplication(); })});
  }

  background_trace_ = background_service_manager_.State().Subscribe(
      [](const BackgroundServiceState& state) { screens::TraceBackgroundState(state); });
  auto [onboarding, background] =
      CombineLatest<screens::OnboardingStatusProjection, BackgroundServiceState>(
          onboarding_.Status(), background_service_manager_.State(),
          [this](const screens::OnboardingStatusProjection& projection,
                 const BackgroundServiceState& state) {
            presentation_.Update(projection, state);
            if (menu_bar_controller_) menu_bar_controller_->Update(presentation_.CurrentStatus());
          });
  status_observation_.push_back(std::move(onboarding));
  status_observation_.push_back(std::move(background));
}

void AppDelegate::StartTray(bool, AppLaunchSource launch_source) {
  if (installation_state_ == InstallationState::kCanonical) {
    WatchInstallation();
    background_service_manager_.on_registered =
        lifetime_.Guard([this] { RecoverBackgroundService(); });
    background_service_manager_.PublishCurrentStatus();
    background_service_startup_ = executor_.Post(
        lifetime_.Guard([this, launch_source] { StartBackgroundService(launch_source); }));
  }
  // A launch by hand opens the popover, wherever the app runs from.
  if (launch_source == AppLaunchSource::kManual && menu_bar_controller_) PresentPopover();
}

void AppDelegate::PresentPopover() { menu_bar_controller_->ShowPopover(); }

void AppDelegate::WatchInstallation() {
  const std::string path = base::JoinPath(bundle_path_, "Contents/MacOS/Parvel");
  const std::optional<service_client::FileImage> identity = service_client::ReadFileImage(path);
  if (!identity) return;  // nothing to compare with: not watched
  installation_watch_.Cancel();
  installation_watch_ = executor_.Schedule(
      options_.watch_interval,
      lifetime_.Guard([this, path, identity = *identity] { CheckInstallation(path, identity); }));
}

void AppDelegate::CheckInstallation(const std::string& path,
                                    const service_client::FileImage& identity) {
  if (service_client::ReadFileImage(path) != identity) {
    // Replaced, moved, removed or rewritten: this copy must not run on.
    installation_watch_ = TaskHandle();
    application_.Terminate();
    return;
  }
  installation_watch_ = executor_.Schedule(
      options_.watch_interval,
      lifetime_.Guard([this, path, identity] { CheckInstallation(path, identity); }));
}

bool AppDelegate::ApplicationShouldHandleReopen(bool) {
  // No uninstall dialog exists yet to bring forward.
  if (!menu_bar_controller_ || !menu_bar_controller_->StatusItemVisible()) return true;
  // Stand-in: the first-launch record comes with the launch agents; until
  // then every reopen asks for the service start, which does nothing yet.
  background_service_startup_ =
      executor_.Post(lifetime_.Guard([this] { StartBackgroundService(AppLaunchSource::kManual); }));
  PresentPopover();
  return true;
}

void AppDelegate::ApplicationWillTerminate() {
  StopObservingPreparedUpdates();
  installation_watch_.Cancel();
}

}  // namespace parvel::app::shell
