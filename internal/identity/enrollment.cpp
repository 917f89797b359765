/*
 * Builds the pairing create body and its self-signed proof, signs the claim proof, validates
 * requests, control-plane responses, identities, system descriptions, polling secrets and
 * verification URIs, and decodes replies with strict JSON. NewPairingRequest normalises and checks
 * its inputs, wraps the public key as SPKI and signs createProofMessage. validPairingRequest
 * rebuilds that message and verifies it against the key taken back out of the DER.
 * validEnrollmentResponse ties a reply to its request through keyFingerprint. Every refusal is
 * errPairingRequest or false.
 */
#include "internal/identity/enrollment.h"

#include <boost/url/parse.hpp>
#include <vector>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/strict_json.h"
#include "internal/base/time_text.h"
#include "internal/httpclient/client.h"
#include "internal/identity/device_key.h"
#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;

// The exact labels written into, and required in, the Algorithm and Format fields.
constexpr std::string_view kEd25519 = "Ed25519";
constexpr std::string_view kSPKIDer = "spki-der";

// Both bounds are inclusive and count bytes, not code points.
bool BytesBetween(std::string_view s, size_t lo, size_t hi) {
  return s.size() >= lo && s.size() <= hi;
}

// 1 to max bytes, no white space around.
bool TrimmedText(std::string_view s, size_t max) {
  // The maximum is counted in bytes; HasSurroundingSpace rejects leading or trailing white space.
  return BytesBetween(s, 1, max) && !HasSurroundingSpace(s);
}

// Invalid UTF-8 gives false before any counting is done.
bool CodePointsAtMost(std::string_view s, size_t max) {
  return ValidUTF8(s) && CodePointCount(s) <= max;
}

// Matches the C0 range, DEL, and the C1 range 0x80 to 0x9F.
bool LatinControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Scans bytes: bytes up to 0x1F and 0x7F are flagged directly, and other bytes are inspected only
// after a 0xC2 lead. For example, "A" followed by C2 85 returns true, while "é" (C3 A9) passes.
bool HasLatinControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b <= 0x1F || b == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (LatinControl(next)) return true;
    }
  }
  return false;
}


}  // namespace

std::string EnrollmentRequest::keyFingerprint() const {
  // Hashes the decoded DER bytes themselves. For a value that Ed25519SPKI produced, this equals
  // PublicKeyFingerprint of the key.
  auto der = base::Base64Decode(PublicKey.Value);
  if (!der) return {};
  return "sha256:" + base::SHA256Hex(*der);
}

std::string EnrollmentRequest::ToJSON() const { return base::ToJson(*this); }

// Joins the three parts with '\n' and adds no trailing newline, for example prefix, "\n", device
// ID, "\n", key.
std::string createProofMessage(std::string_view device_id, std::string_view idempotency_key) {
  std::string m(kCreateProofPrefix);
  m += '\n';
  m += device_id;
  m += '\n';
  m += idempotency_key;
  return m;
}

base::SecretBytes claimProofMessage(std::string_view pairing_id, std::string_view polling_secret) {
  // The buffer is SecretBytes because it holds the polling secret. It is sized as the prefix plus
  // the two ids plus two newlines, so the copies below fill it exactly.
  base::SecretBytes m(kClaimProofPrefix.size() + pairing_id.size() + polling_secret.size() + 2);
  auto* p = reinterpret_cast<char*>(m.data());
  for (std::string_view part : {kClaimProofPrefix, std::string_view("\n"), pairing_id,
                                std::string_view("\n"), polling_secret}) {
    p = std::copy(part.begin(), part.end(), p);
  }
  return m;
}

base::Result<EnrollmentRequest> NewPairingRequest(std::string_view device_id,
                                                  std::string_view idempotency_key,
                                                  const base::SecretBytes& device_key,
                                                  std::string_view daemon_version,
                                                  const EnrollmentSystem& system) {
  // The identifier is upper-cased before the pattern check and before signing, so the proof covers
  // the upper-case form that validPairingRequest insists on.
  std::string device = ASCIIUpper(TrimSpace(device_id));
  std::string_view key_id = TrimSpace(idempotency_key);
  // The version must be 1 to 64 bytes after trimming.
  std::string_view version = TrimSpace(daemon_version);
  if (!Matches(uuidPattern(), device) || !Matches(uuidPattern(), key_id) ||
      device_key.size() != kDeviceKeySize || !BytesBetween(version, 1, 64) ||
      !validEnrollmentSystem(system)) {
    return base::Fail(errPairingRequest);
  }
  std::string der = Ed25519SPKI(DevicePublicKey(device_key));
  // Cannot be empty once the key size is checked; the test covers it anyway.
  if (der.empty()) return base::Fail(errPairingRequest);
  auto signature = Ed25519Sign(device_key, createProofMessage(device, key_id));
  if (!signature) return base::Fail(errPairingRequest);

  EnrollmentRequest r;
  r.IdempotencyKey = std::string(key_id);
  r.DeviceID = std::move(device);
  r.PublicKey = {std::string(kEd25519), std::string(kSPKIDer), base::Base64Encode(der)};
  r.Proof = {std::string(kEd25519), base::Base64Encode(*signature)};
  r.DaemonVersion = std::string(version);
  r.System = system;
  return r;
}

base::Result<std::string> pairingClaimProof(std::string_view pairing_id,
                                            std::string_view polling_secret,
                                            const base::SecretBytes& device_key) {
  // All inputs are checked before the key is used to sign.
  if (!Matches(uuidPattern(), pairing_id) || !validPollingSecret(polling_secret) ||
      device_key.size() != kDeviceKeySize) {
    return base::Fail(errPairingRequest);
  }
  base::SecretBytes message = claimProofMessage(pairing_id, polling_secret);
  auto signature = Ed25519Sign(device_key, message.view());
  if (!signature) return base::Fail(errPairingRequest);
  return base::Base64Encode(*signature);
}

// Checks run from cheapest to dearest: identifiers and case, text fields and labels, then a
// 128-byte cap on each base64 value before decoding. Last comes the signature check against the
// key extracted from the request's own DER, so a proof made with another key fails.
bool validPairingRequest(const EnrollmentRequest& r) {
  if (!Matches(uuidPattern(), r.DeviceID) || r.DeviceID != ASCIIUpper(r.DeviceID) ||
      !Matches(uuidPattern(), r.IdempotencyKey)) {
    return false;
  }
  if (!TrimmedText(r.DaemonVersion, 64) || !validEnrollmentSystem(r.System)) return false;
  if (r.PublicKey.Algorithm != kEd25519 || r.PublicKey.Format != kSPKIDer ||
      r.Proof.Algorithm != kEd25519) {
    return false;
  }
  if (!BytesBetween(r.PublicKey.Value, 1, 128) || !BytesBetween(r.Proof.Value, 1, 128)) {
    return false;
  }
  auto der = base::Base64Decode(r.PublicKey.Value);
  auto proof = base::Base64Decode(r.Proof.Value);
  if (!der || !proof) return false;
  auto public_key = x509PublicKey(*der);
  if (!public_key) return false;
  return Ed25519Verify(*public_key, createProofMessage(r.DeviceID, r.IdempotencyKey), *proof);
}

bool validEnrollmentResponse(const EnrollmentResponse& response, const EnrollmentRequest& request) {
  const EnrollmentInstallation& in = response.Installation;
  // The device ID is compared without regard to ASCII case, while both IDs must still match the
  // UUID pattern.
  if (!Matches(uuidPattern(), in.ID) || !Matches(uuidPattern(), in.DeviceID) ||
      !EqualFoldASCII(in.DeviceID, request.DeviceID)) {
    return false;
  }
  if (in.Status != "active") return false;
  // An empty fingerprint must not match a request whose key did not decode.
  std::string fingerprint = request.keyFingerprint();
  // The installation's fingerprint must equal the one derived from the key this request sent.
  if (fingerprint.empty() || in.KeyFingerprint != fingerprint) return false;
  if (!validEnrollmentIdentity(response.Identity)) return false;
  // EnrolledAt must parse as RFC 3339; its value is not otherwise checked.
  return base::ParseRFC3339(in.EnrolledAt).has_value();
}

bool validOrganizationName(std::string_view name) {
  // A name made only of white space is refused. The limit is 100 code points, and no C0, DEL or C1
  // control may appear.
  return ValidUTF8(name) && !name.empty() && CodePointCount(name) <= 100 &&
         !TrimSpace(name).empty() && !HasLatinControl(name);
}

bool validEnrollmentIdentity(const EnrollmentIdentity& id) {
  // Limits are in code points: 50 for the organisation ID, 255 for the user ID and 201 for the
  // display name, which may be empty.
  return !id.Auth0OrganizationID.empty() && CodePointsAtMost(id.Auth0OrganizationID, 50) &&
         !id.Auth0UserID.empty() && CodePointsAtMost(id.Auth0UserID, 255) &&
         validOrganizationName(id.OrganizationName) &&
         (id.UserDisplayName.empty() || CodePointsAtMost(id.UserDisplayName, 201));
}

bool validEnrollmentSystem(const EnrollmentSystem& s) {
  // Only the three listed operating system values pass. The other four fields are trimmed text
  // with byte limits of 64, 64, 32 and 64.
  if (s.OperatingSystem != kOperatingSystemMacOS && s.OperatingSystem != kOperatingSystemWindows &&
      s.OperatingSystem != kOperatingSystemLinux) {
    return false;
  }
  return TrimmedText(s.OperatingSystemVersion, 64) && TrimmedText(s.OperatingSystemBuild, 64) &&
         TrimmedText(s.Architecture, 32) && TrimmedText(s.ModelIdentifier, 64);
}

// The secret must match the pattern, decode to exactly 32 bytes, and re-encode to the identical
// text. The round trip rejects spellings that decode to the same bytes but are not canonical. The
// decoded bytes are zeroed before returning.
bool validPollingSecret(std::string_view secret) {
  if (!Matches(secretPattern(), secret)) return false;
  auto raw = base::Base64URLDecode(secret);
  if (!raw || raw->size() != 32) return false;
  bool same = base::Base64URLEncode(*raw) == secret;
  sodium_memzero(raw->data(), raw->size());
  return same;
}

bool validVerificationURI(std::string_view text) {
  // A '#' anywhere in the raw text is refused before parsing. The parsed URI must use https (any
  // letter case), have a non-empty host, no userinfo or query, and a path of exactly
  // /daemon/connect.
  if (!BytesBetween(text, 1, 2048) || text.find('#') != std::string_view::npos) return false;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  boost::urls::url_view u = *parsed;
  return ASCIILower(u.scheme()) == "https" && u.has_authority() && !u.encoded_host().empty() &&
         !u.has_userinfo() && !u.has_fragment() && !u.has_query() &&
         u.encoded_path() == "/daemon/connect";
}

bool safeEnrollmentScheme(boost::urls::url_view url) {
  std::string scheme = ASCIILower(url.scheme());
  if (scheme == "https") return true;
  // Plain http is accepted only for a host that httpclient::IsLoopbackHost accepts.
  return scheme == "http" && httpclient::IsLoopbackHost(url);
}

bool sameEnrollmentTime(std::string_view a, std::string_view b) {
  auto ta = base::ParseRFC3339(a);
  auto tb = base::ParseRFC3339(b);
  // Compares instants, so two texts with different offsets that name the same moment are equal;
  // either text failing to parse gives false.
  return ta && tb && *ta == *tb;
}

base::Result<json::value> decodeStrictJSON(std::string_view bytes) {
  return base::DecodeStrictJSON(bytes, errPairingRequest);
}

base::Result<json::value> DecodeExactJSON(std::string_view bytes,
                                          std::span<const std::string_view> names) {
  // Strict first: for a document that passes it (no repeated names), the
  // exact-member rule reads the same as on the raw text.
  PARVEL_ASSIGN_OR_RETURN(json::value v, decodeStrictJSON(bytes));
  // A missing name, or a member not in names, gives errPairingRequest.
  if (!base::HasExactMembers(v, names)) return base::Fail(errPairingRequest);
  return v;
}

base::Result<EnrollmentIdentity> DecodeEnrollmentIdentity(const json::value& v) {
  static constexpr auto kTable = EnrollmentIdentity::JsonMembers();
  // The key is taken from the member table, so the JSON name is spelled in one place only.
  static constexpr std::string_view kDisplayName =
      kTable.KeyOf(&EnrollmentIdentity::UserDisplayName);
  EnrollmentIdentity out;
  // The value must be an object and read strictly into out before the display-name rule below is
  // applied.
  if (!v.is_object() || !base::ReadStrictJson(v, out)) return base::Fail(errPairingRequest);
  const json::value* display = v.as_object().if_contains(kDisplayName);
  if (display != nullptr) {
    const json::string* s = display->if_string();
    // When present, the display name must be a non-empty string of at most 201 code points, so an
    // explicit "" is refused even though omitting the member is allowed.
    if (s == nullptr || s->empty() || !CodePointsAtMost(*s, 201)) {
      return base::Fail(errPairingRequest);
    }
  }
  // Every member spelled exactly; the display name only when present.
  std::vector<std::string_view> names;
  for (std::string_view key : kTable.Keys()) {
    // The display name is added to the required set only when it is present, so HasExactMembers
    // neither demands it when absent nor rejects it when present.
    if (key != kDisplayName || display != nullptr) names.push_back(key);
  }
  if (!base::HasExactMembers(v, names)) return base::Fail(errPairingRequest);
  return out;
}

base::Status EnrollmentIdentityForm::Read(const json::value& in, EnrollmentIdentity& out,
                                          const base::JsonReadRules&) {
  // The identity member inside an EnrollmentResponse goes through this form, so it gets the same
  // rule as a standalone identity.
  PARVEL_ASSIGN_OR_RETURN(out, DecodeEnrollmentIdentity(in));
  return base::Ok();
}

base::Result<EnrollmentResponse> DecodeEnrollmentResponse(const json::value& v) {
  EnrollmentResponse out;
  // Expects an already decoded value; its identity member is read through EnrollmentIdentityForm.
  PARVEL_RETURN_IF_ERROR(base::ReadStrictJson(v, out));
  return out;
}

base::Result<PairingCreateReply> DecodePairingCreateReply(std::string_view bytes) {
  return base::FromStrictJson<PairingCreateReply>(bytes, errPairingRequest);
}

base::Result<PairingClaimReply> DecodePairingClaimReply(std::string_view bytes) {
  return base::FromStrictJson<PairingClaimReply>(bytes, errPairingRequest);
}

}  // namespace parvel::identity
