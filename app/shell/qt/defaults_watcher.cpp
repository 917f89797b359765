#include "app/shell/qt/defaults_watcher.h"

#include <QFileSystemWatcher>
#include <QString>

#include "internal/base/files.h"

namespace parvel::app::shell::qt {

void WatchDefaultsFolder(std::shared_ptr<platform::Defaults> defaults, const std::string& folder,
                         QObject* parent) {
  if (!base::EnsurePrivateDir(folder)) return;
  auto* watcher = new QFileSystemWatcher({QString::fromStdString(folder)}, parent);
  // The file is replaced whole, so every write shows as a change of the
  // folder's entries.
  QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, watcher,
                   [defaults = std::move(defaults)] { defaults->NoticeExternalChange(); });
}

}  // namespace parvel::app::shell::qt
