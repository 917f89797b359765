/*
 * Builds the popover's header and its status pill from a ProductStatus. MenuBarView lays out the
 * mark, the product name, an elided subtitle, an optional label and the pill in one row. SetStatus
 * pushes the status into each part. The pill takes its title and colour from StatusPillFor and
 * paints them itself, so its size hint is worked out from its font and padding.
 */
#include "app/screens/qt/menu_bar_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/screens/menu_bar.h"
#include "app/screens/qt/artwork.h"

namespace parvel::app::screens::qt {
namespace {

constexpr int kPillHorizontalPadding = 9;
constexpr int kPillVerticalPadding = 7;
constexpr int kDot = 7;
constexpr int kPillSpacing = 6;

}  // namespace

StatusPillView::StatusPillView(QWidget* parent) : QWidget(parent) {
  setFont(PixelFont(11, QFont::ExtraBold));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setObjectName("pill");
}

void StatusPillView::SetStatus(const ProductStatus& status) {
  // The painted-text property and accessible name carry the title for tools that cannot read
  // painted pixels.
  const StatusPill pill = StatusPillFor(status);
  title_ = ToQString(pill.title);
  color_ = ToQColor(pill.color);
  setProperty(kPaintedTextProperty, title_);
  setAccessibleName(title_);
  // A pairing in progress carries its progress for assistive tools.
  setAccessibleDescription(status.kind == ProductStatusKind::kPairing ? "Sign-in progress" : "");
  // The size hint depends on the title's width, so the layout must be told it changed.
  updateGeometry();
  update();
}

// Width is 18 + 7 + 6 + text width, height 14 + max(font height, 7): a title 40 wide in a font 14
// high gives 71 by 28.
QSize StatusPillView::sizeHint() const {
  const QFontMetrics metrics(font());
  return {2 * kPillHorizontalPadding + kDot + kPillSpacing + metrics.horizontalAdvance(title_),
          2 * kPillVerticalPadding + std::max(metrics.height(), kDot)};
}

void StatusPillView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QColor fill = color_;
  fill.setAlphaF(0.12f);
  painter.setBrush(fill);
  const QRectF box(rect());
  // The radius is half the height, so both ends are round.
  painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
  painter.setBrush(color_);
  // The dot is centred vertically after the left padding.
  painter.drawEllipse(QRectF(kPillHorizontalPadding, (height() - kDot) / 2.0, kDot, kDot));
  painter.setPen(color_);
  painter.setFont(font());
  // The text starts after the padding, dot and gap, at x 22.
  const int text_x = kPillHorizontalPadding + kDot + kPillSpacing;
  painter.drawText(QRect(text_x, 0, width() - text_x - kPillHorizontalPadding + 1, height()),
                   Qt::AlignVCenter | Qt::AlignLeft, title_);
}

MenuBarView::MenuBarView(QWidget* parent) : QWidget(parent) {
  setObjectName("header");
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, ToQColor(colors::kHeader));
  setPalette(palette);
  setMinimumHeight(kHeaderMinimumHeight);
  setAccessibleName("Parvel status");

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(22, 12, 22, 12);
  row->setSpacing(12);

  auto* mark = new QLabel(this);
  mark->setFixedSize(30, 29);
  // Rendered at the device pixel ratio so the mark stays sharp on dense screens.
  mark->setPixmap(ParvelMark(QSize(30, 29), devicePixelRatioF()));
  row->addWidget(mark, 0, Qt::AlignVCenter);

  auto* column = new QVBoxLayout();
  column->setSpacing(4);
  // Stretches above and below keep the three lines centred vertically in the row.
  column->addStretch(1);
  QLabel* name =
      MakeLabel(ToQString(kProductName), PixelFont(15, QFont::Bold), colors::kInk, false, this);
  name->setObjectName("name");
  column->addWidget(name);
  subtitle_ = new ElidedLabel(PixelFont(12, QFont::Normal), colors::kInkSoft, this);
  subtitle_->setObjectName("subtitle");
  column->addWidget(subtitle_);
  label_ = MakeLabel("", PixelFont(11, QFont::Normal), colors::kInkSoft, false, this);
  label_->setObjectName("label");
  column->addWidget(label_);
  column->addStretch(1);
  row->addLayout(column, 1);

  pill_ = new StatusPillView(this);
  row->addWidget(pill_, 0, Qt::AlignVCenter);
}

void MenuBarView::SetStatus(const ProductStatus& status) {
  subtitle_->SetFullText(ToQString(status.HeaderSubtitle()));
  // The extra label appears only for a temporarily unavailable status with an organization or a
  // user. Otherwise it is emptied and hidden, so it takes no space.
  const bool kept = status.kind == ProductStatusKind::kTemporarilyUnavailable &&
                    (status.organization || status.user);
  label_->setText(kept ? ToQString(status.Label()) : QString());
  label_->setVisible(kept);
  pill_->SetStatus(status);
}

}  // namespace parvel::app::screens::qt
