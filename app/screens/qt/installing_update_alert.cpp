#include "app/screens/qt/installing_update_alert.h"

#include <QGridLayout>
#include <QPushButton>
#include <QSpacerItem>

#include "app/screens/qt/widgets.h"

namespace parvel::app::screens::qt {

std::unique_ptr<QMessageBox> MakeInstallingUpdateAlert() {
  auto alert = std::make_unique<QMessageBox>();
  alert->setIcon(QMessageBox::Information);
  alert->setWindowTitle("Parvel");
  alert->setText(ToQString(kInstallingUpdateMessage));
  alert->setInformativeText(ToQString(kInstallingUpdateInformation));
  QPushButton* quit = alert->addButton(ToQString(kInstallingUpdateQuit), QMessageBox::AcceptRole);
  alert->setDefaultButton(quit);
  alert->setEscapeButton(quit);
  // A message box sizes itself to its longest word: without a floor, the
  // one-sentence information breaks over two lines.
  if (auto* grid = qobject_cast<QGridLayout*>(alert->layout())) {
    grid->addItem(new QSpacerItem(320, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return alert;
}

}  // namespace parvel::app::screens::qt
