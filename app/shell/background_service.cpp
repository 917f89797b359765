/*
 * Reads the launch agent's registration status through the manager's providers and publishes it,
 * showing enabled as registering until verified_ready is set. Register, Unregister and the update
 * re-registration drive the providers' asynchronous calls and turn each outcome or error into the
 * published state before answering done. Provider completions are wrapped by lifetime_.
 * BlockingCalls runs each blocking call on its own jthread and posts the result to the executor;
 * DefaultBackgroundServiceProviders builds providers over it and the launch-agent layer.
 */
#include "app/shell/background_service.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/record.h"
#include "internal/base/user_dirs.h"
#include "internal/platform/domain_error.h"

namespace parvel::app::shell {
namespace {

using Kind = BackgroundServiceState::Kind;

// What the service writes when it could not start.
struct StartupFailure {
  std::string code;
  std::string version;
  // Whole seconds since the epoch, compared with the floored bounds of the accepted window.
  int64_t at = 0;

  // All three members are required, so a record missing any of them fails to parse and is ignored.
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("code", &StartupFailure::code, base::kRequired),
                             Member("version", &StartupFailure::version, base::kRequired),
                             Member("at", &StartupFailure::at, base::kRequired));
  }
};

// The codes a startup record may carry; any other code in the file yields nullopt.
constexpr std::string_view kStartupFailureCodes[] = {
    "installation_changed",    "receiver_port_in_use",       "permission_required",
    "legacy_service_conflict", "legacy_service_stop_failed", "runtime_unavailable",
};

// Floors rather than truncates: 1.9 s gives 1, and -0.5 s gives -1.
int64_t WholeSeconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string_view BackgroundServiceStateSnakeName(BackgroundServiceState::Kind kind) {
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
  // Reached only for a value outside the enumerators.
  return "unavailable";
}

BackgroundServiceState StateOfLaunchAgentStatus(platform::LaunchAgentStatus status) {
  using platform::LaunchAgentStatus;
  switch (status) {
    case LaunchAgentStatus::kNotRegistered:
      return BackgroundServiceState::NotRegistered();
    case LaunchAgentStatus::kEnabled:
      return BackgroundServiceState::Enabled();
    case LaunchAgentStatus::kRequiresApproval:
      return BackgroundServiceState::RequiresApproval();
    case LaunchAgentStatus::kNotFound:
      return BackgroundServiceState::Unavailable("not_found");
  }
  // A status outside the enumerators reads as unavailable with code "unknown_status".
  return BackgroundServiceState::Unavailable("unknown_status");
}

BackgroundServiceState ErrorState(const base::Error& err) {
  // Every error of the layer carries a domain; anything else is still shown
  // as a failure of its own kind rather than lost.
  return BackgroundServiceState::Unavailable(
      platform::DomainCode(err).value_or(std::string(kLifecycleErrorDomain) + ":0"));
}

BackgroundServiceManager::Providers BackgroundServiceManager::DetachedProviders() {
  return Providers{
      .status = [] { return BackgroundServiceState::NotRegistered(); },
      .register_agent = [](StatusCompletion done) { done(base::Ok()); },
      .unregister_agent = [](StatusCompletion done) { done(base::Ok()); },
      .reregistration_delay = [](Done done) { done(); },
  };
}

void BackgroundServiceManager::PublishStatus(const BackgroundServiceState& status) {
  // Enabled shows as registering until verified_ready; every other status, unavailable included,
  // is published unchanged.
  if (status.kind == Kind::kEnabled && !verified_ready) {
    state_.Set(BackgroundServiceState::Registering());
  } else {
    state_.Set(status);
  }
}

BackgroundServiceState BackgroundServiceManager::PublishCurrentStatus() {
  BackgroundServiceState status = Status();
  PublishStatus(status);
  return status;
}

bool BackgroundServiceManager::EnrollOnFirstLaunch(platform::Defaults& defaults, Done done) {
  // A missing value counts as 0; 0 or 1 goes on to enrol, and the 2 written below stops later
  // launches.
  if (defaults.Integer(kFirstLaunchHandledKey).value_or(0) > 1) return false;
  // Recorded first, so that the enrolment runs once even when it fails; a
  // store that cannot be written leaves it to run again next launch.
  (void)defaults.Set(kFirstLaunchHandledKey, int64_t{2});
  // Enrols only from NotRegistered; any other status, an error state included, is left alone and
  // done does not run.
  if (PublishCurrentStatus() != BackgroundServiceState::NotRegistered()) return false;
  // The state passed to the completion is ignored; done runs whatever the outcome.
  Register([done = std::move(done)](const BackgroundServiceState&) {
    if (done) done();
  });
  return true;
}

bool BackgroundServiceManager::PrepareReregistrationForApplicationUpdate() {
  if (PublishCurrentStatus() != BackgroundServiceState::Enabled()) return false;
  // Clearing verified_ready and publishing Registering keeps the row showing registering through
  // the whole re-registration.
  update_prepared = true;
  verified_ready = false;
  state_.Set(BackgroundServiceState::Registering());
  return true;
}

void BackgroundServiceManager::ReregisterForApplicationUpdate(std::function<void(Done)> after,
                                                              StateCompletion done) {
  // An earlier Prepare is used once. Otherwise preparation runs now, and an agent that is not
  // enabled is answered with the current state and left unchanged.
  if (!update_prepared && !PrepareReregistrationForApplicationUpdate()) {
    return Answer(done, CurrentState());
  }
  update_prepared = false;
  // Any failed stage publishes its error state and answers done with it.
  auto fail = [this, done](const base::Error& err) {
    state_.Set(ErrorState(err));
    Answer(done, CurrentState());
  };
  // Unregister, then the delay, then register again. Each stage is wrapped by lifetime_ before it
  // goes to a provider, so the chain does not run on into a destroyed manager.
  auto register_again = lifetime_.Bind([this, done, fail](base::Status unregistered) {
    if (!unregistered) return fail(unregistered.error());
    providers_.reregistration_delay(lifetime_.Guard([this, done, fail] {
      providers_.register_agent(lifetime_.Bind([this, done, fail](base::Status registered) {
        if (!registered) return fail(registered.error());
        // Answers the raw status rather than its published form, which would show Registering
        // because verified_ready was cleared.
        Answer(done, PublishCurrentStatus());
      }));
    }));
  });
  // The chain starts only from unregister. When after is given it decides when to start it; if it
  // never calls it, nothing changes and done never runs.
  auto unregister = lifetime_.Guard(
      [this, register_again] { providers_.unregister_agent(std::move(register_again)); });
  if (after) {
    after(std::move(unregister));
  } else {
    unregister();
  }
}

void BackgroundServiceManager::Register(StateCompletion done) {
  // Published before any provider call, so the row shows progress at once.
  state_.Set(BackgroundServiceState::Registering());
  auto finish = lifetime_.Bind([this, done](base::Status registered) {
    if (!registered) {
      state_.Set(ErrorState(registered.error()));
      return Answer(done, CurrentState());
    }
    const BackgroundServiceState status = PublishCurrentStatus();
    if (status.kind == Kind::kEnabled && on_registered) {
      // Enabled with a hook set: done waits until on_registered calls back, then answers the state
      // current at that moment.
      on_registered(lifetime_.Guard([this, done] { Answer(done, CurrentState()); }));
    } else {
      Answer(done, status);
    }
  });
  // An agent that is already enabled skips the provider call and goes straight to the success
  // path.
  if (Status() == BackgroundServiceState::Enabled()) {
    finish(base::Ok());
  } else {
    providers_.register_agent(std::move(finish));
  }
}

void BackgroundServiceManager::Unregister(StateCompletion done) {
  // Cleared first, so a later enabled status is not treated as verified.
  verified_ready = false;
  state_.Set(BackgroundServiceState::Registering());
  providers_.unregister_agent(lifetime_.Bind([this, done](base::Status unregistered) {
    // On success NotRegistered is set directly rather than read back from the provider.
    state_.Set(unregistered ? BackgroundServiceState::NotRegistered()
                            : ErrorState(unregistered.error()));
    Answer(done, CurrentState());
  }));
}

std::optional<std::string> BackgroundServiceManager::StartupFailureCode(const std::string& path,
                                                                        base::Time since,
                                                                        std::string_view version,
                                                                        base::Time now) {
  // Opened without following a final link and checked on the descriptor,
  // so what is checked is what is read.
  auto bytes = base::ReadRegularFile(path, kMaxStartupFailureBytes);
  if (!bytes) return std::nullopt;
  auto failure = base::FromJson<StartupFailure>(*bytes);
  if (!failure || failure->version != version) return std::nullopt;
  // Whole-second window. With since at 100.7 s and now at 200.2 s, at must lie in 100..201.
  if (failure->at < WholeSeconds(since) || failure->at > WholeSeconds(now) + 1) {
    return std::nullopt;
  }
  for (std::string_view code : kStartupFailureCodes) {
    if (failure->code == code) return failure->code;
  }
  return std::nullopt;
}

std::optional<std::string> BackgroundServiceManager::StartupFailureCode(base::Time since,
                                                                        std::string_view version) {
  auto config = base::UserConfigDir();
  if (!config) return std::nullopt;
  return StartupFailureCode(base::JoinPath(*config, "Parvel/agent-startup.json"), since, version);
}

// Shared by the owner and every call's thread, so a thread still running after the BlockingCalls
// is destroyed can reach the context and the call list.
struct BlockingCalls::State {
  explicit State(std::pair<base::Context, base::CancelFunc> cancellable)
      : ctx(std::move(cancellable.first)), cancel(std::move(cancellable.second)) {}
  struct Call {
    // Set by the call's thread once its call has returned.
    std::shared_ptr<std::atomic<bool>> finished;
    // A jthread joins on destruction, so erasing a Call waits for its thread.
    std::jthread thread;
  };
  std::mutex mu;
  std::vector<Call> calls;
  base::Context ctx;
  base::CancelFunc cancel;
};

BlockingCalls::BlockingCalls(Executor& executor)
    : state_(std::make_shared<State>(base::Context::WithCancel(base::Context::Background()))),
      executor_(executor) {}

BlockingCalls::~BlockingCalls() {
  // Cancelled before the joins, so calls that finish afterwards drop their outcome instead of
  // posting it.
  state_->cancel();
  std::vector<State::Call> calls;
  {
    std::lock_guard lock(state_->mu);
    // Swapped out under the lock; the joins happen in the local vector's destructor, after mu is
    // released.
    calls.swap(state_->calls);
  }
  // Joined as they are destroyed.
}

void BlockingCalls::Run(std::function<base::Status(const base::Context&)> call,
                        BackgroundServiceManager::StatusCompletion done) {
  // A thread per call, so that a long call (a worker child of up to 45 s)
  // never holds up another (a registration the user asked for). The
  // threads of calls that have finished are joined here: a tray that runs
  // for weeks keeps only those still running, and the last one.
  std::lock_guard lock(state_->mu);
  // Only threads already marked finished are erased, so each join waits at most for a thread's
  // final steps.
  std::erase_if(state_->calls, [](const State::Call& c) { return c.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  state_->calls.push_back(State::Call{
      finished, std::jthread([state = state_, &executor = executor_, call = std::move(call),
                              done = std::move(done), finished]() mutable {
        base::Status status = call(state->ctx);
        // Marked before the outcome is handed on, so that a Run from the
        // completion joins this thread (waiting out its last steps).
        finished->store(true);
        // After cancellation the outcome is dropped and done never runs.
        if (state->ctx.Done()) return;  // the owner is going away
        executor.PostFromAnyThread([done = std::move(done), status = std::move(status)]() mutable {
          done(std::move(status));
        });
      })});
}

size_t BlockingCalls::Unjoined() const {
  std::lock_guard lock(state_->mu);
  return state_->calls.size();
}

// agents and calls are captured by reference, bundle and plist by copy. status runs synchronously
// on the caller's thread; register and unregister go through calls.
BackgroundServiceManager::Providers DefaultBackgroundServiceProviders(
    Executor& executor, BlockingCalls& calls, platform::LaunchAgents& agents, std::string bundle,
    std::function<bool()> terminate_orphans, Executor::Clock::duration reregistration_delay) {
  using StatusCompletion = BackgroundServiceManager::StatusCompletion;
  const std::string plist(platform::kServiceAgentPlistName);
  return BackgroundServiceManager::Providers{
      .status = [&agents, bundle,
                 plist] { return StateOfLaunchAgentStatus(agents.Status(bundle, plist)); },
      .register_agent =
          [&calls, &agents, bundle, plist](StatusCompletion done) {
            calls.Run([&agents, bundle, plist](
                          const base::Context& ctx) { return agents.Register(ctx, bundle, plist); },
                      std::move(done));
          },
      .unregister_agent =
          [&calls, &agents, bundle, plist, terminate_orphans](StatusCompletion done) {
            calls.Run(
                [&agents, bundle, plist,
                 terminate_orphans](const base::Context& ctx) -> base::Status {
                  // An agent that is not registered unregisters successfully.
                  PARVEL_RETURN_IF_ERROR(agents.Unregister(ctx, bundle, plist));
                  // Runs on the call's thread after a successful unregister. false becomes the
                  // error "ParvelLifecycle:1", which the row shows as the previous service not
                  // having stopped safely.
                  if (!terminate_orphans()) {
                    return base::Fail(platform::DomainError(
                        kLifecycleErrorDomain, 1, "a service process survived unregistration"));
                  }
                  return base::Ok();
                },
                std::move(done));
          },
      .reregistration_delay =
          [&executor, reregistration_delay](BackgroundServiceManager::Done done) {
            // Runs done after the delay through the executor; the default delay is two seconds.
            executor.Schedule(reregistration_delay, std::move(done));
          },
  };
}

}  // namespace parvel::app::shell
