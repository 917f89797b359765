// Runs the menu-bar app: the Qt application, its one delegate, and the way
// out. The app ends when the delegate asks it to or at SIGTERM or SIGINT;
// either way the delegate's ApplicationWillTerminate runs, the run loop
// returns and so does RunApplication, with status 0. Closing the last
// window does not end it. Every popover and menu is drawn in the Fusion
// style.
//
// When an installed update asked for a relaunch, the exit path starts the
// app's executable detached once the run loop has returned, the delegate
// is gone and the single-instance lock is released.
//
// The trace of the tray goes to the debug logging category
// "com.parvel.app.ui" (off unless enabled, for instance with
// QT_LOGGING_RULES="com.parvel.app.ui.debug=true"), or, when
// PARVEL_UI_TRACE_FILE names an absolute path, appended there (created
// 0600, never through a link): a relaunched tray's standard streams lead
// nowhere.
#ifndef PARVEL_APP_SHELL_QT_APPLICATION_RUNNER_H_
#define PARVEL_APP_SHELL_QT_APPLICATION_RUNNER_H_

#include <functional>
#include <memory>

#include "app/shell/delegate/app_delegate.h"

namespace parvel::app::shell::qt {

// Makes the delegate once the application exists.
using DelegateFactory =
    std::function<std::unique_ptr<ApplicationDelegate>(Application& application)>;

struct RunOptions {
  // A descriptor that becomes readable when another launch asks this app
  // to reopen; -1 for none. drain_reopens reads what waits there and
  // answers how many reopen requests it held.
  int reopen_fd = -1;
  std::function<int()> drain_reopens;
  // Lets go of the single-instance lock before a requested relaunch
  // starts the new build.
  std::function<void()> release_instance;
};

// Whether the environment names a display (DISPLAY, WAYLAND_DISPLAY) or a
// Qt platform (QT_QPA_PLATFORM) to show the app on.
bool HasDisplay();

// The whole life of the menu-bar app; returns the process's exit status.
// Without a display it prints one line on standard error and returns 1
// before touching Qt.
int RunApplication(int argc, char** argv, const DelegateFactory& make_delegate,
                   const RunOptions& options = {});

}  // namespace parvel::app::shell::qt

#endif  // PARVEL_APP_SHELL_QT_APPLICATION_RUNNER_H_
