/*
 * Turns logind's PrepareForSleep signal on the system bus into calls of on_wake: the constructor
 * subscribes the slot, and the slot runs the callback only for the false value, when sleep has
 * ended.
 */
#include "app/shell/qt/wake_watcher.h"

#include <QDBusConnection>

namespace parvel::app::shell::qt {

WakeWatcher::WakeWatcher(std::function<void()> on_wake, QObject* parent)
    : QObject(parent), on_wake_(std::move(on_wake)) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  bus.connect("org.freedesktop.login1", "/org/freedesktop/login1",
              "org.freedesktop.login1.Manager", "PrepareForSleep", this,
              SLOT(PrepareForSleep(bool)));
}

void WakeWatcher::PrepareForSleep(bool sleeping) {
  if (!sleeping && on_wake_) on_wake_();
}

}  // namespace parvel::app::shell::qt
