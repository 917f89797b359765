// The prompt facet of the device authorization, as far as the state machine
// needs it: pausing prompt capture and its hooks. Prompt policy tokens are
// not verified in this build, so none is ever accepted.
#include "internal/identity/device_authorization.h"

namespace parvel::identity {

void DeviceAuthorization::PausePrompts() {
  std::vector<Hook> hooks;
  {
    Locked lock(this);
    hooks = prompt_resets_;
  }
  for (const auto& hook : hooks) {
    if (hook) hook();
  }
}

void DeviceAuthorization::OnPromptPause(Hook hook) {
  if (!hook) return;
  Locked lock(this);
  prompt_resets_.push_back(std::move(hook));
}

base::Status DeviceAuthorization::ApplyPromptPolicy(const DeviceRequest&, std::string_view) {
  PausePrompts();
  return base::Fail(ErrPromptPolicy);
}

}  // namespace parvel::identity
