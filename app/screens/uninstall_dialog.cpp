/*
 * Maps each uninstall stage to its window text and buttons, and drives the dialog through the
 * asynchronous uninstall operation. Start runs the operation with three callbacks. Show and Decide
 * move the dialog to a blocked, acknowledgement or cleanup-warning stage and keep the operation's
 * continuation until the user answers. The final callback either closes the window and reports
 * removal, or returns to confirmation. Button clicks come back through Perform, and each pending
 * continuation is taken out of its field before it runs. Every stage change also sets whether the
 * window may close and runs on_stage_changed.
 */
#include "app/screens/uninstall_dialog.h"

#include <utility>

namespace parvel::app::screens {
namespace {

using Notice = ApplicationUninstallNotice;
using Decision = UninstallCleanupDecision;
using Kind = UninstallStage::Kind;
using Shortcut = UninstallButton::Shortcut;

// Text for one notice; only the notices with a collapsible details section set details.
struct NoticeTexts {
  const char* title;
  const char* message;
  const char* details;  // nullptr: none
};

NoticeTexts TextsOf(Notice notice) {
  switch (notice) {
    case Notice::kConnectorCleanupFailed:
      return {
          "Some settings may remain",
          "Some Claude Code or Codex settings may remain. Retry cleanup or remove the app.",
          "Parvel couldn\u2019t finish cleaning its Claude Code or Codex settings. Saved legacy "
          "credentials and administrator-managed settings haven\u2019t been checked. Remaining "
          "settings and credentials will need separate cleanup if you remove the app."};
    case Notice::kLegacyCredentialsCleanupFailed:
      return {"Some settings may remain",
              "App settings were cleaned, but some saved credentials may remain. Retry cleanup or "
              "remove the app.",
              "Parvel cleaned its Claude Code and Codex settings. Legacy credentials in your local "
              "credential store could not all be removed. Administrator-managed settings "
              "haven\u2019t been checked. Remaining credentials will need separate cleanup if you remove the app."};
    case Notice::kServiceUnavailable:
      return {"Some settings may remain",
              "Some settings or saved credentials may remain. Retry cleanup or remove the app.",
              "Cleanup with the Background Service couldn\u2019t be confirmed. Claude Code and "
              "Codex settings, saved legacy credentials, and administrator-managed settings "
              "haven\u2019t been verified. You can cancel and enable the Background Service before "
              "retrying, or remove the app and clean up the remaining settings and credentials "
              "separately."};
    case Notice::kAdministratorCleanupRequired:
      return {"Some settings need an administrator",
              "Your organization manages some Parvel settings. Ask your administrator to remove "
              "them.",
              "Ask your administrator to check these files and remove Parvel entries through your "
              "organization\u2019s device management process:\n\n"
              "/etc/claude-code/managed-settings.json\n/etc/codex/hooks.json\n"
              "/etc/codex/config.toml"};
    case Notice::kServiceStopFailed:
      return {"Parvel is still running",
              "Try again to stop background services before removing the app.", nullptr};
    case Notice::kUpdaterStopFailed:
      return {"Couldn\u2019t stop automatic updates", "Try again before removing the app.",
              nullptr};
    case Notice::kMoveToTrashFailed:
      return {"Couldn\u2019t move Parvel to Trash",
              "Parvel has stopped. Try again or move the app to Trash in your file manager.",
              nullptr};
    case Notice::kUpdateWorkspaceCleanupFailed:
      return {"Some update files may remain",
              "Parvel was moved to Trash, but its background update files could not be cleaned "
              "up.",
              nullptr};
  }
  // Reached only for a value outside the enumerators, since every enumerator returns above; the
  // screen then has empty text.
  return {"", "", nullptr};
}

UninstallButton Button(std::string label, UninstallAction action,
                       Shortcut shortcut = Shortcut::kNone) {
  UninstallButton button;
  button.label = std::move(label);
  button.action = action;
  button.shortcut = shortcut;
  return button;
}

}  // namespace

// Confirmation and working have fixed text. The three notice kinds share the notice's texts and
// differ only in their buttons.
UninstallScreen UninstallScreenFor(const UninstallStage& stage) {
  UninstallScreen screen;
  switch (stage.kind) {
    case Kind::kConfirmation: {
      screen.title = "Uninstall Parvel?";
      screen.message =
          "Parvel will stop running and move to Trash.\nYour device data will stay on this "
          "computer.";
      UninstallButton uninstall = Button("Uninstall", UninstallAction::kStart);
      uninstall.destructive = uninstall.prominent = true;
      // Cancel is bound to the cancel shortcut; Uninstall is both destructive and prominent but
      // gets no shortcut.
      screen.buttons = {Button("Cancel", UninstallAction::kClose, Shortcut::kCancel), uninstall};
      return screen;
    }
    case Kind::kWorking: {
      screen.title = "Uninstalling Parvel\u2026";
      screen.message = "Cleaning up settings and stopping background services.";
      screen.busy = "Uninstalling Parvel";
      UninstallButton busy = Button("Uninstalling\u2026", UninstallAction::kNone);
      // The working stage's only button is disabled and does nothing, so the user cannot act until
      // the operation reports.
      busy.enabled = false;
      screen.buttons = {busy};
      return screen;
    }
    default:
      break;
  }
  // A notice stage with no notice shows the service-unavailable texts.
  const Notice notice = stage.notice.value_or(Notice::kServiceUnavailable);
  const NoticeTexts texts = TextsOf(notice);
  screen.title = texts.title;
  screen.message = texts.message;
  if (texts.details != nullptr) screen.details = texts.details;
  switch (stage.kind) {
    case Kind::kCleanupWarning: {
      UninstallButton remove = Button("Remove App", UninstallAction::kRemoveApp);
      remove.destructive = true;
      screen.buttons = {Button("Cancel", UninstallAction::kClose, Shortcut::kCancel),
                        Button("Retry", UninstallAction::kRetryCleanup, Shortcut::kDefault),
                        remove};
      break;
    }
    case Kind::kAcknowledgement:
      // Administrator cleanup is labeled "Continue" because the operation resumes after it; other
      // acknowledgements say "Done".
      screen.buttons = {
          Button(notice == Notice::kAdministratorCleanupRequired ? "Continue" : "Done",
                 UninstallAction::kAcknowledge, Shortcut::kDefault)};
      break;
    // The blocked stage: Retry restarts the whole operation through kStart, and only the
    // move-to-trash failure adds "Show in Folder".
    default:
      screen.buttons.push_back(Button("Close", UninstallAction::kClose, Shortcut::kCancel));
      if (notice == Notice::kMoveToTrashFailed) {
        screen.buttons.push_back(Button("Show in Folder", UninstallAction::kReveal));
      }
      screen.buttons.push_back(Button("Retry", UninstallAction::kStart, Shortcut::kDefault));
      break;
  }
  return screen;
}

UninstallDialog::UninstallDialog(Operation operation, std::function<void()> on_close,
                                 std::function<void()> on_removed, std::function<void()> reveal,
                                 WindowFactory make_window)
    : operation_(std::move(operation)),
      on_close_(std::move(on_close)),
      on_removed_(std::move(on_removed)),
      reveal_(std::move(reveal)),
      make_window_(std::move(make_window)) {}

void UninstallDialog::SetStage(UninstallStage stage) {
  stage_ = std::move(stage);
  if (window_) {
    // Same rule as WindowShouldClose, applied to the window on every stage change.
    window_->SetCloseEnabled(stage_.kind != Kind::kAcknowledgement &&
                             stage_.kind != Kind::kWorking);
  }
  // Runs even when no window exists yet.
  on_stage_changed();
}

void UninstallDialog::Present() {
  if (!window_) {
    // The window is made once; later Present calls only bring it forward.
    window_ = make_window_(*this);
    window_->SetCloseEnabled(WindowShouldClose());
  }
  window_->Present();
}

void UninstallDialog::Start() {
  // Ignored while an operation runs or before Present has made a window; only confirmation and
  // blocked stages can start.
  if (running_ || !window_) return;
  if (stage_.kind != Kind::kBlocked && stage_.kind != Kind::kConfirmation) return;
  // The stage changes before running_ is set, so on_stage_changed still sees Running() false
  // during this switch.
  SetStage(UninstallStage::Working());
  running_ = true;
  // The operation may outlive a dropped dialog: its reports then go
  // nowhere.
  std::weak_ptr<char> alive = alive_;
  operation_(
      [this, alive](Notice notice, std::function<void()> done) {
        // The lambdas use this only after the lock succeeds; once the dialog and its alive_ are
        // gone, each callback does nothing.
        if (alive.lock()) Show(notice, std::move(done));
      },
      [this, alive](Notice notice, std::function<void(Decision)> done) {
        if (alive.lock()) Decide(notice, std::move(done));
      },
      [this, alive](bool removed) {
        if (!alive.lock()) return;
        running_ = false;
        if (removed) {
          // Close runs WindowWillClose and so on_close before on_removed, all in this turn.
          if (window_) window_->Close();
          on_removed_();
          return;
        }
        // A failed run goes back to confirmation only if nothing replaced the working stage; a
        // blocked notice shown earlier stays up.
        if (stage_.kind == Kind::kWorking && window_) SetStage(UninstallStage::Confirmation());
      });
}

void UninstallDialog::Show(Notice notice, std::function<void()> done) {
  // These two notices wait for the user: the operation resumes only from Acknowledge.
  if (notice == Notice::kAdministratorCleanupRequired ||
      notice == Notice::kUpdateWorkspaceCleanupFailed) {
    notice_acknowledgement_ = std::move(done);
    SetStage(UninstallStage::With(Kind::kAcknowledgement, notice));
    return;
  }
  SetStage(UninstallStage::With(Kind::kBlocked, notice));
  // A blocked notice releases the operation at once, so it can finish while the notice is still on
  // screen.
  done();
}

void UninstallDialog::Decide(Notice notice, std::function<void(Decision)> done) {
  cleanup_choice_ = std::move(done);
  SetStage(UninstallStage::With(Kind::kCleanupWarning, notice));
}

void UninstallDialog::ChooseCleanup(Decision decision) {
  if (!cleanup_choice_) return;
  // Taking the continuation first means a second click, or a close started from inside choice,
  // finds nothing to resume.
  auto choice = std::exchange(cleanup_choice_, nullptr);
  if (decision == Decision::kCancel) {
    choice(Decision::kCancel);
    // WindowWillClose then finds no pending choice and does not send a second cancel.
    if (window_) window_->Close();
    return;
  }
  // Back to working before resuming, so a report the operation makes inside choice lands on the
  // working stage.
  SetStage(UninstallStage::Working());
  choice(decision);
}

void UninstallDialog::Acknowledge() {
  if (!notice_acknowledgement_) return;
  // Taken out first, as in ChooseCleanup, so the continuation runs at most once.
  auto acknowledgement = std::exchange(notice_acknowledgement_, nullptr);
  SetStage(UninstallStage::Working());
  acknowledgement();
}

void UninstallDialog::RequestClose() {
  // Refused while acknowledging or working; the window stays open with no other effect.
  if (window_ && WindowShouldClose()) window_->Close();
}

void UninstallDialog::Perform(UninstallAction action) {
  switch (action) {
    case UninstallAction::kClose:
      return RequestClose();
    case UninstallAction::kStart:
      return Start();
    case UninstallAction::kRetryCleanup:
      return ChooseCleanup(Decision::kRetry);
    case UninstallAction::kRemoveApp:
      return ChooseCleanup(Decision::kRemoveApp);
    case UninstallAction::kAcknowledge:
      return Acknowledge();
    case UninstallAction::kReveal:
      return Reveal();
    case UninstallAction::kNone:
      return;
  }
}

bool UninstallDialog::WindowShouldClose() const {
  return stage_.kind != Kind::kAcknowledgement && stage_.kind != Kind::kWorking;
}

void UninstallDialog::WindowWillClose() {
  // Closing by any route while the cleanup warning waits answers it as a cancel, so the operation
  // is never left waiting.
  if (auto choice = std::exchange(cleanup_choice_, nullptr)) choice(Decision::kCancel);
  // The window is the caller of this report: it is kept, closed, until the
  // dialog goes.
  closed_window_ = std::move(window_);
  // on_close runs last, after the window has moved to closed_window_, so HasWindow() is already
  // false inside it.
  on_close_();
}

}  // namespace parvel::app::screens
