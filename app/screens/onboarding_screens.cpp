/*
 * Builds each onboarding screen's ScreenContent from the arguments its view struct carries, so
 * drawing needs nothing else. Helpers in the anonymous namespace fix the look of the pieces that
 * recur: soft notes, the red failure note, enabled buttons, and the live or expired code card.
 * SignInView and PairingView first pick one frame (step, title, copy) from their flags in a fixed
 * order of precedence. They then append notes, lines and at most one ButtonRow in a set order. The
 * simpler views return a fixed frame. PairingView::Body asks IsExpired with the caller's clock, so
 * the same view switches to the expired frame once time passes the code's expiry.
 */
#include "app/screens/onboarding_screens.h"

#include <utility>

#include "app/screens/onboarding_texts.h"
#include "app/screens/product_status.h"

namespace parvel::app::screens {
namespace {

using Style = ParvelButtonStyle;

// SignInView compares its message against this exact text. In a failure this text is dropped,
// since it describes a code still to come rather than what went wrong.
constexpr std::string_view kCodeFirstMessage =
    "Parvel Desktop APP will show a code to copy before opening secure sign-in "
    "in your browser.";
constexpr std::string_view kPreparingTitle = "Preparing secure sign-in";
// One title serves every restart button, so SignInView can keep a single one and PairingView's
// restart reads the same.
constexpr std::string_view kStartNewPairing = "Start new pairing";

// The note sits on the soft surface with ink-soft text; callers vary only the mark and its color.
NoteRow SoftNote(std::string mark, const Rgb& mark_color, std::string text) {
  return {std::move(mark), mark_color, std::move(text), colors::kInkSoft, colors::kSurfaceSoft};
}

NoteRow WaitingNote() {
  return SoftNote("\u25CC", colors::kBlue, "No action needed. This usually takes a few seconds.");
}

// Unlike SoftNote, which colors only the mark, a failure note tints the text and the background
// red too.
NoteRow FailureNote(std::string text) {
  return {"!", colors::kRed, std::move(text), colors::kRed, colors::kRedSoft};
}

// Buttons made here are always enabled and carry an empty accessibility hint; PairingView builds
// its disabled placeholder directly instead.
ScreenButton Button(std::string title, Style style, Action action, bool default_action = false) {
  return {std::move(title), style, true, default_action, std::move(action), {}};
}

// The countdown row is always on, but countdown_until stays nullopt when the expiry could not be
// read. The trailing note follows the copy state: copied=true gives "Browser opened", false gives
// "Keep this window open".
PairingCodeCard LiveCard(std::string code, std::optional<base::Time> expiry, bool copied) {
  return {.fill = {0.957, 0.984, 0.965},
          .outline = {0.812, 0.898, 0.839},
          .label = "PAIRING CODE",
          .label_color = colors::kGreenDark,
          .code = std::move(code),
          .code_color = colors::kInk,
          .struck_through = false,
          .line = "This code is single-use and expires soon.",
          .shows_countdown_row = true,
          .countdown_until = expiry,
          .trailing = copied ? "Browser opened" : "Keep this window open"};
}

// An expired code stays visible but is muted and struck through. It has no countdown and an empty
// trailing note, so it cannot be mistaken for a usable code.
PairingCodeCard ExpiredCard(std::string code) {
  return {.fill = colors::kAmberSoft,
          .outline = {0.941, 0.839, 0.62},
          .label = "PREVIOUS CODE",
          .label_color = colors::kAmber,
          .code = std::move(code),
          .code_color = colors::kMuted,
          .struck_through = true,
          .line = "This code can no longer be used.",
          .shows_countdown_row = false,
          .countdown_until = std::nullopt,
          .trailing = ""};
}

}  // namespace

// This is a fixed frame at the sign-in step with one note and one button. Sign in is the default
// action, so Return calls sign_in.
ScreenContent WelcomeView::Body() const {
  return {ParvelTrayStep::kSignIn,
          "Welcome to Parvel Desktop APP",
          "Connect this device to your workspace. Parvel Desktop APP will open "
          "secure sign-in in "
          "your system browser.",
          true,
          14,
          {SoftNote("\u2713", colors::kGreen,
                    "Your coding tools stay local. Parvel Desktop APP only "
                    "reports the governance "
                    "signals your workspace allows."),
           ButtonRow{{Button("Sign in", Style::kPrimary, sign_in, true)}}}};
}

// The layout matches Welcome, but uses the signed-out step and an amber mark; the only control
// signs in again.
ScreenContent SignedOutView::Body() const {
  return {ParvelTrayStep::kSignedOut,
          "Observation is paused",
          "This computer is signed out. Your device binding is retained, so you "
          "can safely resume "
          "with the same workspace.",
          true,
          14,
          {SoftNote("!", colors::kAmber,
                    "Background observation stays paused, and no telemetry is sent "
                    "until you "
                    "complete browser confirmation."),
           ButtonRow{{Button("Sign in again", Style::kPrimary, sign_in, true)}}}};
}

// There are no buttons, because this screen only waits. Its title is shared with SignInView's
// starting frame.
ScreenContent StartupRecoveryView::Body() const {
  return {ParvelTrayStep::kStarting,
          std::string(kPreparingTitle),
          "Parvel Desktop APP is checking the local Service and preparing a "
          "short-lived pairing "
          "attempt.",
          true,
          14,
          {WaitingNote()}};
}

ScreenContent BoundView::Body() const {
  // Names reach the screen only as the header shows them: never blank,
  // without control or reordering characters, at most 128 characters.
  const std::string name =
      ProductStatus::SafeIdentity(status.user_display_name).value_or("your workspace member");
  // The step is nullopt and shows_progress is false, so the paired screen shows no step indicator.
  return {std::nullopt,
          "Parvel Desktop APP is observing",
          "Parvel Desktop APP is ready to observe your coding tools.",
          false,
          14,
          {TextLine{"Connected as " + name, 12, colors::kInkSoft},
           ButtonRow{{Button("Sign out", Style::kQuiet, sign_out)}}}};
}

// The frame is chosen in this order: starting, then administrator with mismatch, then
// administrator, then any failure, else the plain sign-in prompt with message as its copy. The
// elements are then chosen from the same flags.
ScreenContent SignInView::Body() const {
  const bool starting = is_starting;
  const bool administrator = recovery == "administrator_action_required";
  // A bound fresh_pairing action counts as a failure even with no error code, and so does an
  // administrator recovery. For example, begin "Retry" with LOGIN_UNAVAILABLE and a fresh_pairing
  // action lands in kFailed.
  const bool failure = error_code.has_value() || static_cast<bool>(fresh_pairing) || administrator;
  // Comparing an empty optional with a literal yields false, so no separate has_value check is
  // needed.
  const bool mismatch = error_code == "BINDING_ENVIRONMENT_MISMATCH";

  ScreenContent content;
  content.shows_progress = true;
  if (starting) {
    // Even while starting, the step reports a revocation or failure. For example, is_starting with
    // error_code "unavailable" shows kFailed under the Preparing title.
    content.step = administrator ? ParvelTrayStep::kRevoked
                   : failure     ? ParvelTrayStep::kFailed
                                 : ParvelTrayStep::kStarting;
    content.title = std::string(kPreparingTitle);
    content.copy =
        "Parvel Desktop APP is starting the local Service and "
        "preparing a short-lived pairing "
        "attempt.";
  } else if (administrator && mismatch) {
    content.step = ParvelTrayStep::kRevoked;
    content.title = "Reconnect this device";
    content.copy =
        "This revoked binding belongs to a different or unknown "
        "environment. Return to its "
        "original environment and contact an administrator.";
  } else if (administrator) {
    content.step = ParvelTrayStep::kRevoked;
    content.title = "Reconnect this device";
    content.copy =
        "This device no longer has an active workspace connection. "
        "An administrator must release "
        "it before you can pair again.";
  } else if (failure) {
    content.step = ParvelTrayStep::kFailed;
    content.title = "We could not finish pairing";
    content.copy = "Your device is unchanged and no new connection was created.";
  } else {
    content.step = ParvelTrayStep::kSignIn;
    content.title = "Sign in to Parvel Desktop APP";
    content.copy = message;
  }

  // A starting screen returns here, so it never shows begin, fresh_pairing or failure notes.
  // Cancel appears only when an action was bound.
  if (starting) {
    content.elements.push_back(WaitingNote());
    if (cancel) {
      content.elements.push_back(ButtonRow{{Button("Cancel", Style::kSecondary, cancel)}});
    }
    return content;
  }
  if (failure) {
    // Administrator screens never show message. Other failures show it unless it is the code-first
    // text.
    if (!administrator && message != kCodeFirstMessage) {
      content.elements.push_back(TextLine{message, 11, colors::kInkSoft});
    }
    // Administrator screens explain where existing data stays. Other failures get their text from
    // OnboardingUserFacingMessage for the "failed" state with the error code and recovery.
    content.elements.push_back(FailureNote(
        administrator ? "Existing local data remains attributed to the "
                        "previous installation."
                      : OnboardingUserFacingMessage("failed", error_code, recovery, false)));
  }
  ButtonRow row;
  // On a failure without an administrator, the primary button takes the restart title whatever
  // begin_title says; begin_title "Retry" shows as "Start new pairing".
  if (begin) {
    row.buttons.push_back(
        Button(failure && !administrator ? std::string(kStartNewPairing) : begin_title,
               Style::kPrimary, begin, true));
  }
  // Two buttons of the same title would leave a person guessing: the
  // primary one stays.
  const bool primary_starts_anew = begin && failure && !administrator;
  if (fresh_pairing && !primary_starts_anew) {
    row.buttons.push_back(Button(std::string(kStartNewPairing), Style::kSecondary, fresh_pairing));
  }
  // An empty row is never appended, so a screen with neither begin nor fresh_pairing ends on its
  // notes.
  if (!row.buttons.empty()) content.elements.push_back(std::move(row));
  return content;
}

// A code is expired when the service says so, or when a readable expires_at renders as the expired
// text at now. An unreadable expires_at gives nullopt and therefore counts as live.
bool PairingView::IsExpired(base::Time now) const {
  if (status.state == "expired") return true;
  const std::optional<base::Time> expiry = PairingExpiry(status.expires_at);
  return expiry && PairingExpiryText(expiry, now) == "Code expired";
}

// The frame is chosen in this order: expired, then confirming, then the connect prompt. The
// connect prompt's step turns to kConfirming once the code has been copied.
ScreenContent PairingView::Body(base::Time now) const {
  // An empty code counts as no code, so "" gets the not-yet-available copy and no card.
  const bool has_code = status.user_code && !status.user_code->empty();
  const bool confirming = status.state == "confirming";
  const bool expired = IsExpired(now);

  ScreenContent content;
  content.shows_progress = true;
  // Spacing is tighter when no card follows, e.g. 10 for a confirming screen without a code.
  content.spacing_above = has_code ? 14 : 10;
  if (expired) {
    content.step = ParvelTrayStep::kExpired;
    content.title = "This pairing code expired";
    content.copy =
        "Pairing codes are short-lived. Start a new pairing to get "
        "a fresh code.";
  } else if (confirming) {
    content.step = ParvelTrayStep::kConfirming;
    content.title = "Confirming\u2026";
    content.copy =
        "Parvel Desktop APP will update when the local Service "
        "confirms this device.";
  } else {
    content.step = has_copied_code ? ParvelTrayStep::kConfirming : ParvelTrayStep::kCopyCode;
    content.title = "Connect your workspace";
    content.copy = has_code ? "Copy the code, then open Parvel Web. Sign in there to continue "
                              "the "
                              "existing device connection flow."
                            : "Pairing code is not available yet. Check again in a moment.";
  }

  // The card comes first so that error notes and hints sit below it. An expired code gets
  // ExpiredCard even while the state is still pending.
  if (has_code) {
    content.elements.push_back(
        expired ? ExpiredCard(*status.user_code)
                : LiveCard(*status.user_code, PairingExpiry(status.expires_at), has_copied_code));
  }
  // The failure text is built from the service state and the copy flag, with no recovery.
  if (error_code) {
    content.elements.push_back(FailureNote(
        OnboardingUserFacingMessage(status.state, error_code, std::nullopt, has_copied_code)));
  }
  if (confirming && !has_code) {
    content.elements.push_back(SoftNote(
        "\u25CC", colors::kBlue, "No action needed. The local Service is confirming this device."));
  }
  if (has_code && !expired) {
    content.elements.push_back(TextLine{
        "You can close this menu; Parvel Desktop APP will keep waiting.", 11, colors::kInkSoft});
  }
  // Confirming without a code leaves nothing to act on, so the screen returns with no buttons at
  // all, not even Cancel.
  if (confirming && !has_code) return content;

  ButtonRow row;
  // When the code has expired or there is no verification address, the only primary is a new
  // pairing, even beside a live code.
  if (expired || !status.verification_uri) {
    row.buttons.push_back(Button(std::string(kStartNewPairing), Style::kPrimary, fresh_pairing));
  } else if (!has_code) {
    row.buttons.push_back(Button("Check for code", Style::kSecondary, refresh_code));
  } else if (has_copied_code) {
    // This disabled placeholder has no action; it fills the primary slot while Open browser again
    // stays usable.
    row.buttons.push_back({"Confirming\u2026", Style::kPrimary, false, false, nullptr, {}});
    row.buttons.push_back(Button("Open browser again", Style::kQuiet, open));
  } else {
    row.buttons.push_back(Button("Copy code & open browser", Style::kPrimary, copy_and_open));
  }
  // Expired screens get no Cancel, which leaves the restart as their only button.
  if (!expired) row.buttons.push_back(Button("Cancel", Style::kSecondary, cancel));
  content.elements.push_back(std::move(row));
  return content;
}

}  // namespace parvel::app::screens
