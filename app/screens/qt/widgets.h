// The popover's visual language as widgets: colours and fonts from the
// theme (sizes in pixels: the popover is drawn at scale 1), the screen
// frame with its step caption and progress capsules, the three painted
// button styles, dividers and labels.
#ifndef PARVEL_APP_SCREENS_QT_WIDGETS_H_
#define PARVEL_APP_SCREENS_QT_WIDGETS_H_

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>
#include <optional>
#include <string_view>

#include "app/screens/theme.h"

namespace parvel::app::screens::qt {

QColor ToQColor(const Rgb& rgb, double opacity = 1.0);
QString ToQString(std::string_view text);

// The application's font at a pixel size and weight, with extra letter
// spacing in pixels. Heavy is ExtraBold, semibold DemiBold.
QFont PixelFont(int pixels, QFont::Weight weight, double tracking = 0);

// A plain-text label in a font and colour; wrapped labels take as many
// lines as their width needs.
QLabel* MakeLabel(const QString& text, const QFont& font, const Rgb& color, bool wrap,
                  QWidget* parent);

// One line that ends in "…" when it does not fit; text() is what shows.
class ElidedLabel final : public QLabel {
 public:
  ElidedLabel(const QFont& font, const Rgb& color, QWidget* parent);
  void SetFullText(const QString& text);
  const QString& FullText() const { return full_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();
  QString full_;
};

// Centres a window of the app (a dialog) on the screen that shows the
// popover, or showed it last; without one, on the screen under the
// pointer.
void CenterOnPopoverScreen(QWidget& window);

// A filled rectangle one pixel high (or wide) in a colour.
QWidget* MakeDivider(const Rgb& color, QWidget* parent);

// Texts a widget paints itself, for the screen harness and the trace: the
// dynamic property "parvel_text".
inline constexpr char kPaintedTextProperty[] = "parvel_text";

using ButtonStyle = ParvelButtonStyle;

// A button drawn in one of the three styles: 12-pixel heavy text, at least
// 34 high, a style's padding, fill and border; pressed it darkens or fades.
class ParvelButton final : public QAbstractButton {
 public:
  ParvelButton(const QString& title, ButtonStyle style, QWidget* parent);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  ButtonStyle style() const { return style_; }
  // How faint the button is drawn while disabled (0.5 unless set).
  void SetDisabledOpacity(double opacity) {
    disabled_opacity_ = opacity;
    update();
  }
  // Draws as pressed whatever the mouse does (for pictures of the styles).
  void SetShownPressed(bool pressed) {
    shown_pressed_ = pressed;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ButtonStyle style_;
  bool shown_pressed_ = false;
  double disabled_opacity_ = 0.5;
};

// Three capsules, 4 high, coloured by the step's progress.
class ProgressCapsules final : public QWidget {
 public:
  ProgressCapsules(std::optional<ParvelTrayStep> step, QWidget* parent);
  QSize sizeHint() const override { return {200, 4}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<ParvelTrayStep> step_;
};

// The frame of every popover screen: the progress capsules (when shown),
// the step's caption in capitals, a title, the explanatory copy, then the
// screen's own content; padded by 22.
class ParvelTrayScreen final : public QWidget {
 public:
  ParvelTrayScreen(std::optional<ParvelTrayStep> step, const QString& title, const QString& copy,
                   bool shows_progress, QWidget* content, QWidget* parent = nullptr);
  void SetTitle(const QString& title);

 private:
  QLabel* title_ = nullptr;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_WIDGETS_H_
