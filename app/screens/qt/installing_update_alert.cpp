#include "app/screens/qt/installing_update_alert.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/screens/ui_trace.h"

namespace parvel::app::screens::qt {

void ShowInstallingUpdateAlert() {
  QMessageBox box;
  box.setWindowTitle("Parvel");
  box.setIcon(QMessageBox::Information);
  box.setText(kInstallingUpdateMessage);
  box.setInformativeText(kInstallingUpdateInformation);
  QPushButton* quit = box.addButton(kInstallingUpdateQuit, QMessageBox::AcceptRole);
  box.setDefaultButton(quit);
  box.setEscapeButton(quit);
  const std::vector<std::string> texts{kInstallingUpdateMessage, kInstallingUpdateInformation};
  // Once the box is on screen, where a person (or a test) would press.
  QTimer::singleShot(0, &box, [&box, quit, &texts] {
    const QPoint at = quit->mapToGlobal(QPoint(0, 0));
    TraceAlert(box.isVisible(), texts,
               {{kInstallingUpdateQuit, {at.x(), at.y(), quit->width(), quit->height()}}});
  });
  box.exec();
  TraceAlert(false, texts, {});
}

}  // namespace parvel::app::screens::qt
