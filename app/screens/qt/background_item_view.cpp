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
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  QLabel* title = MakeLabel(ToQString(shell::kBackgroundItemTitle), PixelFont(13, QFont::DemiBold),
                            colors::kInk, false, this);
  title->setObjectName("title");
  column->addWidget(title);
  detail_ = MakeLabel("", PixelFont(13, QFont::Normal), colors::kInkSoft, true, this);
  detail_->setObjectName("detail");
  column->addWidget(detail_);
  enable_ = new ParvelButton(ToQString(shell::kEnableBackgroundServiceTitle), ButtonStyle::kPrimary,
                             this);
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

int BackgroundItemView::heightForWidth(int) const { return layout()->totalHeightForWidth(kWidth); }

void BackgroundItemView::Show(const shell::BackgroundServiceState& state) {
  const shell::BackgroundItemPresentation presentation(state);
  detail_->setText(ToQString(presentation.detail));
  enable_->setVisible(presentation.shows_enable_button);
}

}  // namespace parvel::app::screens::qt
