// The daemon's view of services built elsewhere: the device authorization's
// telemetry gate and onboarding status, the quota manager and the policy
// event pipeline.
#ifndef PARVEL_INTERNAL_CORE_ADAPTERS_H_
#define PARVEL_INTERNAL_CORE_ADAPTERS_H_

#include <functional>
#include <memory>

#include "internal/contracts/contracts.h"
#include "internal/core/interfaces.h"
#include "internal/core/pipeline.h"
#include "internal/core/telemetry_gate.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/pairing_coordinator.h"
#include "internal/policy/event_pipeline.h"
#include "internal/quota/quota.h"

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

// The device authorization's form of a context: the stamp a RequestContext
// carries was put there by DeviceAuthorizationGate.
identity::TelemetryContext ToTelemetryContext(const RequestContext& ctx);

contracts::OnboardingStatus ToContract(const identity::OnboardingStatus& status);

// The pairing coordinator as the daemon's onboarding service.
class CoordinatorOnboarding final : public OnboardingService {
 public:
  explicit CoordinatorOnboarding(std::shared_ptr<identity::Coordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  OnboardingStatus Cancel(const base::Context& ctx) override;
  OnboardingStatus ReassignmentStatus(const base::Context& ctx) override;
  OnboardingStatus Rebind(const base::Context& ctx) override;
  OnboardingStatus SignOut(const base::Context& ctx) override;
  StartResult Start(const base::Context& ctx) override;
  OnboardingStatus Status(const base::Context& ctx) override;

 private:
  std::shared_ptr<identity::Coordinator> coordinator_;
};

// The quota manager as the daemon's quota service.
class QuotaManagerService final : public QuotaService {
 public:
  explicit QuotaManagerService(std::shared_ptr<quota::Manager> manager)
      : manager_(std::move(manager)) {}
  contracts::QuotaStatus Status() override { return manager_->Status(); }

 private:
  std::shared_ptr<quota::Manager> manager_;
};

// The policy event pipeline as the daemon's pipeline, admitting through
// the device authorization the pipeline was built with.
class PolicyPipeline final : public EventPipeline {
 public:
  explicit PolicyPipeline(std::shared_ptr<policy::EventPipeline> pipeline)
      : pipeline_(std::move(pipeline)), gate_(pipeline_->authorization()) {}
  TelemetryGate* Authorization() override { return &gate_; }
  base::Result<PipelineResult> Process(const RequestContext& ctx,
                                       const PipelineEvent& event) override {
    return pipeline_->Process(ToTelemetryContext(ctx), event);
  }

 private:
  std::shared_ptr<policy::EventPipeline> pipeline_;
  DeviceAuthorizationGate gate_;
};

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_ADAPTERS_H_
