#include "app/screens/qt/menu_bar_controller.h"

#include <QAction>
#include <QApplication>
#include <QHideEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "app/screens/qt/artwork.h"
#include "app/screens/qt/tray_content_view.h"
#include "app/screens/qt/widgets.h"
#include "app/screens/ui_trace.h"

namespace parvel::app::screens::qt {
namespace {

// Never flush with the screen's edges, nor with the panel that holds the
// icon.
constexpr int kScreenInset = 8;
constexpr auto kAnchorPatience = std::chrono::seconds(2);
constexpr auto kAnchorPoll = std::chrono::milliseconds(50);
// A press that closed the popover may come back to the icon as a click of
// its own (Qt replays it): one that soon after is the same press.
constexpr qint64 kSamePressMs = 400;

}  // namespace

// The popover's window: a frameless popup that closes on a click outside
// it or on Escape, and says so.
class PopoverWindow final : public QWidget {
 public:
  PopoverWindow() : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName("popover");
    setAttribute(Qt::WA_NoMouseReplay);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
  }

  std::function<void(QPoint, Qt::MouseButton)> on_outside_press;
  std::function<void()> on_shown;
  std::function<void()> on_hidden;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (!rect().contains(event->position().toPoint()) && on_outside_press) {
      on_outside_press(event->globalPosition().toPoint(), event->button());
    }
    QWidget::mousePressEvent(event);
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (on_shown) on_shown();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (on_hidden) on_hidden();
  }
};

MenuBarController::MenuBarController(const ProductStatus& status, TrayContentView* content,
                                     bool visible, std::function<void()> on_popover_shown,
                                     std::optional<std::string> version)
    : items_(BaseContextMenu(version, status.MenuOrganization())),
      popover_(std::make_unique<PopoverWindow>()),
      content_(content),
      on_popover_shown_(std::move(on_popover_shown)) {
  popover_->setFixedSize(kPopoverWidth, kMaximumPopoverHeight);
  popover_->layout()->addWidget(content_);
  popover_->on_outside_press = [this](QPoint global, Qt::MouseButton button) {
    HandleOutsidePress(global, button);
  };
  popover_->on_shown = [this] {
    TracePopover();
    if (on_popover_shown_) on_popover_shown_();
    InteractionChanged();
  };
  popover_->on_hidden = [this] {
    TracePopover();
    InteractionChanged();
  };
  content_->on_content_height_change = [this](int height) { ResizePopover(height); };

  QObject::connect(&menu_, &QMenu::aboutToShow, this, [this] { SetTracking(true); });
  QObject::connect(&menu_, &QMenu::aboutToHide, this, [this] { SetTracking(false); });
  RebuildMenu();

  QObject::connect(&icon_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) { HandleActivated(reason); });
  anchor_wait_.setInterval(kAnchorPoll);
  QObject::connect(&anchor_wait_, &QTimer::timeout, this, [this] {
    if (IconGeometry() ||
        anchor_waited_.hasExpired(std::chrono::milliseconds(kAnchorPatience).count())) {
      anchor_wait_.stop();
      ShowPopover();
    }
  });

  Update(status);
  ResizePopover(content_->FittingHeight());
  SetStatusItemVisible(visible);
}

MenuBarController::~MenuBarController() {
  anchor_wait_.stop();
  icon_.hide();
  popover_->on_hidden = nullptr;
  popover_->on_shown = nullptr;
}

void MenuBarController::Update(const ProductStatus& status) {
  icon_.setIcon(MenuBarIcon());
  icon_.setToolTip(ToQString(status.Label()));
  for (MenuItem& item : items_) {
    if (item.role == MenuItem::Role::kOrganization) item.title = status.MenuOrganization();
  }
  RebuildMenu();
  TraceTrayStatus(status);
}

void MenuBarController::SetStatusItemVisible(bool visible) {
  visible_ = visible;
  icon_.setVisible(visible);
  TraceIcon();
}

void MenuBarController::InsertContextMenuItem(size_t index, MenuItem item) {
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())),
                std::move(item));
  RebuildMenu();
}

void FillMenu(QMenu& menu, const std::vector<MenuItem>& items, QObject* context) {
  menu.clear();
  for (const MenuItem& item : items) {
    if (item.role == MenuItem::Role::kSeparator) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(ToQString(item.title));
    action->setEnabled(item.enabled);
    if (item.role == MenuItem::Role::kQuit) {
      action->setShortcut(QKeySequence::Quit);
      QObject::connect(action, &QAction::triggered, qApp, &QCoreApplication::quit);
    } else if (item.action) {
      QObject::connect(action, &QAction::triggered, context, [action = item.action] { action(); });
    }
  }
}

void MenuBarController::RebuildMenu() {
  FillMenu(menu_, items_, this);
  if (UiTraceEnabled()) TraceUi("context_menu", ContextMenuEvent(MenuTitles(items_)));
}

bool MenuBarController::PopoverShown() const { return popover_->isVisible(); }

void MenuBarController::ClosePopover() {
  anchor_wait_.stop();
  popover_->close();
}

void MenuBarController::HandleActivated(QSystemTrayIcon::ActivationReason reason) {
  if (!enabled_) return;
  if (closed_by_icon_.isValid() && !closed_by_icon_.hasExpired(kSamePressMs)) return;
  switch (reason) {
    case QSystemTrayIcon::Context:
      OpenContextMenu();
      return;
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::DoubleClick:
      if (PopoverShown()) {
        ClosePopover();
      } else {
        ShowPopover();
      }
      return;
    default:
      return;
  }
}

void MenuBarController::HandleOutsidePress(QPoint global, Qt::MouseButton button) {
  const std::optional<QRect> icon = IconGeometry();
  if (!icon || !icon->contains(global)) return;
  closed_by_icon_.start();
  if (button == Qt::RightButton) {
    // After the popup has closed and let go of the pointer.
    QTimer::singleShot(0, this, [this] { OpenContextMenu(); });
  }
}

void MenuBarController::OpenContextMenu() {
  SetTracking(true);
  ClosePopover();
  const std::optional<QRect> icon = IconGeometry();
  menu_.popup(icon ? QPoint(icon->left(), icon->bottom() + 1) : QCursor::pos());
}

void MenuBarController::SetTracking(bool tracking) {
  if (tracking_context_menu_ == tracking) return;
  tracking_context_menu_ = tracking;
  InteractionChanged();
}

void MenuBarController::InteractionChanged() {
  if (UiTraceEnabled()) {
    TraceUi("interaction", InteractionEvent(PopoverShown(), tracking_context_menu_));
  }
  if (on_interaction_changed) on_interaction_changed();
}

std::optional<QRect> MenuBarController::IconGeometry() const {
  if (!visible_ || !QSystemTrayIcon::isSystemTrayAvailable()) return std::nullopt;
  const QRect geometry = icon_.geometry();
  // Before the host embeds the icon, Qt reports nothing or the origin.
  if (geometry.isEmpty() || geometry.topLeft() == QPoint(0, 0)) return std::nullopt;
  return geometry;
}

void MenuBarController::ShowPopover() {
  if (!visible_ || PopoverShown()) return;
  if (!IconGeometry() && QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!anchor_wait_.isActive()) {
      if (!anchor_waited_.isValid()) anchor_waited_.start();
      if (!anchor_waited_.hasExpired(std::chrono::milliseconds(kAnchorPatience).count())) {
        anchor_wait_.start();
        return;
      }
    } else {
      return;
    }
  }
  anchor_wait_.stop();
  ResizePopover(content_->FittingHeight());
  PlacePopover();
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
}

void MenuBarController::PlacePopover() {
  const std::optional<QRect> icon = IconGeometry();
  QScreen* screen = icon ? QGuiApplication::screenAt(icon->center()) : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize size = popover_->size();
  QPoint at;
  if (icon) {
    anchor_ = "icon";
    const int left = area.left() + kScreenInset;
    const int right = area.left() + area.width() - kScreenInset - size.width();
    const int top = area.top() + kScreenInset;
    const int bottom = area.top() + area.height() - kScreenInset - size.height();
    int x = icon->center().x() - size.width() / 2;
    x = std::max(left, std::min(x, right));
    // 8 pixels from the edge nearest the icon: the panel's, or the work
    // area's where the panel is outside it.
    const bool low = icon->center().y() > area.center().y();
    int y = low ? std::min(icon->top(), area.top() + area.height()) - kScreenInset - size.height()
                : std::max(icon->bottom() + 1, area.top()) + kScreenInset;
    y = std::max(top, std::min(y, bottom));
    at = QPoint(x, y);
  } else {
    anchor_ = "screen";
    at =
        QPoint(area.left() + area.width() - kScreenInset - size.width(), area.top() + kScreenInset);
  }
  popover_->move(at);
}

void MenuBarController::ResizePopover(int content_height) {
  QScreen* screen = nullptr;
  if (const std::optional<QRect> icon = IconGeometry())
    screen = QGuiApplication::screenAt(icon->center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const std::optional<double> available =
      screen ? std::optional<double>(screen->availableGeometry().height()) : std::nullopt;
  const PopoverSize size = SizeForContentHeight(content_height, available);
  if (popover_->size() == QSize(size.width, size.height)) return;
  popover_->setFixedSize(size.width, size.height);
  content_->setFixedHeight(size.height);
  if (PopoverShown()) {
    PlacePopover();
    TracePopover();
  }
}

void MenuBarController::TraceIcon() const {
  if (UiTraceEnabled()) {
    TraceUi("tray_icon",
            TrayIconEvent(QSystemTrayIcon::isSystemTrayAvailable(), icon_.isVisible()));
  }
}

void MenuBarController::TracePopover() const {
  if (!UiTraceEnabled()) return;
  PopoverTrace trace;
  trace.visible = PopoverShown();
  const QRect geometry = popover_->geometry();
  trace.x = geometry.x();
  trace.y = geometry.y();
  trace.width = geometry.width();
  trace.height = geometry.height();
  trace.anchor = anchor_;
  if (const std::optional<QRect> icon = IconGeometry()) {
    trace.icon = std::array<int, 4>{icon->x(), icon->y(), icon->width(), icon->height()};
  }
  TraceUi("popover", PopoverEvent(trace));
}

}  // namespace parvel::app::screens::qt
