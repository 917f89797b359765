// The popover's whole content, 460 wide and always light, edged by a line
// in the separator colour: the header, a divider, and a scroll area (at
// most 563 high, on white) holding either the move-to-Applications notice
// or the onboarding area, a divider and the update strip's place.
//
// The onboarding area is the root router (OnboardingRootView): the
// background-service row, the start-up screen, the dashboard or an
// onboarding screen. Under it the updates strip (TrayUpdatesView).
#ifndef PARVEL_APP_SCREENS_QT_TRAY_CONTENT_VIEW_H_
#define PARVEL_APP_SCREENS_QT_TRAY_CONTENT_VIEW_H_

#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/shell/delegate/app_delegate.h"
#include "app/shell/published.h"

namespace parvel::app::screens::qt {

class MenuBarView;
class OnboardingRootView;

class TrayContentView final : public QWidget {
 public:
  // Makes the onboarding area in place of the router (the screen harness
  // draws a tall one).
  using AreaFactory = std::function<QWidget*()>;

  explicit TrayContentView(const shell::TrayContent& content, AreaFactory area = nullptr,
                           QWidget* parent = nullptr);

  // The height the content wants at its width: the header, the divider
  // and the scroll area's content up to 563.
  int FittingHeight() const;
  // Called when the fitting height changes by more than half a pixel.
  std::function<void(int height)> on_content_height_change;

  // "move_to_applications", the router's screen ("background_item",
  // "welcome", "pairing", ...), or "onboarding" for an area made by the
  // factory.
  std::string_view ScreenName() const;
  OnboardingRootView* Router() const { return router_; }
  QScrollArea* Body() const { return scroll_; }

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ScheduleReport();
  void ReportLayout();

  shell::TrayContent content_;
  AreaFactory area_factory_;
  MenuBarView* header_;
  QScrollArea* scroll_;
  QWidget* body_;
  OnboardingRootView* router_ = nullptr;
  QWidget* edge_ = nullptr;
  bool moved_ = false;
  int last_reported_height_ = 0;
  bool report_pending_ = false;
  std::vector<shell::Subscription> subscriptions_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_TRAY_CONTENT_VIEW_H_
