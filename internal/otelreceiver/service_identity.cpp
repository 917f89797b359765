/*
 * Maps an OTLP "service.name" to a fixed connector, provider and surface by scanning a constant
 * table after trimming and lower-casing; the checks below also require plain text of at most 256
 * bytes.
 */
#include "internal/otelreceiver/service_identity.h"

#include <string>

#include "internal/base/lower_case.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/plain_text.h"

namespace parvel::otelreceiver {
namespace {

// Keys must be lower-case with no surrounding space, because lookups compare normalised names. The
// views point at string literals, so returned identities stay valid.
constexpr std::pair<std::string_view, ServiceIdentity> kServiceNames[] = {
    {"codex_exec", {"codex", "openai-codex", "cli"}},
    {"codex desktop", {"codex", "openai-codex", "desktop"}},
    {"codex-app-server", {"codex", "openai-codex", "unknown"}},
    {"claude-code", {"claude_code", "anthropic-claude-code", "cli"}},
    {"claude-code-desktop", {"claude_code", "anthropic-claude-code", "desktop"}},
    {"copilot-chat", {"github_copilot", "github-copilot", "ide"}},
    {"github-copilot", {"github_copilot", "github-copilot", "unknown"}},
};

}  // namespace

std::optional<ServiceIdentity> serviceIdentityForName(std::string_view service_name) {
  // " Claude-Code " becomes "claude-code" and matches its row.
  std::string name = base::ToLowerUnicode(identity::TrimSpace(service_name));
  for (const auto& [known, id] : kServiceNames) {
    if (name == known) return id;
  }
  return std::nullopt;
}

bool safeEvidenceString(std::string_view value) { return PlainText(value, 256); }

bool safeRecognizedServiceName(const opentelemetry::proto::common::v1::AnyValue& value) {
  // The text check sees the raw value before trimming; has_string_value is tested first.
  return value.has_string_value() && safeEvidenceString(value.string_value()) &&
         serviceIdentityForName(value.string_value()).has_value();
}

}  // namespace parvel::otelreceiver
