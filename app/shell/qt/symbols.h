// Symbols the app draws itself, so it carries no vendor artwork.
#ifndef PARVEL_APP_SHELL_QT_SYMBOLS_H_
#define PARVEL_APP_SHELL_QT_SYMBOLS_H_

#include <QColor>
#include <QWidget>

namespace parvel::app::shell::qt {

// "arrow.down.app": the outline of an app icon, a rounded square, with an
// arrow pointing down into it. Square, size pixels wide.
class ArrowDownAppSymbol final : public QWidget {
 public:
  ArrowDownAppSymbol(int size, QColor color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

}  // namespace parvel::app::shell::qt

#endif  // PARVEL_APP_SHELL_QT_SYMBOLS_H_
