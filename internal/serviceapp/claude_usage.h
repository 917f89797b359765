// The runtime's Claude usage source: the transcript scanner over
// $HOME/.claude/projects, which the ingest activation hands to every
// telemetry transport it builds.
#ifndef PARVEL_INTERNAL_SERVICEAPP_CLAUDE_USAGE_H_
#define PARVEL_INTERNAL_SERVICEAPP_CLAUDE_USAGE_H_

#include <memory>

#include "internal/base/context.h"
#include "internal/claudeusage/source.h"
#include "internal/identity/device_authorization.h"

namespace parvel::serviceapp {

// Builds the source with the system clock and run_ctx and registers its
// Clear as a telemetry-pause hook of authorization (when there is one), so
// that nothing read under one identity is used under the next. Null when
// HOME is unset or empty: nothing is then enriched.
std::shared_ptr<claudeusage::Source> newClaudeUsageSource(
    const base::Context& run_ctx, identity::DeviceAuthorization* authorization);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_CLAUDE_USAGE_H_
