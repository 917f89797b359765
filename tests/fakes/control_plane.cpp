#include "tests/fakes/control_plane.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <deque>

#include "internal/base/encoding.h"
#include "internal/base/json_writer.h"
#include "tests/fakes/device_requests.h"

namespace parvel::fakes {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kPairings = "/v1/device-pairings";
constexpr std::string_view kClaim = "/v1/device-pairings/claim";
constexpr std::string_view kCancel = "/v1/device-pairings/cancel";
constexpr std::string_view kConfirm = "/v1/device-installations/confirm";
constexpr std::string_view kPolicy = kPolicySyncPath;
constexpr std::string_view kReassignment = "/v1/device-installations/reassignment-status";
constexpr std::string_view kWorkloads = "/v1/device-installations/workloads";
constexpr std::string_view kActiveWorkload = "/v1/device-installations/active-workload";
constexpr std::string_view kVerificationURI = "https://control-plane.example/daemon/connect";
constexpr std::string_view kOrganizationID = "org_fake";
constexpr std::string_view kUserID = "auth0|fake-user";
constexpr int64_t kResumeInterval = 5;

// Fills n bytes from libsodium's generator, so sodium_init must have run; Start does that first.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

// Builds a random UUID: byte 6 gets version 4 in its high nibble and byte 8 gets the 10 variant
// bits, then the 32 hex digits are split 8-4-4-4-12.
std::string RandomUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// Ten symbols from a 32-character alphabet that leaves out I, L, O and U, with a dash after the
// fifth, e.g. "7K2QX-M9TR4" (11 characters in all).
std::string RandomUserCode() {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string code;
  for (int i = 0; i < 10; ++i) {
    if (i == 5) code += '-';
    code += kAlphabet[randombytes_uniform(static_cast<uint32_t>(kAlphabet.size()))];
  }
  return code;
}

// Accepts only the 36-character form with dashes at 8, 13, 18 and 23 and lowercase hex elsewhere;
// an uppercase digit fails.
bool CanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Seconds(base::Time t) { return base::FormatSecondsTime(t); }

std::optional<json::value> ParseJSON(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

// Yields an empty string when v is not an object, the key is absent or its value is not a string,
// so callers cannot tell those cases apart.
std::string Text(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (o == nullptr) return {};
  const json::value* m = o->if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// An error reply whose body is just {"code":...}, with no extra headers.
FakeReply Code(int status, std::string_view code) {
  base::JsonWriter w;
  w.BeginObject().Key("code").String(code).EndObject();
  return {status, w.str(), {}};
}

}  // namespace

// Holds all fake state; every member below options and server is read or written only under mu,
// except log, which Requests and AwaitRequests reach without it.
struct FakeControlPlane::Impl {
  ControlPlaneOptions options;
  std::unique_ptr<httpserver::LoopbackServer> server;
  std::string grant_key;  // 64 bytes: signs the ingest grants

  // Handle keeps mu for the whole of dispatch and reply substitution, so requests are handled one
  // at a time.
  std::mutex mu;
  RequestLog log;
  std::map<std::string, FakePairing> pairings;            // by id
  // Filled for both fresh and resume pairings, so claim and cancel find either kind by the bearer
  // secret.
  std::map<std::string, std::string> pairing_by_secret;   // secret -> id
  // Only Create fills this, keyed by the header exactly as sent; resume pairings never replay.
  std::map<std::string, std::string> pairing_by_key;      // idempotency key -> id
  // Raw 32-byte keys of fresh pairings, for their claim proofs and for the installation Approve
  // creates; resume pairings use their installation's key instead.
  std::map<std::string, std::string> pairing_keys;        // pairing id -> public key
  std::map<std::string, FakeInstallation> installations;  // by id
  // One nonce set shared by all installations, passed to every device signature check.
  std::set<std::string> nonces;
  // Per-path queues: each queued reply replaces exactly one answer and then is gone, and a
  // non-empty queue wins over an outage.
  std::map<std::string, std::deque<FakeReply>> injected;
  // std::less<> lets EndOutage look up by string_view without building a string.
  std::map<std::string, FakeReply, std::less<>> outages;
  std::string last_pairing;
  struct Workloads {
    std::vector<std::string> items;
    std::optional<std::string> active;
  };
  std::map<std::string, Workloads> workloads;
  // When set, confirm and policy replies also carry a signed prompt-reporting token.
  std::optional<FakePromptPolicy> prompt_policy;

  httpserver::Response Handle(httpserver::Request& request);

  // Each handler fills refusal when a check fails and answers.
  FakeReply Create(const ControlPlaneRequest& r, std::string& refusal);
  FakeReply ResumeCreate(const ControlPlaneRequest& r, FakeInstallation& inst, std::string& refusal);
  FakeReply ClaimOrCancel(const ControlPlaneRequest& r, bool claim, std::string& refusal);
  FakeReply Signed(const ControlPlaneRequest& r, std::string& refusal);
  FakeInstallation* CheckSignature(const ControlPlaneRequest& r, std::string& refusal);

  std::string BindingJSON(const FakeInstallation& inst) const;
  std::string AuthorizationJSON(const FakeInstallation& inst, bool revoked) const;
  std::string GrantToken(const FakeInstallation& inst) const;
  std::string PromptPolicyToken(const FakeInstallation& inst, const FakePromptPolicy& policy) const;
  FakeReply RevokedLocked(const FakeInstallation& inst) const;
  // Expiry is lazy: a pending pairing past expires_at turns expired only when this runs, which is
  // only from ClaimOrCancel, so LastPairing and Approve can still see it as pending.
  void ExpireLocked(FakePairing& p) const {
    if (p.state == "pending" && !(base::Now() < p.expires_at)) p.state = "expired";
  }
};

// Status is always "active" here and deviceId is written as stored, unlike the lowercased form in
// authorization replies.
std::string FakeControlPlane::Impl::BindingJSON(const FakeInstallation& inst) const {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("installation").BeginObject();
  w.Key("id").String(inst.id);
  w.Key("deviceId").String(inst.device_id);
  w.Key("status").String("active");
  w.Key("enrolledAt").String(inst.enrolled_at);
  w.Key("keyFingerprint").String(inst.fingerprint);
  w.EndObject();
  w.Key("identity").BeginObject();
  w.Key("auth0OrganizationId").String(kOrganizationID);
  w.Key("auth0UserId").String(kUserID);
  w.Key("organizationName").String(options.organization_name);
  w.Key("userDisplayName").String(options.user_display_name);
  w.EndObject();
  w.EndObject();
  return w.str();
}

// A revoked answer is valid until now and asks for a resync in 30 seconds; an active one is valid
// 30 seconds and uses the configured sync interval.
std::string FakeControlPlane::Impl::AuthorizationJSON(const FakeInstallation& inst,
                                                      bool revoked) const {
  const base::Time now = base::Now();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("installationId").String(inst.id);
  w.Key("deviceId").String(Lower(inst.device_id));
  w.Key("state").String(revoked ? "revoked" : "active");
  w.Key("reason").String(revoked ? "revoked" : "authorized");
  w.Key("revision").Int(inst.revision);
  w.Key("checkedAt").String(Seconds(now));
  w.Key("authorization_valid_until").String(Seconds(revoked ? now : now + 30s));
  w.Key("nextSyncSeconds").Int(revoked ? 30 : options.next_sync_seconds);
  w.Key("reassignmentAllowed").Bool(inst.reassignment_allowed);
  w.EndObject();
  return w.str();
}

// Mints a grant signed with grant_key that lives 60 seconds from now and carries the
// installation's current revision and key.
std::string FakeControlPlane::Impl::GrantToken(const FakeInstallation& inst) const {
  const base::Time now = base::Now();
  GrantClaims claims;
  claims.installation_id = inst.id;
  claims.device_id = Lower(inst.device_id);
  claims.organization_id = std::string(kOrganizationID);
  claims.user_id = std::string(kUserID);
  claims.revision = inst.revision;
  claims.public_key = inst.public_key;
  claims.fingerprint = inst.fingerprint;
  claims.issued_at = now;
  claims.expires_at = now + 60s;
  return MintIngestGrant(claims, grant_key);
}

// Times here are epoch milliseconds, so the token expires 60000 ms after issue; an empty
// project_id is written as JSON null.
std::string FakeControlPlane::Impl::PromptPolicyToken(const FakeInstallation& inst,
                                                      const FakePromptPolicy& policy) const {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
  base::JsonWriter p;
  p.BeginObject();
  p.Key("version").Int(1).Key("audience").String("parvel-prompt-reporting");
  p.Key("installationId").String(inst.id).Key("deviceId").String(Lower(inst.device_id));
  p.Key("auth0OrganizationId").String(kOrganizationID).Key("auth0UserId").String(kUserID);
  p.Key("available").Bool(true).Key("enabled").Bool(policy.enabled).Key("projectId");
  policy.project_id.empty() ? (void)p.Null() : (void)p.String(policy.project_id);
  p.Key("revision").Int(policy.revision);
  p.Key("issuedAt").Int(now).Key("expiresAt").Int(now + 60000);
  p.EndObject();
  return SignCompactJWS("parvel-prompt-policy+jws", p.str(), grant_key);
}

// Locked means the caller holds mu; the reply is a 403 carrying a revoked authorization.
FakeReply FakeControlPlane::Impl::RevokedLocked(const FakeInstallation& inst) const {
  base::JsonWriter w;
  w.BeginObject().Key("code").String("installation_revoked");
  w.Key("authorization").Raw(AuthorizationJSON(inst, true)).EndObject();
  return {403, w.str(), {}};
}

// Arrived parses the raw request before the lock; a parse refusal it reports becomes a 400 without
// running any handler.
httpserver::Response FakeControlPlane::Impl::Handle(httpserver::Request& request) {
  ControlPlaneRequest r = Arrived(request);

  std::unique_lock lock(mu);
  std::string refusal = r.refusal;
  FakeReply reply;
  if (!refusal.empty()) {
    reply = Code(400, "invalid_request");
  } else if (r.method != "POST") {
    refusal = "method " + r.method;
    reply = Code(405, "method_not_allowed");
  } else if (r.path == kPairings && r.Header("Signature")) {
    reply = Signed(r, refusal);
  } else if (r.path == kPairings) {
    reply = Create(r, refusal);
  } else if (r.path == kClaim || r.path == kCancel) {
    reply = ClaimOrCancel(r, r.path == kClaim, refusal);
  } else if (r.path == kConfirm || r.path == kPolicy || r.path == kReassignment ||
             r.path == kWorkloads || r.path == kActiveWorkload) {
    reply = Signed(r, refusal);
  } else {
    refusal = "unknown path";
    reply = Code(404, "not_found");
  }
  // The real handler has already run, so state changes it made stand even when an injected or
  // outage reply is what the device sees.
  if (auto it = injected.find(r.path); it != injected.end() && !it->second.empty()) {
    reply = std::move(it->second.front());
    it->second.pop_front();
  } else if (auto out = outages.find(r.path); out != outages.end()) {
    reply = out->second;
  }
  // The log keeps the handler's refusal but the status and body actually sent, so a test can tell
  // a substituted answer from a refused request.
  r.refusal = std::move(refusal);
  r.status = reply.status;
  r.reply = reply.body;
  log.Add(std::move(r));
  // Unlocked before Answer builds the response, so writing it out does not hold up other requests.
  lock.unlock();
  return Answer(std::move(reply));
}

FakeReply FakeControlPlane::Impl::Create(const ControlPlaneRequest& r, std::string& refusal) {
  refusal = ExactHeaders(r.headers,
                         {"host", "accept", "content-type", "idempotency-key", "content-length"});
  if (refusal.empty() && (r.Header("Accept") != "application/json" ||
                          r.Header("Content-Type") != "application/json")) {
    refusal = "accept or content type";
  }
  const std::string key(r.Header("Idempotency-Key").value_or(""));
  // The key is lowercased only for this check; the proof and the replay map below use it exactly
  // as sent.
  if (refusal.empty() && !CanonicalUUID(Lower(key))) refusal = "idempotency key";
  if (!refusal.empty()) return Code(400, "invalid_pairing_request");

  // The body must be exactly the enrollment request as the device writes it.
  auto doc = ParseJSON(r.body);
  const json::value* pk =
      doc && doc->is_object() ? doc->as_object().if_contains("publicKey") : nullptr;
  const json::value* proof =
      doc && doc->is_object() ? doc->as_object().if_contains("proof") : nullptr;
  const json::value* system =
      doc && doc->is_object() ? doc->as_object().if_contains("system") : nullptr;
  if (pk == nullptr || proof == nullptr || system == nullptr) {
    refusal = "enrollment body shape";
    return Code(400, "invalid_pairing_request");
  }
  const std::string device_id = Text(*doc, "deviceId");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("deviceId").String(device_id);
  w.Key("publicKey").BeginObject();
  w.Key("algorithm").String(Text(*pk, "algorithm")).Key("format").String(Text(*pk, "format"));
  w.Key("value").String(Text(*pk, "value")).EndObject();
  w.Key("proof").BeginObject();
  w.Key("algorithm").String(Text(*proof, "algorithm")).Key("value").String(Text(*proof, "value"));
  w.EndObject();
  w.Key("daemonVersion").String(Text(*doc, "daemonVersion"));
  w.Key("system").BeginObject();
  for (const char* name : {"operatingSystem", "operatingSystemVersion", "operatingSystemBuild",
                           "architecture", "modelIdentifier"}) {
    w.Key(name).String(Text(*system, name));
  }
  w.EndObject().EndObject();
  if (w.str() != r.body) {
    refusal = "enrollment body not exact";
    return Code(400, "invalid_pairing_request");
  }
  auto spki = base::Base64Decode(Text(*pk, "value"));
  auto signature = base::Base64Decode(Text(*proof, "value"));
  // The key must be 44 bytes beginning with kEd25519SPKIPrefix, and the raw key is what follows
  // the prefix.
  if (Text(*pk, "algorithm") != "Ed25519" || Text(*pk, "format") != "spki-der" ||
      Text(*proof, "algorithm") != "Ed25519" || !spki || spki->size() != 44 ||
      !spki->starts_with(kEd25519SPKIPrefix) || !signature) {
    refusal = "public key or proof form";
    return Code(400, "invalid_pairing_request");
  }
  const std::string public_key = spki->substr(kEd25519SPKIPrefix.size());
  if (!VerifyEd25519(public_key, "parvel-device-pairing-create-v1\n" + device_id + "\n" + key,
                     *signature)) {
    refusal = "create proof";
    return Code(400, "invalid_pairing_proof");
  }
  // Replay is checked only after the proof verifies, and returns the stored first reply even if
  // that pairing has since changed state.
  if (auto it = pairing_by_key.find(key); it != pairing_by_key.end()) {
    return {200, pairings.at(it->second).create_reply, {}};
  }

  FakePairing p;
  p.id = RandomUUID();
  p.user_code = RandomUserCode();
  p.polling_secret = base::Base64URLEncode(RandomBytes(32));
  p.state = "pending";
  p.device_id = device_id;
  p.fingerprint = KeyFingerprint(public_key);
  p.idempotency_key = key;
  // pairing_lifetime is not capped here, unlike the 300-second cap on resume pairings.
  p.expires_at = base::Now() + options.pairing_lifetime;
  base::JsonWriter reply;
  reply.BeginObject();
  reply.Key("pairingId").String(p.id).Key("userCode").String(p.user_code);
  reply.Key("pollingSecret").String(p.polling_secret);
  reply.Key("verificationUri").String(kVerificationURI);
  // Nanoseconds, as the control plane may send them.
  reply.Key("expiresAt").String(base::FormatOutboxTime(p.expires_at));
  reply.Key("intervalSeconds").Int(options.pairing_interval);
  reply.EndObject();
  p.create_reply = reply.str();
  pairing_by_secret[p.polling_secret] = p.id;
  pairing_by_key[key] = p.id;
  pairing_keys[p.id] = public_key;
  last_pairing = p.id;
  pairings[p.id] = p;
  return {200, p.create_reply, {}};
}

FakeInstallation* FakeControlPlane::Impl::CheckSignature(const ControlPlaneRequest& r,
                                                         std::string& refusal) {
  // The header set must match exactly; a resume create additionally carries idempotency-key.
  std::set<std::string> names = {
      "host",          "content-type",    "content-digest", "parvel-installation",
      "parvel-device", "signature-input", "signature",      "content-length"};
  if (r.path == kPairings) names.insert("idempotency-key");
  refusal = ExactHeaders(r.headers, names);
  if (!refusal.empty()) return nullptr;
  // Both identity headers must name a known installation, the device one in lowercase.
  auto it = installations.find(std::string(r.Header("Parvel-Installation").value_or("")));
  if (it == installations.end() || r.Header("Parvel-Device") != Lower(it->second.device_id)) {
    refusal = "identity headers";
    return nullptr;
  }
  FakeInstallation& inst = it->second;
  // A revoked installation still passes here; each path decides what revocation means for it.
  refusal = CheckDeviceSignature(r, inst.public_key, inst.fingerprint, nonces);
  return refusal.empty() ? &inst : nullptr;
}

// The body is checked before revocation everywhere below, so a revoked installation sending a
// wrong body gets 400 rather than the 403 revocation reply.
FakeReply FakeControlPlane::Impl::Signed(const ControlPlaneRequest& r, std::string& refusal) {
  FakeInstallation* inst = CheckSignature(r, refusal);
  if (inst == nullptr) return Code(401, "invalid_signature");
  const std::string id = inst->id;
  const std::string device = Lower(inst->device_id);

  auto expect_body = [&](std::string want) {
    if (r.body != want) refusal = "body not exact: " + r.body;
    return refusal.empty();
  };
  base::JsonWriter want;
  if (r.path == kPairings) return ResumeCreate(r, *inst, refusal);
  // Confirm and policy bodies differ only by lastPolicyVersion, which the policy body must carry
  // as 0; both must say promptPolicyVersion 1.
  if (r.path == kConfirm || r.path == kPolicy) {
    want.BeginObject().Key("installationId").String(id).Key("deviceId").String(device);
    if (r.path == kPolicy) want.Key("lastPolicyVersion").Int(0);
    want.Key("promptPolicyVersion").Int(1).EndObject();
    if (!expect_body(want.str())) return Code(400, "invalid_request");
    if (inst->revoked) return RevokedLocked(*inst);
    base::JsonWriter w;
    w.BeginObject();
    // Only confirm returns the binding; policy instead reports policy version 0 as unchanged.
    if (r.path == kConfirm) w.Key("binding").Raw(BindingJSON(*inst));
    w.Key("authorization").Raw(AuthorizationJSON(*inst, false));
    w.Key("ingestAdmissionGrant").String(GrantToken(*inst));
    if (prompt_policy) {
      w.Key("promptReportingPolicy").String(PromptPolicyToken(*inst, *prompt_policy));
    }
    if (r.path == kPolicy) {
      w.Key("policy").BeginObject().Key("version").Int(0).Key("changed").Bool(false).EndObject();
    }
    w.EndObject();
    return {200, w.str(), {}};
  }
  if (r.path == kReassignment) {
    want.BeginObject().Key("installationId").String(id).Key("deviceId").String(device).EndObject();
    if (!expect_body(want.str())) return Code(400, "invalid_request");
    // Reassignment status is only answered for a revoked installation; an active one gets 409.
    if (!inst->revoked) return Code(409, "installation_active");
    base::JsonWriter w;
    w.BeginObject().Key("state").String("revoked");
    w.Key("reassignmentAllowed").Bool(inst->reassignment_allowed).EndObject();
    return {200, w.str(), {}};
  }
  // Workloads: identifiers as the binding stores them, members in name order.
  auto doc = ParseJSON(r.body);
  const std::string selected = doc ? Text(*doc, "workloadId") : std::string();
  want.BeginObject().Key("deviceId").String(inst->device_id).Key("installationId").String(id);
  if (r.path == kActiveWorkload) want.Key("workloadId").String(selected);
  want.EndObject();
  if (!expect_body(want.str())) return Code(400, "invalid_request");
  if (inst->revoked) return RevokedLocked(*inst);
  // operator[] makes an empty entry on first use, so an installation with no SetWorkloads call
  // gets an empty list and a null active id.
  Workloads& list = workloads[id];
  if (r.path == kActiveWorkload) {
    // The chosen id must match an item whose "id" equals it and whose "selectable" is true;
    // otherwise 404 and the active id stays as it was.
    const bool known = std::ranges::any_of(list.items, [&](const std::string& item) {
      auto v = ParseJSON(item);
      return v && Text(*v, "id") == selected && v->as_object().at("selectable") == true;
    });
    if (!known) return Code(404, "workload_not_found");
    list.active = selected;
  }
  base::JsonWriter w;
  w.BeginObject().Key("status").String(r.path == kActiveWorkload ? "selected" : "ready");
  w.Key("activeWorkloadId");
  list.active ? (void)w.String(*list.active) : (void)w.Null();
  w.Key("workloads").BeginArray();
  for (const std::string& item : list.items) w.Raw(item);
  w.EndArray().EndObject();
  return {200, w.str(), {}};
}

// Unlike Create, the idempotency key must already be lowercase, it is checked before the body, and
// no replay map is kept, so each call makes a new pairing.
FakeReply FakeControlPlane::Impl::ResumeCreate(const ControlPlaneRequest& r, FakeInstallation& inst,
                                               std::string& refusal) {
  const std::string key(r.Header("Idempotency-Key").value_or(""));
  base::JsonWriter want;
  want.BeginObject().Key("purpose").String("resume").Key("installationId").String(inst.id);
  want.Key("deviceId").String(Lower(inst.device_id)).Key("idempotencyKey").String(key).EndObject();
  if (!CanonicalUUID(key)) {
    refusal = "resume idempotency key";
    return Code(400, "invalid_idempotency_key");
  }
  if (r.body != want.str()) {
    refusal = "body not exact: " + r.body;
    return Code(400, "invalid_pairing_request");
  }
  if (inst.revoked) return RevokedLocked(inst);
  FakePairing p;
  p.id = RandomUUID();
  p.purpose = "resume";
  p.user_code = RandomUserCode();
  p.polling_secret = base::Base64URLEncode(RandomBytes(32));
  p.state = "pending";
  p.device_id = inst.device_id;
  p.installation_id = inst.id;
  p.fingerprint = inst.fingerprint;
  p.idempotency_key = key;
  // Capped at 300 seconds: a 900-second pairing_lifetime gives 300, a 120-second one gives 120.
  p.expires_at = base::Now() + std::min<std::chrono::seconds>(options.pairing_lifetime, 300s);
  base::JsonWriter reply;
  reply.BeginObject();
  reply.Key("purpose").String("resume").Key("installationId").String(inst.id);
  reply.Key("pairingId").String(p.id).Key("userCode").String(p.user_code);
  reply.Key("pollingSecret").String(p.polling_secret);
  reply.Key("verificationUri").String(kVerificationURI);
  reply.Key("expiresAt").String(base::FormatOutboxTime(p.expires_at));
  // Resume pairings always poll every kResumeInterval (5) seconds, whatever pairing_interval says.
  reply.Key("intervalSeconds").Int(kResumeInterval);
  reply.EndObject();
  p.create_reply = reply.str();
  pairing_by_secret[p.polling_secret] = p.id;
  last_pairing = p.id;
  pairings[p.id] = p;
  return {200, p.create_reply, {}};
}

FakeReply FakeControlPlane::Impl::ClaimOrCancel(const ControlPlaneRequest& r, bool claim,
                                                std::string& refusal) {
  // Claim and cancel carry no body, so Content-Length must be exactly "0" as well as the body
  // empty.
  refusal = ExactHeaders(
      r.headers, {"host", "accept", "authorization", "x-parvel-device-proof", "content-length"});
  if (refusal.empty() && (r.Header("Accept") != "application/json" || !r.body.empty() ||
                          r.Header("Content-Length") != "0")) {
    refusal = "accept, body or length";
  }
  if (!refusal.empty()) return Code(400, "invalid_pairing_request");
  const std::string authorization(r.Header("Authorization").value_or(""));
  // substr(8) drops "Pairing " (8 characters); any other scheme leaves an empty secret, which
  // finds no pairing.
  const std::string secret =
      authorization.starts_with("Pairing ") ? authorization.substr(8) : std::string();
  auto found = pairing_by_secret.find(secret);
  if (found == pairing_by_secret.end()) {
    refusal = "unknown polling secret";
    return Code(403, "invalid_pairing_credentials");
  }
  FakePairing& p = pairings.at(found->second);
  const bool resume = p.purpose == "resume";
  std::string public_key;
  std::string message;
  // Resume proofs sign the installation and lowercased device id as well, with the installation's
  // key; fresh pairings sign only pairing id and secret with the key sent at create.
  if (resume) {
    const FakeInstallation& inst = installations.at(p.installation_id);
    public_key = inst.public_key;
    message = "parvel-device-pairing-resume-claim-v1\n" + p.id + "\n" + p.installation_id + "\n" +
              Lower(inst.device_id) + "\n" + secret;
  } else {
    public_key = pairing_keys.at(p.id);
    message = "parvel-device-pairing-claim-v1\n" + p.id + "\n" + secret;
  }
  auto proof = base::Base64Decode(r.Header("X-Parvel-Device-Proof").value_or(""));
  if (!proof || !VerifyEd25519(public_key, message, *proof)) {
    refusal = "claim proof";
    return Code(403, "invalid_pairing_proof");
  }
  // Runs after the proof check, so a request with a bad proof never moves a pairing to expired.
  ExpireLocked(p);
  if (claim) {
    ++p.claims;
  } else {
    ++p.cancels;
    if (p.state == "pending") p.state = "cancelled";
  }
  std::string state = p.state;
  // A cancel of an approved pairing reports already_used but leaves it approved, so a later claim
  // still gets the binding.
  if (state == "approved" && !claim) state = "already_used";
  if (state == "consumed") state = "already_used";

  base::JsonWriter w;
  w.BeginObject();
  if (resume) {
    w.Key("purpose").String("resume").Key("pairingId").String(p.id);
    w.Key("installationId").String(p.installation_id);
  }
  // Null only for a fresh pairing not yet approved; it is dereferenced only for resume pairings or
  // the approved state, both of which have installation_id set.
  const FakeInstallation* inst =
      p.installation_id.empty() ? nullptr : &installations.at(p.installation_id);
  // A revoked installation overrides the pairing state for resume pairings, whatever that state
  // is.
  if (resume && inst->revoked) {
    w.Key("state").String("revoked").Key("authorization").Raw(AuthorizationJSON(*inst, true));
  } else {
    w.Key("state").String(state);
    if (state == "pending") {
      w.Key("intervalSeconds").Int(resume ? kResumeInterval : options.pairing_interval);
    }
    if (state == "approved") {
      w.Key("binding").Raw(BindingJSON(*inst));
      // One claim hands out the binding: approve, claim gives "approved" with a binding, and the
      // next claim sees consumed, reported as already_used.
      p.state = "consumed";
    }
  }
  w.EndObject();
  return {200, w.str(), {}};
}

FakeControlPlane::FakeControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server's handler holds a raw Impl pointer; resetting it first stops serving before the maps
// and mutex go, which default member order would destroy earlier.
FakeControlPlane::~FakeControlPlane() { impl_->server.reset(); }

base::Result<std::unique_ptr<FakeControlPlane>> FakeControlPlane::Start(
    ControlPlaneOptions options) {
  if (sodium_init() < 0) return base::Fail("libsodium unavailable");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // libsodium's 64-byte secret key also holds the public half, so the separate public buffer is
  // not kept.
  impl->grant_key.resize(crypto_sign_SECRETKEYBYTES);
  std::string unused(crypto_sign_PUBLICKEYBYTES, '\0');
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(unused.data()),
                      reinterpret_cast<unsigned char*>(impl->grant_key.data()));
  // The raw pointer stays valid for the server's life because Impl owns the server and the
  // destructor drops it first.
  Impl* raw = impl.get();
  PARVEL_ASSIGN_OR_RETURN(
      impl->server,
      httpserver::LoopbackServer::Start([raw](httpserver::Request& r) { return raw->Handle(r); }));
  return std::unique_ptr<FakeControlPlane>(new FakeControlPlane(std::move(impl)));
}

std::string FakeControlPlane::URL() const { return impl_->server->URL(); }

// Returns a copy, so later handling does not change what the caller holds.
std::optional<FakePairing> FakeControlPlane::LastPairing() {
  std::lock_guard lock(impl_->mu);
  if (impl_->last_pairing.empty()) return std::nullopt;
  return impl_->pairings.at(impl_->last_pairing);
}

std::optional<FakePairing> FakeControlPlane::Pairing(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pairings.find(std::string(id));
  if (it == impl_->pairings.end()) return std::nullopt;
  return it->second;
}

// Only pending pairings can be approved, judged by the stored state, so one past its time but
// never polled still counts as pending.
base::Status FakeControlPlane::Approve(std::string_view pairing_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pairings.find(std::string(pairing_id));
  if (it == impl_->pairings.end() || it->second.state != "pending") {
    return base::Fail("no pending pairing " + std::string(pairing_id));
  }
  FakePairing& p = it->second;
  // A fresh pairing gets a new installation with a random id and the key sent at create; a resume
  // pairing reuses its existing installation.
  if (p.purpose != "resume") {
    FakeInstallation inst;
    inst.id = RandomUUID();
    inst.device_id = p.device_id;
    inst.public_key = impl_->pairing_keys.at(p.id);
    inst.fingerprint = p.fingerprint;
    inst.enrolled_at = base::FormatRecordTime(base::Now());
    p.installation_id = inst.id;
    impl_->installations[inst.id] = inst;
  }
  p.state = "approved";
  return base::Ok();
}

// Overwrites any state, including approved or consumed.
base::Status FakeControlPlane::Deny(std::string_view pairing_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pairings.find(std::string(pairing_id));
  if (it == impl_->pairings.end()) return base::Fail("no pairing");
  it->second.state = "denied";
  return base::Ok();
}

base::Status FakeControlPlane::Expire(std::string_view pairing_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pairings.find(std::string(pairing_id));
  if (it == impl_->pairings.end()) return base::Fail("no pairing");
  it->second.state = "expired";
  return base::Ok();
}

std::optional<FakeInstallation> FakeControlPlane::Installation(std::string_view id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->installations.find(std::string(id));
  if (it == impl_->installations.end()) return std::nullopt;
  return it->second;
}

base::Status FakeControlPlane::Revoke(std::string_view installation_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->installations.find(std::string(installation_id));
  if (it == impl_->installations.end()) return base::Fail("no installation");
  // Idempotent: the revision bumps only on the first revocation.
  if (!it->second.revoked) {
    it->second.revoked = true;
    ++it->second.revision;
  }
  return base::Ok();
}

base::Status FakeControlPlane::AllowReassignment(std::string_view installation_id, bool allowed) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->installations.find(std::string(installation_id));
  if (it == impl_->installations.end()) return base::Fail("no installation");
  it->second.reassignment_allowed = allowed;
  return base::Ok();
}

// times copies are queued behind any already there; zero or negative adds none.
void FakeControlPlane::Inject(std::string_view path, FakeReply reply, int times) {
  std::lock_guard lock(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->injected[std::string(path)].push_back(reply);
}

// Stays in force for every request to the path until EndOutage, but any queued injected reply is
// used first.
void FakeControlPlane::StartOutage(std::string_view path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->outages.insert_or_assign(std::string(path), std::move(reply));
}

void FakeControlPlane::EndOutage(std::string_view path) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->outages.find(path); it != impl_->outages.end()) impl_->outages.erase(it);
}

// Works on a copy, so the stored installation keeps its revision: stored revision 3 gives a reply
// carrying 4 while the store stays at 3.
FakeReply FakeControlPlane::RevokedReply(std::string_view installation_id) {
  std::lock_guard lock(impl_->mu);
  // at() throws for an unknown installation id.
  FakeInstallation inst = impl_->installations.at(std::string(installation_id));
  // A revocation always carries a newer revision than the device holds.
  ++inst.revision;
  return impl_->RevokedLocked(inst);
}

// The body is 70000 x characters inside {"code":""}, 70011 bytes in all.
FakeReply FakeControlPlane::Oversize(int status) {
  return {status, "{\"code\":\"" + std::string(70000, 'x') + "\"}", {}};
}

// The reply has an empty body; only status and Location matter.
FakeReply FakeControlPlane::Redirect(int status, std::string_view location) {
  return {status, "", {{"Location", std::string(location)}}};
}

std::vector<ControlPlaneRequest> FakeControlPlane::Requests(std::string_view path) {
  return impl_->log.Requests(path);
}

bool FakeControlPlane::AwaitRequests(std::string_view path, size_t count,
                                     std::chrono::milliseconds timeout) {
  return impl_->log.Await(path, count, timeout);
}

void FakeControlPlane::SetPromptPolicy(std::optional<FakePromptPolicy> policy) {
  std::lock_guard lock(impl_->mu);
  impl_->prompt_policy = std::move(policy);
}

// Each item is raw JSON written verbatim into workload replies and parsed for an id and selectable
// flag when a workload is selected.
void FakeControlPlane::SetWorkloads(std::string_view installation_id,
                                    std::vector<std::string> workloads,
                                    std::optional<std::string> active) {
  std::lock_guard lock(impl_->mu);
  impl_->workloads[std::string(installation_id)] = {std::move(workloads), std::move(active)};
}

}  // namespace parvel::fakes
