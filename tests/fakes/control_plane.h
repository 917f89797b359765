// A fake of the control plane's device API on 127.0.0.1, for tests.
//
// It speaks the API as the service's peer must: browser-code pairings
// (create, claim, cancel) checked for their exact headers and bodies and
// their Ed25519 proofs, and every signed call (confirmation, policy sync,
// reassignment status, resume pairing, workloads) checked for its HTTP
// message signature with the key registered at create: the body digest, the
// identity headers, the key id, the time window and a nonce not seen
// before. It mints authorizations and ingest grants that the device accepts.
//
// A test drives what a person or an administrator does on the other side
// (approve, deny or expire a pairing, revoke an installation, allow its
// reassignment), injects replies (429, 5xx, a revocation, a refused
// reassignment, oversize bodies, redirects, an outage) and reads back
// every request with the outcome of its checks.
//
// Thread-safe: the server runs on its own threads; every member may be
// called from any thread.
#ifndef PARVEL_TESTS_FAKES_CONTROL_PLANE_H_
#define PARVEL_TESTS_FAKES_CONTROL_PLANE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/httpserver/server.h"
#include "tests/fakes/request_log.h"

namespace parvel::fakes {

using ControlPlaneRequest = LoggedRequest;

// The signed policy sync, which a paired device calls every nextSyncSeconds.
inline constexpr std::string_view kPolicySyncPath = "/v1/device-installations/policy";

struct ControlPlaneOptions {
  // intervalSeconds of a browser-code pairing (resumes always use 5).
  int64_t pairing_interval = 1;
  // How long a pairing may be claimed.
  std::chrono::seconds pairing_lifetime{600};
  // nextSyncSeconds of every authorization (1 to 30).
  int64_t next_sync_seconds = 10;
  std::string organization_name = "Example Org";
  std::string user_display_name = "Ada Lovelace";
};

// The prompt policy the control plane hands every installation with its
// confirmation and each policy sync, as a signed token of 60 s.
struct FakePromptPolicy {
  bool enabled = true;
  std::string project_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";  // empty: none
  int64_t revision = 1;
};

struct FakePairing {
  std::string id;
  std::string purpose;  // "" or "resume"
  std::string user_code;
  std::string polling_secret;
  std::string state;  // "pending", "approved", "denied", "expired", "cancelled", "already_used"
  std::string device_id;
  std::string installation_id;  // set once approved (or the resumed one)
  std::string fingerprint;
  std::string idempotency_key;
  std::string create_reply;
  base::Time expires_at{};
  int claims = 0;
  int cancels = 0;
};

struct FakeInstallation {
  std::string id;          // lower case
  std::string device_id;   // as the device sent it
  std::string public_key;  // 32 bytes
  std::string fingerprint;
  std::string enrolled_at;
  int64_t revision = 1;
  bool revoked = false;
  bool reassignment_allowed = false;
};

class FakeControlPlane {
 public:
  static base::Result<std::unique_ptr<FakeControlPlane>> Start(ControlPlaneOptions options = {});
  ~FakeControlPlane();

  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // --- the other side's people --------------------------------------------
  std::optional<FakePairing> LastPairing();
  std::optional<FakePairing> Pairing(std::string_view id);
  // Settles a pending pairing; the claim that follows sees the new state.
  base::Status Approve(std::string_view pairing_id);
  base::Status Deny(std::string_view pairing_id);
  base::Status Expire(std::string_view pairing_id);
  std::optional<FakeInstallation> Installation(std::string_view id);
  // Revokes the installation: its signed calls get a revocation from now on.
  base::Status Revoke(std::string_view installation_id);
  base::Status AllowReassignment(std::string_view installation_id, bool allowed = true);

  // --- injected replies -----------------------------------------------------
  // The next times requests of path (checked as usual) get reply instead.
  void Inject(std::string_view path, FakeReply reply, int times = 1);
  // An outage of path: until EndOutage, its requests (checked as usual) get
  // reply once the replies injected for it are used up.
  void StartOutage(std::string_view path, FakeReply reply);
  void EndOutage(std::string_view path);
  // A 403 revocation of the installation, with a valid revoked authorization.
  FakeReply RevokedReply(std::string_view installation_id);
  static FakeReply Oversize(int status);
  static FakeReply Redirect(int status, std::string_view location);

  // --- what was sent ------------------------------------------------------
  // Every request of path (every request when empty), in arrival order.
  std::vector<ControlPlaneRequest> Requests(std::string_view path = {});
  // Blocks until count requests of path have arrived or timeout passes;
  // true when they have.
  bool AwaitRequests(std::string_view path, size_t count, std::chrono::milliseconds timeout);

  // The prompt policy handed out from now on; none (the default) leaves the
  // member out.
  void SetPromptPolicy(std::optional<FakePromptPolicy> policy);

  // The workloads of an installation, as JSON objects in order.
  void SetWorkloads(std::string_view installation_id, std::vector<std::string> workloads,
                    std::optional<std::string> active);

 private:
  struct Impl;
  explicit FakeControlPlane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_CONTROL_PLANE_H_
