// The popover's whole content, 460 wide and always light: the header, a
// divider, and a scroll area (at most 563 high, on white) holding either
// the move-to-Applications notice or the onboarding area, a divider and
// the update strip's place.
//
// Stand-ins: the onboarding area shows the background-service row while
// the agent is not enabled and otherwise a frame titled with the status's
// label, until the root router and the onboarding screens land; the update
// strip's place shows the installed package's label.
#ifndef PARVEL_APP_SCREENS_QT_TRAY_CONTENT_VIEW_H_
#define PARVEL_APP_SCREENS_QT_TRAY_CONTENT_VIEW_H_

#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "app/shell/delegate/app_delegate.h"
#include "app/shell/published.h"

namespace parvel::app::screens::qt {

class MenuBarView;

class TrayContentView final : public QWidget {
 public:
  // Makes the onboarding area in place of the stand-in router (the screen
  // harness draws a tall one).
  using AreaFactory = std::function<QWidget*()>;

  explicit TrayContentView(const shell::TrayContent& content, AreaFactory area = nullptr,
                           QWidget* parent = nullptr);

  // The height the content wants at its width: the header, the divider
  // and the scroll area's content up to 563.
  int FittingHeight() const;
  // Called when the fitting height changes by more than half a pixel.
  std::function<void(int height)> on_content_height_change;

  // "move_to_applications", "background_item" or "onboarding".
  const char* ScreenName() const { return screen_name_; }
  QScrollArea* Body() const { return scroll_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ScheduleReport();
  void ShowRoute(bool background_item);
  void ReportLayout();

  shell::TrayContent content_;
  AreaFactory area_factory_;
  MenuBarView* header_;
  QScrollArea* scroll_;
  QWidget* body_;
  QWidget* area_holder_ = nullptr;
  QWidget* area_ = nullptr;
  std::optional<bool> route_;
  const char* screen_name_ = "onboarding";
  int last_reported_height_ = 0;
  bool report_pending_ = false;
  std::vector<shell::Subscription> subscriptions_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_TRAY_CONTENT_VIEW_H_
