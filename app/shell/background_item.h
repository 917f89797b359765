// What the background-service row says for a registration state: one
// sentence, and whether it offers to register the agent.
#ifndef PARVEL_APP_SHELL_BACKGROUND_ITEM_H_
#define PARVEL_APP_SHELL_BACKGROUND_ITEM_H_

#include <string>
#include <string_view>

#include "app/shell/background_service.h"

namespace parvel::app::shell {

inline constexpr std::string_view kBackgroundItemTitle = "Background Service";
inline constexpr std::string_view kEnableBackgroundServiceTitle = "Enable Background Service";

struct BackgroundItemPresentation {
  explicit BackgroundItemPresentation(const BackgroundServiceState& state);

  std::string detail;
  bool shows_enable_button = false;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_BACKGROUND_ITEM_H_
