// Telemetry admission: every unit is stamped on arrival and holds the shared
// side of the admission lock until it is stored, so that a revocation (which
// takes the exclusive side) waits for it and none is stored after it.
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/identity/device_authorization.h"

namespace parvel::identity {

// Signed in to a binding the control plane has confirmed before, not revoked
// and not in need of repair: what the user chose and the control plane
// decided allow collection, whatever the current answer is.
bool DeviceAuthorization::PairedForCollectionLocked() const {
  if (NeedsIdentityRepairLocked() || login_.Intent != "enabled") return false;
  if (!durable_.Active || durable_.Active->Revision <= 0) return false;
  return state_ != State::kRevoked;
}

bool DeviceAuthorization::CollectsLocked() const {
  return state_ != State::kConfirming && state_ != State::kVerificationFailed &&
         PairedForCollectionLocked();
}

// Paired, but the authorization is not decided for now: a signed-in binding
// is "confirming" only from the service's start until the first answer
// (every sign-in, sign-out and pairing clears the intent), and
// "verification_failed" without a repair mark is retried by the device
// runtime (a local store that failed, an answer that could not be checked).
bool DeviceAuthorization::AwaitsDecisionLocked() const {
  return (state_ == State::kConfirming || state_ == State::kVerificationFailed) &&
         PairedForCollectionLocked();
}

TelemetryContext DeviceAuthorization::CaptureTelemetry(const TelemetryContext& ctx) const {
  auto stamp = std::make_shared<TelemetryAdmissionStamp>();
  stamp->owner = this;
  if (const auto& arrived = ctx.stamp(); arrived && arrived->owner == this) {
    // The first stamp of a unit wins.
    stamp->generation = arrived->generation;
    stamp->eligible = arrived->eligible;
    stamp->undecided = arrived->undecided;
  } else {
    Locked lock(this);
    stamp->generation = login_.Generation;
    stamp->eligible = CollectsLocked();
    stamp->undecided = AwaitsDecisionLocked();
  }
  return TelemetryContext(ctx.context(), std::move(stamp));
}

TelemetryAdmission DeviceAuthorization::AdmitTelemetry(const TelemetryContext& ctx) {
  if (const auto& held = ctx.stamp();
      held && held->owner == this && held->active.load(std::memory_order_acquire)) {
    // A nested call storing the same unit: it already holds the lock, and
    // asking again could wait for ever behind a queued writer.
    return TelemetryAdmission{ctx, AdmissionRelease(), !ctx.context().Done()};
  }
  TelemetryContext stamped = CaptureTelemetry(ctx);
  if (admission_writer_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    std::fputs("parvel: a telemetry pause hook tried to admit telemetry\n", stderr);
    std::abort();
  }
  admission_.lock_shared();
  Locked lock(this);
  TelemetryAdmissionStamp& stamp = *stamped.stamp();
  const bool admitted = !stamped.context().Done() && stamp.eligible &&
                        stamp.generation == login_.Generation && CollectsLocked();
  if (admitted) {
    stamp.active.store(true, std::memory_order_release);
    lock.Unlock();
    auto release = AdmissionRelease(this, stamped.stamp());
    return TelemetryAdmission{std::move(stamped), std::move(release), true};
  }
  // Undecided then or now, for the same sign-in: the sender is to try again.
  const bool retry = !stamped.context().Done() && stamp.generation == login_.Generation &&
                     (stamp.undecided || (stamp.eligible && AwaitsDecisionLocked()));
  if (omitted_telemetry_ != std::numeric_limits<uint64_t>::max()) ++omitted_telemetry_;
  lock.Unlock();
  admission_.unlock_shared();
  return TelemetryAdmission{std::move(stamped), AdmissionRelease(), false, retry};
}

base::Status DeviceAuthorization::Enqueue(const TelemetryContext& ctx,
                                          const EnqueueWriter& writer) {
  TelemetryAdmission admission = AdmitTelemetry(ctx);
  if (!admission.admitted) {
    return admission.retry ? base::Fail(ErrTelemetryUndecided) : base::Ok();  // dropped
  }
  Locked lock(this);
  // Collection may have stopped between the admission and now only through
  // an operation that does not take the admission lock (a verification
  // failure, say): such a unit is to be sent again, as it would be had it
  // arrived a moment later.
  if (AwaitsDecisionLocked()) return base::Fail(ErrTelemetryUndecided);
  if (login_.Intent != "enabled" || !durable_current_ || durable_.Active->Revision == 0 ||
      state_ == State::kRevoked || state_ == State::kVerificationFailed ||
      state_ == State::kConfirming) {
    return base::Ok();
  }
  PARVEL_RETURN_IF_ERROR(admission.context.context().Err());
  return writer(*durable_.Active);
  // lock, then the admission, are released on the way out.
}

void DeviceAuthorization::OnTelemetryPause(Hook hook) {
  if (!hook) return;
  Locked lock(this);
  telemetry_resets_.push_back(std::move(hook));
}

uint64_t DeviceAuthorization::TelemetryOmissions() const {
  Locked lock(this);
  return omitted_telemetry_;
}

void DeviceAuthorization::ReleaseAdmission(TelemetryAdmissionStamp* stamp) {
  stamp->active.store(false, std::memory_order_release);
  admission_.unlock_shared();
}

AdmissionRelease& AdmissionRelease::operator=(AdmissionRelease&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    stamp_ = std::move(o.stamp_);
  }
  return *this;
}

void AdmissionRelease::Release() {
  if (DeviceAuthorization* owner = std::exchange(owner_, nullptr))
    owner->ReleaseAdmission(stamp_.get());
  stamp_.reset();
}

TelemetryContext CaptureTelemetry(const DeviceAuthorization* da, const TelemetryContext& ctx) {
  return da ? da->CaptureTelemetry(ctx) : ctx;
}

TelemetryAdmission AdmitTelemetry(DeviceAuthorization* da, const TelemetryContext& ctx) {
  if (da) return da->AdmitTelemetry(ctx);
  return TelemetryAdmission{ctx, AdmissionRelease(), !ctx.context().Done()};
}

}  // namespace parvel::identity
