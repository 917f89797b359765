/*
 * Builds the transcript scanner rooted at .claude/projects under HOME. When an authorization is
 * given, it also hooks the scanner's Clear to telemetry pauses.
 */
#include "internal/serviceapp/claude_usage.h"

#include <cstdlib>

#include "internal/base/files.h"

namespace parvel::serviceapp {

std::shared_ptr<claudeusage::Source> newClaudeUsageSource(
    const base::Context& run_ctx, identity::DeviceAuthorization* authorization) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return nullptr;
  claudeusage::SourceConfig config;
  config.ctx = run_ctx;
  config.root = base::JoinPath(base::JoinPath(home, ".claude"), "projects");
  auto source = std::make_shared<claudeusage::Source>(std::move(config));
  if (authorization != nullptr) {
    // The hook holds only a weak pointer, so registering it does not keep the source alive; once
    // the source is gone, the hook does nothing.
    authorization->OnTelemetryPause([weak = std::weak_ptr<claudeusage::Source>(source)] {
      if (auto live = weak.lock()) live->Clear();
    });
  }
  return source;
}

}  // namespace parvel::serviceapp
