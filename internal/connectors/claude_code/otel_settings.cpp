/*
 * Edits the top-level "env" object of a Claude Code settings JSON document so that its
 * OpenTelemetry keys point at a loopback endpoint with a bearer header, and recognises and removes
 * that block. Each public call parses its own copy of the text, then compares "env" against
 * managedSet through holdsManagedValues and isDevelopmentParvelEnv. RenderOTelSettings uses
 * rotatableEndpoint to decide whether an existing telemetry block may be replaced, rewrites the
 * managed keys, keeps the two privacy preferences and strips the "claude_code" managed hook
 * groups. The removal paths erase or restore only keys whose values still match what a render
 * writes, and RemoveUninstallOTel first requires a constant-time bearer match.
 */
#include "internal/connectors/claude_code/otel_settings.h"

#include <sodium.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace parvel::claude_code {
namespace {

using base::JsonNode;
using Object = JsonNode::Object;

constexpr std::string_view kEnableTelemetry = "CLAUDE_CODE_ENABLE_TELEMETRY";
constexpr std::string_view kEndpointKey = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr std::string_view kHeadersKey = "OTEL_EXPORTER_OTLP_HEADERS";
constexpr std::string_view kPromptsKey = "OTEL_LOG_USER_PROMPTS";
constexpr std::string_view kBearerPrefix = "Authorization=Bearer ";
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

// developmentPrivacyPreferenceKeys: the user may set these to "false".
constexpr std::array<std::string_view, 2> kPrivacyPreferences = {
    "OTEL_METRICS_INCLUDE_ACCOUNT_UUID", "OTEL_METRICS_INCLUDE_RESOURCE_ATTRIBUTES"};

// key views a literal or a namespace constant, so it outlives the vector; value is owned because
// the endpoint and header strings are built per call.
struct ManagedValue {
  std::string_view key;
  std::string value;
};

// The fifteen managed keys with the values a render writes.
std::vector<ManagedValue> managedSet(std::string_view endpoint, std::string_view bearer,
                                     bool capture) {
  // Callers that need only the keys pass empty endpoint and bearer; the header entry is then just
  // the prefix, which those callers never read.
  return {
      {kEnableTelemetry, "1"},
      {"OTEL_METRICS_EXPORTER", "otlp"},
      {"OTEL_LOGS_EXPORTER", "otlp"},
      {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"},
      {"OTEL_TRACES_EXPORTER", "none"},
      {"OTEL_LOG_TOOL_DETAILS", "0"},
      {"OTEL_LOG_TOOL_CONTENT", "0"},
      {"OTEL_METRICS_INCLUDE_SESSION_ID", "true"},
      {"OTEL_METRICS_INCLUDE_VERSION", "true"},
      {"OTEL_METRICS_INCLUDE_ENTRYPOINT", "true"},
      {kPrivacyPreferences[0], "true"},
      {kPrivacyPreferences[1], "true"},
      {kEndpointKey, std::string(endpoint)},
      {kHeadersKey, std::string(kBearerPrefix) + std::string(bearer)},
      {kPromptsKey, capture ? "1" : "0"},
  };
}

bool isPrivacyPreference(std::string_view key) {
  return key == kPrivacyPreferences[0] || key == kPrivacyPreferences[1];
}

bool isTelemetryKey(std::string_view key) {
  // Any "OTEL_" key counts, not just managed ones, so for example "OTEL_SERVICE_NAME" alone makes
  // a render demand a replaceable block.
  return key == kEnableTelemetry || key.starts_with("OTEL_");
}

bool isManagedKey(std::string_view key) {
  for (const ManagedValue& m : managedSet({}, {}, false)) {
    if (m.key == key) return true;
  }
  return false;
}

// Accepts a null object so callers can pass an absent original environment and get nullptr back.
const JsonNode* memberOf(const Object* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

void eraseMember(Object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) object.erase(it);
}

const std::string* stringAt(const Object* object, std::string_view key) {
  const JsonNode* value = memberOf(object, key);
  return value == nullptr ? nullptr : value->if_string();
}

// Calls accept with each code point of text; false for invalid UTF-8 or when
// accept refuses one.
template <typename Accept>
bool allCodePoints(std::string_view text, const Accept& accept) {
  // utf8proc_iterate returns the bytes consumed or a negative error, so used <= 0 ends the walk on
  // a bad sequence; empty text yields true.
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    if (used <= 0 || !accept(cp)) return false;
    p += used;
    left -= used;
  }
  return true;
}

bool validUTF8(std::string_view text) {
  return allCodePoints(text, [](utf8proc_int32_t) { return true; });
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// The bearer of an "Authorization=Bearer ..." header value, when well-formed.
std::optional<std::string_view> headerBearer(std::string_view header) {
  // "Authorization=Bearer abc" gives "abc"; the prefix alone leaves an empty bearer, which
  // validRotatableBearer rejects.
  if (!header.starts_with(kBearerPrefix)) return std::nullopt;
  std::string_view bearer = header.substr(kBearerPrefix.size());
  if (!validRotatableBearer(bearer)) return std::nullopt;
  return bearer;
}

// Managed-set recognition without the rule on other "OTEL_" keys.
bool holdsManagedValues(const Object& env, std::string_view endpoint, std::string_view bearer) {
  // Prompt capture is passed as false, but the branches below accept "0" or "1" for it and "true"
  // or "false" for each privacy key; every other key, including the endpoint and the header built
  // from bearer, must match exactly.
  for (const ManagedValue& m : managedSet(endpoint, bearer, false)) {
    const std::string* value = stringAt(&env, m.key);
    if (value == nullptr) return false;
    if (isPrivacyPreference(m.key)) {
      if (*value != "true" && *value != "false") return false;
    } else if (m.key == kPromptsKey) {
      if (*value != "0" && *value != "1") return false;
    } else if (*value != m.value) {
      return false;
    }
  }
  return true;
}

// isDevelopmentParvelEnv: exactly the managed set, the user's non-telemetry
// variables beside it.
bool isDevelopmentParvelEnv(const Object& env, std::string_view endpoint, std::string_view bearer) {
  if (!holdsManagedValues(env, endpoint, bearer)) return false;
  for (const auto& [key, value] : env) {
    // Non-"OTEL_" keys such as PATH may sit beside the set; "CLAUDE_CODE_ENABLE_TELEMETRY" is
    // itself managed.
    if (key.starts_with("OTEL_") && !isManagedKey(key)) return false;
  }
  return true;
}

// The endpoint of a replaceable block in env.
std::optional<std::string> rotatableEndpoint(const Object& env) {
  const std::string* endpoint = stringAt(&env, kEndpointKey);
  const std::string* header = stringAt(&env, kHeadersKey);
  // Endpoint and bearer come from env itself, so the block is judged against its own values rather
  // than the caller's.
  if (endpoint == nullptr || header == nullptr || !validDevelopmentLoopbackEndpoint(*endpoint)) {
    return std::nullopt;
  }
  std::optional<std::string_view> bearer = headerBearer(*header);
  if (!bearer || !isDevelopmentParvelEnv(env, *endpoint, *bearer)) return std::nullopt;
  return *endpoint;
}

// The "env" object of a settings document that parses, or nothing.
std::optional<Object> settingsEnv(std::string_view current) {
  // Unlike a render, a missing or non-object "env" here yields nothing rather than an empty
  // object.
  if (!validUTF8(current)) return std::nullopt;
  auto doc = hookconfig::parse(current);
  if (!doc) return std::nullopt;
  auto it = doc->find("env");
  if (it == doc->end() || it->second.if_object() == nullptr) return std::nullopt;
  return std::move(*it->second.if_object());
}

EditResult conflict(std::string_view current) {
  // The caller's bytes come back unchanged with flag false.
  return {std::string(current), false, base::Fail(ErrOTelConflict)};
}

// Some non-empty candidate equals bearer. Each comparison takes the same time
// whatever the bytes; only the lengths, which are not secret, cut it short.
bool proven(std::span<const std::string_view> candidates, std::string_view bearer) {
  bool match = false;
  for (std::string_view candidate : candidates) {
    // Empty candidates are skipped, so an empty entry can never prove ownership.
    if (candidate.empty() || candidate.size() != bearer.size()) continue;
    // Accumulating with |= instead of returning early keeps each candidate's comparison running to
    // the end.
    match |= sodium_memcmp(candidate.data(), bearer.data(), bearer.size()) == 0;
  }
  return match;
}

}  // namespace

bool validDevelopmentLoopbackEndpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kLoopbackPrefix)) return false;
  std::string_view port = endpoint.substr(kLoopbackPrefix.size());
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool validRotatableBearer(std::string_view bearer) {
  // The size limit is in bytes; cp > 0x20 rules out space and control characters, and a comma
  // would split the comma-separated OTLP headers list.
  return !bearer.empty() && bearer.size() <= 4096 && allCodePoints(bearer, [](utf8proc_int32_t cp) {
    return cp > 0x20 && cp != 0x7F && cp != ',';
  });
}

bool isRotatableParvelSettings(std::string_view current) {
  std::optional<Object> env = settingsEnv(current);
  return env && rotatableEndpoint(*env);
}

bool looksLikeParvelClaudeOTel(const Object& env, std::string_view endpoint,
                               std::string_view bearer) {
  return holdsManagedValues(env, endpoint, bearer);
}

bool hasTrackedClaudeResidue(const Object& env, const Object* original_env,
                             std::string_view receiver) {
  // With no original environment this is always false, so every matching value counts as new.
  auto priorHolds = [&](std::string_view key, const std::string& value) {
    const std::string* prior = stringAt(original_env, key);
    return prior != nullptr && *prior == value;
  };
  const std::string* endpoint = stringAt(&env, kEndpointKey);
  // An empty receiver turns the endpoint test off.
  if (!receiver.empty() && endpoint != nullptr && *endpoint == receiver &&
      !priorHolds(kEndpointKey, *endpoint)) {
    return true;
  }
  struct Residue {
    std::string_view key;
    std::string_view value, also;
  };
  static constexpr Residue kResidue[] = {
      {kPromptsKey, "0", "1"},
      {"OTEL_LOG_TOOL_DETAILS", "0", {}},
      {"OTEL_LOG_TOOL_CONTENT", "0", {}},
      {"OTEL_METRICS_INCLUDE_SESSION_ID", "true", {}},
      {"OTEL_METRICS_INCLUDE_ENTRYPOINT", "true", {}},
  };
  int count = 0;
  for (const Residue& r : kResidue) {
    const std::string* value = stringAt(&env, r.key);
    // Only the prompt key has a second accepted value; an empty also means the key has a single
    // value.
    if (value == nullptr || (*value != r.value && (r.also.empty() || *value != r.also))) continue;
    if (!priorHolds(r.key, *value)) ++count;
  }
  // Example: DETAILS "0" and CONTENT "0" that the prior env lacked give 2 and true; if the prior
  // env already held DETAILS "0", the count is 1 and the result false.
  return count >= 2;
}

EditResult RenderOTelSettings(std::string_view current, std::string_view endpoint,
                              std::string_view bearer, bool capture) {
  // Endpoint and bearer are not checked for loopback or bearer form here; only UTF-8 and line
  // breaks.
  if (!validUTF8(current) || !validUTF8(endpoint) || !validUTF8(bearer) || hasLineBreak(endpoint) ||
      hasLineBreak(bearer)) {
    return conflict(current);
  }
  auto doc = hookconfig::parse(current);
  if (!doc) return conflict(current);
  Object env;
  // A missing "env" starts empty; a present non-object one is a conflict.
  if (auto it = doc->find("env"); it != doc->end()) {
    if (it->second.if_object() == nullptr) return conflict(current);
    env = std::move(*it->second.if_object());
  }
  std::vector<std::pair<std::string_view, JsonNode>> kept_preferences;
  if (std::any_of(env.begin(), env.end(), [](const auto& m) { return isTelemetryKey(m.first); })) {
    // Passing rotatableEndpoint implies holdsManagedValues found both privacy keys as strings, so
    // the dereference below never sees null.
    if (!rotatableEndpoint(env)) return conflict(current);
    for (std::string_view key : kPrivacyPreferences) {
      kept_preferences.emplace_back(key, *memberOf(&env, key));
    }
    // Only managed keys go; the user's non-telemetry variables stay.
    for (const ManagedValue& m : managedSet({}, {}, false)) eraseMember(env, m.key);
  }
  // The non-const loop variable lets each value be moved out of the temporary vector.
  for (ManagedValue& m : managedSet(endpoint, bearer, capture)) {
    env.insert_or_assign(std::string(m.key), JsonNode::String(std::move(m.value)));
  }
  // Inserted after the fresh "true" values, the copied preferences win, so a user's "false"
  // survives a re-render.
  for (auto& [key, value] : kept_preferences) env.insert_or_assign(std::string(key), value);
  (*doc)["env"] = JsonNode{std::move(env)};
  // The managed hook groups are stripped in the same edit, and a failure there also returns the
  // caller's bytes.
  if (!hookconfig::RemoveManagedGroups(*doc, "claude_code")) return conflict(current);
  return {hookconfig::marshal(*doc, current), false, base::Ok()};
}

bool IsParvelManaged(std::string_view current, std::string_view endpoint, std::string_view bearer) {
  if (!validUTF8(endpoint) || !validUTF8(bearer) || hasLineBreak(endpoint) ||
      hasLineBreak(bearer)) {
    return false;
  }
  std::optional<Object> env = settingsEnv(current);
  return env && isDevelopmentParvelEnv(*env, endpoint, bearer);
}

std::optional<std::string> ManagedEndpoint(std::string_view current) {
  std::optional<Object> env = settingsEnv(current);
  if (!env) return std::nullopt;
  return rotatableEndpoint(*env);
}

EditResult RemoveManagedSettings(std::string_view current, std::string_view endpoint,
                                 std::string_view bearer) {
  auto doc = hookconfig::parse(current);
  if (!doc) return conflict(current);
  if (auto it = doc->find("env"); it != doc->end()) {
    Object* env = it->second.if_object();
    if (env == nullptr) return conflict(current);
    // The caller's endpoint and bearer decide what matches. A privacy key the user set to "false"
    // is not "true" and stays; the prompt key goes as "0" or "1".
    for (const ManagedValue& m : managedSet(endpoint, bearer, false)) {
      const std::string* value = stringAt(env, m.key);
      if (value != nullptr && (*value == m.value || (m.key == kPromptsKey && *value == "1"))) {
        eraseMember(*env, m.key);
      }
    }
    // Erasing through it is valid because the loop changed only the object's contents, not the
    // document.
    if (env->empty()) doc->erase(it);
  }
  if (!hookconfig::RemoveManagedGroups(*doc, "claude_code")) return conflict(current);
  // flag true with no bytes signals that nothing is left to write.
  if (doc->empty()) return {{}, true, base::Ok()};
  return {hookconfig::marshal(*doc, current), false, base::Ok()};
}

EditResult RemoveUninstallOTel(std::string_view current, std::string_view original,
                               std::span<const std::string_view> bearers, std::string_view receiver,
                               bool tracked) {
  if (!validUTF8(current)) return conflict(current);
  auto doc = hookconfig::parse(current);
  if (!doc) return conflict(current);
  // A missing or non-object "env" leaves nothing of ours, so the result is the input with no
  // error, not a conflict.
  EditResult unchanged{std::string(current), false, base::Ok()};
  auto env_it = doc->find("env");
  if (env_it == doc->end() || env_it->second.if_object() == nullptr) return unchanged;
  Object& env = *env_it->second.if_object();

  const std::string* endpoint_value = stringAt(&env, kEndpointKey);
  const std::string* header_value = stringAt(&env, kHeadersKey);
  // Copied because the loop below edits env; the managed set is also built as owned strings before
  // any key is erased.
  std::string endpoint = endpoint_value == nullptr ? std::string() : *endpoint_value;
  std::optional<std::string_view> bearer =
      header_value == nullptr ? std::nullopt : headerBearer(*header_value);
  bool loopback = validDevelopmentLoopbackEndpoint(endpoint);
  std::optional<Object> prior;
  // An original that already held a rotatable managed block gives no prior values, so keys are
  // erased rather than restored to the service's own earlier values.
  if (!original.empty() && !isRotatableParvelSettings(original)) prior = settingsEnv(original);

  if (!bearer || !proven(bearers, *bearer)) {
    // flag tells the caller a retry with more candidates may succeed, since the file's bearer is
    // well-formed and its endpoint loopback.
    unchanged.flag = bearer && loopback;
    if ((bearer && loopback && looksLikeParvelClaudeOTel(env, endpoint, *bearer)) ||
        (tracked && hasTrackedClaudeResidue(env, prior ? &*prior : nullptr, receiver))) {
      unchanged.status = base::Fail(ErrUnverifiedUninstallOTel);
    }
    return unchanged;
  }
  for (const ManagedValue& m : managedSet(endpoint, *bearer, false)) {
    // A non-loopback endpoint is left in place even when everything else is removed.
    if (m.key == kEndpointKey && !loopback) continue;
    const std::string* value = stringAt(&env, m.key);
    if (value == nullptr || (*value != m.value && (m.key != kPromptsKey || *value != "1"))) {
      continue;
    }
    // With no prior env, memberOf returns null and the key is erased.
    if (const JsonNode* prior_value = memberOf(prior ? &*prior : nullptr, m.key)) {
      env.insert_or_assign(std::string(m.key), *prior_value);
    } else {
      eraseMember(env, m.key);
    }
  }
  if (env.empty()) doc->erase(env_it);
  return {hookconfig::marshal(*doc, current), false, base::Ok()};
}

}  // namespace parvel::claude_code
