// Ingest grant checks and the grant operations of the device authorization.
#include "internal/identity/ingest_grant.h"

#include <boost/json/value.hpp>

#include "internal/base/encoding.h"
#include "internal/identity/device_key.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kGrantType = "parvel-ingest-grant+jws";
constexpr std::string_view kSPKIPrefixText = "MCowBQYDK2VwAyEA";
constexpr size_t kSPKISize = 44;

std::optional<base::Time> GrantTime(const json::object& o, std::string_view name) {
  const json::string* s = o.at(name).if_string();
  if (s == nullptr || !Matches(grantTimestamp(), *s)) return std::nullopt;
  auto t = base::ParseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

bool TextOfLength(const json::string* s, size_t max_code_points) {
  return s != nullptr && !s->empty() && ValidUTF8(*s) && CodePointCount(*s) <= max_code_points;
}

}  // namespace

base::Result<IngestGrant> ParseIngestGrant(std::string_view token, base::Time now, const ActiveBinding& binding,
                                           const Authorization& authorization) {
  const auto refuse = [] { return base::Fail(ErrIngestGrant); };
  auto jws = SplitCompactJWS(token, kMaxGrantTokenChars);
  if (!jws) return refuse();

  std::optional<std::string> kid = CompactJWSKeyID(jws->header, kGrantType);
  if (!kid) return refuse();

  auto payload = DecodeExactJSON(jws->payload, {"version", "algorithm", "keyId", "audience", "state",
                                                "installationId", "deviceId", "auth0OrganizationId",
                                                "auth0UserId", "authorizationRevision", "publicKeySpki",
                                                "keyFingerprint", "issuedAt", "expiresAt"});
  if (!payload) return refuse();
  const json::object& o = payload->as_object();
  auto text = [&](std::string_view name) { return o.at(name).if_string(); };
  auto equals = [&](std::string_view name, std::string_view want) {
    const json::string* s = text(name);
    return s != nullptr && *s == want;
  };

  const json::value& version = o.at("version");
  if (!version.is_int64() || version.get_int64() != 1) return refuse();
  if (!equals("algorithm", "Ed25519") || !equals("keyId", *kid) ||
      !equals("audience", "parvel-ingest") || !equals("state", "active")) {
    return refuse();
  }
  const json::string* installation = text("installationId");
  const json::string* device = text("deviceId");
  if (installation == nullptr || device == nullptr || !Matches(grantUUID(), *installation) ||
      !Matches(grantUUID(), *device) || *installation != ASCIILower(binding.InstallationID) ||
      *device != ASCIILower(binding.DeviceID)) {
    return refuse();
  }
  const json::string* organization = text("auth0OrganizationId");
  const json::string* user = text("auth0UserId");
  if (!TextOfLength(organization, 50) || !TextOfLength(user, 255) || *organization != binding.Auth0OrganizationID ||
      *user != binding.Auth0UserID) {
    return refuse();
  }

  const json::value& revision = o.at("authorizationRevision");
  if (authorization.State != "active" || !revision.is_int64() || revision.get_int64() < 1 ||
      static_cast<uint64_t>(revision.get_int64()) > kMaxJSONInteger ||
      revision.get_int64() != authorization.Revision ||
      !EqualFoldASCII(authorization.InstallationID, binding.InstallationID) ||
      !EqualFoldASCII(authorization.DeviceID, binding.DeviceID)) {
    return refuse();
  }

  const json::string* spki_text = text("publicKeySpki");
  if (spki_text == nullptr || !spki_text->starts_with(kSPKIPrefixText)) return refuse();
  auto spki = base::Base64Decode(*spki_text);
  if (!spki || spki->size() != kSPKISize || base::Base64Encode(*spki) != *spki_text || !x509PublicKey(*spki)) {
    return refuse();
  }
  const std::string fingerprint = "sha256:" + base::HexEncode(SHA256(*spki));
  if (!equals("keyFingerprint", fingerprint) || fingerprint != binding.KeyFingerprint) return refuse();

  auto issued = GrantTime(o, "issuedAt");
  auto expires = GrantTime(o, "expiresAt");
  if (!issued || !expires || *issued > now + 5s || !(*expires > now) || !(*expires > *issued) ||
      base::TimeBetween(*issued, *expires) > 60s) {
    return refuse();
  }

  IngestGrant g;
  g.Compact = std::string(token);
  g.ExpiresAt = *expires;
  g.installationID = std::string(*installation);
  g.deviceID = std::string(*device);
  g.organizationID = std::string(*organization);
  g.userID = std::string(*user);
  g.fingerprint = fingerprint;
  g.revision = revision.get_int64();
  g.issuedAt = *issued;
  return g;
}

// --- the device authorization's grant operations ----------------------------------

bool DeviceAuthorization::GrantUsableLocked(const DeviceRequest& r) const {
  if (!CanUploadLocked(r) || r.Binding.Revision != durable_.Active->Revision) return false;
  const identity::IngestGrant& g = ingest_grant_;
  const base::Time now = NowLocked();
  if (g.Compact.empty() || !(now < g.ExpiresAt) || g.issuedAt > now + 5s) return false;
  if (g.revision != authorization_.Revision || g.revision != durable_.Active->Revision) return false;
  return g.installationID == ASCIILower(r.Binding.InstallationID) && g.deviceID == ASCIILower(r.Binding.DeviceID) &&
         g.organizationID == r.Binding.Auth0OrganizationID && g.userID == r.Binding.Auth0UserID &&
         g.fingerprint == r.Binding.KeyFingerprint;
}

std::pair<identity::IngestGrant, bool> DeviceAuthorization::IngestGrant(const DeviceRequest& request) const {
  Locked lock(this);
  if (!GrantUsableLocked(request)) return {identity::IngestGrant{}, false};
  return {ingest_grant_, true};
}

base::Result<IngestUpload> DeviceAuthorization::IngestContext(const base::Context& parent,
                                                              const DeviceRequest& request) {
  Locked lock(this);
  if (parent.Done() || !GrantUsableLocked(request)) return base::Fail(ErrIngestGrant);
  const base::Time now = NowLocked();
  base::Time deadline = now;  // an unreadable valid-until time ends the upload at once
  if (auto until = base::ParseRFC3339(authorization_.ValidUntil)) deadline = std::min(ingest_grant_.ExpiresAt, *until);
  auto delay = std::chrono::duration_cast<base::Context::Clock::duration>(deadline - now);
  auto [ctx, cancel] = base::Context::WithTimeout(parent, delay);
  const uint64_t id = NextSendLocked();
  grant_sends_.emplace(id, cancel);
  return IngestUpload{ctx, ingest_grant_, SendLease(this, id, std::move(cancel))};
}

void DeviceAuthorization::RejectIngestGrant(const DeviceRequest& request, std::string_view token) {
  Locked lock(this);
  // A late refusal of an older token must not drop a newer one.
  if (!GrantUsableLocked(request) || ingest_grant_.Compact != token) return;
  ingest_grant_ = {};
  auto grants = std::exchange(grant_sends_, {});
  for (auto& [id, cancel] : grants) {
    if (cancel) cancel();
  }
}

}  // namespace parvel::identity
