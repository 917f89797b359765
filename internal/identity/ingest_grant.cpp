// Ingest grant checks and the grant operations of the device authorization.
#include "internal/identity/ingest_grant.h"

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/record.h"
#include "internal/identity/device_key.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

using namespace std::chrono_literals;

// The typ value a grant header must carry. CompactJWSKeyID is given this value, so a header typed
// for another token, such as the prompt policy, yields no kid and the grant is refused.
constexpr std::string_view kGrantType = "parvel-ingest-grant+jws";
// The publicKeySpki claim is checked against this exact text before any decoding, so any other
// leading encoding is refused without being decoded.
constexpr std::string_view kSPKIPrefixText = "MCowBQYDK2VwAyEA";
// The exact number of bytes the decoded SPKI must have. Any other length is refused before the key
// is parsed.
constexpr size_t kSPKISize = 44;

// The claims of a grant, each required and none null.
struct GrantClaims {
  int64_t Version = 0;
  std::string Algorithm;
  std::string KeyID;
  std::string Audience;
  std::string State;
  std::string InstallationID;
  std::string DeviceID;
  std::string OrganizationID;
  std::string UserID;
  int64_t AuthorizationRevision = 0;
  std::string PublicKeySPKI;
  std::string KeyFingerprint;
  std::string IssuedAt;
  std::string ExpiresAt;

  // Maps each JSON member name to its field. Its Keys() list becomes the exact member set that
  // DecodeExactJSON demands, so an extra member, a missing member or a null member fails before
  // any field is compared.
  static constexpr auto JsonMembers() {
    using base::Member;
    using R = GrantClaims;
    return base::MemberTable(Member("version", &R::Version),
                             Member("algorithm", &R::Algorithm),
                             Member("keyId", &R::KeyID),
                             Member("audience", &R::Audience),
                             Member("state", &R::State),
                             Member("installationId", &R::InstallationID),
                             Member("deviceId", &R::DeviceID),
                             Member("auth0OrganizationId", &R::OrganizationID),
                             Member("auth0UserId", &R::UserID),
                             Member("authorizationRevision", &R::AuthorizationRevision),
                             Member("publicKeySpki", &R::PublicKeySPKI),
                             Member("keyFingerprint", &R::KeyFingerprint),
                             Member("issuedAt", &R::IssuedAt),
                             Member("expiresAt", &R::ExpiresAt));
  }
};

// The text must match grantTimestamp() before it is parsed as RFC 3339. The pattern is narrower
// than the parser: the tests show that three fractional digits pass and four are refused.
std::optional<base::Time> GrantTime(std::string_view text) {
  if (!Matches(grantTimestamp(), text)) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// Counts code points, not bytes. A 50-letter name made of multi-byte letters therefore passes the
// limit of 50. Empty text and invalid UTF-8 are always refused.
bool TextOfLength(std::string_view s, size_t max_code_points) {
  return !s.empty() && ValidUTF8(s) && CodePointCount(s) <= max_code_points;
}

}  // namespace

base::Result<IngestGrant> ParseIngestGrant(std::string_view token, base::Time now, const ActiveBinding& binding,
                                           const Authorization& authorization) {
  // All checks share this lambda, so a caller sees the same ErrIngestGrant whichever check failed.
  const auto refuse = [] { return base::Fail(ErrIngestGrant); };
  auto jws = SplitCompactJWS(token, kMaxGrantTokenChars);
  if (!jws) return refuse();

  // Gives the header's kid only when the header carries kGrantType. The kid is compared with the
  // keyId claim further down.
  std::optional<std::string> kid = CompactJWSKeyID(jws->header, kGrantType);
  if (!kid) return refuse();

  // Static, so the key list is built once and reused on every call.
  static constexpr auto kClaims = GrantClaims::JsonMembers().Keys();
  auto payload = DecodeExactJSON(jws->payload, kClaims);
  GrantClaims c;
  if (!payload || !base::ReadStrictJson(*payload, c)) return refuse();

  // Fixed values: version 1, Ed25519, a keyId equal to the header kid, the ingest audience and the
  // active state.
  if (c.Version != 1 || c.Algorithm != "Ed25519" || c.KeyID != *kid || c.Audience != "parvel-ingest" ||
      c.State != "active") {
    return refuse();
  }
  // Each claim is compared with the binding's ID after lowering that ID. An upper-case claim
  // therefore never matches, even where the UUID pattern would accept it.
  if (!Matches(grantUUID(), c.InstallationID) || !Matches(grantUUID(), c.DeviceID) ||
      c.InstallationID != ASCIILower(binding.InstallationID) || c.DeviceID != ASCIILower(binding.DeviceID)) {
    return refuse();
  }
  // The organization may have at most 50 code points and the user at most 255. Both are compared
  // with the binding without folding case.
  if (!TextOfLength(c.OrganizationID, 50) || !TextOfLength(c.UserID, 255) ||
      c.OrganizationID != binding.Auth0OrganizationID || c.UserID != binding.Auth0UserID) {
    return refuse();
  }

  // The authorization must be active, and its revision must equal the claim's, which must lie in
  // 1..kMaxJSONInteger. Its IDs must name the binding's installation and device, ignoring ASCII
  // case. The cast comes after the < 1 test, so only positive values reach it.
  if (authorization.State != "active" || c.AuthorizationRevision < 1 ||
      static_cast<uint64_t>(c.AuthorizationRevision) > kMaxJSONInteger ||
      c.AuthorizationRevision != authorization.Revision ||
      !EqualFoldASCII(authorization.InstallationID, binding.InstallationID) ||
      !EqualFoldASCII(authorization.DeviceID, binding.DeviceID)) {
    return refuse();
  }

  if (!c.PublicKeySPKI.starts_with(kSPKIPrefixText)) return refuse();
  auto spki = base::Base64Decode(c.PublicKeySPKI);
  // Re-encoding the bytes must give back the claim text exactly, so a non-canonical encoding of
  // the same bytes is refused. x509PublicKey must also accept the bytes.
  if (!spki || spki->size() != kSPKISize || base::Base64Encode(*spki) != c.PublicKeySPKI || !x509PublicKey(*spki)) {
    return refuse();
  }
  // Computed from the decoded SPKI bytes, not the base64 text. It must equal both the claimed
  // fingerprint and the binding's fingerprint.
  const std::string fingerprint = "sha256:" + base::SHA256Hex(*spki);
  if (c.KeyFingerprint != fingerprint || fingerprint != binding.KeyFingerprint) return refuse();

  auto issued = GrantTime(c.IssuedAt);
  auto expires = GrantTime(c.ExpiresAt);
  // Issue time may be up to 5 s ahead of now. Expiry must be strictly after now and after issue,
  // and the lifetime at most 60 s. For example, issued at now+4 s with expiry at now+34 s passes;
  // issued at now+6 s fails; expiry equal to now fails.
  if (!issued || !expires || *issued > now + 5s || !(*expires > now) || !(*expires > *issued) ||
      base::TimeBetween(*issued, *expires) > 60s) {
    return refuse();
  }

  IngestGrant g;
  g.Compact = std::string(token);
  g.ExpiresAt = *expires;
  g.installationID = std::move(c.InstallationID);
  g.deviceID = std::move(c.DeviceID);
  g.organizationID = std::move(c.OrganizationID);
  g.userID = std::move(c.UserID);
  // The computed fingerprint is stored; the checks above have already shown it equals the claim.
  g.fingerprint = fingerprint;
  g.revision = c.AuthorizationRevision;
  g.issuedAt = *issued;
  return g;
}

// --- the device authorization's grant operations ----------------------------------

bool DeviceAuthorization::GrantUsableLocked(const DeviceRequest& r) const {
  // The request must still be allowed to upload, and its binding revision must equal the active
  // durable revision.
  if (!CanUploadLocked(r) || r.Binding.Revision != durable_.Active->Revision) return false;
  const identity::IngestGrant& g = ingest_grant_;
  const base::Time now = NowLocked();
  // An empty Compact means no grant is held, as after RejectIngestGrant. Expiry and the 5 s
  // allowance are checked again against the current clock, because the clock can move after
  // parsing.
  if (g.Compact.empty() || !(now < g.ExpiresAt) || g.issuedAt > now + 5s) return false;
  // The revision must still equal both the current authorization and the active binding, so a
  // newer authorization makes an older grant unusable.
  if (g.revision != authorization_.Revision || g.revision != durable_.Active->Revision) return false;
  // The same identity checks as at parsing, this time against the binding of the request in hand.
  return g.installationID == ASCIILower(r.Binding.InstallationID) && g.deviceID == ASCIILower(r.Binding.DeviceID) &&
         g.organizationID == r.Binding.Auth0OrganizationID && g.userID == r.Binding.Auth0UserID &&
         g.fingerprint == r.Binding.KeyFingerprint;
}

// Returns a copy of the held grant; when it is not usable, returns an empty grant paired with
// false.
std::pair<identity::IngestGrant, bool> DeviceAuthorization::IngestGrant(const DeviceRequest& request) const {
  Locked lock(this);
  if (!GrantUsableLocked(request)) return {identity::IngestGrant{}, false};
  return {ingest_grant_, true};
}

bool DeviceAuthorization::HasIngestGrant(const DeviceRequest& request) const {
  Locked lock(this);
  return GrantUsableLocked(request);
}

base::Result<IngestUpload> DeviceAuthorization::IngestContext(const base::Context& parent,
                                                              const DeviceRequest& request) {
  Locked lock(this);
  if (parent.Done() || !GrantUsableLocked(request)) return base::Fail(ErrIngestGrant);
  const base::Time now = NowLocked();
  base::Time deadline = now;  // an unreadable valid-until time ends the upload at once
  // The deadline is the earlier of the grant's expiry and the authorization's valid-until. For
  // example, a grant expiring in 30 s and a valid-until 10 s away give 10 s.
  if (auto until = base::ParseRFC3339(authorization_.ValidUntil)) deadline = std::min(ingest_grant_.ExpiresAt, *until);
  auto delay = std::chrono::duration_cast<base::Context::Clock::duration>(deadline - now);
  auto [ctx, cancel] = base::Context::WithTimeout(parent, delay);
  const uint64_t id = NextSendLocked();
  // The cancel is stored under the send id, so RejectIngestGrant can end this upload.
  grant_sends_.emplace(id, cancel);
  return IngestUpload{ctx, ingest_grant_, SendLease(this, id, std::move(cancel))};
}

void DeviceAuthorization::RejectIngestGrant(const DeviceRequest& request, std::string_view token) {
  Locked lock(this);
  // A late refusal of an older token must not drop a newer one.
  if (!GrantUsableLocked(request) || ingest_grant_.Compact != token) return;
  // This empties Compact, so GrantUsableLocked fails until a new grant is stored.
  ingest_grant_ = {};
  // The map is moved out first, which leaves grant_sends_ empty and lets the loop cancel every
  // upload of the dropped grant from a local copy.
  auto grants = std::exchange(grant_sends_, {});
  for (auto& [id, cancel] : grants) {
    if (cancel) cancel();
  }
}

}  // namespace parvel::identity
