/*
 * Builds the notice as a fixed-width, always-white widget. Equal stretches above and below centre
 * the symbol, title and message vertically. sizeHint asks the layout how tall it must be at that
 * width. The two labels carry object names so tests can find them.
 */
#include "app/shell/qt/move_to_applications_view.h"

#include <algorithm>

#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

#include "app/shell/move_to_applications.h"
#include "app/shell/qt/symbols.h"

namespace parvel::app::shell::qt {
namespace {

constexpr int kPadding = 32;
constexpr int kSpacing = 16;
constexpr int kSymbolSize = 44;
constexpr int kTitlePixels = 17;
constexpr int kMessagePixels = 13;

const QColor kBackground(0xff, 0xff, 0xff);
const QColor kPrimaryText(0x1d, 0x1d, 0x1f);
const QColor kSecondaryText(0x6e, 0x6e, 0x73);
const QColor kBlue(0x00, 0x7a, 0xff);

// QLabel draws plain text in the palette's WindowText colour. Plain-text format keeps markup-like
// characters literal, and word wrap lets the label's height grow with the text at a given width.
QLabel* Label(std::string_view text, int pixels, QFont::Weight weight, const QColor& color,
              QWidget* parent) {
  auto* label =
      new QLabel(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), parent);
  QFont font = label->font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

MoveToApplicationsView::MoveToApplicationsView(InstallationState state, QWidget* parent)
    : QWidget(parent), state_(state) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kBackground);
  palette.setColor(QPalette::WindowText, kPrimaryText);
  setPalette(palette);
  // Without auto-fill, the palette's white Window colour would not be painted behind the children.
  setAutoFillBackground(true);
  setFixedWidth(kWidth);
  setMinimumHeight(kMinimumHeight);

  const MoveToApplicationsTexts texts = MoveToApplicationsTextsFor(state);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(kSpacing);
  column->addStretch(1);
  column->addWidget(new ArrowDownAppSymbol(kSymbolSize, kBlue, this), 0, Qt::AlignHCenter);
  QLabel* title = Label(texts.title, kTitlePixels, QFont::DemiBold, kPrimaryText, this);
  title->setObjectName("title");
  column->addWidget(title);
  QLabel* message = Label(texts.message, kMessagePixels, QFont::Normal, kSecondaryText, this);
  message->setObjectName("message");
  column->addWidget(message);
  column->addStretch(1);
}

QSize MoveToApplicationsView::sizeHint() const {
  // The layout's height includes its margins and spacing. At 420 the labels wrap within 420 − 64 =
  // 356 pixels, and a total below 240 still gives 240.
  return QSize(kWidth, std::max(kMinimumHeight, layout()->totalHeightForWidth(kWidth)));
}

}  // namespace parvel::app::shell::qt
