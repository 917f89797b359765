/*
 * Implements the checks the fake cloud services apply to device-signed requests, and the ingest
 * grants the fake control plane mints, with libsodium for SHA-256 and Ed25519 and Boost.JSON for
 * reading grants back. CheckDeviceSignature rebuilds the signature base from a logged request's
 * headers, path and body digest, verifies it against the registered key, and records each nonce in
 * the caller's set so a repeat fails. MintIngestGrant builds the claims payload and signs it
 * through SignCompactJWS. ReadIngestGrant parses only the payload back, without verifying the
 * signature.
 */
#include "tests/fakes/device_requests.h"

#include <sodium.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>

#include "internal/base/encoding.h"
#include "internal/base/json_writer.h"

namespace parvel::fakes {
namespace {

namespace json = boost::json;

// The signature input must start with exactly this list, parentheses included, and the rebuilt
// base names the same components in the same order.
constexpr std::string_view kCoveredComponents =
    R"(("@method" "@authority" "@path" "@query" "content-digest" "parvel-installation" "parvel-device"))";

// A missing key and a non-string value both read as an empty string, so callers cannot tell either
// apart from a present empty string.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* m = o.if_contains(key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  // Each char goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns the 32 raw digest bytes, not text; callers hex- or base64-encode them.
std::string SHA256(std::string_view data) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

// Hashes the 12-byte SPKI prefix plus the 32-byte key, 44 bytes in all, so the result is "sha256:"
// followed by 64 hex digits.
std::string KeyFingerprint(std::string_view public_key) {
  return "sha256:" +
         base::HexEncode(SHA256(std::string(kEd25519SPKIPrefix) + std::string(public_key)));
}

bool VerifyEd25519(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Wrong lengths are rejected here, because libsodium reads fixed-size buffers from these
  // pointers.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(
             reinterpret_cast<const unsigned char*>(signature.data()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
             reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

// The expected names must be lower case, since they are compared with lowered header names. The
// set is taken by value, so erasing consumes only the local copy. Headers are checked in
// alphabetical order, so the first problem found in that order is the one reported; for example,
// "Host" plus "host" gives "header host repeated".
std::string ExactHeaders(const std::vector<httpserver::Header>& headers,
                         std::set<std::string> names) {
  std::map<std::string, int> seen;
  for (const auto& h : headers) ++seen[Lower(h.name)];
  for (const auto& [name, count] : seen) {
    if (count != 1) return "header " + name + " repeated";
    if (!names.erase(name)) return "unexpected header " + name;
  }
  if (!names.empty()) return "missing header " + *names.begin();
  return {};
}

// The checks run in a fixed order and the first failure's reason is returned. The nonce is
// recorded before the key id and signature are checked, so a request that fails those still uses
// up its nonce.
std::string CheckDeviceSignature(const LoggedRequest& r, std::string_view public_key,
                                 std::string_view fingerprint, std::set<std::string>& nonces) {
  const auto header = [&](std::string_view name) {
    return std::string(r.Header(name).value_or(""));
  };
  if (header("Content-Type") != "application/json") return "content type";
  const std::string digest = "sha-256=:" + base::Base64Encode(SHA256(r.body)) + ":";
  if (header("Content-Digest") != digest) return "content digest";

  // parvel=(<components>);created=N;expires=N;nonce="..";keyid="..";alg="ed25519";tag="parvel-device-v1"
  const std::string input = header("Signature-Input");
  const std::string prefix = "parvel=" + std::string(kCoveredComponents) + ";created=";
  if (!input.starts_with(prefix)) return "signature input components";
  // Everything after "parvel=" (7 characters); this is the value the base carries as
  // "@signature-params".
  const std::string params = input.substr(7);
  int64_t created = 0, expires = 0;
  char nonce[64] = {0}, keyid[128] = {0};
  const std::string rest = input.substr(prefix.size());
  // The nonce is read up to 63 characters and the key id up to 127; anything longer is cut off and
  // then fails the rebuilt comparison below.
  const int scanned =
      std::sscanf(rest.c_str(), "%ld;expires=%ld;nonce=\"%63[^\"]\";keyid=\"%127[^\"]\"", &created,
                  &expires, nonce, keyid);
  const std::string tail = "\";alg=\"ed25519\";tag=\"parvel-device-v1\"";
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  // Reprinting the parsed values and comparing the text rejects any variant of the form, such as
  // extra spaces, extra parameters or "created=0170", which reprints as "170".
  if (scanned != 4 || !input.ends_with(tail) ||
      params != std::string(kCoveredComponents) + ";created=" + std::to_string(created) +
                    ";expires=" + std::to_string(expires) + ";nonce=\"" + nonce + "\";keyid=\"" +
                    keyid + tail) {
    return "signature parameters";
  }
  // For example, created=1000 needs expires=1030 and is accepted while now is between 995 and
  // 1030, allowing 5 s of clock skew.
  if (expires != created + 30 || created > now + 5 || now > expires) return "signature time window";
  if (std::string_view(nonce).size() != 22 || !nonces.insert(nonce).second) {
    return "nonce reused or malformed";
  }
  if (keyid != fingerprint) return "key id";
  const std::string signature_header = header("Signature");
  std::optional<std::string> signature;
  if (signature_header.starts_with("parvel=:") && signature_header.ends_with(":")) {
    // Strips the 8-character "parvel=:" prefix and the trailing colon, leaving the base64 text
    // between them.
    auto decoded = base::Base64Decode(signature_header.substr(8, signature_header.size() - 9));
    if (decoded) signature = *decoded;
  }
  // The method is always POST, the authority is the lowered Host header, and the query is the bare
  // "?" of an empty query string.
  const std::string signature_base =
      "\"@method\": POST\n\"@authority\": " + Lower(header("Host")) + "\n\"@path\": " + r.path +
      "\n\"@query\": ?\n\"content-digest\": " + digest +
      "\n\"parvel-installation\": " + header("Parvel-Installation") +
      "\n\"parvel-device\": " + header("Parvel-Device") + "\n\"@signature-params\": " + params;
  if (!signature || !VerifyEd25519(public_key, signature_base, *signature)) return "signature";
  return {};
}

// Signs the ASCII text "header.payload", each part base64url-encoded, with a detached signature;
// the header's kid is always "fake-1".
std::string SignCompactJWS(std::string_view type, std::string_view payload,
                           std::string_view signing_key) {
  base::JsonWriter header;
  header.BeginObject().Key("alg").String("EdDSA").Key("kid").String("fake-1");
  header.Key("typ").String(type).EndObject();
  const std::string input =
      base::Base64URLEncode(header.str()) + "." + base::Base64URLEncode(payload);
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       reinterpret_cast<const unsigned char*>(signing_key.data()));
  return input + "." + base::Base64URLEncode(signature);
}

std::string MintIngestGrant(const GrantClaims& c, std::string_view signing_key) {
  base::JsonWriter p;
  p.BeginObject();
  p.Key("version").Int(1).Key("algorithm").String("Ed25519").Key("keyId").String("fake-1");
  p.Key("audience").String("parvel-ingest").Key("state").String("active");
  p.Key("installationId").String(c.installation_id).Key("deviceId").String(c.device_id);
  p.Key("auth0OrganizationId").String(c.organization_id).Key("auth0UserId").String(c.user_id);
  p.Key("authorizationRevision").Int(c.revision);
  // The SPKI is standard base64, unlike the base64url of the token's segments.
  p.Key("publicKeySpki").String(base::Base64Encode(std::string(kEd25519SPKIPrefix) + c.public_key));
  p.Key("keyFingerprint").String(c.fingerprint);
  p.Key("issuedAt").String(base::FormatSecondsTime(c.issued_at));
  p.Key("expiresAt").String(base::FormatSecondsTime(c.expires_at));
  p.EndObject();
  return SignCompactJWS("parvel-ingest-grant+jws", p.str(), signing_key);
}

// Checks only that the token has two dots and that its payload decodes. The JWS header and
// signature are neither read nor verified.
std::optional<GrantClaims> ReadIngestGrant(std::string_view token) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = base::Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*payload, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.as_object();
  auto spki = base::Base64Decode(Text(o, "publicKeySpki"));
  const json::value* revision = o.if_contains("authorizationRevision");
  auto issued = base::ParseRFC3339(Text(o, "issuedAt"));
  auto expires = base::ParseRFC3339(Text(o, "expiresAt"));
  // 44 bytes is the 12-byte prefix followed by a 32-byte Ed25519 key.
  if (!spki || spki->size() != 44 || !spki->starts_with(kEd25519SPKIPrefix) ||
      revision == nullptr || !revision->is_int64() || !issued || !expires) {
    return std::nullopt;
  }
  GrantClaims c;
  c.installation_id = Text(o, "installationId");
  c.device_id = Text(o, "deviceId");
  c.organization_id = Text(o, "auth0OrganizationId");
  c.user_id = Text(o, "auth0UserId");
  c.revision = revision->as_int64();
  c.public_key = spki->substr(kEd25519SPKIPrefix.size());
  c.fingerprint = Text(o, "keyFingerprint");
  c.issued_at = *issued;
  c.expires_at = *expires;
  return c;
}

}  // namespace parvel::fakes
