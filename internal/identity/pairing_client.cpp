// The device API client: construction, the unsigned transport of the
// browser-code pairing calls, their failure classification and traces, and
// Create, Claim and Cancel. The signed calls live in device_api.cpp and
// workloads.cpp.
#include "internal/identity/pairing_client.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "internal/base/debug_trace.h"
#include "internal/base/json_read.h"
#include "internal/identity/device_key.h"
#include "internal/identity/errors.h"
#include "internal/identity/signing.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

using namespace std::chrono_literals;

// This is the upper bound that NewPairingHTTPClient applies to the HTTP client's timeout.
constexpr auto kPairingTimeLimit = 10s;

// Wraps a PairingFailure as an error. Only TemporarilyUnavailable sets retryable.
base::Error Failure(std::string_view reason, std::string_view recovery, bool retryable = false) {
  return PairingFailure{std::string(reason), std::string(recovery), retryable}.ToError();
}

base::Error RequestInvalid() { return Failure(kPairingRequestInvalid, kRecoveryRestartDaemon); }
base::Error ResponseInvalid() { return Failure(kPairingResponseInvalid, kRecoveryRetryPairing); }
base::Error TemporarilyUnavailable() {
  return Failure(kPairingTemporarilyUnavailable, kRecoveryCheckNetworkAndRetry, true);
}

// 429 and every status of 500 or more count as temporary: 503 does, 404 does not.
bool Unavailable(int status) { return status == 429 || status >= 500; }

// The text inside single quotes of a shell command line.
std::string ShellQuoted(std::string_view text) {
  // Each single quote becomes '\'' (close the quote, add an escaped quote, reopen), so "it's"
  // becomes "it'\''s" inside the surrounding quotes.
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Sets a header with one value, replacing an earlier one of the same name.
void SetHeader(std::vector<httpclient::Header>& headers, std::string_view name,
               std::string_view value) {
  // The comparison ignores case, so an earlier "accept" is removed when "Accept" is set. The new
  // header is stored under the canonical name.
  const std::string canonical = httpclient::CanonicalHeaderKey(name);
  std::erase_if(headers,
                [&](const httpclient::Header& h) { return EqualFoldASCII(h.name, canonical); });
  headers.push_back({canonical, std::string(value)});
}

// The "code" text of a refused reply, read the forgiving way a status trace
// needs: empty when absent or unreadable.
std::string LenientCode(std::string_view body) {
  // Unknown members are ignored and any failure yields an empty string, because this only feeds
  // the status trace.
  auto value = base::ParseOneJsonValue(body);
  if (!value) return {};
  std::string code;
  if (!base::ReadJsonObject(*value, {{"code", base::JsonString(code)}},
                            base::UnknownMembers::kIgnore)) {
    return {};
  }
  return code;
}

// The create reply's checks; the result carries no enrollment request yet.
base::Result<PairingStart> CheckCreateReply(std::string_view body) {
  auto reply = DecodePairingCreateReply(body);
  if (!reply) return base::Fail(ResponseInvalid());
  auto expires = base::ParseRFC3339(reply->ExpiresAt);
  // The interval must be 1 to 60 seconds inclusive, so 0 or 61 refuses the whole reply, and so
  // does any bad ID, code, secret, URI or expiry.
  if (!expires || !Matches(uuidPattern(), reply->PairingID) ||
      !Matches(userCodePattern(), reply->UserCode) || !validPollingSecret(reply->PollingSecret) ||
      reply->IntervalSeconds < 1 || reply->IntervalSeconds > 60 ||
      !validVerificationURI(reply->VerificationURI)) {
    return base::Fail(ResponseInvalid());
  }
  PairingStart start;
  start.PairingID = std::move(reply->PairingID);
  start.UserCode = std::move(reply->UserCode);
  // The secret is copied into SecretBytes, then the plain copy in the decoded reply is wiped.
  start.PollingSecret = base::SecretBytes(reply->PollingSecret);
  sodium_memzero(reply->PollingSecret.data(), reply->PollingSecret.size());
  start.VerificationURI = std::move(reply->VerificationURI);
  start.ExpiresAt = *expires;
  start.IntervalSeconds = reply->IntervalSeconds;
  return start;
}

// The accepted shapes of a claim or cancel reply.
base::Result<PairingClaim> CheckClaimReply(std::string_view body, bool allow_approved,
                                           const std::optional<EnrollmentRequest>& request) {
  auto reply = DecodePairingClaimReply(body);
  if (!reply) return base::Fail(ResponseInvalid());
  const std::string& s = reply->State;
  const int64_t interval = reply->IntervalSeconds;
  bool ok = false;
  // Polling states need an interval of 1 to 60 and no binding. Final states need an interval of 0.
  // "approved" is allowed only for a claim that has a stored request, and its binding must pass
  // validEnrollmentResponse against that request. Any other state leaves ok false.
  if (s == "pending" || s == "slow_down") {
    ok = interval >= 1 && interval <= 60 && !reply->Binding;
  } else if (s == "denied" || s == "expired" || s == "cancelled" || s == "already_used") {
    ok = interval == 0 && !reply->Binding;
  } else if (s == "approved") {
    ok = allow_approved && interval == 0 && reply->Binding && request &&
         validEnrollmentResponse(*reply->Binding, *request);
  }
  if (!ok) return base::Fail(ResponseInvalid());
  return PairingClaim{std::move(reply->State), interval, std::move(reply->Binding)};
}

}  // namespace

PairingStart PairingStart::Clone() const {
  PairingStart copy;
  copy.Purpose = Purpose;
  copy.InstallationID = InstallationID;
  copy.resumeBinding = resumeBinding;
  copy.PairingID = PairingID;
  copy.UserCode = UserCode;
  // The polling secret is copied deliberately through its view into a new SecretBytes. Every other
  // field is copied as is.
  copy.PollingSecret = base::SecretBytes(PollingSecret.view());
  copy.VerificationURI = VerificationURI;
  copy.ExpiresAt = ExpiresAt;
  copy.IntervalSeconds = IntervalSeconds;
  copy.request = request;
  return copy;
}

base::Result<std::shared_ptr<PairingHTTPClient>> NewPairingHTTPClient(
    std::string_view control_plane_url, std::shared_ptr<const httpclient::Client> client,
    Clock now) {
  auto parsed = boost::urls::parse_uri(TrimSpace(control_plane_url));
  if (!parsed) return base::Fail(RequestInvalid());
  boost::urls::url_view url = *parsed;
  // A path other than empty or "/" is refused, because do_ appends each API path to base_url_.
  if (!safeDeviceTarget(&url) || (url.encoded_path() != "" && url.encoded_path() != "/")) {
    return base::Fail(RequestInvalid());
  }
  std::shared_ptr<PairingHTTPClient> c(new PairingHTTPClient());
  // Only the lower-cased scheme and the authority are kept, so "HTTPS" becomes "https" and a
  // trailing "/" is dropped.
  c->base_url_ = ASCIILower(url.scheme()) + "://" + std::string(url.encoded_authority());
  if (!client) client = httpclient::DefaultClient();
  httpclient::ClientOptions options = client->options();
  // A missing, non-positive or longer timeout becomes 10 s: 30 s and 0 both become 10 s, while 5 s
  // is kept.
  if (options.timeout <= std::chrono::milliseconds::zero() || options.timeout > kPairingTimeLimit) {
    options.timeout = kPairingTimeLimit;
  }
  c->client_ = client->WithOptions(std::move(options));
  // When no clock is given, base::Now is used.
  c->now_ = now ? std::move(now) : Clock([] { return base::Now(); });
  return c;
}

PairingFailure classifyPairingResponse(int status, std::string_view body) {
  auto fail = [](std::string_view reason, std::string_view recovery, bool retryable = false) {
    return PairingFailure{std::string(reason), std::string(recovery), retryable};
  };
  // 429 and 5xx are classified from the status alone, before the body is read.
  if (Unavailable(status)) {
    return fail(kPairingTemporarilyUnavailable, kRecoveryCheckNetworkAndRetry, true);
  }
  // The body is read with DecodeExactJSON for the single member "code". A body that fails this, or
  // a code that is not a string, falls back to kPairingRejected, as does any unknown code below.
  auto doc = DecodeExactJSON(body, {"code"});
  if (!doc || !doc->as_object().at("code").is_string()) {
    return fail(kPairingRejected, kRecoveryRetryPairing);
  }
  const std::string_view code = doc->as_object().at("code").as_string();
  if (code == "pairing_conflict") return fail(kPairingConflict, kRecoveryRetryPairing);
  if (code == "pairing_unavailable") {
    return fail(kPairingTemporarilyUnavailable, kRecoveryCheckNetworkAndRetry, true);
  }
  if (code == "invalid_pairing_proof" || code == "invalid_idempotency_key" ||
      code == "invalid_pairing_request") {
    return fail(kPairingRequestInvalid, kRecoveryRestartDaemon);
  }
  if (code == "invalid_pairing_credentials") {
    return fail(kPairingCredentialsInvalid, kRecoveryRetryPairing);
  }
  return fail(kPairingRejected, kRecoveryRetryPairing);
}

void writePairingCurl(std::string_view url, std::string_view body,
                      std::string_view idempotency_key) {
  (void)base::WriteDebugTrace(kPairingRequestTrace, body);
  // Every quoted place is escaped, so the line replays as written whatever
  // it holds.
  (void)base::WriteDebugTrace(
      kPairingCurlTrace,
      fmt::format("curl -i -X POST '{}' -H 'Accept: application/json' -H 'Content-Type: "
                  "application/json' -H 'Idempotency-Key: {}' --data-raw '{}'\n",
                  ShellQuoted(url), ShellQuoted(idempotency_key), ShellQuoted(body)));
}

base::Result<std::string> PairingHTTPClient::do_(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::optional<std::string_view> body, const std::vector<httpclient::Header>& extra) const {
  // A client built only by NewPairingHTTPClient has both fields set. Otherwise the call fails
  // before any request is sent.
  if (!client_ || base_url_.empty()) return base::Fail(RequestInvalid());
  httpclient::Request request;
  request.method = std::string(method);
  request.url = base_url_ + std::string(path);
  request.body = body.value_or(std::string_view());
  request.max_body_bytes = kMaxDeviceAPIReplyBytes;
  SetHeader(request.headers, "Accept", "application/json");
  if (body) SetHeader(request.headers, "Content-Type", "application/json");
  // Extra headers are applied last, so they replace Accept or Content-Type of the same name.
  for (const httpclient::Header& h : extra) SetHeader(request.headers, h.name, h.value);
  // Only the create call is traced. SetHeader has canonicalised the name, so the exact match on
  // "Idempotency-Key" finds it.
  if (path == kPairingsPath && method == "POST") {
    auto key = std::ranges::find_if(
        request.headers, [](const httpclient::Header& h) { return h.name == "Idempotency-Key"; });
    writePairingCurl(request.url, request.body,
                     key != request.headers.end() ? std::string_view(key->value) : "");
  }

  auto reply = client_->Do(ctx, request);
  // The headers may carry the polling secret.
  for (httpclient::Header& h : request.headers) sodium_memzero(h.value.data(), h.value.size());
  if (!reply) {
    // A request error means the request itself was bad. Every other transport error is reported as
    // retryable.
    if (base::Is(reply.error(), httpclient::ErrRequest)) return base::Fail(RequestInvalid());
    return base::Fail(TemporarilyUnavailable());
  }
  // An incomplete body is a retryable failure under a 429/5xx status, and an invalid reply
  // otherwise.
  if (reply->body_state != httpclient::BodyState::kComplete) {
    return base::Fail(Unavailable(reply->status) ? TemporarilyUnavailable() : ResponseInvalid());
  }
  if (reply->status == 200) return std::move(reply->body);
  (void)base::WriteDebugTrace(kPairingStatusTrace, fmt::format("status={} code={}\n", reply->status,
                                                               LenientCode(reply->body)));
  // A refused reply is written to the status trace first. The code there is empty when the body
  // has none, and the status is then classified.
  return base::Fail(classifyPairingResponse(reply->status, reply->body).ToError());
}

base::Result<PairingStart> PairingHTTPClient::Create(const base::Context& ctx,
                                                     const EnrollmentRequest& request) {
  // The request is validated before any network traffic.
  if (!client_ || !validPairingRequest(request)) return base::Fail(RequestInvalid());
  const std::string body = request.ToJSON();
  PARVEL_ASSIGN_OR_RETURN(std::string reply, do_(ctx, "POST", kPairingsPath, body,
                                                 {{"Idempotency-Key", request.IdempotencyKey}}));
  auto start = CheckCreateReply(reply);
  // The reply holds the polling secret.
  sodium_memzero(reply.data(), reply.size());
  if (!start) return start;
  // The request is kept so a later Claim can check an "approved" binding against it.
  start->request = request;
  return start;
}

base::Result<PairingClaim> PairingHTTPClient::Claim(const base::Context& ctx,
                                                    const PairingStart& start,
                                                    const base::SecretBytes& device_key) {
  // Only a claim may return "approved".
  return claimOrCancel(ctx, start, device_key, kClaimPath, true);
}

base::Result<PairingClaim> PairingHTTPClient::Cancel(const base::Context& ctx,
                                                     const PairingStart& start,
                                                     const base::SecretBytes& device_key) {
  // With allow_approved false, an "approved" reply to a cancel is treated as an invalid response.
  return claimOrCancel(ctx, start, device_key, kCancelPath, false);
}

base::Result<PairingClaim> PairingHTTPClient::claimOrCancel(const base::Context& ctx,
                                                            const PairingStart& start,
                                                            const base::SecretBytes& device_key,
                                                            std::string_view path,
                                                            bool allow_approved) const {
  // A resume start is polled by pollResume. Any other non-empty purpose is refused as an invalid
  // response.
  if (start.Purpose == kResumePurpose) {
    return pollResume(ctx, start, device_key, path, allow_approved);
  }
  if (!start.Purpose.empty()) return base::Fail(ResponseInvalid());
  // Building the proof takes the pairing ID, the polling secret and the device key. A failure here
  // is a request error.
  auto proof = pairingClaimProof(start.PairingID, start.PollingSecret.view(), device_key);
  if (!proof) return base::Fail(RequestInvalid());
  std::vector<httpclient::Header> headers = {
      {"Authorization", "Pairing " + std::string(start.PollingSecret.view())},
      {"X-Parvel-Device-Proof", *proof}};
  auto reply = do_(ctx, "POST", path, std::nullopt, headers);
  // do_ wipes its own copy of the headers. This wipes the local Authorization value that held the
  // polling secret.
  sodium_memzero(headers[0].value.data(), headers[0].value.size());
  if (!reply) return base::Fail(reply.error());
  // The stored request lets CheckClaimReply verify an "approved" binding.
  return CheckClaimReply(*reply, allow_approved, start.request);
}

}  // namespace parvel::identity
