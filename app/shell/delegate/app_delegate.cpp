/*
 * Runs the life of a Linux tray app: at launch it decides whether background updates are allowed,
 * takes or waits for the tray lock, then builds and starts the tray. For a canonical installation
 * it writes the menu entry and polls the executable's file image, quitting if it changes. It also
 * recovers the background service: it compares the recorded registration with the bundled version,
 * probes with "status.get", re-registers and re-probes a bounded number of times. A status watch
 * asks the service again on a timer while the popover shows or the service is out of reach.
 * Uninstall, update settings and prepared-update watching get port structs of closures built here;
 * most deferred callbacks go through lifetime_ guards or the weak alive_ pointer, so they do
 * nothing once the delegate is gone.
 */
#include "app/shell/delegate/app_delegate.h"

#include "app/screens/service_onboarding_client.h"
#include "app/screens/ui_trace.h"
#include "app/shell/update_go_ahead.h"
#include "app/service-client/app_bridge.h"
#include "app/updates/in_app_update_download.h"
#include "app/updates/in_app_update_installer.h"
#include "app/updates/installer_payload.h"
#include "app/updates/lifecycle_build.h"
#include "app/updates/relaunch.h"
#include "app/updates/update_driver.h"
#include "app/updates/update_profile.h"
#include "app/updates/worker_places.h"
#include "internal/installation/managed_installation.h"
#include "app/updates/workspace_lock.h"
#include "app/shell/handover/update_binding.h"
#include "internal/base/files.h"
#include "internal/base/user_dirs.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/file_defaults.h"
#include "internal/platform/linux/freedesktop_trash.h"
#include "internal/platform/linux/systemd_launch_agents.h"
#include "internal/platform/unified_log.h"
#include "update-transaction/records.h"
#include "update-transaction/workspace.h"

namespace parvel::app::shell {
namespace {

using service_client::ServiceClientError;
using service_client::ServiceRequest;
using updates::ServiceReply;

// How many probes ProbeReregistered makes after a re-registration before it gives up; attempts
// count from 1, so 8 means 8 probes with 7 waits of probe_interval between them.
constexpr int kProbeAttempts = 8;
// The log category of the app's own life (its place, its menu entry).
constexpr std::string_view kAppLogCategory = "app";

// File-backed defaults in the platform's default folder; when that folder cannot be found, an
// empty path string is passed instead.
std::shared_ptr<platform::Defaults> UserDefaults() {
  return std::make_shared<platform::linux_os::FileDefaults>(
      platform::linux_os::FileDefaults::DefaultFolder().value_or(std::string()));
}

// Without launch agents the manager gets detached providers and the other arguments are ignored;
// otherwise the orphan terminator from the options, or the service client's default one, is handed
// on with the re-registration delay.
BackgroundServiceManager::Providers ManagerProviders(Executor& executor, BlockingCalls& calls,
                                                     platform::LaunchAgents* agents,
                                                     const std::string& bundle,
                                                     const AppDelegateOptions& options) {
  if (agents == nullptr) return BackgroundServiceManager::DetachedProviders();
  std::function<bool()> terminate = options.terminate_orphans;
  if (!terminate) terminate = [] { return service_client::TerminateOrphanedService(); };
  return DefaultBackgroundServiceProviders(executor, calls, *agents, bundle, std::move(terminate),
                                           options.reregistration_delay);
}

}  // namespace

// The client talks through a bridge built for this bundle and the installation parent directory.
std::shared_ptr<service_client::ServiceClient> DefaultServiceClient(const std::string& bundle) {
  return std::make_shared<service_client::ServiceClient>(
      service_client::NewServiceBridge(bundle, installation::InstallParent()));
}

// Members initialize in declaration order, not in the order written here; bundled_version_,
// service_client_, update_ports_ and the manager read bundle_path_, options_, executor_ and
// blocking_calls_, so those must be declared first. bundled_version_ falls back to "0.0.0" when
// the bundle's short version cannot be read, and service_client_ stays null without a factory,
// which request paths answer with Interrupted.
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
      defaults_(options_.defaults ? options_.defaults : UserDefaults()),
      launch_agents_(options_.launch_agents
                         ? options_.launch_agents
                         : std::shared_ptr<platform::LaunchAgents>(
                               platform::linux_os::SystemdLaunchAgents::ForCurrentUser())),
      menu_entry_(options_.menu_entry ? options_.menu_entry
                                      : std::shared_ptr<const platform::linux_os::DesktopMenuEntry>(
                                            platform::linux_os::DesktopMenuEntry::ForCurrentUser())),
      update_ports_(options_.make_update_ports ? options_.make_update_ports(bundle_path_)
                                               : NoChannelUpdatePorts()),
      blocking_calls_(executor_),
      background_service_manager_(ManagerProviders(executor_, blocking_calls_, launch_agents_.get(),
                                                   bundle_path_, options_)),
      // Reads only file-system metadata; nothing is sent to the service.
      installation_state_(installation_gate_.State(bundle_path_)),
      onboarding_(executor_, std::make_shared<screens::ServiceOnboardingClient>(service_client_),
                  options_.browser_opener, options_.code_copier) {}

// The defaults observer is the one ObservePreparedUpdates added; an id of 0 means none is
// registered.
AppDelegate::~AppDelegate() {
  installation_watch_.Cancel();
  if (prepared_update_defaults_ != 0) defaults_->RemoveObserver(prepared_update_defaults_);
}

void AppDelegate::ApplicationDidFinishLaunching() {
  // An accessory app has no Dock icon; a Linux tray app has none anyway.
  installation_state_ = installation_gate_.State(bundle_path_);
  // Eligibility is settled before the relaunch token is read, so a relaunch argument on a run that
  // may not update is ignored and the tray opens as an ordinary launch.
  const bool eligible = WorkOutEligibility();
  const std::optional<std::string> token = AutomaticRelaunchToken();
  if (eligible && token) return OpenRelaunchedTray(*token);
  // A lock already held is kept; when TakeTrayLock fails it has already called Refuse, so
  // returning is all that is left. Runs that are not eligible never touch the lock and trace an
  // empty lock field.
  if (eligible && !update_tray_lock_ && !TakeTrayLock()) return;
  screens::TraceUpdateLaunch({eligible, eligible ? update_ports_.channel() : std::nullopt,
                              std::nullopt, eligible ? "acquired" : "", "opened"});
  ConfigureTray(eligible, /*visible=*/true);
  StartTray(eligible, options_.launch_source());
}

// Only exactly two arguments, the first being the background relaunch marker, count as a relaunch;
// the second goes through CanonicalUUID, and its result is the token.
std::optional<std::string> AppDelegate::AutomaticRelaunchToken() const {
  const std::vector<std::string>& args = options_.arguments;
  if (args.size() != 2 || args[0] != kBackgroundRelaunchArgument) return std::nullopt;
  return update_transaction::CanonicalUUID(args[1]);
}

// An injected current_bundle function takes precedence; otherwise the bundle is derived from the
// running executable's path, and with no readable path there is none.
std::optional<std::string> AppDelegate::CurrentBundle() const {
  if (options_.current_bundle) return options_.current_bundle();
  if (auto executable = installation::SelfExecutablePath()) {
    return installation::BundleOfExecutable(*executable);
  }
  return std::nullopt;
}

// CurrentBundle() returns an optional, so an unknown current bundle compares unequal to
// bundle_path_ and makes the run ineligible; a run as superuser is ineligible as well.
bool AppDelegate::WorkOutEligibility() {
  // Each test only when the ones before it passed; any failure turns
  // background updates off for this run.
  return installation_state_ == InstallationState::kCanonical &&
         CurrentBundle() == bundle_path_ && update_ports_.channel() &&
         update_ports_.code_valid() && !update_ports_.superuser();
}

// Refusing only terminates the application; callers return right after it.
void AppDelegate::Refuse() { application_.Terminate(); }

// Recovers any legacy commit first, ignoring the result, then takes the tray lock. The lock is
// kept only when it was acquired and the journal still does not block opening; every other outcome
// releases it and ends the app, either silently when blocked or after the installing alert.
bool AppDelegate::TakeTrayLock() {
  (void)update_ports_.recover_legacy_commit();
  updates::LockResult lock = update_ports_.acquire_tray_lock();
  // Any result other than acquired or busy is traced as "unsafe".
  const std::string_view held = lock.kind == updates::LockResult::Kind::kAcquired ? "acquired"
                                : lock.kind == updates::LockResult::Kind::kBusy   ? "busy"
                                                                                  : "unsafe";
  // The block is checked again after locking: a lock won while an update blocks opening is
  // dropped.
  if (lock.kind == updates::LockResult::Kind::kAcquired && !update_ports_.blocks_tray_opening()) {
    update_tray_lock_ = std::move(lock.fd);
    return true;
  }
  // The descriptor is released whatever kind of result it came with, so a refused tray holds no
  // lock while it quits.
  lock.fd.reset();
  const auto channel = update_ports_.channel();
  if (update_ports_.blocks_tray_opening()) {
    screens::TraceUpdateLaunch({true, channel, std::nullopt, held, "refused"});
    Refuse();
    return false;
  }
  // Another tray, or the updater, holds the lock without a journal that
  // explains it: an installation is on its way.
  screens::TraceUpdateLaunch({true, channel, std::nullopt, held, "installing_alert"});
  options_.show_installing_alert();
  Refuse();
  return false;
}

// Relaunched by a background update with a token: the token must map to a build this run may open,
// and the journal must acknowledge this tray for it. The tray is built hidden and without the
// lock; FinishAutomaticRelaunch then waits for the lock.
void AppDelegate::OpenRelaunchedTray(const std::string& token) {
  const auto channel = update_ports_.channel();
  // Nothing shows, and the service is not asked, unless this build may
  // open for the token.
  std::optional<std::string> build = update_ports_.relaunch_build(token);
  if (!build) {
    screens::TraceRelaunch("refused", std::nullopt);
    screens::TraceUpdateLaunch({true, channel, token, "", "refused"});
    return Refuse();
  }
  // Hidden, and without the lock, until the journal lets the tray open.
  ConfigureTray(/*supports_background_updates=*/true, /*visible=*/false);
  // menu_bar_controller_ is null when make_tray_ built nothing; thanks to the short circuit, the
  // acknowledgement is only sent when a tray exists.
  if (!menu_bar_controller_ || !update_ports_.acknowledge_tray(token, *build)) {
    screens::TraceRelaunch("refused", *build);
    screens::TraceUpdateLaunch({true, channel, token, "", "refused"});
    return Refuse();
  }
  screens::TraceRelaunch("acknowledged", *build);
  screens::TraceUpdateLaunch({true, channel, token, "", "relaunch_pending"});
  // Both are reset so the wait below starts with a fresh lock window and asks for legacy recovery
  // again.
  relaunch_window_start_.reset();
  legacy_recovery_clear_ = false;
  relaunch_wait_ = executor_.Post(
      lifetime_.Guard([this, token, build = *build] { FinishAutomaticRelaunch(token, build); }));
}

// The wait loop after a relaunch. While no update blocks opening it tries the lock, and opens and
// starts the tray once the lock is won and opening is still not blocked; failed tries repeat every
// kRelaunchPause until kRelaunchLockWindow has passed since the first failure. While opening is
// blocked it waits with no limit, as long as the journal permits this token and build.
void AppDelegate::FinishAutomaticRelaunch(const std::string& token, const std::string& build) {
  // This task is the one running, so its handle no longer stands for a pending wait.
  relaunch_wait_ = TaskHandle();
  auto again = [this, token, build] {
    relaunch_wait_ = executor_.Schedule(
        kRelaunchPause,
        lifetime_.Guard([this, token, build] { FinishAutomaticRelaunch(token, build); }));
  };
  // build is captured by reference; refuse is only called before this function returns.
  auto refuse = [this, &build] {
    screens::TraceRelaunch("refused", build);
    Refuse();
  };
  if (!update_ports_.blocks_tray_opening()) {
    updates::LockResult lock = update_ports_.acquire_tray_lock();
    if (lock.kind == updates::LockResult::Kind::kAcquired &&
        !update_ports_.blocks_tray_opening()) {
      update_tray_lock_ = std::move(lock.fd);
      menu_bar_controller_->SetStatusItemVisible(true);
      screens::TraceRelaunch("opened", build);
      StartTray(/*supports_background_updates=*/true, AppLaunchSource::kBackgroundUpdate);
      return;
    }
    lock.fd.reset();
    // The window counts from the first failed try: with a first failure at t0, the first retry at
    // or after t0 + kRelaunchLockWindow refuses instead of waiting again.
    const Executor::Clock::time_point now = executor_.Now();
    if (!relaunch_window_start_) relaunch_window_start_ = now;
    if (now - *relaunch_window_start_ >= kRelaunchLockWindow) return refuse();
    return again();
  }
  // Still blocked: as long as the journal permits this tray it waits,
  // without a time limit.
  if (!update_ports_.permits_tray_launch(token, build)) return refuse();
  // Legacy recovery is asked on each blocked pass until it reports clear once; a blocked recovery
  // ends the app, and any other answer just waits.
  if (!legacy_recovery_clear_) {
    const LegacyCommitRecovery recovery = update_ports_.recover_legacy_commit();
    if (recovery == LegacyCommitRecovery::kBlocked) return refuse();
    legacy_recovery_clear_ = recovery == LegacyCommitRecovery::kClear;
  }
  again();
}

// Builds or rebuilds the tray around the shared onboarding model, the service manager and the
// presentation. Earlier status subscriptions and the old controller go first, then a new
// controller is made, the owner's menu items are added for a canonical installation, and tracing
// and combined status subscriptions are set up.
void AppDelegate::ConfigureTray(bool supports_background_updates, bool visible) {
  const screens::ProductStatus initial{screens::ProductStatusKind::kStarting, std::nullopt,
                                       std::nullopt, std::nullopt};
  // updates_ is made on the first call only, so a later call's supports_background_updates does
  // not change the update ports already built.
  if (!updates_) {
    updates_ = std::make_unique<screens::TrayUpdates>(
        executor_, MakeUpdatePorts(supports_background_updates));
  }
  TrayContent content{&onboarding_,   &background_service_manager_,
                      &presentation_, installation_state_,
                      bundle_path_,   true,
                      nullptr,        screens::ToolsRequestsOver(service_client_),
                      updates_.get()};
  // The old combined subscriptions go before the controller they push status into.
  status_observation_.clear();
  menu_bar_controller_.reset();
  // The callback handed to the tray posts its work out of the tray's own call, and refreshes
  // onboarding only while the service is enabled.
  menu_bar_controller_ = make_tray_(initial, content, visible, lifetime_.Guard([this] {
    executor_.Post(lifetime_.Guard([this] {
      if (background_service_manager_.CurrentState().kind ==
          BackgroundServiceState::Kind::kEnabled) {
        onboarding_.Spawn(onboarding_.Refresh());
      }
    }));
  }));
  // Popover and menu activity decide both idleness for automatic updates and whether the status
  // watch runs, so both are looked at again.
  menu_bar_controller_->on_interaction_changed = lifetime_.Guard([this] {
    executor_.Post(lifetime_.Guard([this] {
      RequestPreparedUpdateEvaluation();
      UpdateStatusWatch();
    }));
  });

  if (installation_state_ == InstallationState::kCanonical) {
    if (supports_background_updates) {
      // Each item's index comes from the current item count, so the uninstall item, inserted
      // second, lands after the update settings item.
      menu_bar_controller_->InsertContextMenuItem(
          screens::OwnerItemIndex(menu_bar_controller_->ContextMenuItemCount()),
          {screens::MenuItem::Role::kPlain, std::string(screens::kUpdateSettingsTitle), true,
           lifetime_.Guard([this] { ShowUpdateSettings(); })});
    }
    menu_bar_controller_->InsertContextMenuItem(
        screens::OwnerItemIndex(menu_bar_controller_->ContextMenuItemCount()),
        {screens::MenuItem::Role::kPlain, std::string(screens::kUninstallTitle), true,
         lifetime_.Guard([this] { UninstallApplication(); })});
  }

  // Every background state and update strip change is traced; these handles replace the previous
  // ones on each reconfiguration.
  background_trace_ = background_service_manager_.State().Subscribe(
      [](const BackgroundServiceState& state) { screens::TraceBackgroundState(state); });
  updates_trace_ = updates_->Strip().Subscribe(
      [](const screens::UpdatesStrip& strip) { screens::TraceUpdateStrip(strip); });
  // CombineLatest gives two subscriptions, both kept in status_observation_; on each change of
  // either stream the presentation is updated, the tray shows its status, and the status watch is
  // rescheduled.
  auto [onboarding, background] =
      CombineLatest<screens::OnboardingStatusProjection, BackgroundServiceState>(
          onboarding_.Status(), background_service_manager_.State(),
          [this](const screens::OnboardingStatusProjection& projection,
                 const BackgroundServiceState& state) {
            presentation_.Update(projection, state);
            if (menu_bar_controller_) menu_bar_controller_->Update(presentation_.CurrentStatus());
            UpdateStatusWatch();
          });
  status_observation_.push_back(std::move(onboarding));
  status_observation_.push_back(std::move(background));
}

// Starts the tray's work after it is configured. Only a canonical installation writes the menu
// entry, watches its executable and starts the service, whose registrations reset the uninstall
// progress and run a recovery. A manual launch presents the popover once the first screen settles.
// With background updates, prepared updates are observed, after an "enable" registration when the
// setting is on.
void AppDelegate::StartTray(bool supports_background_updates, AppLaunchSource launch_source) {
  if (installation_state_ == InstallationState::kCanonical) {
    WriteMissingMenuEntry();
    WatchInstallation();
    background_service_manager_.on_registered =
        lifetime_.Bind([this](const BackgroundServiceManager::Done& done) {
          // A registered agent undoes what an earlier uninstall attempt
          // achieved: the next one prepares and stops the service again.
          *uninstall_progress_ = UninstallProgress();
          RecoverBackgroundService(done);
        });
    // The manager publishes its current status before the posted startup reads it.
    background_service_manager_.PublishCurrentStatus();
    background_service_startup_ = executor_.Post(
        lifetime_.Guard([this, launch_source] { StartBackgroundService(launch_source); }));
  }
  // A launch by hand opens the popover, wherever the app runs from.
  if (launch_source == AppLaunchSource::kManual && menu_bar_controller_) {
    PresentPopoverWhenSettled();
  }
  if (supports_background_updates) {
    executor_.Post(lifetime_.Guard([this] {
      // Updates turned off: no registration, prepared updates are still observed.
      if (!BackgroundUpdateService::IsEnabled(*defaults_)) return ObservePreparedUpdates();
      // The key is written as true when its stored value does not test true.
      if (!defaults_->Get(kBackgroundUpdatesEnabledKey)) {
        (void)defaults_->Set(kBackgroundUpdatesEnabledKey, true);
      }
      // The agent's answer changes nothing here; the setting shows it.
      Registration("enable", lifetime_.Bind([this](std::optional<int32_t>) {
        ObservePreparedUpdates();
      }));
    }));
  }
}

// Cancelling and clearing the patience timer marks the popover as shown for the callback in
// PresentPopoverWhenSettled.
void AppDelegate::PresentPopover() {
  launch_popover_.Cancel();
  launch_popover_ = TaskHandle();
  menu_bar_controller_->ShowPopover();
}

// A non-canonical installation has no service screen to wait for; a registering service is never
// settled; an enabled one is settled once onboarding has its initial status; every other state is
// settled.
bool AppDelegate::FirstScreenSettled() {
  if (installation_state_ != InstallationState::kCanonical) return true;
  switch (background_service_manager_.CurrentState().kind) {
    case BackgroundServiceState::Kind::kRegistering:
      return false;
    case BackgroundServiceState::Kind::kEnabled:
      return !onboarding_.IsResolvingInitialStatus().Get();
    default:
      return true;
  }
}

// Shows the popover at once when the first screen is settled; otherwise on whichever comes first,
// kFirstScreenPatience elapsing or a change of either watched stream that finds it settled. The
// present callback checks that the timer handle is still active, so only the first trigger shows
// it.
void AppDelegate::PresentPopoverWhenSettled() {
  if (FirstScreenSettled()) return PresentPopover();
  auto present = lifetime_.Guard([this] {
    if (!launch_popover_.Active()) return;  // shown already
    // Not while the subscription that asks is being called.
    executor_.Post(lifetime_.Guard([this] { first_screen_watch_.clear(); }));
    PresentPopover();
  });
  launch_popover_ = executor_.Schedule(kFirstScreenPatience, present);
  // The parameter is generic, so the same check serves the onboarding flag and the service state
  // subscriptions.
  auto settle = [this, present](const auto&) {
    if (FirstScreenSettled()) present();
  };
  first_screen_watch_.push_back(onboarding_.IsResolvingInitialStatus().Subscribe(settle));
  first_screen_watch_.push_back(background_service_manager_.State().Subscribe(settle));
}

// Without a menu entry object nothing is written.
void AppDelegate::WriteMissingMenuEntry() {
  if (!menu_entry_) return;
  // The tray runs on without it: the menus just do not list the app.
  if (auto written = menu_entry_->WriteMissing(bundle_path_); !written) {
    platform::WriteUnifiedLog(kAppLogCategory, platform::LogLevel::kError,
                              "The app's menu entry could not be written: " +
                                  written.error().Text());
  }
}

// The executable's file image read now is the identity every later check compares against. Any
// earlier watch is cancelled, so only one check chain runs.
void AppDelegate::WatchInstallation() {
  const std::string path = base::JoinPath(bundle_path_, "Contents/MacOS/Parvel");
  const std::optional<service_client::FileImage> identity = service_client::ReadFileImage(path);
  if (!identity) return;  // nothing to compare with: not watched
  installation_watch_.Cancel();
  installation_watch_ = executor_.Schedule(
      options_.watch_interval,
      lifetime_.Guard([this, path, identity = *identity] { CheckInstallation(path, identity); }));
}

// A failed read also differs from the stored identity, so a removed executable ends the app like a
// replaced one. An unchanged image schedules the next check with the same identity.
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

// Always reports the reopen as handled.
bool AppDelegate::ApplicationShouldHandleReopen(bool) {
  // An open uninstall dialog comes forward instead of the popover.
  if (uninstall_dialog_) {
    uninstall_dialog_->Present();
    return true;
  }
  // A missing or hidden tray, as while a relaunched tray waits for the lock, ignores the reopen.
  if (!menu_bar_controller_ || !menu_bar_controller_->StatusItemVisible()) return true;
  // After the first launch, a start by hand only recovers the service.
  background_service_startup_ =
      executor_.Post(lifetime_.Guard([this] { StartBackgroundService(AppLaunchSource::kManual); }));
  PresentPopover();
  return true;
}

// Starts or recovers the background service. A manual launch may first enroll the service; when
// EnrollOnFirstLaunch returns true, recovery happens through the manager's on_registered hook.
// Otherwise recovery runs now and refreshes onboarding when done if the service is enabled.
void AppDelegate::StartBackgroundService(AppLaunchSource launch_source) {
  // An uninstall under way, or one that already stopped the service, keeps
  // it stopped.
  if (installation_state_ != InstallationState::kCanonical || uninstall_dialog_ ||
      uninstall_progress_->service_stopped) {
    return;
  }
  auto refresh = lifetime_.Guard([this] {
    if (background_service_manager_.CurrentState().kind == BackgroundServiceState::Kind::kEnabled) {
      onboarding_.Spawn(onboarding_.Refresh());
    }
  });
  // A registration made now starts the recovery through the manager's
  // hook.
  if (launch_source == AppLaunchSource::kManual &&
      background_service_manager_.EnrollOnFirstLaunch(*defaults_, refresh)) {
    return;
  }
  RecoverBackgroundService(refresh);
}

// Changes only on a real transition; idleness for automatic updates depends on this flag, so the
// prepared update watch is asked to evaluate again, after this turn.
void AppDelegate::SetRecoveringService(bool recovering) {
  if (recovering_service_ == recovering) return;
  recovering_service_ = recovering;
  executor_.Post(lifetime_.Guard([this] { RequestPreparedUpdateEvaluation(); }));
}

std::optional<std::string> AppDelegate::PackageEnvironment() const {
  return InstallationGate::PackagedControlPlane(bundle_path_);
}

// Builds the function that sends service requests; an injected one takes precedence. Without a
// client the request fails at once on the caller's thread with Interrupted; otherwise the reply,
// which arrives on a bridge thread, is posted back to the main executor. A recovery request uses
// the client's recovery path instead of Send.
updates::RequestFunction AppDelegate::ServiceRequests(bool recovery) {
  if (options_.service_requests) return options_.service_requests(recovery);
  return [client = service_client_, &executor = executor_, recovery](
             const ServiceRequest& request, std::function<void(ServiceReply)> done) {
    if (!client) return done(std::unexpected(ServiceClientError::Interrupted()));
    // The client answers on a thread of its bridge.
    auto deliver = [&executor, done](service_client::ServiceClient::Response response) {
      executor.PostFromAnyThread([done, response = std::move(response)] { done(response); });
    };
    if (recovery) {
      client->RecoveryRequest(request, deliver);
    } else {
      client->Send(request, false, deliver);
    }
  };
}

// Asks the service for "status.get". A reply counts only when present, with the same protocol
// version, the echoed request id and no error; anything else, including a request that cannot be
// built, gives (false, none). A good reply is current when its version equals bundled_version_:
// with "2.1.0" bundled and "2.0.9" answered, done gets (false, "2.0.9").
void AppDelegate::Probe(
    const updates::RequestFunction& request,
    std::function<void(bool current, std::optional<std::string> version)> done) {
  auto probe = service_client::NewServiceRequest("status.get", "{}");
  if (!probe) return done(false, std::nullopt);
  request(*probe, lifetime_.Bind([this, id = probe->request_id, done](const ServiceReply& reply) {
    if (!reply || reply->protocol_version != service_client::kProtocolVersion ||
        reply->request_id != id || reply->error) {
      return done(false, std::nullopt);
    }
    done(reply->service_version == bundled_version_, reply->service_version);
  }));
}

// Brings an enabled background service in line with this build. It stops early, without setting
// recovering, when already recovering, outside a canonical installation, during or after an
// uninstall, or when the published status is not Enabled. A registration recorded for another
// version or environment is redone; otherwise a probe decides, and a good probe marks the service
// ready and resumes any pending upgrade before recovery ends.
void AppDelegate::RecoverBackgroundService(Done done) {
  if (recovering_service_ || installation_state_ != InstallationState::kCanonical) return done();
  // An uninstall under way, or one that already stopped the service, keeps
  // it stopped.
  if (uninstall_dialog_ || uninstall_progress_->service_stopped) return done();
  if (background_service_manager_.PublishCurrentStatus() != BackgroundServiceState::Enabled()) {
    return done();
  }
  SetRecoveringService(true);
  const base::Time started = base::Now();
  std::optional<std::string> environment = PackageEnvironment();
  std::optional<std::string> recorded_version = defaults_->String(kRegistrationVersionKey);
  const std::optional<std::string> recorded_environment =
      defaults_->String(kRegistrationEnvironmentKey);
  // Recorded "2.0.0" with "2.1.0" bundled is not current and re-registers without a probe; with no
  // package environment, the recorded environment is not compared.
  const bool current =
      recorded_version == bundled_version_ && (!environment || recorded_environment == environment);
  auto reregister = [this, started, environment, recorded_version, done] {
    Reregister(started, environment, recorded_version, done);
  };
  if (!current) return reregister();
  Probe(ServiceRequests(false), [this, reregister, done](bool good, std::optional<std::string>) {
    if (!good) return reregister();
    background_service_manager_.verified_ready = true;
    background_service_manager_.SetState(BackgroundServiceState::Enabled());
    RunPendingUpgrade(ServiceRequests(false), lifetime_.Guard([this, done] {
      SetRecoveringService(false);
      done();
    }));
  });
}

// Re-registers the service for this build. It first finds the version the old service runs: with
// no recorded version none is asked, otherwise a recovery probe is trusted only for a strict
// version number and the recorded version stands in for the source. A source that can migrate to
// this build is stored as a pending upgrade. The old service is prepared for its restart, the
// agent is registered again, and an Enabled result leads to repeated probes.
void AppDelegate::Reregister(base::Time started, std::optional<std::string> environment,
                             std::optional<std::string> recorded_version, Done done) {
  auto with_source = [this, started, environment, done](std::optional<std::string> running,
                                                        std::optional<std::string> source) {
    if (source &&
        updates::ServiceUpgradeCoordinator::SupportsMigration(*source, bundled_version_)) {
      (void)defaults_->Set(kPendingSourceVersionKey, *source);
      (void)defaults_->Set(kPendingTargetVersionKey, bundled_version_);
    }
    // A manager that cannot prepare ends the recovery with nothing changed.
    if (!background_service_manager_.PrepareReregistrationForApplicationUpdate()) {
      SetRecoveringService(false);
      return done();
    }
    // The old service fences its work before its agent goes; whatever it
    // answers, the agent is registered again.
    auto prepare_restart = lifetime_.Bind([this, running](const Done& next) {
      const updates::RequestFunction recovery = ServiceRequests(true);
      if (running) {
        // The coordinator is captured in its own completion so it lives until that completion
        // runs.
        auto coordinator = std::make_shared<updates::ServiceVersionCoordinator>(*running, recovery);
        coordinator->PrepareRestart(bundled_version_,
                                    [coordinator, next](updates::ServiceRestartState) { next(); });
      } else {
        updates::ServiceVersionCoordinator::PrepareInstalledApplicationUpdate(
            bundled_version_, recovery, [next](bool) { next(); });
      }
    });
    background_service_manager_.ReregisterForApplicationUpdate(
        prepare_restart,
        lifetime_.Bind([this, started, environment, done](const BackgroundServiceState& state) {
          if (state != BackgroundServiceState::Enabled()) {
            SetRecoveringService(false);
            return done();
          }
          ProbeReregistered(1, started, environment, done);
        }));
  };
  if (!recorded_version) return with_source(std::nullopt, std::nullopt);
  Probe(ServiceRequests(true),
        [with_source, recorded_version](bool, std::optional<std::string> version) {
          std::optional<std::string> running;
          if (version && updates::IsStrictVersion(*version)) running = version;
          // A service that answers "beta" is not a strict version: running stays empty and the
          // recorded version becomes the source.
          with_source(running, running ? running : recorded_version);
        });
}

// Probes after a re-registration. A good probe records the registration and ends recovery;
// otherwise it retries every probe_interval while attempt is below kProbeAttempts. After the last
// failure the service is marked unavailable with the manager's startup failure code, or
// "agent_unreachable" when there is none.
void AppDelegate::ProbeReregistered(int attempt, base::Time started,
                                    std::optional<std::string> environment, Done done) {
  Probe(ServiceRequests(false),
        [this, attempt, started, environment, done](bool good, std::optional<std::string>) {
          if (good) {
            return RecordVerifiedRegistration(environment, lifetime_.Guard([this, done] {
              SetRecoveringService(false);
              done();
            }));
          }
          if (attempt < kProbeAttempts) {
            executor_.Schedule(options_.probe_interval,
                               lifetime_.Guard([this, attempt, started, environment, done] {
                                 ProbeReregistered(attempt + 1, started, environment, done);
                               }));
            return;
          }
          background_service_manager_.verified_ready = false;
          background_service_manager_.SetState(BackgroundServiceState::Unavailable(
              BackgroundServiceManager::StartupFailureCode(started, bundled_version_)
                  .value_or("agent_unreachable")));
          SetRecoveringService(false);
          done();
        });
}

// Stores the bundled version and the environment, removing the environment key when there is none,
// so RecoverBackgroundService finds this registration current next time. It then marks the service
// ready and resumes a pending upgrade before done.
void AppDelegate::RecordVerifiedRegistration(std::optional<std::string> environment, Done done) {
  (void)defaults_->Set(kRegistrationVersionKey, bundled_version_);
  if (environment) {
    (void)defaults_->Set(kRegistrationEnvironmentKey, *environment);
  } else {
    (void)defaults_->Remove(kRegistrationEnvironmentKey);
  }
  background_service_manager_.verified_ready = true;
  background_service_manager_.SetState(BackgroundServiceState::Enabled());
  RunPendingUpgrade(ServiceRequests(false), std::move(done));
}

// Enabled service: out of reach when onboarding cannot reach it. Unavailable: out of reach for any
// code except the manual removal an uninstall sets. Every other state counts as reachable.
bool AppDelegate::ServiceOutOfReach() const {
  const BackgroundServiceState& state = background_service_manager_.CurrentState();
  if (state.kind == BackgroundServiceState::Kind::kEnabled) return onboarding_.ServiceUnreachable();
  // An uninstall's stopped service is meant to stay away.
  return state.kind == BackgroundServiceState::Kind::kUnavailable &&
         state.code != kRemoveApplicationManually;
}

// Schedules the next status question. The outage start is kept while the service stays out of
// reach and cleared once it is back. The watch stops outside a canonical installation or when the
// popover is hidden and the service reachable; while a question is pending nothing is scheduled. A
// hidden popover with an outage of at least kOutageBackOffAfter uses kOutageInterval instead of
// kStatusInterval.
void AppDelegate::UpdateStatusWatch() {
  const Executor::Clock::time_point now = executor_.Now();
  const bool out_of_reach = ServiceOutOfReach();
  if (!out_of_reach) {
    out_of_reach_since_.reset();
  } else if (!out_of_reach_since_) {
    out_of_reach_since_ = now;
  }
  const bool shown = menu_bar_controller_ && menu_bar_controller_->PopoverShown();
  if (installation_state_ != InstallationState::kCanonical || (!shown && !out_of_reach)) {
    status_watch_.Cancel();
    status_watch_ = TaskHandle();
    return;
  }
  if (status_watch_asking_) return;  // the watch goes on when the answer is in
  Executor::Clock::duration interval = kStatusInterval;
  if (!shown && out_of_reach && now - *out_of_reach_since_ >= kOutageBackOffAfter) {
    interval = kOutageInterval;
  }
  // Counted from the last time the watch asked, so a change of what is
  // shown never delays the next question.
  if (!last_asked_) last_asked_ = now;
  // Asked last at 10 s with a 5 s interval: at 12 s the delay is 3 s, at 16 s it is clamped to
  // zero.
  const Executor::Clock::duration delay =
      std::max(Executor::Clock::duration::zero(), *last_asked_ + interval - now);
  status_watch_.Cancel();
  status_watch_ = executor_.Schedule(delay, lifetime_.Guard([this] {
    status_watch_ = TaskHandle();
    AskStatusAgain();
  }));
}

// Asks once and always ends by scheduling again. During a recovery or uninstall it only
// reschedules. An enabled service gets an onboarding refresh. Otherwise, when the service is out
// of reach but the manager's Status() reads Enabled, a good probe records the registration and
// refreshes onboarding.
void AppDelegate::AskStatusAgain() {
  last_asked_ = executor_.Now();
  // A recovery or an uninstall speaks to the service itself.
  if (recovering_service_ || uninstall_dialog_ || uninstall_progress_->service_stopped) {
    return UpdateStatusWatch();
  }
  status_watch_asking_ = true;
  Done finished = lifetime_.Guard([this] {
    status_watch_asking_ = false;
    UpdateStatusWatch();
  });
  const BackgroundServiceState state = background_service_manager_.CurrentState();
  if (state.kind == BackgroundServiceState::Kind::kEnabled) {
    // model and done are parameters rather than captures: a coroutine lambda's captures live in
    // the temporary closure, which is destroyed at the end of this statement while the coroutine
    // frame keeps copies of its parameters.
    onboarding_.Spawn([](screens::OnboardingModel& model, Done done) -> Task<> {
      co_await model.Refresh();
      done();
    }(onboarding_, std::move(finished)));
    return;
  }
  // The row says why the service did not start: once the registered
  // service answers with this version (its port free again, say), it is
  // verified as after a re-registration.
  if (!ServiceOutOfReach() ||
      background_service_manager_.Status() != BackgroundServiceState::Enabled()) {
    return finished();
  }
  Probe(ServiceRequests(false), [this, finished](bool good, std::optional<std::string>) {
    if (!good) return finished();
    RecordVerifiedRegistration(PackageEnvironment(), lifetime_.Guard([this, finished] {
                                 onboarding_.Spawn(onboarding_.Refresh());
                                 finished();
                               }));
  });
}

// Resumes a service upgrade recorded in defaults; both keys are needed, and ResumableTarget must
// find a target from source, recorded target and bundled version, or nothing runs and the keys
// stay. The target found is written back before the coordinator runs. The keys are removed only
// when the coordinator reports the expected migration completed, for the same source and a still
// resumable target, with result "migrated" or "not_applicable"; otherwise a later recovery tries
// again.
void AppDelegate::RunPendingUpgrade(updates::RequestFunction request, Done done) {
  using updates::ServiceUpgradeCoordinator;
  const std::optional<std::string> source = defaults_->String(kPendingSourceVersionKey);
  const std::optional<std::string> recorded = defaults_->String(kPendingTargetVersionKey);
  if (!source || !recorded) return done();
  const std::optional<std::string> target =
      ServiceUpgradeCoordinator::ResumableTarget(*source, *recorded, bundled_version_);
  if (!target) return done();
  (void)defaults_->Set(kPendingTargetVersionKey, *target);
  auto coordinator = std::make_shared<ServiceUpgradeCoordinator>(std::move(request));
  coordinator->Run(
      *source, *target, false, lifetime_.Guard([this, coordinator, source = *source, done] {
        const updates::ServiceUpgradeStatus& status = coordinator->Status();
        const bool finished = status.migration_id == updates::kCopilotSettingsMigrationID &&
                              status.source_version == source && status.target_version &&
                              ServiceUpgradeCoordinator::ResumableTarget(
                                  source, *status.target_version, bundled_version_) &&
                              status.state == "completed" &&
                              (status.result == "migrated" || status.result == "not_applicable");
        if (finished) {
          (void)defaults_->Remove(kPendingSourceVersionKey);
          (void)defaults_->Remove(kPendingTargetVersionKey);
        }
        done();
      }));
}

// The prepared update watch is told it is shutting down before it is stopped, so
// ObservePreparedUpdates called later does not start it again.
void AppDelegate::ApplicationWillTerminate() {
  if (prepared_update_watch_) prepared_update_watch_->ShutDown();
  StopObservingPreparedUpdates();
  installation_watch_.Cancel();
  // Downloaded updates still held go with the app.
  updates::TerminationObservers::NotifyWillTerminate();
}

// Opens the uninstall dialog, or brings the open one forward. Nothing opens during a recovery,
// outside a canonical installation or without a window factory. Running the dialog checks the weak
// alive_ pointer and completes the uninstall with fresh ports and the shared uninstall progress;
// closing resets the dialog after this turn, re-enables the tray and re-evaluates prepared
// updates; finishing calls on_uninstalled and terminates.
void AppDelegate::UninstallApplication() {
  if (uninstall_dialog_) return uninstall_dialog_->Present();
  if (recovering_service_ || installation_state_ != InstallationState::kCanonical) return;
  if (!options_.make_uninstall_window) return;
  std::weak_ptr<char> alive = alive_;
  uninstall_dialog_ = std::make_unique<screens::UninstallDialog>(
      [this, alive](ShowNotice show, DecideOnCleanupFailure decide,
                    std::function<void(bool)> done) {
        if (!alive.lock()) return done(false);
        CompleteUninstall(MakeUninstallPorts(), uninstall_progress_, std::move(show),
                          std::move(decide), std::move(done));
      },
      lifetime_.Guard([this] {
        // The dialog is still on the stack: it goes once this turn ends.
        executor_.Post(lifetime_.Guard([this] {
          uninstall_dialog_.reset();
          if (menu_bar_controller_) menu_bar_controller_->SetStatusItemEnabled(true);
          RequestPreparedUpdateEvaluation();
        }));
      }),
      lifetime_.Guard([this] {
        options_.on_uninstalled();
        application_.Terminate();
      }),
      lifetime_.Guard([this] { options_.reveal_in_folder(bundle_path_); }),
      options_.make_uninstall_window);
  // The tray keeps still while the dialog is open.
  if (menu_bar_controller_) {
    menu_bar_controller_->SetStatusItemEnabled(false);
    menu_bar_controller_->ClosePopover();
  }
  uninstall_dialog_->Present();
  // An open dialog makes the app not idle, so prepared updates are evaluated again.
  RequestPreparedUpdateEvaluation();
}

// The injected workspace wins; otherwise it lies in the user config directory. With neither it
// stays empty, which the uninstall ports read as taking no part in background updates.
std::string AppDelegate::UpdateWorkspace() const {
  std::string workspace = options_.update_workspace;
  if (workspace.empty()) {
    if (auto config = base::UserConfigDir()) workspace = update_transaction::WorkspaceIn(*config);
  }
  return workspace;
}

// Builds the update strip's ports from copies of the workspace and bundle path, so the closures
// need nothing from the delegate at run time except the executor, the application and alive_.
screens::TrayUpdatesPorts AppDelegate::MakeUpdatePorts(bool supports_background_updates) {
  const std::string workspace = UpdateWorkspace();
  const std::string bundle = bundle_path_;
  screens::TrayUpdatesPorts ports;
  ports.check_for_updates = [client = service_client_,
                             bundle](screens::TrayUpdatesPorts::CheckDone done) {
    // What an installation cut short left beside the app goes before a
    // new check, whatever it finds.
    updates::RemoveStagedLeftovers(bundle);
    if (!client) {
      return done(std::unexpected(service_client::ServiceClientError::Interrupted()));
    }
    client->CheckForUpdates(std::move(done));
  };
  ports.public_key = [bundle](service_client::InAppUpdateChannel channel)
      -> std::optional<std::string> {
    // An unreadable Info.plist counts as an empty one: no key.
    auto info = updates::Information(bundle);
    // With no information there is no public key for any channel.
    if (!info) return std::nullopt;
    return updates::PublicKeyFor(channel, *info);
  };
  ports.prepare = [](const base::Context& ctx, const service_client::InAppUpdateAsset& asset,
                     std::string_view key, const updates::Progress& progress) {
    auto prepared = updates::Prepare(ctx, asset, key, progress, updates::DownloadOptions{});
    // The strip says only that the download or its check failed; a build
    // refused for what its own lifecycle would refuse is named here.
    if (!prepared) {
      (void)updates::LogLifecycleRefusal(updates::kInAppLogCategory, prepared.error());
    }
    return prepared;
  };
  // The installer's callbacks arrive on other threads; they post to the main executor, and
  // terminate checks alive_ there before touching the application.
  Executor* executor = &executor_;
  Application* application = &application_;
  std::weak_ptr<char> alive = alive_;
  ports.make_installer = [bundle, executor, application, alive](
                             std::shared_ptr<updates::VerifiedInAppUpdate> update,
                             std::function<void(bool)> completion)
      -> base::Result<screens::StartedInstaller> {
    updates::InAppUpdateInstallerOptions options;
    options.host_bundle = bundle;
    options.post_main = [executor](std::function<void()> task) {
      executor->PostFromAnyThread(std::move(task));
    };
    options.terminate = [executor, application, alive] {
      executor->PostFromAnyThread([application, alive] {
        if (alive.lock()) application->Terminate();
      });
    };
    // The new build starts once this one has ended, whichever way it ends.
    options.relaunch_at_exit = [bundle](bool on) {
      if (on) {
        updates::RequestRelaunchAtExit(updates::AppExecutableOf(bundle));
      } else {
        (void)updates::TakeRelaunchRequest();
      }
    };
    options.on_step = [executor](std::string_view step, std::string_view url) {
      executor->PostFromAnyThread([step = std::string(step), url = std::string(url)] {
        screens::TraceInAppInstall(step, url, std::nullopt);
      });
    };
    auto installer = updates::InAppUpdateInstaller::Create(
        std::move(update),
        [completion = std::move(completion)](bool completed) {
          screens::TraceInAppInstall("finished", "", completed);
          completion(completed);
        },
        std::move(options));
    if (!installer) return base::Fail(installer.error());
    // The installer is created here, but installing starts only when the returned closure runs.
    return screens::StartedInstaller{*installer, [installer = *installer] {
                                       installer->InstallAndRelaunch();
                                     }};
  };
  ports.acquire_schedule_lock = [workspace] {
    return updates::AcquireLockResult(workspace, updates::kScheduleLockName);
  };
  ports.blocks_tray_opening = update_ports_.blocks_tray_opening;
  // Defaults go to the strip only when background updates are supported or the option asks for
  // them.
  if (supports_background_updates || options_.background_update_defaults) {
    ports.background_update_defaults = defaults_;
  }
  ports.managed = installation::ManagedInstallation::IsManaged(bundle);
  return ports;
}

// Builds the uninstall ports. The trash defaults to the freedesktop trash under the user data
// directory, with an empty path when that directory is unknown. Most ports capture this, so they
// rely on the dialog's alive_ check before the uninstall runs; send checks alive_ itself on each
// reply.
UninstallPorts AppDelegate::MakeUninstallPorts() {
  const std::string workspace = UpdateWorkspace();
  std::shared_ptr<platform::Trash> trash = options_.trash;
  if (!trash) {
    auto data = base::UserDataDir();
    trash = std::make_shared<platform::linux_os::FreedesktopTrash>(
        data ? base::JoinPath(*data, "Trash") : std::string());
  }
  UninstallPorts ports;
  ports.recovering_service = [this] { return recovering_service_; };
  ports.set_recovering_service = [this](bool recovering) { SetRecoveringService(recovering); };
  ports.installation_canonical = [this] {
    return installation_state_ == InstallationState::kCanonical;
  };
  // Takes part only with a known workspace, a run from this bundle and an update channel.
  ports.takes_part_in_background_updates = [this, workspace] {
    return !workspace.empty() && CurrentBundle() == bundle_path_ &&
           update_ports_.channel().has_value();
  };
  ports.acquire_schedule_lock = [workspace] {
    return updates::AcquireLockResult(workspace, updates::kScheduleLockName);
  };
  ports.update_blocks = update_ports_.blocks_tray_opening;
  // Completes on the main thread, and never after the delegate is gone.
  ports.send = [send = ServiceRequests(false), alive = std::weak_ptr<char>(alive_)](
                   const ServiceRequest& request, service_client::ServiceClient::Completion done) {
    send(request, [alive, done](updates::ServiceReply reply) {
      if (alive.lock()) done(std::move(reply));
    });
  };
  ports.unregister_updater = [this](StatusCompletion done) {
    // Through the worker copy, which waits for its child: off the main
    // thread.
    blocking_calls_.Run(
        [registration = update_ports_.registration](const base::Context& ctx) {
          // Unregister is given a function that runs each command through the registration port
          // within the call's context.
          return BackgroundUpdateService::Unregister(
              [&](std::string_view command) { return registration(ctx, command); });
        },
        std::move(done));
  };
  ports.unregister_service = [this](std::function<void(BackgroundServiceState)> done) {
    background_service_manager_.Unregister(std::move(done));
  };
  ports.refresh_service_state = [this] {
    return background_service_manager_.PublishCurrentStatus();
  };
  ports.require_manual_removal = [this] {
    background_service_manager_.verified_ready = false;
    background_service_manager_.SetState(
        BackgroundServiceState::Unavailable(std::string(kRemoveApplicationManually)));
  };
  ports.move_app_to_trash = [this, trash]() -> base::Status {
    // A failed move returns its status and leaves the watch and the menu entry as they are.
    if (auto moved = trash->MoveToTrash(bundle_path_); !moved) return moved;
    // The watch would quit the app on the executable's absence before the
    // workspace is cleaned up.
    installation_watch_.Cancel();
    // The entry went with the app; one left behind fails nothing.
    if (menu_entry_) {
      if (auto removed = menu_entry_->Remove(); !removed) {
        platform::WriteUnifiedLog(kAppLogCategory, platform::LogLevel::kError,
                                  "The app's menu entry could not be removed: " +
                                      removed.error().Text());
      }
    }
    return base::Ok();
  };
  // The workspace is trashed while the caller holds the lock whose descriptor is passed in, beside
  // the canonical bundle path.
  ports.trash_workspace = [this, trash, workspace](int lock_fd) {
    return update_transaction::TrashWorkspaceAfterUninstall(
        workspace, installation_gate_.CanonicalBundlePath(), lock_fd,
        [trash](const std::string& path) { return trash->MoveToTrash(path); });
  };
  return ports;
}

// --- The tray's update half.

const std::optional<UpdaterHost>& AppDelegate::Host() {
  // The host is looked up once and cached, an absent one included, so a missing host is not looked
  // up again.
  if (!updater_host_) {
    updater_host_ = options_.updater_host ? options_.updater_host()
                                          : UpdaterHost::ForCurrentUser(bundle_path_, defaults_);
  }
  return *updater_host_;
}

// Runs a registration command off the main thread. The exit status shared with the worker stays
// empty unless the registration returned one; the completion ignores the call's status and traces
// and hands on only that exit status.
void AppDelegate::Registration(const std::string& command,
                               std::function<void(std::optional<int32_t>)> done) {
  auto status = std::make_shared<std::optional<int32_t>>();
  // The worker copy's run may take up to 45 s: never on the main thread.
  // A quit ends it through the call's context.
  blocking_calls_.Run(
      [registration = update_ports_.registration, command,
       status](const base::Context& ctx) -> base::Status {
        *status = registration(ctx, command);
        return base::Ok();
      },
      [command, status, done](const base::Status&) {
        screens::TraceUpdateRegistration(command, *status);
        done(*status);
      });
}

// Automatic updates wait for any recovery, modal window, visible settings window, uninstall
// dialog, shown popover, open context menu or onboarding interaction; without a tray the app is
// never idle.
bool AppDelegate::IdleForAutomaticUpdate() const {
  if (recovering_service_) return false;
  if (options_.has_modal_window()) return false;
  if (update_settings_window_ && update_settings_window_->Visible()) return false;
  if (uninstall_dialog_) return false;
  if (!menu_bar_controller_) return false;
  if (menu_bar_controller_->PopoverShown()) return false;
  if (menu_bar_controller_->TrackingContextMenu()) return false;
  return !onboarding_.IsInteracting();
}

// Starts a PreparedUpdateWatch over the updater host, replacing any earlier one; during shutdown,
// or without a host, it does nothing more. The watch is fed by defaults changes and onboarding
// status changes, each posted to the main executor, and asks through its ports whether the app is
// idle, holds the tray lock, has a resumable update and may resume.
void AppDelegate::ObservePreparedUpdates() {
  if (prepared_update_watch_ && prepared_update_watch_->ShuttingDown()) return;
  StopObservingPreparedUpdates();
  const std::optional<UpdaterHost>& host = Host();
  if (!host) return;
  PreparedUpdateWatchPorts ports;
  ports.idle = [this] { return IdleForAutomaticUpdate(); };
  ports.holds_tray_lock = [this] { return static_cast<bool>(update_tray_lock_); };
  ports.accept_tray_exit = update_ports_.accept_tray_exit;
  ports.quit = [this](std::string_view via) {
    screens::TraceTrayExit(via);
    application_.Terminate();
  };
  ports.pending = [host = *host] { return HasResumableUpdate(host); };
  ports.updates_enabled = [this] { return BackgroundUpdateService::IsEnabled(*defaults_); };
  ports.manual_install_marker = [this]() -> std::optional<std::string> {
    if (auto date = defaults_->Date(kManualInstallStartedKey)) return base::FormatRecordTime(*date);
    return std::nullopt;
  };
  ports.observe = [this, host = *host](std::function<void()> on_change) {
    return ObservePreparedUpdateChanges(host, executor_, std::move(on_change));
  };
  ports.check_resume = [this, host = *host](std::function<void(bool)> ready) {
    // The answer starts false, so a worker that fails before setting it reports not ready.
    auto answer = std::make_shared<bool>(false);
    // The refresh waits on the status child (up to 45 s) and copies the
    // app: never on the main thread. A quit ends the child through the
    // call's context.
    blocking_calls_.Run(
        [host, answer](const base::Context& ctx) -> base::Status {
          *answer = ReadyToResume(ctx, host);
          return base::Ok();
        },
        [answer, ready = std::move(ready)](const base::Status&) { ready(*answer); });
  };
  ports.resume = [this, host = *host](ResumeEvents events) {
    return StartResumeWorker(host, executor_, std::move(events));
  };
  ports.on_evaluated = [](bool observing, int sources, bool pending, bool idle) {
    screens::TracePreparedUpdate(observing, sources, pending, idle);
  };
  ports.on_resume = [](std::string_view phase, std::optional<int64_t> pid,
                       std::optional<int32_t> status) {
    screens::TracePreparedResume(phase, pid, status);
  };
  prepared_update_watch_ = std::make_unique<PreparedUpdateWatch>(executor_, std::move(ports));
  // The observer id is kept so StopObservingPreparedUpdates and the destructor can remove it.
  prepared_update_defaults_ = defaults_->AddObserver(lifetime_.Guard([this] {
    executor_.Post(lifetime_.Guard([this] {
      if (prepared_update_watch_) prepared_update_watch_->SettingsChanged();
    }));
  }));
  prepared_update_subscriptions_.push_back(
      onboarding_.Status().Subscribe([this](const screens::OnboardingStatusProjection&) {
        executor_.Post(lifetime_.Guard([this] {
          if (prepared_update_watch_) {
            prepared_update_watch_->OnboardingChanged(onboarding_.IsInteracting());
          }
        }));
      }));
  prepared_update_watch_->Start();
}

void AppDelegate::RequestPreparedUpdateEvaluation() {
  if (prepared_update_watch_) prepared_update_watch_->RequestEvaluation();
}

// Stops the watch without destroying it; the defaults observer and onboarding subscriptions go,
// and the id is set to 0 so it is not removed twice.
void AppDelegate::StopObservingPreparedUpdates() {
  if (prepared_update_watch_) prepared_update_watch_->Stop();
  if (prepared_update_defaults_ != 0) {
    defaults_->RemoveObserver(prepared_update_defaults_);
    prepared_update_defaults_ = 0;
  }
  prepared_update_subscriptions_.clear();
}

void AppDelegate::ShowUpdateSettings() {
  // An open uninstall dialog comes forward instead.
  if (uninstall_dialog_) return uninstall_dialog_->Present();
  if (!options_.make_update_settings_window) return;
  // The settings model and its window are built on first use and reused afterwards; the
  // registration port goes through Registration only while the delegate lives.
  if (!update_settings_window_) {
    screens::UpdateSettingsPorts ports;
    ports.defaults = defaults_;
    ports.registration = lifetime_.Bind(
        [this](const std::string& command, std::function<void(std::optional<int32_t>)> done) {
          Registration(command, std::move(done));
        });
    const std::string workspace = UpdateWorkspace();
    ports.acquire_schedule_lock = [workspace] {
      return updates::AcquireLockResult(workspace, updates::kScheduleLockName);
    };
    ports.blocks_tray_opening = update_ports_.blocks_tray_opening;
    ports.channel = update_ports_.channel;
    update_settings_ = std::make_unique<screens::BackgroundUpdatesSetting>(executor_, ports);
    update_settings_window_ = options_.make_update_settings_window(*update_settings_);
  }
  update_settings_window_->Present();
  // A visible settings window makes the app not idle, so prepared updates are evaluated again.
  RequestPreparedUpdateEvaluation();
}

}  // namespace parvel::app::shell
