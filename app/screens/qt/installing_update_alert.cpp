#include "app/screens/qt/installing_update_alert.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <string>
#include <vector>

#include "app/screens/ui_trace.h"

namespace parvel::app::screens::qt {

std::unique_ptr<QMessageBox> MakeInstallingUpdateAlert() {
  auto box = std::make_unique<QMessageBox>();
  box->setWindowTitle("Parvel");
  box->setIcon(QMessageBox::Information);
  box->setText(kInstallingUpdateMessage);
  box->setInformativeText(kInstallingUpdateInformation);
  QPushButton* quit = box->addButton(kInstallingUpdateQuit, QMessageBox::AcceptRole);
  box->setDefaultButton(quit);
  box->setEscapeButton(quit);
  // A message box sizes itself to its longest word: without a floor, the
  // one-sentence information breaks over two lines.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    grid->addItem(new QSpacerItem(320, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return box;
}

void ShowInstallingUpdateAlert() {
  std::unique_ptr<QMessageBox> box = MakeInstallingUpdateAlert();
  QAbstractButton* quit = box->buttons().front();
  const std::vector<std::string> texts{kInstallingUpdateMessage, kInstallingUpdateInformation};
  // Once the box is on screen, where a person (or a test) would press.
  QTimer::singleShot(0, box.get(), [&box, quit, &texts] {
    const QPoint at = quit->mapToGlobal(QPoint(0, 0));
    TraceAlert(box->isVisible(), texts,
               {{kInstallingUpdateQuit, {at.x(), at.y(), quit->width(), quit->height()}}});
  });
  box->exec();
  TraceAlert(false, texts, {});
}

}  // namespace parvel::app::screens::qt
