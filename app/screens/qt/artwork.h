// The app's own artwork, from its SVG resources: the tray icon
// ("MenuBarIcon"), the header's mark ("ParvelMark") and the connector
// rows' icons.
#ifndef PARVEL_APP_SCREENS_QT_ARTWORK_H_
#define PARVEL_APP_SCREENS_QT_ARTWORK_H_

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <string_view>

namespace parvel::app::screens::qt {

// The tray icon at the sizes tray hosts ask for; a null icon when the
// resource is missing.
QIcon MenuBarIcon();
// The mark drawn at size (device-independent pixels) for a pixel ratio.
QPixmap ParvelMark(QSize size, double pixel_ratio);
// A connector row's icon by asset name ("CodexIcon", "ClaudeIcon",
// "CopilotIcon", "ParvelMark"); a null pixmap for another name.
QPixmap ConnectorIcon(std::string_view asset, QSize size, double pixel_ratio);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_ARTWORK_H_
