/*
 * Keeps one child widget, in a zero-margin column, that matches what ChooseRootScreen picks, and
 * rebuilds it only when the derived Look differs from the last one. Every subscribed publisher
 * calls Evaluate, which picks the screen, derives its Look, swaps the widget if needed and, when
 * the route changed while the view is visible, restarts the appearance task. showEvent starts that
 * task and hideEvent cancels it, so a refresh runs only while the view shows. The task awaits the
 * model's refresh and then passes the onboarding status and background state to the presentation
 * model.
 */
#include "app/screens/qt/onboarding_root_view.h"

#include <QVBoxLayout>

#include "app/screens/qt/background_item_view.h"
#include "app/screens/qt/dashboard_view.h"

namespace parvel::app::screens::qt {
namespace {

// The refresh is awaited before Update reads CurrentStatus, so the presentation receives the
// refreshed status rather than the one from before.
shell::Task<> Appear(OnboardingModel& model, shell::BackgroundServiceManager& background,
                     ProductPresentationModel& presentation) {
  co_await model.Refresh();
  presentation.Update(model.CurrentStatus(), background.CurrentState());
}

}  // namespace

OnboardingRootView::OnboardingRootView(OnboardingModel& model,
                                       shell::BackgroundServiceManager& background,
                                       ProductPresentationModel& presentation,
                                       bool refresh_on_appear, WallClock clock,
                                       ToolsRequestFunction tools_request, QWidget* parent)
    : QWidget(parent),
      model_(model),
      background_(background),
      presentation_(presentation),
      refresh_on_appear_(refresh_on_appear),
      clock_(std::move(clock)),
      tools_request_(std::move(tools_request)) {
  setObjectName("onboarding_root");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // One callback serves every publisher: it ignores the published value and Evaluate rereads all
  // current state, so publications in any order end on the same screen.
  const auto evaluate = [this](const auto&) { Evaluate(); };
  subscriptions_.push_back(model_.Status().Subscribe(evaluate));
  subscriptions_.push_back(model_.ErrorCode().Subscribe(evaluate));
  subscriptions_.push_back(model_.IsResolvingInitialStatus().Subscribe(evaluate));
  subscriptions_.push_back(model_.HasCopiedCode().Subscribe(evaluate));
  subscriptions_.push_back(background_.State().Subscribe(evaluate));
  subscriptions_.push_back(presentation_.Status().Subscribe(evaluate));
}

// Stops a refresh that is still running, so it does not continue after the view that started it is
// gone.
OnboardingRootView::~OnboardingRootView() { appearance_.Cancel(); }

void OnboardingRootView::Evaluate() {
  RootScreen chosen =
      ChooseRootScreen(background_.CurrentState(), model_, presentation_.CurrentStatus());
  const base::Time now = clock_();
  // Starts with only the name set; the visit adds the product status for a dashboard or the
  // content for an onboarding screen, and a background item stays identified by its name alone.
  Look look{chosen.name, std::nullopt, std::nullopt};
  std::visit(
      [&](const auto& screen) {
        using S = std::decay_t<decltype(screen)>;
        if constexpr (std::is_same_v<S, DashboardArguments>) {
          look.status = screen.status;
        } else if constexpr (std::is_same_v<S, PairingView>) {
          // The pairing body is computed from the clock's current time, so the same model state
          // can give different content at different moments.
          look.content = screen.Body(now);
        } else if constexpr (!std::is_same_v<S, BackgroundItemScreen>) {
          look.content = screen.Body();
        }
      },
      chosen.screen);

  // Computed before route_ is overwritten; on the first Evaluate, route_ is empty, so any route
  // counts as changed.
  const bool route_changed = route_ != chosen.route;
  route_ = chosen.route;
  // An unchanged Look keeps the existing widget and its state, such as a running countdown or a
  // pressed button.
  if (look_ != look) {
    look_ = look;
    name_ = chosen.name;
    QWidget* next = nullptr;
    if (std::holds_alternative<BackgroundItemScreen>(chosen.screen)) {
      next = new BackgroundItemView(background_);
    } else if (const auto* dashboard = std::get_if<DashboardArguments>(&chosen.screen)) {
      DashboardArguments arguments = *dashboard;
      // A dashboard without its own request function gets the one given to this view.
      if (!arguments.request) arguments.request = tools_request_;
      next = new DashboardView(std::move(arguments));
    } else {
      // content is always set here, because the visit fills it for every alternative other than
      // the dashboard and the background item.
      next = MakeOnboardingScreen(*look.content, clock_);
    }
    // Later: the old screen may be the one whose button is being pressed.
    if (screen_ != nullptr) {
      screen_->hide();
      // Hiding takes the old screen out of view at once, while deletion waits for the event loop.
      screen_->deleteLater();
    }
    screen_ = next;
    // addWidget reparents the new screen to this view.
    layout()->addWidget(screen_);
  }
  // A route change while hidden starts nothing; the next showEvent starts the task for whatever
  // route is current then.
  if (route_changed && isVisible()) StartAppearanceTask();
}

void OnboardingRootView::StartAppearanceTask() {
  // Any running task is cancelled first, so at most one appearance task runs at a time.
  appearance_.Cancel();
  appearance_ = {};
  // On other routes, or without refresh_on_appear, the slot stays empty after the cancellation.
  if (!refresh_on_appear_ || route_ != AppRootRoute::kOnboarding) return;
  appearance_ = model_.Spawn(Appear(model_, background_, presentation_));
}

void OnboardingRootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each show starts a fresh task, so hiding and showing the view again triggers one more refresh.
  StartAppearanceTask();
}

void OnboardingRootView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Cancelled and reset as in StartAppearanceTask, so a later start finds an empty slot.
  appearance_.Cancel();
  appearance_ = {};
}

}  // namespace parvel::app::screens::qt
