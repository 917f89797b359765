// The notice shown when the app does not run from its installed place: a
// centred column of the blue arrow-into-app symbol, a title and a message
// that wraps over as many lines as it needs. 420 pixels wide, at least 240
// high, padded by 32 on every side; no buttons. Always light.
#ifndef PARVEL_APP_SHELL_QT_MOVE_TO_APPLICATIONS_VIEW_H_
#define PARVEL_APP_SHELL_QT_MOVE_TO_APPLICATIONS_VIEW_H_

#include <QWidget>

#include "app/shell/installation_gate.h"

namespace parvel::app::shell::qt {

class MoveToApplicationsView final : public QWidget {
 public:
  static constexpr int kWidth = 420;
  static constexpr int kMinimumHeight = 240;

  explicit MoveToApplicationsView(InstallationState state, QWidget* parent = nullptr);

  InstallationState state() const { return state_; }

  // The fixed width and the height the column needs at it (at least the
  // minimum), so a window of its own fits the texts exactly.
  QSize sizeHint() const override;
  // Always laid out at its own width, whatever its holder offers.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int) const override { return sizeHint().height(); }

 private:
  InstallationState state_;
};

}  // namespace parvel::app::shell::qt

#endif  // PARVEL_APP_SHELL_QT_MOVE_TO_APPLICATIONS_VIEW_H_
