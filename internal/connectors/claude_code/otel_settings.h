// The Claude Code settings editor: the service's fifteen managed keys in the
// top-level "env" object of Claude Code's "settings.json", which point its
// OpenTelemetry exporter at the loopback receiver with the connector's bearer
// credential. Renders them into the current file content, recognises content
// that already holds them, and removes them on restore and, only with proof of
// ownership, at uninstall.
//
// Pure functions of bytes; they read and write no files and keep no state.
// The document is written back whole in the hook editor's fixed layout
// (hookconfig.h): members sorted by key bytes, two-space indentation, numbers
// exactly as read, one final line feed. Every failure hands back the caller's
// own bytes with the error; no partial edit is ever returned.
#ifndef PARVEL_INTERNAL_CONNECTORS_CLAUDE_CODE_OTEL_SETTINGS_H_
#define PARVEL_INTERNAL_CONNECTORS_CLAUDE_CODE_OTEL_SETTINGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_node.h"
#include "internal/connectors/hookconfig/hookconfig.h"

namespace parvel::claude_code {

inline const base::Error ErrOTelConflict(
    "Claude Code OTel configuration conflicts with existing settings");
inline const base::Error ErrUnverifiedUninstallOTel(
    "uninstall requires ownership evidence for Claude Code telemetry");

using hookconfig::EditResult;

// current with the managed keys for endpoint, bearer and the prompt-capture
// flag, and without the earlier product's quota hook. A first render writes
// "true" for both privacy preferences ("OTEL_METRICS_INCLUDE_ACCOUNT_UUID",
// "OTEL_METRICS_INCLUDE_RESOURCE_ATTRIBUTES"); a re-render keeps the user's
// choice. ErrOTelConflict for text that is not UTF-8, a line break in endpoint
// or bearer, a file that is not one JSON object, an "env" that is not an
// object, or a telemetry key ("CLAUDE_CODE_ENABLE_TELEMETRY" or "OTEL_...")
// in a block that is not the service's replaceable one.
EditResult RenderOTelSettings(std::string_view current, std::string_view endpoint,
                              std::string_view bearer, bool capture = false);

// The file's "env" holds exactly the managed set for this endpoint and bearer
// (either prompt-capture value, either privacy choice, no other "OTEL_" key).
bool IsParvelManaged(std::string_view current, std::string_view endpoint, std::string_view bearer);

// The endpoint of a managed block that a render may replace: a loopback
// endpoint and a well-formed bearer, recognised as above.
std::optional<std::string> ManagedEndpoint(std::string_view current);

// Restore: current without each managed key that still holds the value the
// service wrote for endpoint and bearer (keys the user changed stay), without
// an "env" left empty, and without the quota hook. flag: nothing is left (no
// bytes returned). ErrOTelConflict as for a render's document errors.
EditResult RemoveManagedSettings(std::string_view current, std::string_view endpoint,
                                 std::string_view bearer);

// Uninstall: original is the file as it was before the service first changed
// it (empty when there is none), bearers the candidate credentials, receiver
// the receiver's endpoint, tracked whether the service's records say it
// configured this file. Only when a candidate equals the file's own bearer
// (compared in constant time) are the managed keys taken out, each given back
// its value from original's "env" where that had one. Without that proof the
// bytes are current's, with ErrUnverifiedUninstallOTel when the file still
// looks like the service's configuration. flag: the file's bearer is
// well-formed and its endpoint loopback, so a retry with more candidates
// (the legacy ones) is worth while.
EditResult RemoveUninstallOTel(std::string_view current, std::string_view original,
                               std::span<const std::string_view> bearers, std::string_view receiver,
                               bool tracked);

// The rules, shared with the Codex editor and exposed for tests.
//
// Exactly "http://127.0.0.1:" and a port from 1 to 65535 in plain decimal.
bool validDevelopmentLoopbackEndpoint(std::string_view endpoint);
// 1 to 4096 bytes of UTF-8, every character above U+0020 and neither U+007F
// nor ",".
bool validRotatableBearer(std::string_view bearer);
// current holds a managed block for a loopback endpoint and a well-formed
// bearer, recognised as by IsParvelManaged.
bool isRotatableParvelSettings(std::string_view current);
// env holds every managed key for the file's own endpoint and bearer with the
// service's value (either prompt-capture value, either privacy choice);
// other "OTEL_" keys do not matter.
bool looksLikeParvelClaudeOTel(const base::JsonNode::Object& env, std::string_view endpoint,
                               std::string_view bearer);
// env shows what the service leaves behind in a file it configured: the
// receiver's endpoint, or two of the fixed residue values, where the prior
// environment (original_env, or none) did not have them.
bool hasTrackedClaudeResidue(const base::JsonNode::Object& env,
                             const base::JsonNode::Object* original_env, std::string_view receiver);

}  // namespace parvel::claude_code

#endif  // PARVEL_INTERNAL_CONNECTORS_CLAUDE_CODE_OTEL_SETTINGS_H_
