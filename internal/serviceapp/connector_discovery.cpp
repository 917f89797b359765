/*
 * Starts the connector lifecycle service with three surface probes that share one home folder and
 * one metadata reader, and runs its start-up scan before handing the service back. DaemonDiscovery
 * only wraps a service it is given, so it comes after StartConnectorDiscovery succeeded.
 */
#include "internal/serviceapp/connector_discovery.h"

#include "internal/connectors/claude_code/surface_probe.h"
#include "internal/connectors/codex/surface_probe.h"
#include "internal/connectors/github_copilot/surface_probe.h"
#include "internal/connectors/lifecycle/metadata.h"
#include "internal/connectors/lifecycle/rules.h"

namespace parvel::serviceapp {
namespace {

// Forwards Refresh and Snapshots to the shared service; the shared_ptr keeps the service alive for
// as long as the daemon holds this view.
class LifecycleDiscovery final : public core::ConnectorDiscovery {
 public:
  explicit LifecycleDiscovery(std::shared_ptr<lifecycle::Service> service)
      : service_(std::move(service)) {}
  base::Result<std::vector<core::ConnectorSnapshot>> Refresh(const base::Context& ctx) override {
    return service_->Refresh(ctx);
  }
  std::vector<core::ConnectorSnapshot> Snapshots() override { return service_->Snapshots(); }

 private:
  std::shared_ptr<lifecycle::Service> service_;
};

}  // namespace

base::Result<std::shared_ptr<lifecycle::Service>> StartConnectorDiscovery(
    const base::Context& ctx, storage::StateStore state,
    std::shared_ptr<lifecycle::ConfigurationInspector> inspector) {
  lifecycle::SurfaceProbeConfig probe;
  probe.home = lifecycle::UserHome();
  probe.read_application_metadata = lifecycle::ReadApplicationMetadataAtTrustedPath;

  lifecycle::Config config;
  config.probes = {codex::NewSurfaceProbe(probe), claude_code::NewSurfaceProbe(probe),
                   github_copilot::NewSurfaceProbe({.common = probe, .glob = nullptr})};
  config.inspector = std::move(inspector);
  config.resolver = lifecycle::ResolveCapability;
  config.store = std::move(state);
  auto service = std::make_shared<lifecycle::Service>(std::move(config));
  // A failed start-up scan returns its error and drops the service, so the caller never gets a
  // discovery that has not scanned.
  PARVEL_RETURN_IF_ERROR(service->ScanNow(ctx, lifecycle::kScanStartup));
  return service;
}

std::shared_ptr<core::ConnectorDiscovery> DaemonDiscovery(
    std::shared_ptr<lifecycle::Service> service) {
  return std::make_shared<LifecycleDiscovery>(std::move(service));
}

}  // namespace parvel::serviceapp
