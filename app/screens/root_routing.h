// Which screen fills the popover once the installation is in its place, and
// with what: a pure choice over the background service's state, the
// onboarding model and the product status, re-made whenever one of them
// publishes. The screen's actions are bound to the model's operations;
// each starts a task of the model's and returns at once.
#ifndef PARVEL_APP_SCREENS_ROOT_ROUTING_H_
#define PARVEL_APP_SCREENS_ROOT_ROUTING_H_

#include <string_view>
#include <variant>

#include "app/screens/dashboard.h"
#include "app/screens/onboarding_model.h"
#include "app/screens/onboarding_screens.h"
#include "app/screens/product_status.h"
#include "app/shell/background_service.h"

namespace parvel::app::screens {

// The identity of the appearance task: it starts again when this changes.
enum class AppRootRoute { kBackgroundItem, kOnboarding };
// Onboarding only while the agent is enabled.
AppRootRoute RouteFor(const shell::BackgroundServiceState& background);

// The background-service row, observing the manager itself.
struct BackgroundItemScreen {};

struct RootScreen {
  AppRootRoute route = AppRootRoute::kBackgroundItem;
  // The trace's name of the screen: "background_item", "startup_recovery",
  // "dashboard_observing", "dashboard_recovery", "welcome", "signed_out",
  // "sign_in", "bound", "pairing".
  std::string_view name;
  std::variant<BackgroundItemScreen, StartupRecoveryView, DashboardArguments, WelcomeView,
               SignedOutView, SignInView, BoundView, PairingView>
      screen;
};

// The dashboard's arguments carry no request function: the view adds the
// tray's. The first of these that holds: the row while the agent is not
// enabled; the start-up screen while the first status is resolved; the
// dashboard while reporting, or for a paused, refused, revoked, unavailable or
// outdated service unless the phase asks the user to act (signed out with
// a kept binding, failed, revoked); otherwise the phase's onboarding
// screen.
RootScreen ChooseRootScreen(const shell::BackgroundServiceState& background, OnboardingModel& model,
                            const ProductStatus& presentation);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_ROOT_ROUTING_H_
