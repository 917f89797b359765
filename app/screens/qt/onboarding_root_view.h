// The onboarding area of the popover: the screen that ChooseRootScreen
// picks (root_routing.h), made again whenever what it shows changes, as the
// background service's state, the onboarding model or the product status
// publish.
//
// It carries one appearance task, keyed by the route: when the view shows,
// and again (the running one cancelled) whenever the route changes while it
// shows, the task refreshes the onboarding status (only with
// refresh_on_appear, and only on the onboarding route) and then updates the
// product status; hiding the view cancels it.
#ifndef PARVEL_APP_SCREENS_QT_ONBOARDING_ROOT_VIEW_H_
#define PARVEL_APP_SCREENS_QT_ONBOARDING_ROOT_VIEW_H_

#include <QWidget>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/screens/product_status.h"
#include "app/screens/qt/onboarding_screen_view.h"
#include "app/screens/root_routing.h"
#include "app/shell/background_service.h"
#include "app/shell/published.h"
#include "app/shell/task.h"

namespace parvel::app::screens::qt {

class OnboardingRootView final : public QWidget {
 public:
  // The models outlive the view.
  OnboardingRootView(OnboardingModel& model, shell::BackgroundServiceManager& background,
                     ProductPresentationModel& presentation, bool refresh_on_appear,
                     WallClock clock, ToolsRequestFunction tools_request = nullptr,
                     QWidget* parent = nullptr);
  ~OnboardingRootView() override;

  // The trace's name of the screen shown ("welcome", "pairing", ...).
  std::string_view ScreenName() const { return name_; }
  QWidget* Screen() const { return screen_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // What decides whether the shown widget still fits: the screen's name
  // and, by screen, its content or the product status.
  struct Look {
    std::string_view name;
    std::optional<ScreenContent> content;
    std::optional<ProductStatus> status;
    bool operator==(const Look&) const = default;
  };

  void Evaluate();
  void StartAppearanceTask();

  OnboardingModel& model_;
  shell::BackgroundServiceManager& background_;
  ProductPresentationModel& presentation_;
  bool refresh_on_appear_;
  WallClock clock_;
  ToolsRequestFunction tools_request_;
  std::optional<AppRootRoute> route_;
  std::optional<Look> look_;
  std::string_view name_ = "startup_recovery";
  QWidget* screen_ = nullptr;
  shell::RunningTask appearance_;
  std::vector<shell::Subscription> subscriptions_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_ONBOARDING_ROOT_VIEW_H_
