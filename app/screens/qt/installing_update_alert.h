// The alert of a tray opened while an update installs: "Parvel is
// installing an update", "Open Parvel again in a moment." and one button,
// "Quit".
#ifndef PARVEL_APP_SCREENS_QT_INSTALLING_UPDATE_ALERT_H_
#define PARVEL_APP_SCREENS_QT_INSTALLING_UPDATE_ALERT_H_

#include <QMessageBox>
#include <memory>
#include <string_view>

namespace parvel::app::screens::qt {

inline constexpr std::string_view kInstallingUpdateMessage = "Parvel is installing an update";
inline constexpr std::string_view kInstallingUpdateInformation = "Open Parvel again in a moment.";
inline constexpr std::string_view kInstallingUpdateQuit = "Quit";

// The alert, not yet shown; exec() runs it modally.
std::unique_ptr<QMessageBox> MakeInstallingUpdateAlert();

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_INSTALLING_UPDATE_ALERT_H_
