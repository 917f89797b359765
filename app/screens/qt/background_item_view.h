// The background-service row: "Background Service", one sentence on why
// the service is not running, and (when registering can help) the
// "Enable Background Service" button, also pressed by Return. It follows
// the manager's published state. 360 wide, padded by 22.
#ifndef PARVEL_APP_SCREENS_QT_BACKGROUND_ITEM_VIEW_H_
#define PARVEL_APP_SCREENS_QT_BACKGROUND_ITEM_VIEW_H_

#include <QLabel>
#include <QWidget>

#include "app/shell/background_service.h"
#include "app/shell/published.h"

namespace parvel::app::screens::qt {

class ParvelButton;

class BackgroundItemView final : public QWidget {
 public:
  static constexpr int kWidth = 360;

  BackgroundItemView(shell::BackgroundServiceManager& service, QWidget* parent = nullptr);

  // Always laid out at its own width, whatever its holder offers.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Show(const shell::BackgroundServiceState& state);

  shell::BackgroundServiceManager& service_;
  QWidget* column_;
  QLabel* detail_;
  ParvelButton* enable_;
  shell::Subscription subscription_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_BACKGROUND_ITEM_VIEW_H_
