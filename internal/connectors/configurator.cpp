/*
 * Builds the fixed handler table for the three known connectors and gives Configurator the helpers
 * that selecting and configuring them needs. Each handler records a mode, data categories, a
 * capability and the settings a preview lists. The Codex and Claude Code handlers also get a
 * render function that edits a config file's bytes and a predicate for managed bindings; Copilot
 * gets neither here. Configurator orders and checks connector selections by rank. It loads,
 * creates and deletes per-connector tokens in the secure store, and maps a connector to its
 * primary config path.
 */
#include "internal/connectors/configurator.h"

#include <sodium.h>

#include <algorithm>
#include <set>

#include "internal/base/encoding.h"
#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/otelreceiver/credentials.h"

namespace parvel::connectors {
namespace {

// deleteToken returns on the first success and otherwise gives back the error from the third
// attempt.
constexpr int kDeleteTokenAttempts = 3;

const std::vector<std::string> kFileDataCategories = {
    "usage_metrics", "session_lifecycle", "tool_activity_metadata",
    "email",         "account_id",        "account_uuid"};

using renderEditor = hookconfig::EditResult (*)(std::string_view current, std::string_view endpoint,
                                                std::string_view bearer, bool capture);

// A handler's render: the editor's bytes, with the prompt-capture flag asked
// at render time.
auto renderWith(renderEditor editor, std::function<bool()> prompt_available) {
  // Captures the editor and the function by value. An empty prompt_available counts as false
  // because of the && short-circuit.
  return [editor, prompt_available](std::string_view current, std::string_view endpoint,
                                    std::string_view bearer) -> base::Result<std::string> {
    hookconfig::EditResult edit =
        editor(current, endpoint, bearer, prompt_available && prompt_available());
    // A failed edit becomes a failed result and its bytes are dropped.
    if (!edit.status) return base::Fail(edit.status.error());
    return std::move(edit.bytes);
  };
}

std::map<std::string, connectorHandler, std::less<>> buildHandlers(
    std::function<bool()> prompt_available) {
  // All three handlers share this same capability value.
  const contracts::ConnectorCapability capability{"partial", "unsupported"};
  std::map<std::string, connectorHandler, std::less<>> handlers;

  // operator[] creates each entry default-constructed before its fields are filled in.
  connectorHandler& codex = handlers[std::string(kCodex)];
  codex.mode = "write";
  codex.dataCategories = kFileDataCategories;
  codex.capability = capability;
  codex.settings = {"otel.exporter=<local_receiver>", "otel.metrics_exporter=<local_receiver>",
                    "otel.trace_exporter", "otel.log_user_prompt"};
  codex.render = renderWith(codex::RenderOTelConfig, prompt_available);
  codex.managed = codex::IsParvelManagedBinding;

  connectorHandler& claude = handlers[std::string(kClaudeCode)];
  claude.mode = "write";
  claude.dataCategories = kFileDataCategories;
  claude.capability = capability;
  claude.settings = {"env.CLAUDE_CODE_ENABLE_TELEMETRY",
                     "env.OTEL_METRICS_EXPORTER",
                     "env.OTEL_LOGS_EXPORTER",
                     "env.OTEL_EXPORTER_OTLP_PROTOCOL",
                     "env.OTEL_EXPORTER_OTLP_ENDPOINT=<local_receiver>",
                     "env.OTEL_EXPORTER_OTLP_HEADERS=<redacted>",
                     "env.OTEL_TRACES_EXPORTER",
                     "env.OTEL_LOG_USER_PROMPTS",
                     "env.OTEL_LOG_TOOL_DETAILS",
                     "env.OTEL_LOG_TOOL_CONTENT",
                     "env.OTEL_METRICS_INCLUDE_SESSION_ID",
                     "env.OTEL_METRICS_INCLUDE_VERSION",
                     "env.OTEL_METRICS_INCLUDE_ENTRYPOINT",
                     "env.OTEL_METRICS_INCLUDE_ACCOUNT_UUID",
                     "env.OTEL_METRICS_INCLUDE_RESOURCE_ATTRIBUTES"};
  claude.render = renderWith(claude_code::RenderOTelSettings, prompt_available);
  claude.managed = claude_code::IsParvelManaged;

  connectorHandler& copilot = handlers[std::string(kGitHubCopilot)];
  copilot.mode = "write";
  copilot.dataCategories = {"usage_metrics", "email", "account_id", "account_uuid"};
  copilot.capability = capability;
  // A preview shows the capture value the controller writes, not this one.
  copilot.settings = {"COPILOT_OTEL_ENABLED=true",
                      "COPILOT_OTEL_ENDPOINT=<local_receiver>",
                      "COPILOT_OTEL_PROTOCOL=http/protobuf",
                      "COPILOT_OTEL_CAPTURE_CONTENT=false",
                      "OTEL_EXPORTER_OTLP_ENDPOINT=<local_receiver>",
                      "OTEL_EXPORTER_OTLP_HEADERS=<redacted>"};
  return handlers;
}

}  // namespace

// Fixes the processing order Codex, Claude Code, Copilot; any other id ranks 3, which
// validateConnectorIDs treats as unknown.
int connectorRank(std::string_view connector_id) {
  if (connector_id == kCodex) return 0;
  if (connector_id == kClaudeCode) return 1;
  if (connector_id == kGitHubCopilot) return 2;
  return 3;
}

// transaction_ and handlers_ read the member config_ rather than the moved-from parameter, so
// config_ must be initialized before them.
Configurator::Configurator(Config config)
    : config_(std::move(config)),
      transaction_(config_.Transaction ? *config_.Transaction : newFileTransaction()),
      handlers_(buildHandlers(config_.PromptAvailable)) {}

std::shared_ptr<Configurator> NewConfigurator(Config config) {
  return std::make_shared<Configurator>(std::move(config));
}

base::Time Configurator::now() const { return config_.Now ? config_.Now() : base::Now(); }

const connectorHandler* Configurator::handler(std::string_view connector_id) const {
  auto it = handlers_.find(connector_id);
  // Null for an id with no handler; the pointer refers into handlers_ and lives as long as this
  // Configurator.
  return it == handlers_.end() ? nullptr : &it->second;
}

base::Result<std::vector<std::string>> Configurator::validateConnectorIDs(
    const std::vector<std::string>& ids) {
  if (ids.empty()) return base::Fail(namedError(ErrConfigConflict, "connector selection is empty"));
  // The views point into the strings of ids, which outlive the loop.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (connectorRank(id) > 2)
      return base::Fail(namedError(ErrConfigConflict, "unknown connector"));
    if (!seen.insert(id).second) {
      return base::Fail(namedError(ErrConfigConflict, "duplicate connector"));
    }
  }
  std::vector<std::string> sorted = ids;
  // Sorting by rank puts the selection in fixed order, e.g. [kGitHubCopilot, kCodex] becomes
  // [kCodex, kGitHubCopilot]; duplicates were already rejected.
  std::ranges::stable_sort(sorted, {}, [](const std::string& id) { return connectorRank(id); });
  return sorted;
}

base::Result<std::string> Configurator::randomString(size_t n) {
  // sodium_init returns a negative value only on failure; calling it again after a successful
  // start is allowed.
  if (sodium_init() < 0) return base::Fail("secure random source unavailable");
  base::SecretBytes bytes(n);
  randombytes_buf(bytes.data(), bytes.size());
  return base::Base64URLEncode(bytes.view());
}

base::Result<connectorToken> Configurator::token(const base::Context& ctx,
                                                 std::string_view connector_id) {
  platform::SecureStore* store = config_.SecureStore.get();
  if (store == nullptr) return base::Fail("secure store is required");
  const std::string_view ref = otelreceiver::CredentialRef(connector_id);
  // Connectors without a credential reference are refused before the store is touched.
  if (ref.empty()) return base::Fail("unknown connector credential");
  auto loaded = otelreceiver::LoadCredential(ctx, store, connector_id);
  if (!loaded) {
    // Only a not-found credential leads to making a new one; any other load error is returned as
    // is.
    if (!base::Is(loaded.error(), platform::ErrSecureValueNotFound)) {
      return base::Fail(loaded.error());
    }
    PARVEL_ASSIGN_OR_RETURN(std::string fresh, randomString(32));
    base::SecretBytes value(fresh);
    // The plain string copy is wiped once its bytes are held in SecretBytes.
    sodium_memzero(fresh.data(), fresh.size());
    // If storing fails, no token is returned, so a new token is handed out only after it is
    // stored.
    PARVEL_RETURN_IF_ERROR(store->Put(ctx, ref, value.view()));
    // The second field is true only for a freshly created token.
    return connectorToken{std::move(value), true};
  }
  // An empty stored value is an error and is not replaced.
  if (loaded->empty()) return base::Fail("secure credential is empty");
  return connectorToken{*std::move(loaded), false};
}

base::Status Configurator::deleteToken(const base::Context& ctx, std::string_view connector_id) {
  platform::SecureStore* store = config_.SecureStore.get();
  if (store == nullptr) return base::Fail("secure store is required");
  base::Status last = base::Ok();
  for (int attempt = 0; attempt < kDeleteTokenAttempts; ++attempt) {
    last = otelreceiver::DeleteCredential(ctx, store, connector_id);
    if (last) return last;
  }
  return last;
}

std::optional<base::SecretBytes> Configurator::storedCredential(const base::Context& ctx,
                                                                std::string_view connector_id) {
  if (!config_.SecureStore) return std::nullopt;
  auto read = otelreceiver::ReadCredential(ctx, config_.SecureStore.get(), connector_id);
  // A missing store, a failed read and an empty value all give nullopt, so callers cannot tell
  // them apart.
  if (!read || read->empty()) return std::nullopt;
  return *std::move(read);
}

std::string Configurator::primaryPath(std::string_view connector_id) const {
  if (connector_id == kCodex) return config_.CodexPath;
  if (connector_id == kClaudeCode) return config_.ClaudePath;
  // Copilot and unknown ids have no primary path and get "".
  return "";
}

}  // namespace parvel::connectors
