/*
 * Adapters between the identity package and the core. DeviceAuthorizationGate forwards telemetry
 * capture, admission and pause hooks to authorization_, turning a RequestContext into an
 * identity::TelemetryContext on the way in and back on the way out. CoordinatorOnboarding forwards
 * each onboarding call to coordinator_ and turns the identity status into the contract record with
 * ToContract.
 */
#include "internal/core/adapters.h"

#include <memory>

namespace parvel::core {
namespace {

// Keeps the identity context and its stamp pointer as they are.
RequestContext fromIdentity(const identity::TelemetryContext& ctx) {
  return RequestContext(ctx.context(), ctx.stamp());
}

}  // namespace

// Every stamp a RequestContext carries was put there by the gate, so its
// type is known.
identity::TelemetryContext ToTelemetryContext(const RequestContext& ctx) {
  return identity::TelemetryContext(
      ctx.ctx, std::static_pointer_cast<identity::TelemetryAdmissionStamp>(ctx.stamp));
}

RequestContext DeviceAuthorizationGate::CaptureTelemetry(const RequestContext& ctx) const {
  return fromIdentity(identity::CaptureTelemetry(authorization_, ToTelemetryContext(ctx)));
}

// The release is moved into a shared_ptr so the copyable std::function can hold it; every copy of
// the callback calls Release on that one object.
TelemetryAdmission DeviceAuthorizationGate::AdmitTelemetry(const RequestContext& ctx) {
  identity::TelemetryAdmission admission =
      identity::AdmitTelemetry(authorization_, ToTelemetryContext(ctx));
  auto release = std::make_shared<identity::AdmissionRelease>(std::move(admission.release));
  return TelemetryAdmission{fromIdentity(admission.context), [release] { release->Release(); },
                            admission.admitted};
}

// With no authorization_ the hook is dropped and never runs.
void DeviceAuthorizationGate::OnTelemetryPause(std::function<void()> hook) {
  if (authorization_) authorization_->OnTelemetryPause(std::move(hook));
}

// A member-by-member copy; a member added to either status type must be added here too.
contracts::OnboardingStatus ToContract(const identity::OnboardingStatus& s) {
  contracts::OnboardingStatus out;
  out.login_state = s.LoginState;
  out.can_switch_organization = s.CanSwitchOrganization;
  out.reassignment_allowed = s.ReassignmentAllowed;
  out.state = s.State;
  out.user_code = s.UserCode;
  out.verification_uri = s.VerificationURI;
  out.organization_name = s.OrganizationName;
  out.user_display_name = s.UserDisplayName;
  out.expires_at = s.ExpiresAt;
  out.reason_code = s.ReasonCode;
  out.recovery = s.Recovery;
  out.last_confirmed_at = s.LastConfirmedAt;
  out.authorization_valid_until = s.AuthorizationValidUntil;
  return out;
}

OnboardingStatus CoordinatorOnboarding::Cancel(const base::Context& ctx) {
  return ToContract(coordinator_->Cancel(ctx));
}
OnboardingStatus CoordinatorOnboarding::ReassignmentStatus(const base::Context& ctx) {
  return ToContract(coordinator_->ReassignmentStatus(ctx));
}
OnboardingStatus CoordinatorOnboarding::Rebind(const base::Context& ctx) {
  return ToContract(coordinator_->Rebind(ctx));
}
OnboardingStatus CoordinatorOnboarding::SignOut(const base::Context& ctx) {
  return ToContract(coordinator_->SignOut(ctx));
}
// Only Start also returns the coordinator's error, moved out beside the converted status.
OnboardingService::StartResult CoordinatorOnboarding::Start(const base::Context& ctx) {
  auto started = coordinator_->Start(ctx);
  return {ToContract(started.status), std::move(started.error)};
}
OnboardingStatus CoordinatorOnboarding::Status(const base::Context& ctx) {
  return ToContract(coordinator_->Status(ctx));
}

}  // namespace parvel::core
