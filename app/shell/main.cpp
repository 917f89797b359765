// Parvel: the menu-bar app, and the worker of the app's background updates
// (see entry.h for the launch modes and their exit statuses).
#include <string>
#include <vector>

#include "app/shell/app_delegate.h"
#include "app/shell/entry.h"
#include "app/shell/qt/application_runner.h"
#include "app/updates/background_update_worker.h"
#include "internal/base/files.h"
#include "internal/installation/managed_installation.h"
#include "internal/installation/settings.h"

int main(int argc, char** argv) {
  using namespace parvel;
  // The bundle is where the executable really is, never what argv[0] says;
  // an executable outside a bundle stands for the folder it is in.
  const auto executable = installation::SelfExecutablePath();
  std::string bundle;
  if (executable) {
    bundle = installation::BundleOfExecutable(*executable).value_or(base::ParentDir(*executable));
  }

  app::updates::UnavailableBackgroundUpdateWorker worker;
  app::shell::EntryEnvironment env;
  env.is_managed = [&] {
    return !bundle.empty() && installation::ManagedInstallation::IsManaged(bundle);
  };
  env.acquire_lease = [] {
    return installation::ManagedInstallation::AcquireLease(
        std::string(installation::ManagedLeasePath()), 0, "/");
  };
  env.worker = &worker;
  env.run_app = [&] {
    return app::shell::qt::RunApplication(argc, argv, [&](app::shell::Application& application) {
      return std::make_unique<app::shell::AppDelegate>(application, bundle);
    });
  };
  return app::shell::ParvelMain(std::vector<std::string>(argv + 1, argv + argc), env);
}
