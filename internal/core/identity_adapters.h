// The daemon's view of the device authorization: its telemetry gate and its
// onboarding status as the contract record.
#ifndef PARVEL_INTERNAL_CORE_IDENTITY_ADAPTERS_H_
#define PARVEL_INTERNAL_CORE_IDENTITY_ADAPTERS_H_

#include <functional>

#include "internal/contracts/contracts.h"
#include "internal/core/telemetry_gate.h"
#include "internal/identity/device_authorization.h"

namespace parvel::core {

// Thread-safe. The device authorization is not owned and must outlive the
// gate; an absent one admits whenever the context has not ended.
class DeviceAuthorizationGate final : public TelemetryGate {
 public:
  explicit DeviceAuthorizationGate(identity::DeviceAuthorization* authorization)
      : authorization_(authorization) {}

  RequestContext CaptureTelemetry(const RequestContext& ctx) const override;
  TelemetryAdmission AdmitTelemetry(const RequestContext& ctx) override;
  void OnTelemetryPause(std::function<void()> hook) override;

 private:
  identity::DeviceAuthorization* authorization_;
};

contracts::OnboardingStatus ToContract(const identity::OnboardingStatus& status);

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_IDENTITY_ADAPTERS_H_
