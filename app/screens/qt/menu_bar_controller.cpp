/*
 * Runs the tray icon, its popover and its right-click menu on Qt. The icon's activated signal goes
 * to HandleActivated, which opens the menu or toggles the popover. ShowPopover polls with
 * anchor_wait_ until the tray host reports a real icon place or two seconds pass, then sizes the
 * popover and places it at the icon or the screen's top-right corner. The PopoverWindow reports
 * outside presses and its showing and hiding through callbacks that trace and call
 * InteractionChanged. A press on the icon that closed the popup is timed in closed_by_icon_, so
 * the activation following it is ignored.
 */
#include "app/screens/qt/menu_bar_controller.h"

#include <QAction>
#include <QApplication>
#include <QHideEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <string_view>

#include <xcb/xcb.h>

#include "app/screens/qt/artwork.h"
#include "app/screens/qt/tray_content_view.h"
#include "app/screens/qt/widgets.h"
#include "app/screens/ui_trace.h"

namespace parvel::app::screens::qt {
namespace {

// Never flush with the screen's edges, nor with the panel that holds the
// icon.
constexpr int kScreenInset = 8;
// The longest time ShowPopover waits for the icon's place, polled every kAnchorPoll.
constexpr auto kAnchorPatience = std::chrono::seconds(2);
constexpr auto kAnchorPoll = std::chrono::milliseconds(50);
// The soft shadow around the popover where a compositor draws
// translucent windows.
constexpr int kShadow = 12;
// A press that closed the popover may come back to the icon as a click of
// its own (Qt replays it): one that soon after is the same press.
constexpr qint64 kSamePressMs = 400;

// Whether a compositor draws the desktop, so that a translucent window can
// cast a shadow: always under Wayland; under X11 while the compositing
// manager's selection has an owner.
bool CompositorRuns() {
  // Any platform named wayland counts as composited; platforms other than xcb count as not
  // composited.
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QStringLiteral("wayland"))) return true;
  if (platform != QStringLiteral("xcb")) return false;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr) return false;
  // The compositing manager of screen 0 owns this selection.
  constexpr std::string_view kSelection = "_NET_WM_CM_S0";
  // only_if_exists is 1, so no atom is created; a name the server does not know comes back as
  // XCB_ATOM_NONE.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 1, static_cast<uint16_t>(kSelection.size()), kSelection.data()),
      nullptr);
  if (atom == nullptr) return false;
  const xcb_atom_t selection = atom->atom;
  // xcb replies are allocated with malloc and belong to the caller, hence std::free.
  std::free(atom);
  if (selection == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, selection), nullptr);
  // A failed reply counts as no owner.
  const bool owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  return owned;
}

}  // namespace

// The popover's window: a frameless popup that closes on a click outside
// it or on Escape, and says so. With a shadow, the content sits inside a
// translucent margin of kShadow pixels that the shadow fills.
class PopoverWindow final : public QWidget {
 public:
  // A shadow of 0 gives an opaque popup with no margin. A positive shadow makes the background
  // translucent and insets the layout by the shadow on every side.
  explicit PopoverWindow(int shadow)
      : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), shadow_(shadow) {
    setObjectName("popover");
    setAttribute(Qt::WA_NoMouseReplay);
    if (shadow_ > 0) setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(shadow_, shadow_, shadow_, shadow_);
    layout->setSpacing(0);
  }

  int Shadow() const { return shadow_; }
  // The window minus the shadow margin on every side: with shadow 12, a window 484 wide gives
  // content 460 wide starting at x 12.
  QRect ContentRect() const { return rect().adjusted(shadow_, shadow_, -shadow_, -shadow_); }

  // Gets presses outside the window in global coordinates, which a popup receives while it is
  // open.
  std::function<void(QPoint, Qt::MouseButton)> on_outside_press;
  std::function<void()> on_shown;
  std::function<void()> on_hidden;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    const QPoint at = event->position().toPoint();
    // Outside presses are reported before the base class handles them.
    if (!rect().contains(at) && on_outside_press) {
      on_outside_press(event->globalPosition().toPoint(), event->button());
    }
    // The shadow is outside the popover too.
    if (rect().contains(at) && !ContentRect().contains(at)) {
      close();
      return;
    }
    QWidget::mousePressEvent(event);
  }
  void paintEvent(QPaintEvent* event) override {
    if (shadow_ == 0) return QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Rings that add up towards the content's edge, a little lower than
    // high, as of a light from above.
    for (int i = shadow_; i >= 1; --i) {
      // Outer rings are drawn first and inner ones over them, so darkness builds toward the
      // content. With shadow 12, ring 12 gets strength 1−12/13 ≈ 0.077, alpha 0; ring 1 gets ≈
      // 0.923, alpha 8.
      const double strength = 1.0 - static_cast<double>(i) / (shadow_ + 1);
      painter.setBrush(QColor(0, 0, 0, static_cast<int>(10 * strength * strength)));
      // Each ring is shifted 2 pixels down and rounded with radius i.
      painter.drawRoundedRect(QRectF(ContentRect()).adjusted(-i, -i + 2, i, i + 2), i, i);
    }
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (on_shown) on_shown();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (on_hidden) on_hidden();
  }

 private:
  int shadow_;
};

// Order matters here. The popover gets its content and callbacks first, then the menu is built and
// the signals and poll timer are connected. Only after that do Update, the first resize and
// SetStatusItemVisible run, so the icon appears with its tooltip and menu already set.
MenuBarController::MenuBarController(const ProductStatus& status, TrayContentView* content,
                                     bool visible, std::function<void()> on_popover_shown,
                                     std::optional<std::string> version)
    : items_(BaseContextMenu(version, status.MenuOrganization())),
      popover_(std::make_unique<PopoverWindow>(CompositorRuns() ? kShadow : 0)),
      content_(content),
      on_popover_shown_(std::move(on_popover_shown)) {
  // Starts at the largest content size plus the shadow; ResizePopover at the end of the
  // constructor fits it to the content.
  popover_->setFixedSize(kPopoverWidth + 2 * popover_->Shadow(),
                         kMaximumPopoverHeight + 2 * popover_->Shadow());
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
  // Any change in the content's height resizes the popover, and moves and retraces it when shown.
  content_->on_content_height_change = [this](int height) { ResizePopover(height); };

  QObject::connect(&menu_, &QMenu::aboutToShow, this, [this] {
    SetTracking(true);
    // Once it is placed, the items where a person sees them.
    if (UiTraceEnabled()) QTimer::singleShot(0, &menu_, [this] { TraceMenuShown(); });
  });
  QObject::connect(&menu_, &QMenu::aboutToHide, this, [this] { SetTracking(false); });
  RebuildMenu();

  QObject::connect(&icon_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) { HandleActivated(reason); });
  anchor_wait_.setInterval(kAnchorPoll);
  // Each poll opens the popover once the icon has a place or the patience has run out. Stopping
  // the timer first lets ShowPopover go on instead of returning while it is active.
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

// The callbacks are cleared because hiding the popover while members are destroyed would otherwise
// call InteractionChanged and TracePopover on a controller being torn down.
MenuBarController::~MenuBarController() {
  anchor_wait_.stop();
  icon_.hide();
  popover_->on_hidden = nullptr;
  popover_->on_shown = nullptr;
}

void MenuBarController::Update(const ProductStatus& status) {
  icon_.setIcon(MenuBarIcon());
  icon_.setToolTip(ToQString(status.Label()));
  // Only organization items are retitled; the rebuild below carries the new title into the QMenu.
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

// An index past the end appends: with 5 items, index 9 inserts at 5.
void MenuBarController::InsertContextMenuItem(size_t index, MenuItem item) {
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())),
                std::move(item));
  RebuildMenu();
}

// Clears the menu first, so each call replaces every action. Quit items get the platform Quit
// shortcut and end the application. Other items connect their action with context as receiver, so
// the connection ends with context. Items without an action do nothing when triggered.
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

// Ignored while disabled, and within 400 ms of a press on the icon that closed the popover, so
// that press's own activation does not reopen it. Context opens the menu; Trigger and DoubleClick
// toggle the popover; other reasons are ignored.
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
  // Only presses on the icon are timed; a press elsewhere just lets the popup close.
  if (!icon || !icon->contains(global)) return;
  closed_by_icon_.start();
  if (button == Qt::RightButton) {
    // After the popup has closed and let go of the pointer.
    QTimer::singleShot(0, this, [this] { OpenContextMenu(); });
  }
}

void MenuBarController::OpenContextMenu() {
  // Tracking is set before closing, so the interaction trace from the hide already reports the
  // menu as open.
  SetTracking(true);
  ClosePopover();
  const std::optional<QRect> icon = IconGeometry();
  // Opens at the icon's bottom-left corner, or at the cursor when the icon's place is unknown.
  menu_.popup(icon ? QPoint(icon->left(), icon->bottom() + 1) : QCursor::pos());
}

void MenuBarController::TraceMenuShown() {
  // The menu may have closed before the deferred call runs; then nothing is traced.
  if (!menu_.isVisible()) return;
  std::vector<MenuItemTrace> items;
  for (QAction* action : menu_.actions()) {
    if (action->isSeparator() || !action->isVisible()) continue;
    const QRect local = menu_.actionGeometry(action);
    const QPoint origin = menu_.mapToGlobal(local.topLeft());
    items.push_back({action->text().toStdString(), action->isEnabled(),
                     {origin.x(), origin.y(), local.width(), local.height()}});
  }
  screens::TraceMenuShown(items);
}

void MenuBarController::SetTracking(bool tracking) {
  // Equal values return early, so aboutToShow after OpenContextMenu does not trace twice.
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
  // No place while the icon is hidden or no system tray exists.
  if (!visible_ || !QSystemTrayIcon::isSystemTrayAvailable()) return std::nullopt;
  const QRect geometry = icon_.geometry();
  // Before the host embeds the icon, Qt reports nothing or the origin.
  if (geometry.isEmpty() || geometry.topLeft() == QPoint(0, 0)) return std::nullopt;
  return geometry;
}

void MenuBarController::ShowPopover() {
  if (!visible_ || PopoverShown()) return;
  // Without the icon's place but with a tray, the first call starts polling and returns, and calls
  // during polling return. Once two seconds have passed, the call falls through to the screen
  // corner. anchor_waited_ is started only once, so later opens never wait again.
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
  // Resizing comes first because PlacePopover uses the content size.
  ResizePopover(content_->FittingHeight());
  PlacePopover();
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
}

void MenuBarController::PlacePopover() {
  const std::optional<QRect> icon = IconGeometry();
  // The screen under the icon's centre, else the primary screen; with no screen at all the popover
  // stays where it is.
  QScreen* screen = icon ? QGuiApplication::screenAt(icon->center()) : nullptr;
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QSize size = popover_->ContentRect().size();
  QPoint at;
  if (icon) {
    anchor_ = "icon";
    const int left = area.left() + kScreenInset;
    const int right = area.left() + area.width() - kScreenInset - size.width();
    const int top = area.top() + kScreenInset;
    const int bottom = area.top() + area.height() - kScreenInset - size.height();
    // Centres on the icon, then clamps into the inset area. On a 1920-wide area at x 0 with
    // content 460 wide, right is 1452, so an icon centred at 1900 gives x 1452.
    int x = icon->center().x() - size.width() / 2;
    x = std::max(left, std::min(x, right));
    // 8 pixels from the edge nearest the icon: the panel's, or the work
    // area's where the panel is outside it.
    const bool low = icon->center().y() > area.center().y();
    // Below a top panel: an icon spanning y 0 to 23 over an area starting at 28 gives max(24, 28)
    // + 8 = 36.
    int y = low ? std::min(icon->top(), area.top() + area.height()) - kScreenInset - size.height()
                : std::max(icon->bottom() + 1, area.top()) + kScreenInset;
    y = std::max(top, std::min(y, bottom));
    at = QPoint(x, y);
  } else {
    anchor_ = "screen";
    // Without the icon, the area's top-right corner inset by 8 on both axes.
    at =
        QPoint(area.left() + area.width() - kScreenInset - size.width(), area.top() + kScreenInset);
  }
  // The shadow lies around the popover, not in its place.
  popover_->move(at - QPoint(popover_->Shadow(), popover_->Shadow()));
}

void MenuBarController::ResizePopover(int content_height) {
  QScreen* screen = nullptr;
  if (const std::optional<QRect> icon = IconGeometry())
    screen = QGuiApplication::screenAt(icon->center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const std::optional<double> available =
      screen ? std::optional<double>(screen->availableGeometry().height()) : std::nullopt;
  // SizeForContentHeight uses the content height and the screen's available height, or no height
  // when there is no screen.
  const PopoverSize size = SizeForContentHeight(content_height, available);
  const int shadow = popover_->Shadow();
  // An unchanged content size returns early, so repeated height reports neither move nor retrace
  // the popover.
  if (popover_->ContentRect().size() == QSize(size.width, size.height)) return;
  popover_->setFixedSize(size.width + 2 * shadow, size.height + 2 * shadow);
  content_->setFixedHeight(size.height);
  // Only a shown popover is moved and retraced; a hidden one is placed when next shown.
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
  const int shadow = popover_->Shadow();
  // The traced rectangle is the content's, without the shadow margin.
  const QRect geometry = popover_->geometry().adjusted(shadow, shadow, -shadow, -shadow);
  trace.x = geometry.x();
  trace.y = geometry.y();
  trace.width = geometry.width();
  trace.height = geometry.height();
  // "screen" until the first placement; after that it says whether the last placement used the
  // icon or the corner.
  trace.anchor = anchor_;
  if (const std::optional<QRect> icon = IconGeometry()) {
    trace.icon = std::array<int, 4>{icon->x(), icon->y(), icon->width(), icon->height()};
  }
  TraceUi("popover", PopoverEvent(trace));
}

}  // namespace parvel::app::screens::qt
