// The popover's updates strip: the check button (or the managed notice),
// the installed package's label, and under them what the phase shows: the
// last result or error, the download's progress, the verified version with
// "Install and Relaunch", or the installation under way. Drawn from the
// TrayUpdates model, which it follows; the buttons call the model.
#ifndef PARVEL_APP_SCREENS_QT_TRAY_UPDATES_VIEW_H_
#define PARVEL_APP_SCREENS_QT_TRAY_UPDATES_VIEW_H_

#include <QWidget>
#include <string>

#include "app/screens/tray_updates.h"
#include "app/shell/published.h"

class QVBoxLayout;

namespace parvel::app::screens::qt {

class TrayUpdatesView final : public QWidget {
 public:
  // model outlives the view; package_label is the installed package's.
  TrayUpdatesView(TrayUpdates& model, std::string package_label, QWidget* parent = nullptr);

 private:
  void Show(const UpdatesStrip& strip);

  TrayUpdates& model_;
  std::string package_label_;
  QWidget* content_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  shell::Subscription subscription_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_TRAY_UPDATES_VIEW_H_
