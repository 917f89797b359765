// The services the daemon answers through. The runtime composition wires
// each to the subsystem that owns it; an absent one makes its operations
// answer their "unavailable" outcome. Every implementation must be safe to
// call from many request threads at once.
#ifndef PARVEL_INTERNAL_CORE_INTERFACES_H_
#define PARVEL_INTERNAL_CORE_INTERFACES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/contracts/contracts.h"
#include "internal/core/telemetry_gate.h"

namespace parvel::core {

using contracts::ConnectorSnapshot;
using contracts::OnboardingStatus;

// A single connector source.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual base::Result<ConnectorSnapshot> Snapshot(const base::Context& ctx) = 0;
};

// The connector lifecycle service.
class ConnectorDiscovery {
 public:
  virtual ~ConnectorDiscovery() = default;
  // Scans now (or joins a running scan) and answers its snapshots.
  virtual base::Result<std::vector<ConnectorSnapshot>> Refresh(const base::Context& ctx) = 0;
  // The current snapshots; never fails.
  virtual std::vector<ConnectorSnapshot> Snapshots() = 0;
};

// The connector configurator. Its failures are, or wrap, ErrConfigChanged,
// ErrPreviewExpired, ErrConfigConflict or ErrConfigPermission
// (responses.h) where they mean those.
class ConnectorConfigurator {
 public:
  virtual ~ConnectorConfigurator() = default;
  virtual base::Result<contracts::ConnectorConfigureApplyResponse> Apply(
      const base::Context& ctx, const contracts::ConnectorConfigureApplyRequest& request) = 0;
  virtual base::Result<contracts::ConnectorConfigurePreview> Preview(
      const base::Context& ctx, const contracts::ConnectorConfigurePreviewRequest& request) = 0;
  virtual base::Result<contracts::ConnectorConfigureResult> Restore(
      const base::Context& ctx, const contracts::ConnectorRestoreRequest& request) = 0;
};

// Onboarding and pairing (the pairing coordinator).
class OnboardingService {
 public:
  virtual ~OnboardingService() = default;
  virtual OnboardingStatus Cancel(const base::Context& ctx) = 0;
  virtual OnboardingStatus ReassignmentStatus(const base::Context& ctx) = 0;
  virtual OnboardingStatus Rebind(const base::Context& ctx) = 0;
  virtual OnboardingStatus SignOut(const base::Context& ctx) = 0;
  // The status is meaningful also on failure: its reason code tells a
  // pairing conflict apart.
  struct StartResult {
    OnboardingStatus status;
    std::optional<base::Error> error;
  };
  virtual StartResult Start(const base::Context& ctx) = 0;
  virtual OnboardingStatus Status(const base::Context& ctx) = 0;
};

// The token-quota status.
class QuotaService {
 public:
  virtual ~QuotaService() = default;
  virtual contracts::QuotaStatus Status() = 0;
};

// Records pull-request outcomes. ctx is the admitted telemetry context of
// the request. Failures are, or wrap, ErrPullRequestOutcomeInvalid or
// ErrPullRequestOutcomeUnavailable where they mean those.
class PullRequestOutcomeReporter {
 public:
  virtual ~PullRequestOutcomeReporter() = default;
  virtual base::Result<contracts::PullRequestOutcome> ReportPullRequest(
      const RequestContext& ctx, const contracts::PullRequestOutcomeRequest& request) = 0;
};

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_INTERFACES_H_
