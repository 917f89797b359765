// The memory backend: signed memory API calls under the device identity,
// and the memory records of the state store.
#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/json_read.h"
#include "internal/identity/device_key.h"
#include "internal/identity/signing.h"
#include "internal/identity/text_rules.h"
#include "internal/serviceapp/memory.h"
#include "internal/storage/database.h"

#ifndef PARVEL_PACKAGED_MEMORY_URL
#define PARVEL_PACKAGED_MEMORY_URL ""
#endif
#ifndef PARVEL_PACKAGED_MEMORY_ENVIRONMENT
#define PARVEL_PACKAGED_MEMORY_ENVIRONMENT ""
#endif

namespace parvel::serviceapp {
namespace {

constexpr std::string_view kPackagedMemoryURL = PARVEL_PACKAGED_MEMORY_URL;
constexpr std::string_view packagedMemoryEnvironment = PARVEL_PACKAGED_MEMORY_ENVIRONMENT;

constexpr std::string_view kScopePrefix = "parvel.memory.scope.v1.";
constexpr std::string_view kSessionPrefix = "parvel.memory.session.v1.";
constexpr std::string_view kChildPrefix = "parvel.memory.child.v1.";
constexpr size_t kMaxStoredText = 256;  // stored values must be shorter

// The only three paths Call will sign and send. Any other path fails before authorization, key
// loading or network work.
bool MemoryPath(std::string_view path) {
  return path == memorybridge::kQueryPath || path == memorybridge::kTurnsPath ||
         path == memorybridge::kStatusPath;
}

// White space around, then every trailing "/".
std::string_view TrimEndpoint(std::string_view text) {
  text = identity::TrimSpace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The explicit length 3 keeps the NUL byte in the set; a plain string literal would end before it.
bool LineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// An object's non-empty "data" member, when it has one.
const boost::json::value* DataMember(const boost::json::value& body) {
  // A non-object, or an object without "data", yields null, so Call decodes the whole body
  // instead.
  const boost::json::object* o = body.if_object();
  const boost::json::value* data = o != nullptr ? o->if_contains("data") : nullptr;
  if (data == nullptr || data->is_null()) return nullptr;
  // An empty string, array or object also counts as absent. For example
  // {"data":{},"sessionBindingVersion":1} is decoded whole.
  if (const auto* s = data->if_string(); s != nullptr && s->empty()) return nullptr;
  if (const auto* a = data->if_array(); a != nullptr && a->empty()) return nullptr;
  if (const auto* d = data->if_object(); d != nullptr && d->empty()) return nullptr;
  return data;
}

}  // namespace

// Picks the endpoint text and returns it only if it is an absolute http or https origin with no
// user info, query, fragment or path. Every refusal is an empty string, which newMemoryBridge
// treats as memory switched off.
std::string resolveMemoryEndpointFrom(std::string_view packaged_url,
                                      std::string_view packaged_environment,
                                      std::optional<std::string_view> variable) {
  std::string_view chosen = packaged_url;
  // A set variable replaces the packaged URL, even when it is empty or only blank. An empty result
  // then switches memory off.
  if (variable) {
    const std::string_view value = TrimEndpoint(*variable);
    // A packaged dev build keeps its own service unless memory is switched off.
    if (!(packaged_environment == "dev" && !value.empty())) chosen = value;
  }
  // Trimmed again so a packaged URL gets the same space and trailing-slash handling as the
  // variable.
  const std::string text(TrimEndpoint(chosen));
  if (text.empty()) return {};
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->has_userinfo() || url->has_query() || url->has_fragment() ||
      !url->has_authority() || url->encoded_host().empty() || !url->encoded_path().empty()) {
    return {};
  }
  const boost::urls::scheme scheme = url->scheme_id();
  if (scheme == boost::urls::scheme::https) return text;
  const std::string host = url->host_address();
  if (scheme == boost::urls::scheme::http &&
      (host == "localhost" || host == "127.0.0.1" || host == "::1")) {
    return text;
  }
  return {};
}

// Reads the variable on each call. An unset variable is passed as nullopt so the packaged URL
// stays in effect, while a set but empty one switches memory off.
std::string resolveMemoryEndpoint() {
  const char* variable = std::getenv("PARVEL_MEMORY_URL");
  return resolveMemoryEndpointFrom(
      kPackagedMemoryURL, packagedMemoryEnvironment,
      variable != nullptr ? std::optional<std::string_view>(variable) : std::nullopt);
}

// Sends one signed POST to endpoint plus path and hands the reply JSON to decode. The steps run in
// order: path check, current device request, runtime send context, device key load, signing, HTTP
// call. Each failure returns before the next step.
base::Status memoryBackend::Call(const base::Context& ctx, std::string_view path,
                                 std::string_view request,
                                 const memorybridge::ReplyDecoder& decode) {
  if (!MemoryPath(path)) return base::Fail(ErrInvalidMemoryOperation);
  identity::DeviceAuthorization* owner = config_.owner;
  const std::optional<identity::DeviceRequest> current =
      owner != nullptr ? owner->Request() : std::nullopt;
  // No owner or no current request means nothing is paired or the device signed out, so no key is
  // loaded and nothing is sent.
  if (!current) return base::Fail(identity::ErrDeviceAuthorization);
  PARVEL_ASSIGN_OR_RETURN(identity::SendContext send, owner->RuntimeContext(ctx, *current));
  // The key is loaded on every call for the current binding. Tests expect a stored key of another
  // binding to end in a device authorization error with no request sent.
  PARVEL_ASSIGN_OR_RETURN(
      base::SecretBytes key,
      loadRuntimeDeviceKey(ctx, config_.secrets, config_.read_device_id, current->Binding));

  // The endpoint carries no trailing slash or path, so the target is the origin followed by the
  // fixed operation path.
  const std::string target = config_.endpoint + std::string(path);
  auto url = boost::urls::parse_uri(target);
  if (!url) return base::Fail(identity::ErrDeviceRequest);
  identity::OutgoingRequest out{"POST", *url, {}, {}};
  const base::Status signed_ =
      identity::SignDeviceRequest(&out, request, key, base::Now(), current->Binding);
  // The key is wiped before the signing status is checked, so it is cleared whether signing
  // succeeded or failed.
  key.Wipe();
  PARVEL_RETURN_IF_ERROR(signed_);

  httpclient::Request post = identity::SignedPost(out, request);
  // The reply cap is set on the request as well as on the client. A body over it arrives
  // incomplete and is refused below.
  post.max_body_bytes = kMaxMemoryReplyBytes;
  if (!config_.client) return base::Fail(ErrMemoryUnavailable);
  // The call runs under send.context from RuntimeContext, not under the caller's ctx.
  auto reply = config_.client->Do(send.context, post);
  if (!reply) return base::Fail(ErrMemoryUnavailable);
  // Any non-2xx status, redirects included, becomes an error that carries the status. Tests expect
  // a 302 to be returned as an error, not followed.
  if (reply->status < 200 || reply->status > 299) {
    return base::Fail(memorybridge::MakeHTTPError(reply->status));
  }
  // A truncated body, for example one byte over kMaxMemoryReplyBytes, fails before JSON parsing.
  if (reply->body_state != httpclient::BodyState::kComplete) {
    return base::Fail(ErrInvalidMemoryResponse);
  }
  PARVEL_ASSIGN_OR_RETURN(const boost::json::value body, base::ParseOneJsonValue(reply->body));
  // A reply wrapped as {"data":{...}} is decoded from its data member; otherwise the whole body is
  // decoded.
  const boost::json::value* data = DataMember(body);
  return decode(data != nullptr ? *data : body);
}

// Joins installation, organization, user and login generation with colons, and is empty when
// signed out. childKey compares against this value, so a new login generation or binding
// invalidates identities handed out earlier.
std::string memoryBackend::Identity() {
  const std::optional<identity::DeviceRequest> current =
      config_.owner != nullptr ? config_.owner->Request() : std::nullopt;
  if (!current) return {};
  const identity::ActiveBinding& b = current->Binding;
  return fmt::format("{}:{}:{}:{}", b.InstallationID, b.Auth0OrganizationID, b.Auth0UserID,
                     current->LoginGeneration);
}

std::string memoryBackend::LoadScope(const base::Context& ctx) {
  const std::optional<identity::DeviceRequest> current =
      config_.owner != nullptr ? config_.owner->Request() : std::nullopt;
  // A read failure, a missing record or a value of kMaxStoredText bytes or more all read as no
  // scope. Unlike LoadSessionScope, this method never reports an error.
  if (!current || config_.state == nullptr) return {};
  const identity::ActiveBinding& b = current->Binding;
  // The key leaves out the installation ID, so it stays the same when only the installation of the
  // binding changes.
  auto value = config_.state->Get(
      ctx, fmt::format("{}{}.{}", kScopePrefix, b.Auth0OrganizationID, b.Auth0UserID));
  if (!value || value->size() >= kMaxStoredText) return {};
  return *value;
}

// No length check is made here; LoadScope applies kMaxStoredText when the value is read back.
base::Status memoryBackend::SaveScope(const base::Context& ctx, std::string_view scope) {
  const std::optional<identity::DeviceRequest> current =
      config_.owner != nullptr ? config_.owner->Request() : std::nullopt;
  if (!current || config_.state == nullptr) return base::Fail(ErrMemoryScopeUnavailable);
  const identity::ActiveBinding& b = current->Binding;
  return config_.state->Put(
      ctx, fmt::format("{}{}.{}", kScopePrefix, b.Auth0OrganizationID, b.Auth0UserID), scope);
}

// Hashing the colon-joined binding, client and session ID gives a fixed-length key whatever those
// strings hold, and ties the record to one installation, organization and user. Returns nullopt
// when signed out or without a state store, so callers never reach a null store.
std::optional<std::string> memoryBackend::sessionKey(std::string_view prefix,
                                                     std::string_view client,
                                                     std::string_view session_id) const {
  const std::optional<identity::DeviceRequest> current =
      config_.owner != nullptr ? config_.owner->Request() : std::nullopt;
  if (!current || config_.state == nullptr) return std::nullopt;
  const identity::ActiveBinding& b = current->Binding;
  const std::string joined = fmt::format("{}:{}:{}:{}:{}", b.InstallationID, b.Auth0OrganizationID,
                                         b.Auth0UserID, client, session_id);
  return std::string(prefix) + base::SHA256Hex(joined);
}

base::Result<std::string> memoryBackend::LoadSessionScope(const base::Context& ctx,
                                                          std::string_view client,
                                                          std::string_view session_id) {
  const auto key = sessionKey(kSessionPrefix, client, session_id);
  if (!key) return base::Fail(ErrSessionScopeUnavailable);
  // config_.state is non-null here, because sessionKey returned a key only when a store exists.
  auto value = config_.state->Get(ctx, *key);
  if (!value) {
    // A missing record is an empty scope, not an error. Other storage errors pass through
    // unchanged.
    if (base::Is(value.error(), storage::ErrNotFound)) return std::string();
    return base::Fail(value.error());
  }
  // Unlike LoadScope, an oversized value is reported as ErrInvalidSessionScope instead of reading
  // as empty.
  if (value->size() >= kMaxStoredText) return base::Fail(ErrInvalidSessionScope);
  return *value;
}

base::Status memoryBackend::SaveSessionScope(const base::Context& ctx, std::string_view client,
                                             std::string_view session_id, std::string_view scope) {
  const auto key = sessionKey(kSessionPrefix, client, session_id);
  if (!key) return base::Fail(ErrSessionScopeUnavailable);
  return config_.state->Put(ctx, *key, scope);
}

std::optional<std::string> memoryBackend::childKey(std::string_view identity,
                                                   std::string_view client,
                                                   std::string_view session_id) {
  // Only for the identity the caller expects: a link is never written or
  // read across a sign-out or a new binding.
  if (identity.empty() || identity != Identity()) return std::nullopt;
  // Child links hash the same input under their own prefix, so a child link and a session scope
  // for one session never share a key.
  return sessionKey(kChildPrefix, client, session_id);
}

base::Result<memorybridge::ChildLink> memoryBackend::LoadChildSession(const base::Context& ctx,
                                                                      std::string_view identity,
                                                                      std::string_view client,
                                                                      std::string_view session_id) {
  const auto key = childKey(identity, client, session_id);
  // An identity mismatch or a sign-out is reported as an authorization error, kept apart from
  // storage failures.
  if (!key) return base::Fail(identity::ErrDeviceAuthorization);
  auto value = config_.state->Get(ctx, *key);
  if (!value) {
    // Not found is a successful ChildLink with found left false. Any other storage error, or a
    // value that is too long, is ErrChildProvenanceUnavailable.
    if (base::Is(value.error(), storage::ErrNotFound)) return memorybridge::ChildLink{};
    return base::Fail(ErrChildProvenanceUnavailable);
  }
  if (value->size() >= kMaxStoredText) return base::Fail(ErrChildProvenanceUnavailable);
  // found is true even when the stored parent is empty.
  return memorybridge::ChildLink{std::move(*value), true};
}

base::Status memoryBackend::SaveChildSession(const base::Context& ctx, std::string_view identity,
                                             std::string_view client, std::string_view session_id,
                                             std::string_view parent) {
  const auto key = childKey(identity, client, session_id);
  if (!key) return base::Fail(identity::ErrDeviceAuthorization);
  // A parent must be shorter than kMaxStoredText, contain no line break or NUL, and differ from
  // the session ID. This keeps saved values inside the limit LoadChildSession checks.
  if (parent.size() >= kMaxStoredText || LineBreakOrNul(parent) || parent == session_id) {
    return base::Fail(ErrInvalidChildProvenance);
  }
  auto stored = config_.state->Get(ctx, *key);
  // Links are write-once. A stored non-empty parent stays: saving it again, or saving an empty
  // parent, succeeds without writing, and a different parent is a conflict.
  if (stored && !stored->empty()) {
    if (!parent.empty() && parent != *stored) return base::Fail(ErrChildParentConflict);
    return base::Ok();
  }
  // A stored empty value or a missing record falls through to the write. Any other read failure
  // stops it.
  if (!stored && !base::Is(stored.error(), storage::ErrNotFound)) {
    return base::Fail(ErrChildProvenanceUnavailable);
  }
  return config_.state->Put(ctx, *key, parent);
}

// Returns nullptr when no usable endpoint resolves, and the runtime then answers hooks as
// disabled. Otherwise the bridge wraps a backend whose client applies kMemoryCallLimit and
// kMaxMemoryReplyBytes.
std::shared_ptr<memorybridge::Bridge> newMemoryBridge(identity::DeviceAuthorization* owner,
                                                      platform::SecureStore* secrets,
                                                      DeviceIDReader read_device_id,
                                                      storage::StateStore* state) {
  std::string endpoint = resolveMemoryEndpoint();
  if (endpoint.empty()) return nullptr;
  MemoryBackendConfig config;
  config.state = state;
  config.endpoint = std::move(endpoint);
  config.owner = owner;
  config.secrets = secrets;
  config.read_device_id = std::move(read_device_id);
  config.client = httpclient::DefaultClient()->WithOptions(
      {.timeout = kMemoryCallLimit, .max_body_bytes = kMaxMemoryReplyBytes});
  // An unset PARVEL_MEMORY_SCOPE_ID is passed to the bridge as an empty scope.
  const char* scope = std::getenv("PARVEL_MEMORY_SCOPE_ID");
  return std::make_shared<memorybridge::Bridge>(std::make_shared<memoryBackend>(std::move(config)),
                                                scope != nullptr ? scope : "");
}

}  // namespace parvel::serviceapp
