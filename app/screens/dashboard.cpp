/*
 * Builds the dashboard's screen content from the router's product status. A reporting status gives
 * the observing frame; any other kind gives a recovery screen with the status label as title, copy
 * chosen per kind and one next step. Retry and sign-out run as tasks spawned on the arguments'
 * executor under the model's lifetime. Every state edit goes through Change, which copies the
 * published state, edits the copy and sets it back. The retrying and signing_out flags keep a
 * second run from starting while one is pending, and a sign-out is sent only after
 * CloseConfirmation(true).
 */
#include "app/screens/dashboard.h"

#include <utility>

namespace parvel::app::screens {
namespace {

using Kind = ProductStatusKind;

// Copy for every kind that RecoveryCopy does not give its own text, reporting included.
constexpr std::string_view kGeneralCopy =
    "Parvel Desktop APP needs attention before observation can resume on this "
    "device.";

// Only these two kinds get a pressable "Try again" button; every other kind shows its action title
// as a plain text line.
bool Retries(Kind kind) {
  return kind == Kind::kTemporarilyUnavailable || kind == Kind::kReportingPaused;
}

}  // namespace

// Returns the label of the one next step for a kind; the empty string after the switch is reached
// only for a value that no case names.
std::string_view RecoveryActionTitle(Kind kind) {
  switch (kind) {
    case Kind::kMoveToApplications:
      return "Move to Applications";
    case Kind::kBackgroundItemRequired:
      return "Enable the Background Service";
    case Kind::kStarting:
      return "Wait";
    case Kind::kSignedOut:
    case Kind::kRefused:
    case Kind::kRevoked:
      return "Sign in";
    case Kind::kPairing:
      return "Open browser";
    case Kind::kReporting:
      return "Observing";
    case Kind::kTemporarilyUnavailable:
    case Kind::kReportingPaused:
      return "Try again";
    case Kind::kIncompatibleVersion:
      return "Update";
  }
  return "";
}

// Only the two retrying kinds have their own copy; the default branch covers all the rest.
std::string_view RecoveryCopy(Kind kind) {
  switch (kind) {
    case Kind::kTemporarilyUnavailable:
      return "Parvel Desktop APP cannot reach the local Service right now. Your "
             "existing "
             "workspace connection is preserved.";
    case Kind::kReportingPaused:
      return "Observation is paused until you sign in again. Your device binding "
             "stays safely "
             "on this computer.";
    default:
      return kGeneralCopy;
  }
}

DashboardModel::DashboardModel(DashboardArguments arguments) : arguments_(std::move(arguments)) {}

DashboardModel::~DashboardModel() = default;

// Rebuilt from the current state on each call; the button actions capture this, so the content
// must not be used after the model is gone.
ScreenContent DashboardModel::Body() {
  const DashboardState& s = state_.Get();
  const ProductStatus& status = arguments_.status;
  ScreenContent content;
  // Size 11, red; shared by both screens and added only while sign_out_failed is set.
  const TextLine failure{std::string(kSignOutFailedText), 11, colors::kRed};
  if (Observing()) {
    content.title = "Parvel Desktop APP is observing";
    content.copy = "Parvel Desktop APP is ready to observe your coding tools.";
    // The observing content leaves step unset and turns progress off; the view puts the tools view
    // above it.
    content.shows_progress = false;
    if (s.sign_out_failed) content.elements.emplace_back(failure);
    return content;
  }
  content.step = ParvelTrayStep::kRecovery;
  content.title = status.Label();
  content.copy = RecoveryCopy(status.kind);
  const std::string_view action = RecoveryActionTitle(status.kind);
  // While retrying, the button reads "Trying again…" and is disabled, so a second retry is blocked
  // in the view as well as in PressRetry.
  if (Retries(status.kind)) {
    content.elements.emplace_back(
        ButtonRow{{ScreenButton{s.retrying ? "Trying again\u2026" : std::string(action),
                                ParvelButtonStyle::kPrimary,
                                !s.retrying,
                                false,
                                [this] { PressRetry(); },
                                {}}}});
  } else {
    content.elements.emplace_back(TextLine{std::string(action), 12, colors::kInkSoft});
  }
  // For example, kTemporarilyUnavailable with only a user set still shows Sign out, while
  // kReportingPaused with both set shows only Try again.
  const bool named = status.organization.has_value() || status.user.has_value();
  if (status.kind == Kind::kTemporarilyUnavailable && named) {
    ScreenButton sign_out{std::string(kSignOutTitle),
                          ParvelButtonStyle::kSecondary,
                          !s.signing_out,
                          false,
                          [this] { PressSignOut(); },
                          kSignOutHint};
    content.elements.emplace_back(ButtonRow{{std::move(sign_out)}});
    if (s.sign_out_failed) content.elements.emplace_back(failure);
  }
  return content;
}

void DashboardModel::PressRetry() {
  // Ignored while a retry runs or when the router gave no retry, so retrying is never set without
  // a completion that can clear it.
  if (state_.Get().retrying || !arguments_.retry) return;
  Change([](DashboardState& s) { s.retrying = true; });
  // The coroutine holds the model by reference, and lifetime_ drops it together with the model. If
  // the router never calls done, retrying stays true and the button stays disabled.
  shell::Spawn(*arguments_.executor, lifetime_, [](DashboardModel& m) -> shell::Task<> {
    co_await shell::AwaitCompletion<bool>([retry = m.arguments_.retry](auto done) {
      retry([done = std::move(done)] { done(true); });
    });
    m.Change([](DashboardState& s) { s.retrying = false; });
  }(*this));
}

void DashboardModel::PressSignOut() {
  // Only opens the confirmation; nothing is sent to the router here.
  Change([](DashboardState& s) { s.confirming_sign_out = true; });
}

void DashboardModel::CloseConfirmation(bool confirmed) {
  Change([](DashboardState& s) { s.confirming_sign_out = false; });
  // Cancelling only closes the dialog. A second confirmed submission while one is pending returns
  // at SubmitSignOut's signing_out check.
  if (confirmed) shell::Spawn(*arguments_.executor, lifetime_, SubmitSignOut());
}

shell::Task<> DashboardModel::SubmitSignOut() {
  // A second submission while one is pending ends here, so the router's sign-out runs at most once
  // at a time.
  if (state_.Get().signing_out) co_return;
  Change([](DashboardState& s) {
    // A new attempt clears the earlier failure, so the failure line disappears while it runs.
    s.sign_out_failed = false;
    s.signing_out = true;
  });
  bool signed_out = false;
  // Without a sign-out operation, signed_out stays false and the attempt ends as failed.
  if (arguments_.sign_out) {
    signed_out = co_await shell::AwaitCompletion<bool>(
        [sign_out = arguments_.sign_out](auto done) { sign_out(std::move(done)); });
  }
  // Capturing by reference is sound here because Change runs the lambda at once, while signed_out
  // is still in scope.
  Change([&](DashboardState& s) {
    s.sign_out_failed = !signed_out;
    s.signing_out = false;
  });
}

}  // namespace parvel::app::screens
