// The uninstall dialog's model: the stage the user sees, the one running
// uninstall operation, and the decision or acknowledgement that operation
// waits for. It knows nothing of services or files: the operation and the
// reactions to closing, to success and to "Show in Folder" are callbacks.
//
// Each pending continuation is taken out of its field before it is
// resumed, so it runs at most once whatever the order of clicks, Escape
// and closing. The window cannot be closed while an acknowledgement is
// pending or the operation works. Main thread only. A closed dialog is not
// reused; its owner drops it after on_close has returned (on_removed may
// follow on_close in the same turn), never from within on_close.
#ifndef PARVEL_APP_SCREENS_UNINSTALL_DIALOG_H_
#define PARVEL_APP_SCREENS_UNINSTALL_DIALOG_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/uninstall.h"

namespace parvel::app::screens {

using shell::ApplicationUninstallNotice;
using shell::UninstallCleanupDecision;

struct UninstallStage {
  enum class Kind { kCleanupWarning, kAcknowledgement, kBlocked, kConfirmation, kWorking };
  Kind kind = Kind::kConfirmation;
  // Only for the first three kinds.
  std::optional<ApplicationUninstallNotice> notice;

  static UninstallStage Confirmation() { return {Kind::kConfirmation, std::nullopt}; }
  static UninstallStage Working() { return {Kind::kWorking, std::nullopt}; }
  static UninstallStage With(Kind kind, ApplicationUninstallNotice notice) {
    return {kind, notice};
  }
  bool operator==(const UninstallStage&) const = default;
};

// What a button does.
enum class UninstallAction {
  kClose,
  kStart,
  kRetryCleanup,
  kRemoveApp,
  kAcknowledge,
  kReveal,
  kNone
};

struct UninstallButton {
  std::string label;
  UninstallAction action = UninstallAction::kNone;
  enum class Shortcut { kNone, kCancel, kDefault } shortcut = Shortcut::kNone;
  // Drawn as destructive (red); prominent fills it.
  bool destructive = false;
  bool prominent = false;
  bool enabled = true;

  bool operator==(const UninstallButton&) const = default;
};

// What the window shows for a stage.
struct UninstallScreen {
  std::string title;
  std::string message;
  // The busy indicator's accessible label, in the working stage.
  std::optional<std::string> busy;
  // The collapsible "Details" text, for the notices that have one.
  std::optional<std::string> details;
  std::vector<UninstallButton> buttons;
};

UninstallScreen UninstallScreenFor(const UninstallStage& stage);

// The window the dialog drives; made on first Present.
class UninstallDialogWindow {
 public:
  virtual ~UninstallDialogWindow() = default;
  // Brings the window to the front (and the app with it).
  virtual void Present() = 0;
  virtual void SetCloseEnabled(bool enabled) = 0;
  // Closes the window unconditionally; the dialog's WindowWillClose runs.
  virtual void Close() = 0;
};

class UninstallDialog {
 public:
  using Operation = std::function<void(shell::ShowNotice, shell::DecideOnCleanupFailure,
                                       std::function<void(bool)> done)>;
  using WindowFactory = std::function<std::unique_ptr<UninstallDialogWindow>(UninstallDialog&)>;

  UninstallDialog(Operation operation, std::function<void()> on_close,
                  std::function<void()> on_removed, std::function<void()> reveal,
                  WindowFactory make_window);
  UninstallDialog(const UninstallDialog&) = delete;
  UninstallDialog& operator=(const UninstallDialog&) = delete;

  const UninstallStage& Stage() const { return stage_; }
  bool HasWindow() const { return window_ != nullptr; }
  bool Running() const { return running_; }

  void Present();
  // "Uninstall" and "Retry" of the confirmation and blocked stages.
  void Start();
  // The operation's two callbacks.
  void Show(ApplicationUninstallNotice notice, std::function<void()> done);
  void Decide(ApplicationUninstallNotice notice,
              std::function<void(UninstallCleanupDecision)> done);
  // "Retry" and "Remove App" of the clean-up warning; kCancel closes.
  void ChooseCleanup(UninstallCleanupDecision decision);
  // "Continue" and "Done".
  void Acknowledge();
  // "Cancel", "Close" and Escape: close, except while it must stay open.
  void RequestClose();
  void Reveal() { reveal_(); }
  // A button's action.
  void Perform(UninstallAction action);

  // The window's own questions and report.
  bool WindowShouldClose() const;
  void WindowWillClose();

  // Runs after every change of the stage.
  std::function<void()> on_stage_changed = [] {};

 private:
  void SetStage(UninstallStage stage);

  Operation operation_;
  std::function<void()> on_close_;
  std::function<void()> on_removed_;
  std::function<void()> reveal_;
  WindowFactory make_window_;
  UninstallStage stage_;
  std::unique_ptr<UninstallDialogWindow> window_;
  std::unique_ptr<UninstallDialogWindow> closed_window_;
  bool running_ = false;
  std::function<void(UninstallCleanupDecision)> cleanup_choice_;
  std::function<void()> notice_acknowledgement_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_UNINSTALL_DIALOG_H_
