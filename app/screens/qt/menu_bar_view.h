// The header at the top of the popover: the app's mark, its name, the
// status's one-line subtitle (the label beneath it while a kept identity
// is temporarily unavailable) and the coloured status pill. At least 76
// high on the header's background; it follows the presentation model.
#ifndef PARVEL_APP_SCREENS_QT_MENU_BAR_VIEW_H_
#define PARVEL_APP_SCREENS_QT_MENU_BAR_VIEW_H_

#include <QLabel>
#include <QWidget>

#include "app/screens/product_status.h"
#include "app/screens/qt/widgets.h"

namespace parvel::app::screens::qt {

// The pill: a dot and the title in the pill's colour on a capsule of that
// colour at 12% opacity. Painted; its title is its painted text.
class StatusPillView final : public QWidget {
 public:
  explicit StatusPillView(QWidget* parent);
  void SetStatus(const ProductStatus& status);
  const QString& Title() const { return title_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
  QColor color_;
};

class MenuBarView final : public QWidget {
 public:
  explicit MenuBarView(QWidget* parent = nullptr);
  void SetStatus(const ProductStatus& status);

 private:
  ElidedLabel* subtitle_;
  QLabel* label_;
  StatusPillView* pill_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_MENU_BAR_VIEW_H_
