// Request snapshots, the upload gate and the registry of sends in flight.
#include "internal/identity/device_authorization.h"

namespace parvel::identity {

std::optional<DeviceRequest> DeviceAuthorization::Request() const {
  Locked lock(this);
  if (login_.Intent != "enabled" || !durable_.Active || state_ == State::kRevoked ||
      switching_organization_ || NeedsIdentityRepairLocked()) {
    return std::nullopt;
  }
  return SnapshotLocked();
}

std::optional<ActiveBinding> DeviceAuthorization::Binding() const {
  Locked lock(this);
  return durable_.Active;
}

bool DeviceAuthorization::HasConfirmation() const {
  Locked lock(this);
  return authorization_.State == "active";
}

bool DeviceAuthorization::Rejected() const {
  Locked lock(this);
  return state_ == State::kRevoked;
}

bool DeviceAuthorization::CanUploadLocked(const DeviceRequest& r) const {
  if (login_.Intent != "enabled" || !MatchesLocked(r) || !durable_current_) return false;
  if (r.Epoch != epoch_ || r.LoginGeneration != login_.Generation) return false;
  if (state_ == State::kRevoked || state_ == State::kVerificationFailed ||
      NeedsIdentityRepairLocked()) {
    return false;
  }
  auto until = base::ParseRFC3339(authorization_.ValidUntil);
  if (!until || !(NowLocked() < *until)) return false;
  return authorization_.State == "active";
}

bool DeviceAuthorization::CanUpload(const DeviceRequest& request) const {
  Locked lock(this);
  return CanUploadLocked(request);
}

base::Status DeviceAuthorization::CommitAuthorized(const base::Context& ctx,
                                                   const DeviceRequest& request,
                                                   const CommitWriter& write) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  Locked lock(this);
  // Nothing is committed for an identity that changed while the request was
  // out; the write runs under mu_ so no revocation or sign-out interleaves.
  if (!CanUploadLocked(request)) return base::Fail(ErrDeviceAuthorization);
  return write ? write() : base::Ok();
}

base::Result<SendContext> DeviceAuthorization::UploadContext(const base::Context& parent,
                                                             const DeviceRequest& request) {
  Locked lock(this);
  if (parent.Done() || !CanUploadLocked(request)) return base::Fail(ErrDeviceAuthorization);
  // CanUploadLocked has parsed it already.
  const base::Time until = *base::ParseRFC3339(authorization_.ValidUntil);
  auto delay = std::chrono::duration_cast<base::Context::Clock::duration>(until - NowLocked());
  // One context carries both ends: the registry's cancel and the deadline at
  // the valid-until time. (A separate cancellable parent would be kept alive
  // by nobody, and cancelling it would reach nothing.)
  auto [ctx, cancel] = base::Context::WithTimeout(parent, delay);
  const uint64_t id = NextSendLocked();
  sends_.emplace(id, cancel);
  return SendContext{ctx, SendLease(this, id, std::move(cancel))};
}

void DeviceAuthorization::ReleaseSend(uint64_t id) {
  Locked lock(this);
  sends_.erase(id);
}

SendLease& SendLease::operator=(SendLease&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = o.id_;
    cancel_ = std::move(o.cancel_);
  }
  return *this;
}

void SendLease::Release() {
  DeviceAuthorization* owner = std::exchange(owner_, nullptr);
  if (owner == nullptr) return;
  if (cancel_) cancel_();
  // After an identity change the entry is gone already; erasing finds
  // nothing.
  owner->ReleaseSend(id_);
}

}  // namespace parvel::identity
