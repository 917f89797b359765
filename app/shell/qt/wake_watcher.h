// Tells the app when the machine woke up: logind's PrepareForSleep(false)
// on the system bus. Without a system bus (or logind) nothing is reported.
#ifndef PARVEL_APP_SHELL_QT_WAKE_WATCHER_H_
#define PARVEL_APP_SHELL_QT_WAKE_WATCHER_H_

#include <QObject>
#include <functional>

namespace parvel::app::shell::qt {

class WakeWatcher final : public QObject {
  Q_OBJECT

 public:
  // on_wake runs on parent's thread after each wake, while parent lives.
  WakeWatcher(std::function<void()> on_wake, QObject* parent);

 private Q_SLOTS:
  void PrepareForSleep(bool sleeping);

 private:
  std::function<void()> on_wake_;
};

}  // namespace parvel::app::shell::qt

#endif  // PARVEL_APP_SHELL_QT_WAKE_WATCHER_H_
