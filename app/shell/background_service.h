// The registration state of the service's launch agent, and the manager
// that owns it.
//
// Stand-in: this manager keeps only the observable state and the seams of
// the full one. Its status provider answers notRegistered, Register() does
// nothing, and nothing sets verified_ready; the registration with the
// system (the generated systemd user unit), first-launch enrolment,
// re-registration and the start-up failure record come with the launch
// agents' issue, which fills these seams without changing their shape.
#ifndef PARVEL_APP_SHELL_BACKGROUND_SERVICE_H_
#define PARVEL_APP_SHELL_BACKGROUND_SERVICE_H_

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/published.h"

namespace parvel::app::shell {

struct BackgroundServiceState {
  enum class Kind {
    kUnavailable,
    kNotRegistered,
    kRegistering,
    kEnabled,
    kRequiresApproval,
    kDisabled
  };

  Kind kind = Kind::kNotRegistered;
  // Why the agent cannot be used; only for kUnavailable.
  std::string code;

  static BackgroundServiceState Unavailable(std::string code) {
    return {Kind::kUnavailable, std::move(code)};
  }
  static BackgroundServiceState NotRegistered() { return {Kind::kNotRegistered, {}}; }
  static BackgroundServiceState Registering() { return {Kind::kRegistering, {}}; }
  static BackgroundServiceState Enabled() { return {Kind::kEnabled, {}}; }
  static BackgroundServiceState RequiresApproval() { return {Kind::kRequiresApproval, {}}; }
  static BackgroundServiceState Disabled() { return {Kind::kDisabled, {}}; }

  bool operator==(const BackgroundServiceState&) const = default;
};

// "unavailable", "not_registered", "registering", "enabled",
// "requires_approval", "disabled".
std::string_view BackgroundServiceStateSnakeName(BackgroundServiceState::Kind kind);

class BackgroundServiceManager {
 public:
  using StatusProvider = std::function<BackgroundServiceState()>;

  // The stand-in's provider: the agent is never registered yet.
  static BackgroundServiceState DefaultStatus() { return BackgroundServiceState::NotRegistered(); }

  explicit BackgroundServiceManager(StatusProvider status_provider = DefaultStatus)
      : status_provider_(std::move(status_provider)) {}

  Published<BackgroundServiceState>& State() { return state_; }
  const BackgroundServiceState& CurrentState() const { return state_.Get(); }

  // The system's registration status now.
  BackgroundServiceState Status() const { return status_provider_(); }
  // Publishes a status read from the provider: enabled reads as
  // registering until the running service has been verified.
  void PublishStatus(const BackgroundServiceState& status);
  // Reads the provider and publishes what it says.
  void PublishCurrentStatus() { PublishStatus(Status()); }

  // Stand-in: registering the agent does nothing yet.
  void Register() {}

  bool verified_ready = false;
  // Run after a registration that ends enabled.
  std::function<void()> on_registered;

 private:
  StatusProvider status_provider_;
  Published<BackgroundServiceState> state_{BackgroundServiceState::NotRegistered()};
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_BACKGROUND_SERVICE_H_
