/*
 * Builds Qt widgets for a ScreenContent. MakeOnboardingScreen turns each element variant into a
 * widget in a column and hands that column to a ParvelTrayScreen frame. Note rows and the pairing
 * card paint their own rounded backgrounds, and button rows wire each button's action and give
 * default buttons Return and Enter shortcuts. The pairing card keeps a copy of its card data and
 * the clock it is given; when it has a countdown label, a one-second timer calls Tick, which
 * rewrites the label from the clock's time.
 */
#include "app/screens/qt/onboarding_screen_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/screens/onboarding_texts.h"

namespace parvel::app::screens::qt {
namespace {

// MakeOnboardingScreen subtracts this from spacing_above, so the frame's own gap plus the column's
// top margin add up to spacing_above.
constexpr int kFrameContentGap = 4;  // what the frame puts above its content

// A fixed-pitch monospace face, so every character of the code takes the same width; the caller
// decides whether it is struck out.
QFont CodeFont(bool struck_through) {
  QFont font = PixelFont(26, QFont::Bold, 2.3);
  font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setStrikeOut(struck_through);
  return font;
}

QWidget* MakeButtonRow(const ButtonRow& row, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  for (const ScreenButton& b : row.buttons) {
    auto* button = new ParvelButton(ToQString(b.title), b.style, holder);
    button->setEnabled(b.enabled);
    if (!b.accessibility_hint.empty())
      button->setAccessibleDescription(ToQString(b.accessibility_hint));
    // The holder is the context object, so the connection ends when the row is destroyed.
    if (b.action) QObject::connect(button, &QAbstractButton::clicked, holder, b.action);
    if (b.default_action) {
      // Both the main Return key and the keypad's Enter press the default button.
      for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), button);
        // WindowShortcut makes the key work anywhere in the button's window, not only when the
        // button has focus.
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
          // The shortcut fires regardless of the button's state, so the lambda checks first; a
          // hidden or disabled default button ignores the key.
          if (button->isVisible() && button->isEnabled()) button->click();
        });
      }
    }
    layout->addWidget(button, 0, Qt::AlignVCenter);
  }
  // The trailing stretch keeps the buttons packed to the left.
  layout->addStretch(1);
  return holder;
}

}  // namespace

NoteRowView::NoteRowView(const NoteRow& note, QWidget* parent)
    : QWidget(parent), background_(ToQColor(note.background)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 11, 12, 11);
  row->setSpacing(9);
  QLabel* mark = MakeLabel(ToQString(note.mark), PixelFont(13, QFont::ExtraBold), note.mark_color,
                           false, this);
  mark->setObjectName("mark");
  // The mark is aligned to the top, so when the note wraps the mark stays beside its first line;
  // the text's stretch of 1 gives it the remaining width.
  row->addWidget(mark, 0, Qt::AlignTop);
  QLabel* text =
      MakeLabel(ToQString(note.text), PixelFont(11, QFont::Normal), note.text_color, true, this);
  text->setObjectName("note");
  row->addWidget(text, 1, Qt::AlignTop);
}

void NoteRowView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(background_);
  // No pen is set: the row is only a filled rounded rectangle with a radius of 10, behind the
  // labels.
  painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

PairingCodeCardView::PairingCodeCardView(const PairingCodeCard& card, WallClock clock,
                                         QWidget* parent)
    : QWidget(parent), card_(card), clock_(std::move(clock)) {
  setObjectName("pairing_code_card");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(15, 15, 15, 15);
  column->setSpacing(0);
  QLabel* label = MakeLabel(ToQString(card.label), PixelFont(10, QFont::ExtraBold, 1),
                            card.label_color, false, this);
  label->setObjectName("label");
  column->addWidget(label);
  column->addSpacing(6);
  QLabel* code =
      MakeLabel(ToQString(card.code), CodeFont(card.struck_through), card.code_color, false, this);
  code->setObjectName("code");
  // Making the code selectable lets the user copy it by hand as well.
  code->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(code);
  column->addSpacing(7);
  QLabel* line =
      MakeLabel(ToQString(card.line), PixelFont(11, QFont::Normal), colors::kInkSoft, true, this);
  line->setObjectName("line");
  column->addWidget(line);
  if (card.shows_countdown_row) {
    column->addSpacing(14);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    // Without countdown_until there is no countdown label, and the row holds only the trailing
    // text.
    if (card.countdown_until) {
      countdown_ = MakeLabel("", PixelFont(11, QFont::Normal), colors::kInkSoft, false, this);
      countdown_->setObjectName("countdown");
      row->addWidget(countdown_, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    QLabel* trailing = MakeLabel(ToQString(card.trailing), PixelFont(11, QFont::Normal),
                                 colors::kInkSoft, false, this);
    trailing->setObjectName("trailing");
    row->addWidget(trailing, 0, Qt::AlignVCenter);
    column->addLayout(row);
  }
  // The timer runs only when there is a label, because Tick dereferences countdown_; calling Tick
  // first fills the label before the first second has passed.
  if (countdown_ != nullptr) {
    Tick();
    timer_.setInterval(1000);
    // The view is the context object, so timeouts stop reaching Tick once the view is destroyed.
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_.start();
  }
}

QString PairingCodeCardView::Countdown() const {
  return countdown_ != nullptr ? countdown_->text() : QString();
}

void PairingCodeCardView::Tick() {
  // When PairingExpiryText gives no text, the label is cleared instead of keeping its old text.
  countdown_->setText(
      ToQString(PairingExpiryText(card_.countdown_until, clock_()).value_or(std::string())));
}

void PairingCodeCardView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(ToQColor(card_.outline), 1));
  painter.setBrush(ToQColor(card_.fill));
  // The half-pixel inset puts the one-pixel outline on whole pixels inside the widget, so its
  // edges are not clipped.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

QWidget* MakeOnboardingScreen(const ScreenContent& content, WallClock clock, QWidget* parent) {
  auto* elements = new QWidget();
  auto* column = new QVBoxLayout(elements);
  // With spacing_above 20, for example, the top margin is 20 - 4 = 16.
  column->setContentsMargins(0, content.spacing_above - kFrameContentGap, 0, 0);
  column->setSpacing(14);
  for (const ScreenElement& element : content.elements) {
    QWidget* widget = nullptr;
    if (const auto* note = std::get_if<NoteRow>(&element)) {
      widget = new NoteRowView(*note, elements);
    } else if (const auto* line = std::get_if<TextLine>(&element)) {
      widget = MakeLabel(ToQString(line->text), PixelFont(line->size, QFont::Normal), line->color,
                         true, elements);
    } else if (const auto* card = std::get_if<PairingCodeCard>(&element)) {
      widget = new PairingCodeCardView(*card, clock, elements);
    } else if (const auto* row = std::get_if<ButtonRow>(&element)) {
      widget = MakeButtonRow(*row, elements);
    }
    // Elements are added in the content's order, 14 pixels apart.
    column->addWidget(widget);
  }
  auto* screen =
      new ParvelTrayScreen(content.step, ToQString(content.title), ToQString(content.copy),
                           content.shows_progress, elements, parent);
  screen->setObjectName("onboarding_screen");
  return screen;
}

}  // namespace parvel::app::screens::qt
