// The menu-bar app's delegate: the runner makes one once the application
// exists and calls it as the application goes through its life. Every call
// comes on the main thread.
#ifndef PARVEL_APP_SHELL_APP_DELEGATE_H_
#define PARVEL_APP_SHELL_APP_DELEGATE_H_

#include <string>

#include "app/shell/installation_gate.h"

namespace parvel::app::shell {

// What a delegate may ask of the running application.
class Application {
 public:
  virtual ~Application() = default;

  // Asks the application to end: the delegate's ApplicationWillTerminate
  // runs, then the run loop returns. Returns at once.
  virtual void Terminate() = 0;
  // Shows the move-to-Applications notice for a state in a window of its
  // own, until the tray's popover can hold it.
  virtual void ShowMoveToApplications(InstallationState state) = 0;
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

// The tray's delegate. So far it decides where the app runs from: it reads
// the installation state when it is made and again at launch, and when the
// app does not run from its installed place it shows the
// move-to-Applications notice.
class AppDelegate final : public ApplicationDelegate {
 public:
  // bundle_path: the running bundle, read once by the caller. application
  // outlives the delegate.
  AppDelegate(Application& application, std::string bundle_path,
              InstallationGate gate = InstallationGate());

  InstallationState CurrentInstallationState() const { return installation_state_; }

  void ApplicationDidFinishLaunching() override;
  bool ApplicationShouldHandleReopen(bool has_visible_windows) override;
  void ApplicationWillTerminate() override {}

 private:
  Application& application_;
  std::string bundle_path_;
  InstallationGate gate_;
  InstallationState installation_state_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_APP_DELEGATE_H_
