// The connector discovery of the runtime: the lifecycle service over the
// service's state store with the surface probes of Codex, Claude Code and
// GitHub Copilot, in that order, the capability rules as resolver and the
// connector configurator as configuration inspector.
#ifndef PARVEL_INTERNAL_SERVICEAPP_CONNECTOR_DISCOVERY_H_
#define PARVEL_INTERNAL_SERVICEAPP_CONNECTOR_DISCOVERY_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/connectors/lifecycle/service.h"
#include "internal/core/interfaces.h"
#include "internal/storage/state_store.h"

namespace parvel::serviceapp {

// Builds the discovery over state and runs its start-up scan with ctx, so
// the snapshots are current before the IPC door opens. Fails only when ctx
// ended before the scan. inspector may be null (configuration then stays
// unknown).
base::Result<std::shared_ptr<lifecycle::Service>> StartConnectorDiscovery(
    const base::Context& ctx, storage::StateStore state,
    std::shared_ptr<lifecycle::ConfigurationInspector> inspector);

// The daemon's view of the discovery: "connector.refresh" and "status.get".
std::shared_ptr<core::ConnectorDiscovery> DaemonDiscovery(
    std::shared_ptr<lifecycle::Service> service);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_CONNECTOR_DISCOVERY_H_
