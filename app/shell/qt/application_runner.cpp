#include "app/shell/qt/application_runner.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "app/shell/qt/move_to_applications_view.h"
#include "internal/base/signal_context.h"

namespace parvel::app::shell::qt {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// The application as its delegate sees it; owns the windows it opens.
class QtApplication final : public Application {
 public:
  void Terminate() override { QCoreApplication::quit(); }

  void ShowMoveToApplications(InstallationState state) override {
    auto window = std::make_unique<MoveToApplicationsView>(state);
    window->setWindowTitle("Parvel Desktop APP");
    window->setFixedSize(window->sizeHint());
    window->show();
    windows_.push_back(std::move(window));
  }

  void CloseWindows() { windows_.clear(); }

 private:
  std::vector<std::unique_ptr<QWidget>> windows_;
};

}  // namespace

bool HasDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

int RunApplication(int argc, char** argv, const DelegateFactory& make_delegate) {
  if (!HasDisplay()) {
    std::fputs("Parvel: no display to show the tray on (DISPLAY and WAYLAND_DISPLAY are unset)\n",
               stderr);
    return 1;
  }
  // Before the application exists, so that a signal from now on quits it
  // the regular way.
  auto signals = base::SignalContext::Notify(base::Context::Background(), {SIGTERM, SIGINT});
  if (!signals) {
    std::fprintf(stderr, "Parvel: %s\n", signals.error().Text().c_str());
    return 1;
  }

  QApplication qt_application(argc, argv);
  QtApplication application;
  std::unique_ptr<ApplicationDelegate> delegate = make_delegate(application);
  QApplication::setQuitOnLastWindowClosed(
      delegate->ApplicationShouldTerminateAfterLastWindowClosed());
  QObject::connect(&qt_application, &QCoreApplication::aboutToQuit,
                   [&] { delegate->ApplicationWillTerminate(); });
  // The signal's watcher thread hands the quit to the main thread.
  base::DoneRegistration on_signal = (*signals)->Ctx().OnDone([&] {
    QMetaObject::invokeMethod(
        &qt_application, [&] { application.Terminate(); }, Qt::QueuedConnection);
  });
  QTimer::singleShot(0, &qt_application, [&] { delegate->ApplicationDidFinishLaunching(); });

  QApplication::exec();

  on_signal.Reset();
  delegate.reset();
  application.CloseWindows();
  return 0;
}

}  // namespace parvel::app::shell::qt
