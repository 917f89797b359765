#include "app/shell/background_service.h"

namespace parvel::app::shell {

std::string_view BackgroundServiceStateSnakeName(BackgroundServiceState::Kind kind) {
  using Kind = BackgroundServiceState::Kind;
  switch (kind) {
    case Kind::kUnavailable:
      return "unavailable";
    case Kind::kNotRegistered:
      return "not_registered";
    case Kind::kRegistering:
      return "registering";
    case Kind::kEnabled:
      return "enabled";
    case Kind::kRequiresApproval:
      return "requires_approval";
    case Kind::kDisabled:
      return "disabled";
  }
  return "unavailable";
}

void BackgroundServiceManager::PublishStatus(const BackgroundServiceState& status) {
  if (status.kind == BackgroundServiceState::Kind::kEnabled && !verified_ready) {
    state_.Set(BackgroundServiceState::Registering());
  } else {
    state_.Set(status);
  }
}

}  // namespace parvel::app::shell
