/*
 * Runs the menu-bar app on Qt. RunApplication checks for a display, starts listening for signals,
 * builds the QApplication and, through the factory, the delegate, then ties Qt's quit, the
 * signals, the reopen descriptor and the first loop pass to the delegate's callbacks. QtExecutor
 * puts scheduled tasks on Qt timers and posted ones on the event loop; QtApplication hands it out
 * and quits the loop. Once exec returns, teardown runs in a fixed order: the watchers go, then the
 * delegate, then a requested relaunch. The trace sink is cleared last.
 */
#include "app/shell/qt/application_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/screens/ui_trace.h"
#include "app/updates/relaunch.h"
#include "internal/base/signal_context.h"
#include "internal/base/unique_fd.h"

Q_LOGGING_CATEGORY(parvelUi, "com.parvel.app.ui", QtWarningMsg)

namespace parvel::app::shell::qt {
namespace {

// An empty value counts as unset, so DISPLAY= alone does not pass as a display.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Tasks on Qt's event loop; its timers run on the monotonic clock.
class QtExecutor final : public Executor {
 public:
  explicit QtExecutor(QObject* context) : context_(context) {}

  Clock::time_point Now() const override { return Clock::now(); }

  // The task runs only while the shared flag the returned handle is built from is still false. A
  // negative delay clamps to zero and the rest rounds up to whole milliseconds, so a 1.2 ms delay
  // waits 2 ms and no task runs early. Because the timer is bound to context_, it is dropped if
  // that object is destroyed first.
  TaskHandle Schedule(Clock::duration delay, std::function<void()> task) override {
    auto cancelled = std::make_shared<bool>(false);
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Clock::duration::zero()));
    QTimer::singleShot(ms, Qt::PreciseTimer, context_, [cancelled, task = std::move(task)] {
      if (!*cancelled) task();
    });
    return TaskHandle(cancelled);
  }

  void PostFromAnyThread(std::function<void()> task) override {
    // A queued call is delivered on the context's thread, whoever posts it.
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
  }

 private:
  QObject* context_;
};

class QtApplication final : public Application {
 public:
  explicit QtApplication(QObject* context) : executor_(context) {}
  void Terminate() override { QCoreApplication::quit(); }
  Executor& MainExecutor() override { return executor_; }

 private:
  QtExecutor executor_;
};

// The trace file PARVEL_UI_TRACE_FILE names, opened for appending; none
// when it is unset, relative or cannot be opened.
base::UniqueFd OpenTraceFile() {
  const char* path = std::getenv("PARVEL_UI_TRACE_FILE");
  // Relative paths are refused, so the trace file never depends on the working directory.
  if (path == nullptr || path[0] != '/') return base::UniqueFd();
  base::UniqueFd fd(
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) std::fprintf(stderr, "Parvel: the trace file %s cannot be opened\n", path);
  return fd;
}

}  // namespace

bool HasDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

int RunApplication(int argc, char** argv, const DelegateFactory& make_delegate,
                   const RunOptions& options) {
  if (!HasDisplay()) {
    std::fputs("Parvel: no display to show the tray on (DISPLAY and WAYLAND_DISPLAY are unset)\n",
               stderr);
    return 1;
  }
  // Before the application exists, so that a signal from now on quits it
  // the regular way.
  auto signals = base::SignalContext::Notify(base::Context::Background(), {SIGTERM, SIGINT});
  // A failure here returns 1 before any Qt object exists.
  if (!signals) {
    std::fprintf(stderr, "Parvel: %s\n", signals.error().Text().c_str());
    return 1;
  }

  QApplication qt_application(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  base::UniqueFd trace_file = OpenTraceFile();
  if (trace_file) {
    // The sink holds only the raw descriptor. trace_file must outlive it, which is why the sink is
    // cleared at the end while trace_file is still in scope.
    screens::SetUiTraceSink([fd = trace_file.get()](const std::string& line) {
      // One write per line, so lines of several trays never interleave.
      const std::string whole = line + "\n";
      (void)!::write(fd, whole.data(), whole.size());
    });
  } else if (parvelUi().isDebugEnabled()) {
    screens::SetUiTraceSink([](const std::string& line) {
      qCDebug(parvelUi).noquote() << QString::fromStdString(line);
    });
  }
  QtApplication application(&qt_application);
  std::unique_ptr<ApplicationDelegate> delegate = make_delegate(application);
  QApplication::setQuitOnLastWindowClosed(
      delegate->ApplicationShouldTerminateAfterLastWindowClosed());
  // Fires for every way out of the loop, so the delegate hears of the end whether it, Terminate or
  // a signal caused it.
  QObject::connect(&qt_application, &QCoreApplication::aboutToQuit,
                   [&] { delegate->ApplicationWillTerminate(); });
  // The signal's watcher thread hands the quit to the main thread.
  base::DoneRegistration on_signal = (*signals)->Ctx().OnDone([&] {
    QMetaObject::invokeMethod(
        &qt_application, [&] { application.Terminate(); }, Qt::QueuedConnection);
  });
  std::unique_ptr<QSocketNotifier> reopen;
  // Both parts are needed: without a drain function the descriptor is not watched.
  if (options.reopen_fd >= 0 && options.drain_reopens) {
    reopen = std::make_unique<QSocketNotifier>(options.reopen_fd, QSocketNotifier::Read);
    QObject::connect(reopen.get(), &QSocketNotifier::activated, [&] {
      // Each queued request becomes one reopen call. Three waiting launches give three calls; zero
      // or a negative count gives none.
      for (int n = options.drain_reopens(); n > 0; --n) {
        delegate->ApplicationShouldHandleReopen(false);
      }
    });
  }
  // A zero-delay timer runs the launch callback on the first pass of the event loop, after every
  // connection above is in place.
  QTimer::singleShot(0, &qt_application, [&] { delegate->ApplicationDidFinishLaunching(); });

  QApplication::exec();

  // The notifier and the signal hook both call into the delegate, so they must go before it does.
  reopen.reset();
  on_signal.Reset();
  delegate.reset();
  if (auto executable = updates::TakeRelaunchRequest()) {
    // The lock is released before the new executable starts, so the new build can take it.
    if (options.release_instance) options.release_instance();
    screens::TraceInAppInstall("relaunch", "", std::nullopt);
    if (auto started = updates::StartDetached(*executable); !started) {
      std::fprintf(stderr, "Parvel: relaunch: %s\n", started.error().Text().c_str());
    }
  }
  // Cleared before trace_file closes on return, so no line is written to a closed descriptor.
  screens::SetUiTraceSink(nullptr);
  return 0;
}

}  // namespace parvel::app::shell::qt
