/*
 * Keeps a paired device in step with the control plane. Run repeats syncOnce, then waits on a
 * WakeQueue for the delay the pass returned, less the time the pass took and never under 1 s.
 * syncOnce holds mu_ for the whole pass: it flushes the authorization, prunes the outbox, confirms
 * the installation or syncs its policy through the client, and hands each answer or failure to the
 * DeviceAuthorization. retry_ links the two: backOff grows it, while a success or a disallowed
 * request clears it. While retry_ is nonzero, Run's wait keeps going to its deadline despite wake
 * signals.
 */
#include "internal/serviceapp/device_runtime.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/identity/device_key.h"
#include "internal/identity/text_rules.h"

namespace parvel::serviceapp {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The idle pace is 30 s, back-off starts at 5 s and doubles up to 30 s, and no wait is shorter
// than 1 s.
constexpr nanoseconds kIdleDelay = 30s;
constexpr nanoseconds kFirstRetry = 5s;
constexpr nanoseconds kMaxRetry = 30s;
constexpr nanoseconds kMinDelay = 1s;

}  // namespace

// Repeated Sends before a take collapse into one pending signal. Notifying after the lock is
// released suffices because the flag itself is set under the lock.
void WakeQueue::Send() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeQueue::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

WakeQueue::Woken WakeQueue::Wait(const base::Context& ctx, nanoseconds delay) {
  const auto until = base::Context::Clock::now() +
                     std::chrono::duration_cast<base::Context::Clock::duration>(delay);
  // Cancelling ctx wakes the waiter, so it does not sleep on to the deadline.
  base::DoneRegistration done = ctx.OnDone([this] {
    // Taking the lock orders the notification after the waiter's check.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // Cancellation is checked before the flag, so it wins and leaves any pending signal for a
    // later take.
    if (ctx.Done()) return Woken::kDone;
    if (std::exchange(pending_, false)) return Woken::kSignal;
    // The deadline is fixed before the loop, so a spurious wake-up resumes the wait without
    // extending it.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      if (ctx.Done()) return Woken::kDone;
      return std::exchange(pending_, false) ? Woken::kSignal : Woken::kTimer;
    }
  }
}

bool waitDeviceSync(const base::Context& ctx, nanoseconds delay, WakeQueue& wake) {
  return wake.Wait(ctx, delay) != WakeQueue::Woken::kDone;
}

base::Result<base::SecretBytes> loadRuntimeDeviceKey(const base::Context& ctx,
                                                     platform::SecureStore* store,
                                                     const DeviceIDReader& read_device_id,
                                                     const identity::ActiveBinding& binding) {
  // Every refusal returns the same error, which hides which check failed.
  const auto refuse = [] { return base::Fail(identity::ErrDeviceAuthorization); };
  if (!read_device_id) return refuse();
  auto device_id = read_device_id(ctx);
  // The machine id must be UUID-shaped and equal the binding's device id ignoring ASCII case.
  if (!device_id || !identity::Matches(identity::uuidPattern(), *device_id) ||
      !identity::EqualFoldASCII(*device_id, binding.DeviceID)) {
    return refuse();
  }
  auto key = identity::LoadDeviceKey(ctx, store);
  if (!key) return refuse();
  // A mismatching key wipes itself on the way out.
  if (identity::DeviceKeyFingerprint(*key) != binding.KeyFingerprint) return refuse();
  return key;
}

DeviceRuntime::DeviceRuntime(DeviceRuntimeConfig config) : config_(std::move(config)) {
  if (!config_.now) config_.now = [] { return base::Now(); };
  if (!config_.wait) config_.wait = waitDeviceSync;
}

base::Status DeviceRuntime::Activate(const base::Context&, const identity::ActiveBinding&) {
  Wake();
  return base::Ok();
}

void DeviceRuntime::Run(const base::Context& ctx) {
  identity::DeviceAuthorization* owner = config_.owner;
  // Without an owner the snapshot is a default request, whose generations never change.
  auto snapshot = [owner] {
    return owner != nullptr ? owner->RuntimeRequest().first : identity::DeviceRequest{};
  };
  while (!ctx.Done()) {
    (void)wake_.TryTake();
    const base::Time start = config_.now();
    const identity::DeviceRequest before = snapshot();
    const nanoseconds wanted = syncOnce(ctx);
    // For example, 10 s wanted and a 3 s pass gives a 7 s wait; a 12 s pass gives -2 s, which is
    // raised to 1 s.
    nanoseconds delay = std::max(wanted - (config_.now() - start), kMinDelay);
    const base::Time deadline = config_.now() + delay;
    for (;;) {
      if (!config_.wait(ctx, delay, wake_)) return;
      const identity::DeviceRequest after = snapshot();
      if (after.Generation != before.Generation ||
          after.LoginGeneration != before.LoginGeneration) {
        break;
      }
      if (retry_ == nanoseconds::zero()) break;
      // Backing off: a wake signal does not cut the wait short.
      const nanoseconds left = deadline - config_.now();
      if (left <= nanoseconds::zero()) break;
      // While backing off, a signal only resumes the wait for what is left until the fixed
      // deadline: a signal 1 s into a 5 s back-off waits 4 s more.
      delay = left;
    }
  }
}

nanoseconds DeviceRuntime::backOff() {
  // Successive failures give 5, 10, 20, 30, 30 s.
  retry_ = retry_ == nanoseconds::zero() ? kFirstRetry : std::min(retry_ * 2, kMaxRetry);
  return retry_;
}

void DeviceRuntime::writeDeviceRuntimeFailure(std::string_view stage, const base::Error& err) {
  // Only the three codes below are passed through. Any other code, or an error that is not a
  // RuntimeFailure, is traced as the generic verification failure; the latter also reports
  // retryable false and status 0.
  std::string code(identity::kDeviceVerificationFailed);
  bool retryable = false;
  int status = 0;
  if (const identity::RuntimeFailure* failure = identity::AsRuntimeFailure(err)) {
    retryable = failure->Retryable;
    status = failure->HTTPStatus;
    if (failure->Code == identity::kInstallationRevoked ||
        failure->Code == identity::kDeviceReassignmentRequired ||
        failure->Code == identity::kDeviceAuthorizationUnavailable) {
      code = failure->Code;
    }
  }
  identity::writeRuntimeTrace(config_.now(), stage, code, retryable, status);
}

nanoseconds DeviceRuntime::syncOnce(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  identity::DeviceAuthorization* owner = config_.owner;
  if (owner == nullptr) return kIdleDelay;
  if (!owner->Flush(ctx)) return backOff();

  if (storage::Outbox* outbox = config_.outbox) {
    if (std::optional<identity::DeviceRequest> request = owner->Request();
        request && owner->CanUpload(*request)) {
      // Expiry runs first, then items bound for any other installation's ingest path are
      // quarantined, both inside CommitAuthorized; a failure backs off.
      const std::string destination =
          "ingest/" + identity::ASCIILower(request->Binding.InstallationID);
      base::Status written = owner->CommitAuthorized(ctx, *request, [&]() -> base::Status {
        PARVEL_RETURN_IF_ERROR(outbox->Retain(ctx, config_.now()));
        return outbox->QuarantineOtherInstallations(ctx, destination);
      });
      if (!written) return backOff();
    }
  }

  const auto [request, allowed] = owner->RuntimeRequest();
  // A disallowed request is not a failure: back-off is reset and the loop idles at 30 s.
  if (!allowed) {
    retry_ = nanoseconds::zero();
    return kIdleDelay;
  }
  auto send = owner->RuntimeContext(ctx, request);
  if (!send) return kIdleDelay;
  const base::Context& call_ctx = send->context;

  if (!config_.client) {
    const base::Error err =
        identity::RuntimeFailure(std::string(identity::kDeviceAuthorizationUnavailable), true, 0)
            .ToError();
    writeDeviceRuntimeFailure("client", err);
    owner->Failed(err, request);
    return backOff();
  }

  auto key = loadRuntimeDeviceKey(ctx, config_.secrets, config_.read_device_id, request.Binding);
  if (!key) {
    writeDeviceRuntimeFailure("device_key", key.error());
    owner->Failed(key.error(), request);
    return backOff();
  }

  // Until the installation is confirmed the pass confirms it; afterwards it syncs policy, always
  // passing 0 as the last version.
  const bool confirmed = owner->HasConfirmation();
  const std::string_view stage = confirmed ? "policy" : "confirm";
  int64_t next_sync = 0;
  std::optional<base::Error> failure;
  bool applied = false;
  if (confirmed) {
    auto sync = config_.client->Policy(call_ctx, request.Binding, *key, 0);
    if (!sync) {
      failure = sync.error();
    } else if (base::Status st = owner->ApplyPolicy(call_ctx, request, *sync); !st) {
      failure = st.error();
      // applied marks a failure while applying an answer the client did return, so it is traced as
      // apply_confirm or apply_policy.
      applied = true;
    } else {
      next_sync = sync->Authorization.NextSyncSeconds;
    }
  } else {
    auto confirmation = config_.client->ConfirmInstallation(call_ctx, request.Binding, *key);
    if (!confirmation) {
      failure = confirmation.error();
    } else if (base::Status st = owner->ApplyConfirmation(call_ctx, request, *confirmation); !st) {
      failure = st.error();
      applied = true;
    } else {
      next_sync = confirmation->Authorization.NextSyncSeconds;
    }
  }
  // The key is wiped before any of the outcomes below.
  key->Wipe();
  if (failure && applied) {
    writeDeviceRuntimeFailure(fmt::format("apply_{}", stage), *failure);
    owner->Failed(*failure, request);
    return backOff();
  }
  if (failure) {
    writeDeviceRuntimeFailure(stage, *failure);
    const identity::RuntimeFailure* refused = identity::AsRuntimeFailure(*failure);
    // Only a refusal that carries an Authorization is applied; every other failure goes straight
    // to Failed.
    if (refused != nullptr && refused->Authorization) {
      // The control plane revoked the installation: the revocation holds
      // whatever happens to this pass's context.
      if (base::Status st =
              owner->Apply(base::Context::Background(), request, *refused->Authorization);
          !st) {
        owner->Failed(st.error(), request);
      }
    } else {
      owner->Failed(*failure, request);
    }
    return backOff();
  }

  if (config_.activate_ingest && !config_.activate_ingest(call_ctx, owner->Binding())) {
    return backOff();
  }
  retry_ = nanoseconds::zero();
  // NextSyncSeconds becomes the wanted delay. Run then subtracts the pass time and applies the 1 s
  // floor, so 0 means a 1 s wait.
  return std::chrono::seconds(next_sync);
}

}  // namespace parvel::serviceapp
