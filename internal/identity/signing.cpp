/*
 * Signs a POST sent in a device's name. It first checks the target URL, method, body, time,
 * headers and the key against its binding. It then builds an Ed25519 signature base over method,
 * authority, path, an empty query, the body digest and the two identifiers, and writes six
 * headers. The ActiveBinding entry points run PrepareDeviceSigning on each call and forward to the
 * DeviceSigningIdentity form. Every check comes before the first header write, so a refusal leaves
 * the headers as they were.
 */
#include "internal/identity/signing.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <chrono>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/identity/device_key.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

constexpr size_t kNonceBytes = 16;
// The order here must match the lines of the signature base built below, or a verifier rebuilding
// the base from Signature-Input gets other bytes.
constexpr std::string_view kCoveredComponents =
    R"(("@method" "@authority" "@path" "@query" "content-digest" "parvel-installation" "parvel-device"))";

// Takes "API.Example.com:443" to "api.example.com": 19 characters, minus the 3 of "443", minus 1
// for the colon, leaves 15. A non-default port such as 8443 stays.
std::string Authority(boost::urls::url_view url) {
  std::string authority = ASCIILower(url.encoded_host_and_port());
  std::string scheme = ASCIILower(url.scheme());
  if (url.has_port() &&
      ((scheme == "https" && url.port() == "443") || (scheme == "http" && url.port() == "80"))) {
    authority.resize(authority.size() - url.port().size() - 1);
  }
  return authority;
}

}  // namespace

// Erasing before appending moves a re-set name to the end with the new spelling. That is why
// signing's Content-Type lands after headers the caller set earlier.
void HeaderList::Set(std::string_view name, std::string_view value) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFoldASCII(e.first, name); });
  entries_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> HeaderList::Get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

// sodium_init returns 0 or 1 once the library is ready and a negative value on failure, so calling
// it on every draw costs nothing after the first.
base::Status SystemRandom(std::span<unsigned char> out) {
  if (sodium_init() < 0) return base::Fail("secure random source unavailable");
  randombytes_buf(out.data(), out.size());
  return base::Ok();
}

// has_query is true even for a bare "?". An opaque target like "https:api.example.com" has no
// authority. The scheme and loopback rule is left to safeEnrollmentScheme.
bool safeDeviceTarget(const boost::urls::url_view* url) {
  if (url == nullptr) return false;
  return url->has_authority() && !url->encoded_host().empty() && !url->has_userinfo() &&
         !url->has_query() && !url->has_fragment() && safeEnrollmentScheme(*url);
}

std::string ContentDigest(std::string_view body) {
  const base::SHA256Digest digest = base::SHA256(body);
  return "sha-256=:" +
         base::Base64Encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) + ":";
}

base::Status SignDeviceRequest(OutgoingRequest* request, std::string_view body,
                               const base::SecretBytes& device_key, base::Time now,
                               const ActiveBinding& binding) {
  return signDeviceRequest(request, body, device_key, now, binding, SystemRandom);
}

base::Status signDeviceRequest(OutgoingRequest* request, std::string_view body,
                               const base::SecretBytes& device_key, base::Time now,
                               const ActiveBinding& binding, const RandomSource& random) {
  return signDeviceRequest(request, body, {}, device_key, now,
                           PrepareDeviceSigning(device_key, binding), random);
}

// Returns with usable false at the first failed check, possibly with fingerprint already filled,
// so callers must test usable. The identifiers are lower-cased so the headers and the base agree
// whatever case the binding stores.
DeviceSigningIdentity PrepareDeviceSigning(const base::SecretBytes& device_key,
                                           const ActiveBinding& binding) {
  DeviceSigningIdentity id;
  if (!Matches(uuidPattern(), binding.InstallationID) ||
      !Matches(uuidPattern(), binding.DeviceID) || device_key.size() != kDeviceKeySize) {
    return id;
  }
  id.fingerprint = DeviceKeyFingerprint(device_key);
  if (id.fingerprint.empty() || id.fingerprint != binding.KeyFingerprint) return id;
  id.public_key = DevicePublicKey(device_key);
  id.installation = ASCIILower(binding.InstallationID);
  id.device = ASCIILower(binding.DeviceID);
  id.usable = true;
  return id;
}

base::Status SignDeviceRequest(OutgoingRequest* request, std::string_view body,
                               std::string_view body_digest, const base::SecretBytes& device_key,
                               base::Time now, const DeviceSigningIdentity& identity) {
  return signDeviceRequest(request, body, body_digest, device_key, now, identity, SystemRandom);
}

base::Status signDeviceRequest(OutgoingRequest* request, std::string_view body,
                               std::string_view body_digest, const base::SecretBytes& device_key,
                               base::Time now, const DeviceSigningIdentity& identity,
                               const RandomSource& random) {
  // Every refusal is the same ErrDeviceRequest, so a caller cannot tell which check failed.
  auto refuse = [] { return base::Fail(ErrDeviceRequest); };
  if (request == nullptr) return refuse();
  boost::urls::url_view url = request->url;
  if (!safeDeviceTarget(&url)) return refuse();
  if (request->method != "POST" || body.empty()) return refuse();
  // The key's trailing kPublicKeySize bytes must equal the prepared public key, so a same-sized
  // key other than the prepared one is refused.
  if (!identity.usable || device_key.size() != kDeviceKeySize ||
      device_key.view().substr(kDeviceKeySize - kPublicKeySize) != identity.public_key) {
    return refuse();
  }
  if (!request->host.empty() && !EqualFoldASCII(request->host, url.encoded_host_and_port())) {
    return refuse();
  }
  // Floored to whole seconds: 1767225600.5 s gives created 1767225600 and expires 1767225630. The
  // lower bound refuses the epoch and earlier times.
  int64_t created = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (created < 1 || created > kMaxSignatureCreated) return refuse();
  if (request->headers.Has("Authorization") || request->headers.Has("Content-Encoding")) {
    return refuse();
  }
  std::array<unsigned char, kNonceBytes> nonce{};
  if (!random || !random(nonce)) return refuse();

  const std::string digest = body_digest.empty() ? ContentDigest(body) : std::string(body_digest);
  std::string params = fmt::format(
      R"({};created={};expires={};nonce="{}";keyid="{}";alg="ed25519";tag="parvel-device-v1")",
      kCoveredComponents, created, created + kSignatureLifetimeSeconds,
      base::Base64URLEncode(
          std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())),
      identity.fingerprint);
  std::string path(url.encoded_path());
  if (path.empty()) path = "/";
  std::string base_text = fmt::format(
      "\"@method\": POST\n\"@authority\": {}\n\"@path\": {}\n\"@query\": ?\n"
      "\"content-digest\": {}\n\"parvel-installation\": {}\n\"parvel-device\": {}\n"
      "\"@signature-params\": {}",
      Authority(url), path, digest, identity.installation, identity.device, params);
  auto signature = Ed25519Sign(device_key, base_text);
  if (!signature) return refuse();

  HeaderList& h = request->headers;
  h.Set("Content-Type", "application/json");
  h.Set("Content-Digest", digest);
  h.Set("Parvel-Installation", identity.installation);
  h.Set("Parvel-Device", identity.device);
  h.Set("Signature-Input", "parvel=" + params);
  h.Set("Signature", "parvel=:" + base::Base64Encode(*signature) + ":");
  return base::Ok();
}

// Host goes first when overridden, then the headers in entries order.
httpclient::Request SignedPost(const OutgoingRequest& request, std::string_view body) {
  httpclient::Request post;
  post.method = "POST";
  post.url = std::string(request.url.buffer());
  post.body = body;
  if (!request.host.empty()) post.headers.push_back({"Host", request.host});
  for (const auto& [name, value] : request.headers.entries()) post.headers.push_back({name, value});
  return post;
}

}  // namespace parvel::identity
