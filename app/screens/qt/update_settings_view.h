// The "Update Settings" window: 380 wide, its height following the
// content; a column with 20 px of padding and 6 px between items in the
// 12 px system font: the automatic-updates check box, the note, the
// updater's state, a failed change with "Retry", and the last outcome.
// Refreshes when it is shown and whenever the app becomes active.
#ifndef PARVEL_APP_SCREENS_QT_UPDATE_SETTINGS_VIEW_H_
#define PARVEL_APP_SCREENS_QT_UPDATE_SETTINGS_VIEW_H_

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "app/screens/update_settings.h"

namespace parvel::app::screens::qt {

class UpdateSettingsView final : public QWidget {
 public:
  static constexpr int kWidth = 380;

  explicit UpdateSettingsView(BackgroundUpdatesSetting& setting, QWidget* parent = nullptr);

  void Render();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void Trace();

  BackgroundUpdatesSetting& setting_;
  // One widget per item; Render fills and shows those the state has.
  QCheckBox* toggle_;
  QLabel* note_;
  QLabel* agent_;
  QLabel* failure_;
  QPushButton* retry_;
  QLabel* outcome_;
  shell::Subscription subscription_;
};

std::unique_ptr<UpdateSettingsWindow> MakeUpdateSettingsWindow(BackgroundUpdatesSetting& setting);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_UPDATE_SETTINGS_VIEW_H_
