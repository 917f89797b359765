/*
 * Builds the popover's widgets from theme colours and pixel-sized fonts. Free helpers convert
 * colours and strings, make labels and dividers, and centre dialogs. ElidedLabel keeps the full
 * text and rebuilds the shown, shortened text on each set and each resize. ParvelButton paints one
 * of three styles itself and traces each click. ParvelTrayScreen stacks optional progress
 * capsules, a step caption, the title, the copy and the caller's content in one padded column, and
 * every widget made here is parented to the widget passed in.
 */
#include "app/screens/qt/widgets.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/ui_trace.h"

namespace parvel::app::screens::qt {
namespace {

// Margin on all four sides of the ParvelTrayScreen column.
constexpr int kFramePadding = 22;

// Puts one colour in both the WindowText and Text roles of a copy of the widget's palette, then
// sets that copy back on the widget.
void SetTextColor(QWidget* widget, const Rgb& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, ToQColor(color));
  palette.setColor(QPalette::Text, ToQColor(color));
  widget->setPalette(palette);
}

}  // namespace

// Rgb channels go to fromRgbF as fractions, so they are expected in 0..1. The focus ring, for
// example, passes opacity 0.6.
QColor ToQColor(const Rgb& rgb, double opacity) {
  return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green),
                          static_cast<float>(rgb.blue), static_cast<float>(opacity));
}

QString ToQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Starts from the application font, so only size, weight and spacing change. A tracking of 0
// leaves the font's own spacing untouched, while the title's -0.8 tightens each gap by 0.8 px.
QFont PixelFont(int pixels, QFont::Weight weight, double tracking) {
  QFont font = QApplication::font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  if (tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
  return font;
}

QLabel* MakeLabel(const QString& text, const QFont& font, const Rgb& color, bool wrap,
                  QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text, so text from the service is never read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  SetTextColor(label, color);
  label->setWordWrap(wrap);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// The label is made and styled like MakeLabel's, but it always stays on one line.
ElidedLabel::ElidedLabel(const QFont& font, const Rgb& color, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(font);
  SetTextColor(this, color);
  // Ignored horizontal policy lets the layout give the label less than its text needs, which is
  // what makes eliding happen. Fixed vertical policy keeps it one line high.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::SetFullText(const QString& text) {
  full_ = text;
  Elide();
}

// A minimum width of 0 lets a layout squeeze the label down to nothing.
QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

// Asks for the width of the whole text, so a layout with room shows it unshortened.
QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(full_), fontMetrics().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  // The base handler runs first so the new size is in place before eliding uses width().
  QLabel::resizeEvent(event);
  Elide();
}

// The text is always rebuilt from full_, not from text(), so widening the label brings back the
// characters an earlier elide dropped.
void ElidedLabel::Elide() {
  // Qt's eliding ends in the single "…" character.
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(width(), 0)));
}

QWidget* MakeDivider(const Rgb& color, QWidget* parent) {
  auto* divider = new QWidget(parent);
  // One pixel high; the background fill must be on for the Window colour to be painted at all.
  divider->setFixedHeight(1);
  divider->setAutoFillBackground(true);
  QPalette palette = divider->palette();
  palette.setColor(QPalette::Window, ToQColor(color));
  divider->setPalette(palette);
  return divider;
}

// When several top-level widgets are named "popover", the last one found wins. It falls back to
// the screen under the pointer, then to the primary screen, and with no screen at all the window
// is left where it is.
void CenterOnPopoverScreen(QWidget& window) {
  QScreen* screen = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("popover")) screen = w->screen();
  }
  if (screen == nullptr) screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // The size is settled first so that frameGeometry, which includes the window frame, has its
  // final size before centring.
  window.adjustSize();
  QRect frame = window.frameGeometry();
  // availableGeometry leaves out areas the system reserves, such as panels.
  frame.moveCenter(screen->availableGeometry().center());
  window.move(frame.topLeft());
}

ParvelButton::ParvelButton(const QString& title, ButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(style) {
  setText(title);
  setFont(PixelFont(12, QFont::ExtraBold));
  setCursor(Qt::PointingHandCursor);
  // Fixed policy keeps the button at its sizeHint inside any layout.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The trace tells a press that changed nothing from one never made.
  QObject::connect(this, &QAbstractButton::clicked, this,
                   [this] { TracePress(text().toStdString()); });
}

// Width is text advance plus padding on both sides plus 2, and height is at least 34. For example,
// a primary button with 60 px of text and a 16 px font gets 60+26+2 = 88 by max(34, 24) = 34.
QSize ParvelButton::sizeHint() const {
  const int padding = style_ == ButtonStyle::kQuiet ? 9 : 13;
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(text()) + 2 * padding + 2, std::max(34, metrics.height() + 8)};
}

void ParvelButton::paintEvent(QPaintEvent*) {
  // Pressed covers a real mouse press and the forced look set by SetShownPressed.
  const bool pressed = isDown() || shown_pressed_;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1 px border on pixel centres so its outer edge is not clipped.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  Rgb foreground = colors::kInk;
  double opacity = 1;
  // A disabled button ("Confirming…") is shown faded, as the desktop does.
  const double dim = isEnabled() ? 1 : disabled_opacity_;
  switch (style_) {
    case ButtonStyle::kPrimary:
      foreground = colors::kWhite;
      // The press fade and the disabled fade multiply: a pressed, disabled primary button with the
      // default 0.5 is drawn at 0.45.
      opacity = (pressed ? 0.9 : 1) * dim;
      painter.setOpacity(opacity);
      painter.setPen(Qt::NoPen);
      painter.setBrush(ToQColor(pressed ? colors::kGreenDark : colors::kGreen));
      painter.drawRoundedRect(box, 9, 9);
      break;
    case ButtonStyle::kSecondary:
      foreground = colors::kInk;
      opacity = (pressed ? 0.7 : 1) * dim;
      painter.setOpacity(opacity);
      painter.setPen(QPen(ToQColor(colors::kLineStrong), 1));
      painter.setBrush(ToQColor(colors::kSurface));
      painter.drawRoundedRect(box, 9, 9);
      break;
    case ButtonStyle::kQuiet:
      foreground = colors::kInkSoft;
      // Quiet has no fill or border; only its text fades.
      painter.setOpacity((pressed ? 0.6 : 1) * dim);
      break;
  }
  // The ring is inset by 1 px with radius 8 so it sits inside the radius-9 outline. It is drawn at
  // the opacity the style set.
  if (hasFocus() && style_ != ButtonStyle::kPrimary) {
    painter.setPen(QPen(ToQColor(colors::kBlue, 0.6), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 8, 8);
  }
  // The text is drawn last, with the style's opacity still set, so it fades with the button.
  painter.setPen(ToQColor(foreground));
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

ProgressCapsules::ProgressCapsules(std::optional<ParvelTrayStep> step, QWidget* parent)
    : QWidget(parent), step_(step) {
  setFixedHeight(4);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressCapsules::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  constexpr double kSpacing = 5;
  // Three equal capsules with two 5 px gaps. For width 200, each is (200-10)/3 ≈ 63.33 wide, at x
  // 0, 68.33 and 136.67, and the last ends at 200.
  const double each = (width() - 2 * kSpacing) / 3.0;
  for (int i = 0; i < 3; ++i) {
    // The colour is chosen per index from the step, which may be nullopt.
    painter.setBrush(ToQColor(ProgressCapsuleColor(step_, i)));
    painter.drawRoundedRect(QRectF(i * (each + kSpacing), 0, each, height()), 2, 2);
  }
}

ParvelTrayScreen::ParvelTrayScreen(std::optional<ParvelTrayStep> step, const QString& title,
                                   const QString& copy, bool shows_progress, QWidget* content,
                                   QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kFramePadding, kFramePadding, kFramePadding, kFramePadding);
  column->setSpacing(0);
  // The capsules are followed by a 22 px gap.
  if (shows_progress) {
    column->addWidget(new ProgressCapsules(step, this));
    column->addSpacing(22);
  }
  // The caption appears only for a step, in upper case with 0.9 px tracking.
  if (step) {
    QLabel* caption =
        MakeLabel(ToQString(StepCaption(*step)).toUpper(), PixelFont(11, QFont::ExtraBold, 0.9),
                  colors::kGreenDark, false, this);
    // The object names "step", "title" and "copy" let the parts be found by name.
    caption->setObjectName("step");
    column->addWidget(caption);
  }
  // This 7 px gap is added whether or not a caption is shown.
  column->addSpacing(7);
  title_ = MakeLabel(title, PixelFont(25, QFont::DemiBold, -0.8), colors::kInk, true, this);
  title_->setObjectName("title");
  column->addWidget(title_);
  // Empty copy drops both the paragraph and its 8 px gap.
  if (!copy.isEmpty()) {
    column->addSpacing(8);
    QLabel* paragraph = MakeLabel(copy, PixelFont(13, QFont::Normal), colors::kInkSoft, true, this);
    paragraph->setObjectName("copy");
    column->addWidget(paragraph);
  }
  if (content != nullptr) {
    column->addSpacing(4);
    // Reparenting makes the screen own the caller's content and delete it with itself.
    content->setParent(this);
    column->addWidget(content);
  }
  // Minimum vertical policy lets the screen grow taller but not shrink below its hint.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

// title_ is always set in the constructor, so this only changes the shown text.
void ParvelTrayScreen::SetTitle(const QString& title) { title_->setText(title); }

}  // namespace parvel::app::screens::qt
