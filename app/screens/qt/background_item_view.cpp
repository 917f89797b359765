#include "app/screens/qt/background_item_view.h"

#include <QShortcut>
#include <QVBoxLayout>

#include "app/screens/qt/widgets.h"
#include "app/shell/background_item.h"

namespace parvel::app::screens::qt {

BackgroundItemView::BackgroundItemView(shell::BackgroundServiceManager& service, QWidget* parent)
    : QWidget(parent), service_(service) {
  setObjectName("background_item");
  setFixedWidth(kWidth);
  // The column lives in a widget of its own so that a holder asks this
  // view, not the column, how high it is: always at its own width.
  column_ = new QWidget(this);
  auto* column = new QVBoxLayout(column_);
  // On the popover's 22-pixel grid, with the header and the package line.
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(12);
  QWidget* inner = column_;
  QLabel* title = MakeLabel(ToQString(shell::kBackgroundItemTitle), PixelFont(13, QFont::DemiBold),
                            colors::kInk, false, inner);
  title->setObjectName("title");
  column->addWidget(title);
  detail_ = MakeLabel("", PixelFont(13, QFont::Normal), colors::kInkSoft, true, inner);
  detail_->setObjectName("detail");
  column->addWidget(detail_);
  enable_ = new ParvelButton(ToQString(shell::kEnableBackgroundServiceTitle), ButtonStyle::kPrimary,
                             inner);
  enable_->setObjectName("enable");
  column->addWidget(enable_, 0, Qt::AlignLeft);
  // The answer arrives through the published state.
  QObject::connect(enable_, &QAbstractButton::clicked, this, [this] { service_.Register(); });
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, this, [this] {
      if (enable_->isVisible()) enable_->click();
    });
  }
  subscription_ = service_.State().Subscribe(
      [this](const shell::BackgroundServiceState& state) { Show(state); });
}

int BackgroundItemView::heightForWidth(int) const {
  return column_->layout()->totalHeightForWidth(kWidth);
}

QSize BackgroundItemView::sizeHint() const { return {kWidth, heightForWidth(kWidth)}; }

void BackgroundItemView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  column_->setGeometry(rect());
}

void BackgroundItemView::Show(const shell::BackgroundServiceState& state) {
  const shell::BackgroundItemPresentation presentation(state);
  detail_->setText(ToQString(presentation.detail));
  enable_->setVisible(presentation.shows_enable_button);
  column_->layout()->invalidate();
  updateGeometry();
}

}  // namespace parvel::app::screens::qt
