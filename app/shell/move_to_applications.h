// What the move-to-Applications notice says: a title and a message that
// depend only on the installation state. The canonical state, which never
// shows the notice, reads as the move texts.
#ifndef PARVEL_APP_SHELL_MOVE_TO_APPLICATIONS_H_
#define PARVEL_APP_SHELL_MOVE_TO_APPLICATIONS_H_

#include <string_view>

#include "app/shell/installation_gate.h"

namespace parvel::app::shell {

struct MoveToApplicationsTexts {
  std::string_view title;
  std::string_view message;
};

MoveToApplicationsTexts MoveToApplicationsTextsFor(InstallationState state);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_MOVE_TO_APPLICATIONS_H_
