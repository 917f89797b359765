// The menu-bar item: the tray icon, the popover that holds the app's whole
// interface, and the right-click menu. It keeps the icon's tooltip and the
// menu's organization line in step with the product status.
//
// A left click on the icon opens the popover, or closes it when open; a
// right click closes it and opens the menu. The popover is a frameless
// popup below the icon (above it when the icon sits low), moved left to
// stay on the screen, 460 wide and as high as its content within 240 to
// 640. A tray host reports the icon's real place only once it has embedded
// it: until then the popover waits for it (at most 2 s); without a tray
// host, or after that, it opens 8 pixels in from the screen's top-right
// corner. An open popup takes the click on the icon that closes it: a left
// click leaves it closed, a right click still opens the menu.
//
// A tray icon carries no accessibility label of its own: the tooltip (the
// status's label) is what assistive tools read.
#ifndef PARVEL_APP_SCREENS_QT_MENU_BAR_CONTROLLER_H_
#define PARVEL_APP_SCREENS_QT_MENU_BAR_CONTROLLER_H_

#include <QElapsedTimer>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/menu_bar.h"
#include "app/shell/delegate/app_delegate.h"

namespace parvel::app::screens::qt {

class PopoverWindow;
class TrayContentView;

// Fills menu with the items: separators as separators, Quit ending the
// application, plain items running their action.
void FillMenu(QMenu& menu, const std::vector<MenuItem>& items, QObject* context);

class MenuBarController final : public QObject, public shell::Tray {
 public:
  // content: the popover's content, owned from now on. version: the app's
  // short version for the menu's first line (an em dash without one).
  MenuBarController(const ProductStatus& status, TrayContentView* content, bool visible,
                    std::function<void()> on_popover_shown, std::optional<std::string> version);
  ~MenuBarController() override;

  void Update(const ProductStatus& status) override;
  void ShowPopover() override;
  bool StatusItemVisible() const override { return visible_; }
  void SetStatusItemVisible(bool visible) override;
  size_t ContextMenuItemCount() const override { return items_.size(); }
  void InsertContextMenuItem(size_t index, MenuItem item) override;

  bool PopoverShown() const override;
  bool TrackingContextMenu() const override { return tracking_context_menu_; }
  QMenu& ContextMenu() { return menu_; }
  void ClosePopover() override;
  void SetStatusItemEnabled(bool enabled) override { enabled_ = enabled; }

 private:
  void HandleActivated(QSystemTrayIcon::ActivationReason reason);
  void HandleOutsidePress(QPoint global, Qt::MouseButton button);
  void OpenContextMenu();
  // The "menu_shown" trace of the open context menu.
  void TraceMenuShown();
  void SetTracking(bool tracking);
  void InteractionChanged();
  // The icon's place when the tray host reports a real one.
  std::optional<QRect> IconGeometry() const;
  void PlacePopover();
  void ResizePopover(int content_height);
  void RebuildMenu();
  void TraceIcon() const;
  void TracePopover() const;

  std::vector<MenuItem> items_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  std::unique_ptr<PopoverWindow> popover_;
  TrayContentView* content_;
  std::function<void()> on_popover_shown_;
  bool visible_ = false;
  bool enabled_ = true;
  bool tracking_context_menu_ = false;
  const char* anchor_ = "screen";
  // Waiting for the tray host to report the icon's place.
  QTimer anchor_wait_;
  QElapsedTimer anchor_waited_;
  // When a press on the icon last closed the popover.
  QElapsedTimer closed_by_icon_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_MENU_BAR_CONTROLLER_H_
