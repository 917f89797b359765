// Test fixtures for the pairing lifecycle, the organization switch, the
// ingest grant and the prompt policy: an in-memory secure store, compact
// token builders and a device connected through the real grant parser.
#ifndef PARVEL_INTERNAL_IDENTITY_PAIRING_TESTING_H_
#define PARVEL_INTERNAL_IDENTITY_PAIRING_TESTING_H_

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/json_writer.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/identity/device_key.h"
#include "internal/identity/ingest_grant.h"
#include "internal/platform/secure_store.h"

namespace parvel::identity {

// The secure store is a platform facility; this one keeps values in memory
// and can refuse deletes.
class MemorySecureStore : public platform::SecureStore {
 public:
  // The injected failure is checked before the lookup, so while FailDelete(true) is set even a
  // missing account reports ErrInjected rather than ErrSecureValueNotFound.
  base::Status Delete(const base::Context&, std::string_view account) override {
    std::lock_guard lock(mu_);
    if (fail_delete_) return base::Fail(ErrInjected);
    // erase returns the number of entries removed, so zero means the account was never stored or
    // was already deleted.
    if (values_.erase(std::string(account)) == 0) return base::Fail(platform::ErrSecureValueNotFound);
    return base::Ok();
  }
  base::Result<base::SecretBytes> Get(const base::Context&, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(account));
    if (it == values_.end()) return base::Fail(platform::ErrSecureValueNotFound);
    // Each Get builds a fresh SecretBytes from the stored string; the map entry stays in place.
    return base::SecretBytes(it->second);
  }
  base::Status Put(const base::Context&, std::string_view account, std::string_view value) override {
    std::lock_guard lock(mu_);
    // A second Put for the same account overwrites the value without error.
    values_[std::string(account)] = std::string(value);
    return base::Ok();
  }
  // A check outside the SecureStore interface, so a test can see whether the code under test wrote
  // or removed an account.
  bool Has(std::string_view account) {
    std::lock_guard lock(mu_);
    return values_.contains(std::string(account));
  }
  // The setting stays in force until it is reset with false, and it affects Delete only.
  void FailDelete(bool fail) {
    std::lock_guard lock(mu_);
    fail_delete_ = fail;
  }

 private:
  // Every member function takes this lock, which covers both values_ and fail_delete_.
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  bool fail_delete_ = false;
};

inline std::string B64URL(std::string_view s) { return base::Base64URLEncode(s); }

// header.payload.signature, each segment base64url of the given bytes.
inline std::string CompactToken(std::string_view header, std::string_view payload, size_t signature_bytes = 64) {
  // The signature is one repeated byte because SplitCompactJWS examines only its length and
  // demands 64 bytes; passing another size builds a token that is refused on that rule.
  return B64URL(header) + "." + B64URL(payload) + "." + B64URL(std::string(signature_bytes, '\x5a'));
}

// Keys are written in the order alg, kid, typ; CompactJWSKeyID accepts a header only with alg
// "EdDSA", a non-empty kid and typ equal to the expected type.
inline std::string JoseHeader(std::string_view typ, std::string_view alg = "EdDSA", std::string_view kid = "k1") {
  base::JsonWriter w;
  w.BeginObject().Key("alg").String(alg).Key("kid").String(kid).Key("typ").String(typ).EndObject();
  return w.str();
}

// A device key and the binding enrolled with it.
struct KeyedBinding {
  base::SecretBytes key;
  ActiveBinding binding;
  std::string spki_base64;
};

inline KeyedBinding MakeKeyedBinding() {
  KeyedBinding kb;
  // The generated key is dereferenced without a check, so a failed key generation stops the test
  // here.
  kb.key = std::move(*GenerateDeviceKey());
  kb.binding = MakeBinding();
  // The fingerprint and the SPKI come from the same key, so grant claims built from this binding
  // describe the key the device holds.
  kb.binding.KeyFingerprint = DeviceKeyFingerprint(kb.key);
  kb.spki_base64 = base::Base64Encode(Ed25519SPKI(DevicePublicKey(kb.key)));
  return kb;
}

// The claims of a grant; tests change one and encode.
struct GrantClaims {
  // kid goes into the JOSE header through Token, while key_id is the payload's "keyId"; a test can
  // change either one on its own.
  std::string kid = "k1";
  int64_t version = 1;
  std::string algorithm = "Ed25519";
  std::string key_id = "k1";
  std::string audience = "parvel-ingest";
  std::string state = "active";
  std::string installation_id;
  std::string device_id;
  std::string organization_id;
  std::string user_id;
  // Revision 2 matches the revision that ConnectedDevice::Sync sends in its authorization.
  int64_t revision = 2;
  std::string spki;
  std::string fingerprint;
  std::string issued_at;
  std::string expires_at;
  std::string typ = "parvel-ingest-grant+jws";

  // Installation and device IDs are lower-cased to the form the parsers compare. With issue time T
  // and the default lifetime, expiresAt is formatted as T+30s.
  GrantClaims(const KeyedBinding& kb, base::Time issued, std::chrono::nanoseconds lifetime = 30s)
      : installation_id(ASCIILower(kb.binding.InstallationID)),
        device_id(ASCIILower(kb.binding.DeviceID)),
        organization_id(kb.binding.Auth0OrganizationID),
        user_id(kb.binding.Auth0UserID),
        spki(kb.spki_base64),
        fingerprint(kb.binding.KeyFingerprint),
        issued_at(base::FormatRecordTime(issued)),
        expires_at(base::FormatRecordTime(issued + lifetime)) {}

  std::string Payload() const {
    base::JsonWriter w;
    w.BeginObject()
        .Key("version").Int(version)
        .Key("algorithm").String(algorithm)
        .Key("keyId").String(key_id)
        .Key("audience").String(audience)
        .Key("state").String(state)
        .Key("installationId").String(installation_id)
        .Key("deviceId").String(device_id)
        .Key("auth0OrganizationId").String(organization_id)
        .Key("auth0UserId").String(user_id)
        .Key("authorizationRevision").Int(revision)
        .Key("publicKeySpki").String(spki)
        .Key("keyFingerprint").String(fingerprint)
        .Key("issuedAt").String(issued_at)
        .Key("expiresAt").String(expires_at)
        .EndObject();
    return w.str();
  }
  std::string Token() const { return CompactToken(JoseHeader(typ, "EdDSA", kid), Payload()); }
};

// The claims of a prompt policy.
struct PolicyClaims {
  int64_t version = 1;
  std::string audience = "parvel-prompt-reporting";
  std::string installation_id;
  std::string device_id;
  std::string organization_id;
  std::string user_id;
  bool available = true;
  bool enabled = true;
  // A fixed lower-case UUID that ParsePromptPolicy accepts; reset() makes Payload write projectId
  // as JSON null.
  std::optional<std::string> project_id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  int64_t revision = 1;
  // Both times are set by the constructor; these zeros are only the declared defaults.
  int64_t issued_at = 0;
  int64_t expires_at = 0;
  std::string typ = "parvel-prompt-policy+jws";

  // Times are Unix milliseconds. The default 30000 ms lifetime lies inside the parser's 60000 ms
  // cap: issued 1,000 gives expiresAt 31,000.
  PolicyClaims(const ActiveBinding& b, int64_t issued_ms, int64_t lifetime_ms = 30000)
      : installation_id(ASCIILower(b.InstallationID)),
        device_id(ASCIILower(b.DeviceID)),
        organization_id(b.Auth0OrganizationID),
        user_id(b.Auth0UserID),
        issued_at(issued_ms),
        expires_at(issued_ms + lifetime_ms) {}

  std::string Payload() const {
    base::JsonWriter w;
    w.BeginObject()
        .Key("version").Int(version)
        .Key("audience").String(audience)
        .Key("installationId").String(installation_id)
        .Key("deviceId").String(device_id)
        .Key("auth0OrganizationId").String(organization_id)
        .Key("auth0UserId").String(user_id)
        .Key("available").Bool(available)
        .Key("enabled").Bool(enabled)
        .Key("projectId");
    // The "projectId" key is written before this branch, so the member is always present as either
    // a string or null; null is the one value HasPolicyMembers permits for it.
    if (project_id) {
      w.String(*project_id);
    } else {
      w.Null();
    }
    w.Key("revision").Int(revision).Key("issuedAt").Int(issued_at).Key("expiresAt").Int(expires_at).EndObject();
    return w.str();
  }
  // Uses JoseHeader's defaults, kid "k1" and alg "EdDSA".
  std::string Token() const { return CompactToken(JoseHeader(typ), Payload()); }
};

inline int64_t Ms(base::Time t) { return UnixMillis(t); }

// A device signed in and connected by a policy sync carrying a real grant;
// the binding is enrolled with kb's key, revision 2 after the sync.
struct ConnectedDevice {
  DeviceEnv env;
  // Members are initialized in declaration order, so env and kb exist before the constructor body
  // reads them.
  KeyedBinding kb = MakeKeyedBinding();
  std::unique_ptr<DeviceAuthorization> da;
  std::string grant;

  explicit ConnectedDevice(std::string policy = {}) {
    ActiveBinding b = kb.binding;
    // The stored binding starts at revision 1, confirmed a minute before T0, so the sync below
    // raises it to revision 2.
    b.Revision = 1;
    b.LastConfirmedAt = base::FormatRecordTime(T0() - 60s);
    env.SeedBinding(b);
    env.SeedLogin("enabled", 3, ASCIILower(kInstallationID));
    DeviceAuthorizationOptions options;
    options.clock = env.clock.AsClock();
    // The real ParseIngestGrant checks the grant, so tokens built by GrantClaims pass through the
    // same rules as any other grant.
    options.ingest_grant_parser = ParseIngestGrant;
    auto made = NewDeviceAuthorization(base::Context::Background(), env.Store(), std::move(options));
    EXPECT_TRUE(made.has_value());
    da = std::move(*made);
    // The grant is issued at the current fake time with revision 2, matching the authorization
    // that Sync sends.
    grant = GrantClaims(kb, env.clock.Now()).Token();
    Sync(policy);
  }

  // A policy sync at the current time with a fresh grant of revision 2.
  base::Status Sync(std::string policy, std::string grant_text = {}) {
    // An empty grant_text keeps the previous grant, so repeated syncs reuse one token unless a
    // test passes a new one.
    if (!grant_text.empty()) grant = grant_text;
    PolicySync sync;
    sync.Authorization = ActiveAuthorization(env.clock.Now(), 2);
    sync.IngestAdmissionGrant = grant;
    sync.PromptReportingPolicy = std::move(policy);
    // The request is taken fresh from da, so it carries the epoch and login generation that
    // ApplyPolicy compares.
    auto request = da->Request();
    EXPECT_TRUE(request.has_value());
    auto applied = da->ApplyPolicy(base::Context::Background(), *request, sync);
    // The error text is printed only on failure; the status is still returned so callers can
    // inspect a refusal.
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().Text());
    return applied;
  }
  // Dereferences without a check, so it is meant for a device that is already connected.
  DeviceRequest Request() { return *da->Request(); }
};

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_PAIRING_TESTING_H_
