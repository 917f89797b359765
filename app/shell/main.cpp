// Parvel: the menu-bar app, and the worker of the app's background updates
// (see entry.h for the launch modes and their exit statuses).
#include <QApplication>
#include <QCoreApplication>
#include <QWindow>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/qt/installing_update_alert.h"
#include "app/screens/qt/menu_bar_controller.h"
#include "app/screens/qt/pairing_browser.h"
#include "app/screens/qt/tray_content_view.h"
#include "app/screens/qt/uninstall_dialog_view.h"
#include "app/screens/qt/update_settings_view.h"
#include "app/shell/background_updates.h"
#include "app/shell/delegate/app_delegate.h"
#include "app/shell/entry.h"
#include "app/shell/handover/scheduled_run.h"
#include "app/shell/handover/service_handover.h"
#include "app/shell/qt/application_runner.h"
#include "app/shell/qt/defaults_watcher.h"
#include "app/shell/qt/wake_watcher.h"
#include "app/shell/resume/updater_registration.h"
#include "app/shell/scheduled_update_worker.h"
#include "app/shell/tray_instance.h"
#include "app/updates/background_update_worker.h"
#include "internal/base/files.h"
#include "internal/installation/managed_installation.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/file_defaults.h"
#include "internal/platform/unified_log.h"

namespace {

using namespace parvel;

// The menu-bar item over the popover's content.
std::unique_ptr<app::shell::Tray> MakeTray(const app::screens::ProductStatus& status,
                                           const app::shell::TrayContent& content, bool visible,
                                           std::function<void()> on_popover_shown) {
  auto* view = new app::screens::qt::TrayContentView(content);
  return std::make_unique<app::screens::qt::MenuBarController>(
      status, view, visible, std::move(on_popover_shown),
      app::shell::InstallationGate::ShortVersion(content.bundle_path));
}

// The menu-bar app: one per user. A launch that finds another one running
// asks it to reopen and ends.
int RunTray(int argc, char** argv, const std::string& bundle) {
  auto dir = app::shell::TrayInstanceDir();
  if (!dir) {
    std::fprintf(stderr, "Parvel: %s\n", dir.error().Text().c_str());
    return 1;
  }
  auto instance = app::shell::TrayInstance::Acquire(*dir);
  if (!instance) {
    if (!base::Is(instance.error(), app::shell::ErrTrayRunning)) {
      std::fprintf(stderr, "Parvel: %s\n", instance.error().Text().c_str());
      return 1;
    }
    if (auto sent = app::shell::SendReopen(*dir); !sent) {
      std::fprintf(stderr, "Parvel: %s\n", sent.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  std::optional<app::shell::TrayInstance> held(std::move(*instance));
  app::shell::qt::RunOptions options;
  options.reopen_fd = held->ReopenFd();
  options.drain_reopens = [&] { return held->DrainReopens(); };
  // The relaunched build takes the lock itself.
  options.release_instance = [&] { held.reset(); };
  return app::shell::qt::RunApplication(
      argc, argv,
      [&](app::shell::Application& application) {
        app::shell::AppDelegateOptions delegate_options;
        delegate_options.arguments.assign(argv + 1, argv + argc);
        delegate_options.browser_opener = app::screens::qt::OpenInSystemBrowser;
        delegate_options.code_copier = app::screens::qt::WriteToClipboard;
        delegate_options.make_uninstall_window = app::screens::qt::MakeUninstallDialogWindow;
        delegate_options.reveal_in_folder = app::screens::qt::RevealInFolder;
        // Nothing of an uninstalled app stays in the user's runtime folder.
        delegate_options.on_uninstalled = [&] {
          if (held) held->RemoveLockWhenReleased();
        };
        delegate_options.make_update_settings_window = app::screens::qt::MakeUpdateSettingsWindow;
        delegate_options.has_modal_window = [] {
          return QApplication::activeModalWidget() != nullptr;
        };
        delegate_options.show_installing_alert = app::screens::qt::ShowInstallingUpdateAlert;
        // The updater and the test tools write the same defaults.
        if (auto folder = platform::linux_os::FileDefaults::DefaultFolder()) {
          auto defaults = std::make_shared<platform::linux_os::FileDefaults>(*folder);
          app::shell::qt::WatchDefaultsFolder(defaults, *folder, QCoreApplication::instance());
          delegate_options.defaults = std::move(defaults);
        }
        auto delegate = std::make_unique<app::shell::AppDelegate>(
            application, bundle, MakeTray, app::shell::InstallationGate(), delegate_options);
        // Windows closing, losing the focus, the app becoming active: the
        // hand-off of a prepared update looks again, while the delegate
        // lives.
        auto changed = [raw = delegate.get(), weak = delegate->Weak()] {
          if (weak.lock()) raw->WindowsChanged();
        };
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, qApp,
                         [changed](QWindow*) { changed(); });
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                         [changed](Qt::ApplicationState) { changed(); });
        new app::shell::qt::WakeWatcher(changed, qApp);
        return delegate;
      },
      options);
}

}  // namespace

int main(int argc, char** argv) {
  // The bundle is where the executable really is, never what argv[0] says;
  // an executable outside a bundle stands for the folder it is in.
  const auto executable = installation::SelfExecutablePath();
  std::string bundle;
  if (executable) {
    bundle = installation::BundleOfExecutable(*executable).value_or(base::ParentDir(*executable));
  }

  // The tray's resume worker does the updater's work outside the updater's
  // unit, with the tray's standard error: its lines go to that unit's
  // journal too, so the updater's log shows every install. So do the lines
  // of the service commands it runs, which share its standard error.
  if (argc > 1 && argv[1] == app::updates::kResumePreparedUpdateArgument) {
    platform::AlsoLogToJournalUnder(std::string(app::shell::kUpdaterUnit));
  } else if (argc > 1 && argv[1] == app::updates::kUpdateServiceArgument) {
    (void)platform::AlsoLogToJournalOfParent();
  }

  app::shell::ScheduledUpdateWorker worker(bundle, app::shell::RunMachineServiceCommand,
                                           app::shell::RunMachineSchedule);
  worker.SetRegistration([](const std::string& running, const std::string& command) {
    auto folder = platform::linux_os::FileDefaults::DefaultFolder();
    auto host = app::shell::UpdaterHost::ForCurrentUser(
        running, std::make_shared<platform::linux_os::FileDefaults>(folder.value_or("")));
    if (!host) return app::updates::kRegistrationRefused;
    return app::shell::RunRegistration(*host, command);
  });
  app::shell::EntryEnvironment env;
  env.is_managed = [&] {
    return !bundle.empty() && installation::ManagedInstallation::IsManaged(bundle);
  };
  env.acquire_lease = [] {
    return installation::ManagedInstallation::AcquireLease(
        std::string(installation::ManagedLeasePath()), 0, "/");
  };
  env.worker = &worker;
  env.run_app = [&] { return RunTray(argc, argv, bundle); };
  return app::shell::ParvelMain(std::vector<std::string>(argv + 1, argv + argc), env);
}
