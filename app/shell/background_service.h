// The registration state of the service's launch agent, and the manager
// that registers, unregisters and re-registers it.
//
// The manager lives on the main thread: its state is published there, and
// its asynchronous operations take a completion that runs there. The
// providers it is given do the work; each calls its completion once, on the
// main thread. The default providers (DefaultBackgroundServiceProviders)
// run the blocking calls of the launch-agent layer on threads of their own
// and hand the outcome back through the main executor.
#ifndef PARVEL_APP_SHELL_BACKGROUND_SERVICE_H_
#define PARVEL_APP_SHELL_BACKGROUND_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/executor.h"
#include "app/shell/published.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/platform/defaults.h"
#include "internal/platform/launch_agents.h"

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

inline constexpr std::string_view kFirstLaunchHandledKey =
    "Parvel.backgroundAgent.firstLaunchHandled";
// The version and control plane the agent was last registered for.
inline constexpr std::string_view kRegistrationVersionKey =
    "Parvel.backgroundAgent.registrationVersion";
inline constexpr std::string_view kRegistrationEnvironmentKey =
    "Parvel.backgroundAgent.registrationEnvironment";
// A service upgrade the app shell has begun and not finished.
inline constexpr std::string_view kPendingSourceVersionKey = "Parvel.upgrade.pendingSourceVersion";
inline constexpr std::string_view kPendingTargetVersionKey = "Parvel.upgrade.pendingTargetVersion";
inline constexpr std::string_view kLifecycleErrorDomain = "ParvelLifecycle";
inline constexpr std::chrono::seconds kDefaultReregistrationDelay{2};
inline constexpr size_t kMaxStartupFailureBytes = 4096;

// The state of a launch-agent status as the system reports it.
BackgroundServiceState StateOfLaunchAgentStatus(platform::LaunchAgentStatus status);
// unavailable with "<domain>:<code>" of the error.
BackgroundServiceState ErrorState(const base::Error& err);

class BackgroundServiceManager {
 public:
  using Done = std::function<void()>;
  using StatusCompletion = std::function<void(base::Status)>;
  using StateCompletion = std::function<void(BackgroundServiceState)>;

  struct Providers {
    // The system's registration status now; synchronous.
    std::function<BackgroundServiceState()> status;
    // Register and unregister the agent; unregister also makes sure no
    // service process is left.
    std::function<void(StatusCompletion)> register_agent;
    std::function<void(StatusCompletion)> unregister_agent;
    // The pause between unregistering and registering again.
    std::function<void(Done)> reregistration_delay;
  };

  // Providers for a manager that never reaches the system: the agent is
  // never registered and every change succeeds at once.
  static Providers DetachedProviders();

  explicit BackgroundServiceManager(Providers providers = DetachedProviders())
      : providers_(std::move(providers)) {}

  Published<BackgroundServiceState>& State() { return state_; }
  const BackgroundServiceState& CurrentState() const { return state_.Get(); }
  void SetState(BackgroundServiceState state) { state_.Set(std::move(state)); }

  // The system's registration status now.
  BackgroundServiceState Status() const { return providers_.status(); }
  // Publishes a status read from the provider: enabled reads as
  // registering until the running service has been verified.
  void PublishStatus(const BackgroundServiceState& status);
  // Reads the provider and publishes what it says; returns what it read.
  BackgroundServiceState PublishCurrentStatus();

  // Registers the agent once per user: true when it started a
  // registration now (done runs when it ends), false when it did nothing
  // (done does not run).
  bool EnrollOnFirstLaunch(platform::Defaults& defaults, Done done = {});
  // True when the agent is enabled and a re-registration is now prepared.
  bool PrepareReregistrationForApplicationUpdate();
  // Unregisters and registers again after after (when given) has run;
  // answers the status read at the end, not its published form.
  void ReregisterForApplicationUpdate(std::function<void(Done)> after, StateCompletion done);
  void Register(StateCompletion done = {});
  void Unregister(StateCompletion done = {});

  // The code of the service's start-up failure for version recorded in
  // path no earlier than since (and no later than now plus a second);
  // nullopt for anything else.
  static std::optional<std::string> StartupFailureCode(const std::string& path, base::Time since,
                                                       std::string_view version,
                                                       base::Time now = base::Now());
  // The record where the service writes it: $XDG_CONFIG_HOME/Parvel
  // (~/.config/Parvel when unset or relative).
  static std::optional<std::string> StartupFailureCode(base::Time since, std::string_view version);

  bool verified_ready = false;
  bool update_prepared = false;
  // Run after a registration that ends enabled; calls its argument when
  // it has finished.
  std::function<void(Done)> on_registered;

 private:
  void Answer(const StateCompletion& done, const BackgroundServiceState& state) {
    if (done) done(state);
  }

  Providers providers_;
  Published<BackgroundServiceState> state_{BackgroundServiceState::NotRegistered()};
  // Guards completions of providers that finish after the manager is gone.
  Lifetime lifetime_;
};

// Runs blocking calls, each on a thread of its own so that none waits for
// another, and hands each outcome to the main executor. The threads of
// finished calls are joined at the next Run; the rest when it is
// destroyed (cancelling their context). Run and Unjoined may be called
// from any thread.
class BlockingCalls {
 public:
  explicit BlockingCalls(Executor& executor);
  ~BlockingCalls();
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;

  void Run(std::function<base::Status(const base::Context&)> call,
           BackgroundServiceManager::StatusCompletion done);
  // The threads not yet joined: those of running calls, and of calls that
  // finished since the last Run.
  size_t Unjoined() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Executor& executor_;
};

// The providers over the launch-agent layer for the service agent of
// bundle. terminate_orphans stops the service processes left after an
// unregistration, false when one survives. calls and agents must outlive
// the providers.
BackgroundServiceManager::Providers DefaultBackgroundServiceProviders(
    Executor& executor, BlockingCalls& calls, platform::LaunchAgents& agents, std::string bundle,
    std::function<bool()> terminate_orphans,
    Executor::Clock::duration reregistration_delay = kDefaultReregistrationDelay);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_BACKGROUND_SERVICE_H_
