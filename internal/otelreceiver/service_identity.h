// The OTLP service names the service recognises, and the connector,
// provider and surface each one stands for. Source routing, the connector
// evidence, the privacy filter and the re-validation before storage all
// read this one table.
//
// Pure functions over a read-only table; safe for any number of callers.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_SERVICE_IDENTITY_H_
#define PARVEL_INTERNAL_OTELRECEIVER_SERVICE_IDENTITY_H_

#include <optional>
#include <string_view>

#include "opentelemetry/proto/common/v1/common.pb.h"

namespace parvel::otelreceiver {

struct ServiceIdentity {
  std::string_view connector_id;  // "codex", "claude_code", "github_copilot"
  std::string_view provider;      // "openai-codex", "anthropic-claude-code", "github-copilot"
  std::string_view surface;       // "cli", "desktop", "ide", "unknown"
};

// The row of a "service.name" value, trimmed of surrounding white space and
// lower-cased: "codex_exec", "codex desktop", "codex-app-server",
// "claude-code", "claude-code-desktop", "copilot-chat", "github-copilot".
std::optional<ServiceIdentity> serviceIdentityForName(std::string_view service_name);

// Not empty, at most 256 bytes, valid UTF-8, no character below U+0020 and
// no U+007F (characters from U+0080 up are allowed).
bool safeEvidenceString(std::string_view value);

// A string value that, untrimmed, is safe evidence text and whose trimmed,
// lower-cased form is a recognised service name.
bool safeRecognizedServiceName(const opentelemetry::proto::common::v1::AnyValue& value);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_SERVICE_IDENTITY_H_
