// The HTTP message signature (RFC 9421 form) and body digest (RFC 9530
// form) that every request sent in the device's name carries.
//
// Signing validates everything it signs and then sets six headers, or fails
// with ErrDeviceRequest and leaves the request untouched. It never writes or
// logs the key; callers own the key bytes and wipe them after use. It takes
// no lock: any number of tasks may sign their own requests at once.
//
// Callers build the request with its final URL and body, sign it, add any
// uncovered headers (an idempotency key, the ingest grant), then send it; a
// new request is built and signed for every send, so each carries a fresh
// nonce and time window.
#ifndef PARVEL_INTERNAL_IDENTITY_SIGNING_H_
#define PARVEL_INTERNAL_IDENTITY_SIGNING_H_

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/base/time_text.h"
#include "internal/httpclient/client.h"
#include "internal/identity/binding.h"

namespace parvel::identity {

inline constexpr int64_t kSignatureLifetimeSeconds = 30;
inline constexpr int64_t kMaxSignatureCreated = 9999999999969;

// Header fields with one value per name; names compare without regard to
// letter case and keep the spelling they were set with.
class HeaderList {
 public:
  // Replaces every earlier value of name.
  void Set(std::string_view name, std::string_view value);
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool operator==(const HeaderList&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// An outgoing HTTP request before it is sent.
struct OutgoingRequest {
  std::string method;
  boost::urls::url url;
  std::string host;  // Host header override; empty: from url
  HeaderList headers;
};

// Fills the span entirely from a cryptographically secure source, or fails.
using RandomSource = std::function<base::Status(std::span<unsigned char>)>;
// The system's secure random generator.
base::Status SystemRandom(std::span<unsigned char> out);

// Whether url may be the target of a device request or the base of the
// device API: https, or http to a loopback host; a host; no user
// information, query (not even a bare "?"), fragment or opaque part.
bool safeDeviceTarget(const boost::urls::url_view* url);

// Signs request in place for binding with device_key at now (whole seconds).
base::Status SignDeviceRequest(OutgoingRequest* request, std::string_view body,
                               const base::SecretBytes& device_key, base::Time now,
                               const ActiveBinding& binding);
// The same with the nonce drawn from random.
base::Status signDeviceRequest(OutgoingRequest* request, std::string_view body,
                               const base::SecretBytes& device_key, base::Time now,
                               const ActiveBinding& binding, const RandomSource& random);

// What signing checks of a key and a binding (the key proves the binding's
// fingerprint, the installation and device identifiers are UUIDs), worked
// out once for a sender that signs many requests with the same pair.
struct DeviceSigningIdentity {
  bool usable = false;
  std::string public_key;    // the key's, to tell it from another key
  std::string fingerprint;   // the key identifier
  std::string installation;  // lower case
  std::string device;        // lower case
};
DeviceSigningIdentity PrepareDeviceSigning(const base::SecretBytes& device_key,
                                           const ActiveBinding& binding);
// SignDeviceRequest with the checks of the pair already made: the same
// headers and refusals, for device_key as prepared in identity. body_digest
// is ContentDigest(body) when the caller has it already, else empty.
base::Status SignDeviceRequest(OutgoingRequest* request, std::string_view body,
                               std::string_view body_digest, const base::SecretBytes& device_key,
                               base::Time now, const DeviceSigningIdentity& identity);
base::Status signDeviceRequest(OutgoingRequest* request, std::string_view body,
                               std::string_view body_digest, const base::SecretBytes& device_key,
                               base::Time now, const DeviceSigningIdentity& identity,
                               const RandomSource& random);

// "sha-256=:<base64 of SHA-256(body)>:".
std::string ContentDigest(std::string_view body);

// The POST of a signed request with body, ready to send: its URL, its Host
// override when set, and its headers in the order they were set. body is
// not copied and must outlive the request.
httpclient::Request SignedPost(const OutgoingRequest& request, std::string_view body);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_SIGNING_H_
