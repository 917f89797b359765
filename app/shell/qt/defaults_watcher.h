// Tells a defaults store when another process (the updater, a test tool)
// changed its folder, so its observers hear changes they did not make.
#ifndef PARVEL_APP_SHELL_QT_DEFAULTS_WATCHER_H_
#define PARVEL_APP_SHELL_QT_DEFAULTS_WATCHER_H_

#include <QObject>
#include <memory>
#include <string>

#include "internal/platform/defaults.h"

namespace parvel::app::shell::qt {

// Watches folder (made private when missing) for as long as parent lives;
// each change calls defaults->NoticeExternalChange() on parent's thread.
// Does nothing when the folder cannot be made.
void WatchDefaultsFolder(std::shared_ptr<platform::Defaults> defaults, const std::string& folder,
                         QObject* parent);

}  // namespace parvel::app::shell::qt

#endif  // PARVEL_APP_SHELL_QT_DEFAULTS_WATCHER_H_
