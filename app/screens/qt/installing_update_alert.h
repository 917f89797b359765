// The alert of a tray started while a background update installs: a modal
// message box "Parvel is installing an update" with the informative text
// "Open Parvel again in a moment." and one button, "Quit".
#ifndef PARVEL_APP_SCREENS_QT_INSTALLING_UPDATE_ALERT_H_
#define PARVEL_APP_SCREENS_QT_INSTALLING_UPDATE_ALERT_H_

#include <QMessageBox>
#include <memory>

namespace parvel::app::screens::qt {

inline constexpr const char* kInstallingUpdateMessage = "Parvel is installing an update";
inline constexpr const char* kInstallingUpdateInformation = "Open Parvel again in a moment.";
inline constexpr const char* kInstallingUpdateQuit = "Quit";

// The alert, not yet shown.
std::unique_ptr<QMessageBox> MakeInstallingUpdateAlert();

// Shows the alert and returns once it is dismissed; traced as "alert" when
// it shows and when it goes.
void ShowInstallingUpdateAlert();

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_INSTALLING_UPDATE_ALERT_H_
