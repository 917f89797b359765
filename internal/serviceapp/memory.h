// The service's side of the memory relay: the memory endpoint, the backend
// that gives the memory bridge signed calls to the memory API under the
// device identity and its records in the state store, and the workload call
// that lists the organization's workloads for the hook handling.
//
// There is a bridge only when a memory endpoint resolves (PARVEL_MEMORY_URL
// or the packaged URL). Nothing here logs; prompts, answers and contexts
// pass through as request and reply bodies only.
//
// Thread-safety: the backend and the workload runtime hold no state of
// their own and may be called from any thread.
#ifndef PARVEL_INTERNAL_SERVICEAPP_MEMORY_H_
#define PARVEL_INTERNAL_SERVICEAPP_MEMORY_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpclient/client.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/pairing_client.h"
#include "internal/memorybridge/bridge.h"
#include "internal/platform/secure_store.h"
#include "internal/serviceapp/device_runtime.h"
#include "internal/storage/state_store.h"

namespace parvel::serviceapp {

inline const base::Error ErrInvalidMemoryOperation("invalid memory operation");
inline const base::Error ErrMemoryUnavailable("memory unavailable");
inline const base::Error ErrInvalidMemoryResponse("invalid memory response");
inline const base::Error ErrMemoryScopeUnavailable("memory scope unavailable");
inline const base::Error ErrSessionScopeUnavailable("session scope unavailable");
inline const base::Error ErrInvalidSessionScope("invalid session scope");
inline const base::Error ErrChildProvenanceUnavailable("child provenance unavailable");
inline const base::Error ErrInvalidChildProvenance("invalid child provenance");
inline const base::Error ErrChildParentConflict("child parent conflict");

// A "memory.hook" payload larger than this is refused as "invalid_event".
inline constexpr size_t kMaxMemoryHookPayload = 49152;
// A memory API reply body larger than this is "invalid memory response".
inline constexpr size_t kMaxMemoryReplyBytes = 131072;
inline constexpr std::chrono::seconds kMemoryCallLimit{10};

// The memory endpoint of this build: the packaged URL, or the value of
// PARVEL_MEMORY_URL when the variable is set (in a packaged "dev" build a
// non-empty variable is ignored); empty when it is refused or absent.
std::string resolveMemoryEndpoint();
// The same rule over given inputs; variable is none when unset.
std::string resolveMemoryEndpointFrom(std::string_view packaged_url,
                                      std::string_view packaged_environment,
                                      std::optional<std::string_view> variable);

struct MemoryBackendConfig {
  storage::StateStore* state = nullptr;
  // The memory service's base URL, without a trailing "/".
  std::string endpoint;
  identity::DeviceAuthorization* owner = nullptr;
  platform::SecureStore* secrets = nullptr;
  DeviceIDReader read_device_id;
  // Sends without following redirects; its time limit and reply cap are
  // those of the memory API.
  std::shared_ptr<const httpclient::Client> client;
};

// The bridge's backend: signed calls and the three record stores.
class memoryBackend final : public memorybridge::Backend,
                            public memorybridge::ScopeStore,
                            public memorybridge::SessionScopeStore,
                            public memorybridge::ChildSessionStore {
 public:
  explicit memoryBackend(MemoryBackendConfig config) : config_(std::move(config)) {}

  // One signed POST of request to the endpoint followed by path. Fails with
  // ErrInvalidMemoryOperation for another path, the device authorization's
  // refusal without a usable binding or key, ErrMemoryUnavailable when no
  // answer came, an HTTPError outside 200-299 (a redirect included),
  // ErrInvalidMemoryResponse for an oversize or broken body, or the
  // decoder's error. A reply {"data": <non-empty>} is unwrapped.
  base::Status Call(const base::Context& ctx, std::string_view path, std::string_view request,
                    const memorybridge::ReplyDecoder& decode) override;
  // "<installation>:<organization>:<user>:<login generation>", or "".
  std::string Identity() override;

  std::string LoadScope(const base::Context& ctx) override;
  base::Status SaveScope(const base::Context& ctx, std::string_view scope) override;
  base::Result<std::string> LoadSessionScope(const base::Context& ctx, std::string_view client,
                                             std::string_view session_id) override;
  base::Status SaveSessionScope(const base::Context& ctx, std::string_view client,
                                std::string_view session_id, std::string_view scope) override;
  base::Result<memorybridge::ChildLink> LoadChildSession(const base::Context& ctx,
                                                         std::string_view identity,
                                                         std::string_view client,
                                                         std::string_view session_id) override;
  base::Status SaveChildSession(const base::Context& ctx, std::string_view identity,
                                std::string_view client, std::string_view session_id,
                                std::string_view parent) override;

 private:
  // The state-store key of a session's record under prefix, for the
  // current binding; none without one.
  std::optional<std::string> sessionKey(std::string_view prefix, std::string_view client,
                                        std::string_view session_id) const;
  std::optional<std::string> childKey(std::string_view identity, std::string_view client,
                                      std::string_view session_id);

  MemoryBackendConfig config_;
};

// The workload call: the organization's workloads for the current
// installation, through the control plane's device API, signed with the
// device key. It never fails: every outcome is a status ("ready" or
// "selected" from the control plane, else "unavailable" or "unauthorized"),
// a last-failure text and a diagnostic of how the call went.
class workloadRuntime {
 public:
  // client may be absent (no control-plane URL): every call is then
  // "unavailable". now defaults to the system clock.
  workloadRuntime(identity::DeviceAuthorization* owner, platform::SecureStore* secrets,
                  DeviceIDReader read_device_id,
                  std::shared_ptr<identity::PairingHTTPClient> client, identity::Clock now = {});

  // Lists the workloads (empty workload_id) or selects one.
  identity::Workloads call(const base::Context& ctx, std::string_view workload_id);

 private:
  identity::DeviceAuthorization* owner_;
  platform::SecureStore* secrets_;
  DeviceIDReader read_device_id_;
  std::shared_ptr<identity::PairingHTTPClient> client_;
  identity::Clock now_;
};

// The spaces a session may choose from: one "project:<id>" space per
// selectable, active workload of a "ready" list, in its order.
std::vector<memorybridge::Space> workloadSpaces(const identity::Workloads& list);

// The answer of a hook whose selection gave notice: the notice, a line
// feed and the reference material (or the retrieval status when none came)
// when the bridge answered "injected", "no_context" or "empty_prompt"; the
// notice alone with "context_too_large" when that would pass 16,384 bytes.
memorybridge::HookResult withNotice(std::string_view notice, memorybridge::HookResult result);

// The memory bridge over the endpoint of resolveMemoryEndpoint, with the
// default scope of PARVEL_MEMORY_SCOPE_ID ("personal" when empty or unset);
// none when no endpoint resolves.
std::shared_ptr<memorybridge::Bridge> newMemoryBridge(identity::DeviceAuthorization* owner,
                                                      platform::SecureStore* secrets,
                                                      DeviceIDReader read_device_id,
                                                      storage::StateStore* state);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_MEMORY_H_
