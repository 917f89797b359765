// The uninstall dialog's window: "Uninstall Parvel", 440 wide, growing to
// fit. A column of the app's icon, the stage's title and message, a busy
// indicator while it works or a collapsible "Details" for the notices that
// have them, and the stage's buttons along the trailing edge. Escape and
// Return press the stage's cancel and default buttons; the close button
// and Escape do nothing while the dialog must stay open.
#ifndef PARVEL_APP_SCREENS_QT_UNINSTALL_DIALOG_VIEW_H_
#define PARVEL_APP_SCREENS_QT_UNINSTALL_DIALOG_VIEW_H_

#include <QWidget>
#include <memory>

#include "app/screens/uninstall_dialog.h"

namespace parvel::app::screens::qt {

class UninstallDialogView final : public QWidget {
 public:
  static constexpr int kWidth = 440;

  explicit UninstallDialogView(UninstallDialog& dialog, QWidget* parent = nullptr);

  // Draws the dialog's current stage; details start collapsed.
  void Render();
  void SetShowingDetails(bool showing);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  UninstallDialog& dialog_;
  bool showing_details_ = false;
};

// The dialog's window for the app: a top-level UninstallDialogView.
std::unique_ptr<UninstallDialogWindow> MakeUninstallDialogWindow(UninstallDialog& dialog);

// "Show in Folder": asks the file manager to select path
// (org.freedesktop.FileManager1.ShowItems), else opens its folder.
void RevealInFolder(const std::string& path);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_UNINSTALL_DIALOG_VIEW_H_
