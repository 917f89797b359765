/*
 * Chooses the popover's screen and binds its actions. RouteFor picks the route from the background
 * service state. ChooseRootScreen then tests, in order, the route, the first-status resolve, the
 * dashboard cases and finally the onboarding phase, and returns the route, a trace name and the
 * view's arguments. Every action captures the model by reference and spawns one of its tasks, so
 * the model must outlive any screen built here.
 */
#include "app/screens/root_routing.h"

#include <utility>

namespace parvel::app::screens {
namespace {

using Kind = ProductStatusKind;

// An action that starts a task of the model's running operation.
template <typename Operation>
Action Spawning(OnboardingModel& model, Operation operation) {
  // Each call of the action builds and spawns a new task. The operation is copied into the action,
  // while the model is only referenced.
  return [&model, operation] { model.Spawn(operation(model)); };
}

// Drops SignOut's result so it can be passed to Spawning like the other operations.
shell::Task<> SignOutDroppingResult(OnboardingModel& model) { co_await model.SignOut(); }

// The dashboard's operations run as tasks of the model's, so that a
// dashboard that goes away never cuts one short; done hears the end.
RetryOperation Retrying(OnboardingModel& model) {
  // The coroutine takes model and done as parameters, not captures, because parameters are copied
  // into the coroutine frame while a temporary lambda's captures end when it returns. done runs
  // after Refresh completes.
  return [&model](std::function<void()> done) {
    model.Spawn([](OnboardingModel& m, std::function<void()> d) -> shell::Task<> {
      co_await m.Refresh();
      d();
    }(model, std::move(done)));
  };
}

SignOutOperation SigningOut(OnboardingModel& model) {
  return [&model](std::function<void(bool)> done) {
    model.Spawn([](OnboardingModel& m, std::function<void(bool)> d) -> shell::Task<> {
      // done receives the bool that SignOut produces.
      d(co_await m.SignOut());
    }(model, std::move(done)));
  };
}

// These are the kinds that show the recovery dashboard. kReporting is tested on its own, and every
// other kind goes to onboarding.
bool DashboardKind(Kind kind) {
  switch (kind) {
    case Kind::kBackgroundItemRequired:
    case Kind::kTemporarilyUnavailable:
    case Kind::kReportingPaused:
    case Kind::kRefused:
    case Kind::kRevoked:
    case Kind::kIncompatibleVersion:
      return true;
    default:
      return false;
  }
}

}  // namespace

AppRootRoute RouteFor(const shell::BackgroundServiceState& background) {
  return background.kind == shell::BackgroundServiceState::Kind::kEnabled
             ? AppRootRoute::kOnboarding
             : AppRootRoute::kBackgroundItem;
}

RootScreen ChooseRootScreen(const shell::BackgroundServiceState& background, OnboardingModel& model,
                            const ProductStatus& presentation) {
  const AppRootRoute route = RouteFor(background);
  if (route == AppRootRoute::kBackgroundItem) {
    return {route, "background_item", BackgroundItemScreen{}};
  }
  // While the first status is being resolved, the start-up screen shows whatever the phase is.
  if (model.IsResolvingInitialStatus().Get()) {
    return {route, "startup_recovery", StartupRecoveryView{}};
  }

  const OnboardingStatusProjection& status = model.CurrentStatus();
  const OnboardingPhase phase = model.Phase(status);
  // The actions are built once here and shared by the cases below.
  const Action start = Spawning(model, [](OnboardingModel& m) { return m.Start(); });
  const Action cancel = Spawning(model, [](OnboardingModel& m) { return m.Cancel(); });
  const Action rebind = Spawning(model, [](OnboardingModel& m) { return m.Rebind(); });
  const Action refresh = Spawning(model, [](OnboardingModel& m) { return m.Refresh(); });
  const Action sign_out = Spawning(model, SignOutDroppingResult);

  const bool asks_to_act = phase == OnboardingPhase::kSignedOutRetained ||
                           phase == OnboardingPhase::kPairingFailed ||
                           phase == OnboardingPhase::kBindingRevoked;
  // kRefused with phase kPaired shows the recovery dashboard, but kRefused with kPairingFailed
  // falls through to the sign-in screen. Reporting always shows the dashboard.
  if (presentation.kind == Kind::kReporting || (DashboardKind(presentation.kind) && !asks_to_act)) {
    return {route,
            presentation.kind == Kind::kReporting ? kObservingScreenName : kRecoveryScreenName,
            DashboardArguments{presentation, Retrying(model), SigningOut(model), nullptr,
                               &model.MainExecutor()}};
  }

  // The status's own reason code is preferred; the model's error code is used only when the status
  // carries none.
  const std::optional<std::string> reason_or_error =
      status.reason_code ? status.reason_code : model.ErrorCode().Get();
  const Action copy_and_open = [&model] { model.CopyCodeAndOpenCurrentVerification(); };
  // Builds a PairingView with the given cancel action and error. The other actions are the shared
  // ones, and copy_and_open fills two of its slots.
  const auto pairing = [&](Action cancel_action, std::optional<std::string> error) {
    return PairingView{status,        std::move(cancel_action),    copy_and_open,   rebind, refresh,
                       copy_and_open, model.HasCopiedCode().Get(), std::move(error)};
  };

  switch (phase) {
    case OnboardingPhase::kWelcome:
      return {route, "welcome", WelcomeView{start}};
    case OnboardingPhase::kSignedOutRetained:
      return {route, "signed_out", SignedOutView{start}};
    case OnboardingPhase::kSigningIn:
      return {route, "sign_in",
              SignInView{start, "Start pairing",
                         "Parvel Desktop APP will show a code to copy before opening secure "
                         "sign-in in your browser.",
                         std::nullopt, std::nullopt, nullptr, true, cancel}};
    case OnboardingPhase::kAwaitingConfirmation:
      // While awaiting confirmation, only the model's error code is shown, not the status's
      // reason.
      return {route, "pairing", pairing(cancel, model.ErrorCode().Get())};
    case OnboardingPhase::kPairingFailed:
      if (status.state == "expired") {
        // The expired card offers only a new pairing: cancelling does nothing.
        return {route, "pairing", pairing([] {}, reason_or_error)};
      }
      // Failures other than expiry get a sign-in screen whose only action is rebind.
      return {route, "sign_in",
              SignInView{nullptr, "Start pairing",
                         status.reason_code == "BINDING_ENVIRONMENT_MISMATCH"
                             ? "This installation uses a different environment."
                             : "The previous sign-in attempt cannot continue. "
                               "Start a new pairing.",
                         reason_or_error, status.recovery, rebind, false, nullptr}};
    case OnboardingPhase::kBindingRevoked:
      return {route, "sign_in",
              SignInView{status.reassignment_allowed ? rebind : nullptr, "Start new pairing",
                         status.reassignment_allowed
                             ? "An administrator released this device. Start a new "
                               "pairing to "
                               "continue."
                             : "Device revoked \u2014 administrator action required.",
                         reason_or_error, status.recovery, nullptr, false, nullptr}};
    case OnboardingPhase::kPaired:
      return {route, "bound", BoundView{status, sign_out}};
    case OnboardingPhase::kUnsettled:
      // kUnsettled leaves the switch and lands on the retry screen below.
      break;
  }
  // The retry screen offers start, and rebind in the next slot, with any reason shown.
  return {route, "sign_in",
          SignInView{start, "Retry",
                     "Parvel Desktop APP could not start pairing. Retry when "
                     "the service is "
                     "available.",
                     reason_or_error, status.recovery, rebind, false, nullptr}};
}

}  // namespace parvel::app::screens
