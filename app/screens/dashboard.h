// The dashboard of a device that has been set up, without a screen: while
// the product reports, the observing screen (the tools view under its
// frame); for every other kind the router hands it, the recovery screen,
// which explains the state and offers one next step. It also owns the
// sign-out: "Sign out" on either screen only asks for a confirmation; a
// confirmed one calls the router's sign-out, never two at once, and a
// failure shows under the sign-out button on either screen until the next
// attempt.
//
// The dashboard never talks to the service itself: the router gives it the
// product status, the retry and the sign-out; the request function goes to
// the tools view unchanged. Main thread only; its tasks are dropped with
// it.
#ifndef PARVEL_APP_SCREENS_DASHBOARD_H_
#define PARVEL_APP_SCREENS_DASHBOARD_H_

#include <functional>
#include <string_view>

#include "app/screens/onboarding_screens.h"
#include "app/screens/product_status.h"
#include "app/screens/tools_model.h"
#include "app/shell/executor.h"
#include "app/shell/published.h"
#include "app/shell/task.h"

namespace parvel::app::screens {

// Starts a re-check of the service; done runs on the main thread when it
// ends (never, when the one who runs it is gone).
using RetryOperation = std::function<void(std::function<void()> done)>;
// Starts a sign-out; done gets true when the service accepted it.
using SignOutOperation = std::function<void(std::function<void(bool)> done)>;

// What the router gives the dashboard.
struct DashboardArguments {
  ProductStatus status;
  RetryOperation retry;
  SignOutOperation sign_out;
  // Handed to the tools view; empty: the view makes its own client.
  ToolsRequestFunction request;
  shell::Executor* executor = nullptr;
};

inline constexpr std::string_view kSignOutTitle = "Sign out";
inline constexpr std::string_view kSignOutHint = "Stops observation and returns to Sign in";
inline constexpr std::string_view kSignOutFailedText =
    "Sign out failed. Check the local Service and try again.";
inline constexpr std::string_view kSignOutDialogTitle = "Sign out of Parvel Desktop APP?";
inline constexpr std::string_view kSignOutDialogMessage =
    "Parvel Desktop APP will stop observing on this computer and return to "
    "Sign in. Local "
    "binding data and queued telemetry stay on this computer so signing in to "
    "the same "
    "organization can resume safely.";
inline constexpr std::string_view kCancelTitle = "Cancel";

struct DashboardState {
  bool retrying = false;
  bool confirming_sign_out = false;
  bool signing_out = false;
  bool sign_out_failed = false;
  bool operator==(const DashboardState&) const = default;
};

// The trace's names of the two screens.
inline constexpr std::string_view kObservingScreenName = "dashboard_observing";
inline constexpr std::string_view kRecoveryScreenName = "dashboard_recovery";

class DashboardModel {
 public:
  // arguments.executor is set and outlives the model.
  explicit DashboardModel(DashboardArguments arguments);
  ~DashboardModel();
  DashboardModel(const DashboardModel&) = delete;
  DashboardModel& operator=(const DashboardModel&) = delete;

  const DashboardArguments& Arguments() const { return arguments_; }
  shell::Published<DashboardState>& State() { return state_; }
  const DashboardState& Current() const { return state_.Get(); }

  // The observing screen for a reporting status, else the recovery one.
  bool Observing() const { return arguments_.status.kind == ProductStatusKind::kReporting; }
  std::string_view ScreenName() const {
    return Observing() ? kObservingScreenName : kRecoveryScreenName;
  }
  // What the screen shows. The observing screen's content is the frame and
  // the sign-out failure line; the view puts the tools view above it.
  ScreenContent Body();

  // "Try again": retrying until the router's retry returns.
  void PressRetry();
  // "Sign out" on either screen: opens the confirmation.
  void PressSignOut();
  // The confirmation closed, with its "Sign out" or not.
  void CloseConfirmation(bool confirmed);
  // One sign-out, unless one is running.
  shell::Task<> SubmitSignOut();

 private:
  template <typename F>
  void Change(F&& f) {
    DashboardState next = state_.Get();
    f(next);
    state_.Set(std::move(next));
  }

  DashboardArguments arguments_;
  shell::Published<DashboardState> state_;
  // Destroyed first: no task outlives the members.
  shell::Lifetime lifetime_;
};

// The recovery screen's action title and copy for a kind.
std::string_view RecoveryActionTitle(ProductStatusKind kind);
std::string_view RecoveryCopy(ProductStatusKind kind);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_DASHBOARD_H_
