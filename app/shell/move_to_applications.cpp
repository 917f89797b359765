/*
 * Picks the notice's texts from the installation state alone: only the legacy-installation state
 * gets the finish-upgrading title and message. The returned views point at string literals, so
 * they stay valid after the call.
 */
#include "app/shell/move_to_applications.h"

namespace parvel::app::shell {

MoveToApplicationsTexts MoveToApplicationsTextsFor(InstallationState state) {
  if (state == InstallationState::kLegacyInstallationPresent) {
    return {"Finish upgrading Parvel",
            "Quit the old Parvel Control app. In your file manager, confirm Parvel Control.app is "
            "the old Parvel app and move it from Applications to Trash. Keep it there for "
            "rollback and skip the tray\u2019s Uninstall command. Then quit and reopen Parvel "
            "Desktop APP."};
  }
  // Every other state lands here, the canonical one included.
  return {"Move Parvel Desktop APP to Applications",
          "Open Parvel Desktop APP from Applications to continue."};
}

}  // namespace parvel::app::shell
