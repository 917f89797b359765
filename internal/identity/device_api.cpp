// The signed calls of the device API: the signed transport, its runtime
// failures, installation confirmation, policy sync, reassignment status and
// the resume pairing (create, and the claim and cancel polls of a resume).
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <functional>

#include "internal/base/debug_trace.h"
#include "internal/base/encoding.h"
#include "internal/base/record.h"
#include "internal/base/strict_json.h"
#include "internal/identity/device_key.h"
#include "internal/identity/errors.h"
#include "internal/identity/ingest_grant.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/signing.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Each signed call runs under a context derived with this timeout, which runtimeRequest cancels on
// every return.
constexpr auto kSignedCallLimit = 10s;
// CreateResume refuses an expiresAt more than this far past the client's clock. For example, now +
// 660s is refused, while now + 600s passes.
constexpr auto kMaxResumeExpiry = 600s;
// Policy refuses last_policy_version outside 0 through this value before building any request. The
// test uses one above it, 9007199254740992.
constexpr int64_t kMaxPolicyVersion = 9007199254740991;

// Builds the failure through RuntimeFailure::ToError, so callers can recover the code,
// retryability, HTTP status and any authorization with AsRuntimeFailure.
base::Error Runtime(std::string_view code, bool retryable, int status,
                    std::optional<Authorization> authorization = std::nullopt) {
  return RuntimeFailure(std::string(code), retryable, status, std::move(authorization)).ToError();
}

base::Error Unavailable(int status) {
  // Retryable. Status 0 means no HTTP reply was received.
  return Runtime(kDeviceAuthorizationUnavailable, true, status);
}
// Not retryable. Status 0 means the call was refused locally or had no reply, and 200 means a 200
// reply failed its checks.
base::Error Unverified(int status) { return Runtime(kDeviceVerificationFailed, false, status); }

base::Error PairingRequestInvalid() {
  // This is used when the client's own inputs fail checks, so nothing is sent.
  return PairingFailure{std::string(kPairingRequestInvalid), std::string(kRecoveryRestartDaemon),
                        false}
      .ToError();
}
base::Error PairingResponseInvalid() {
  // This is used when a pairing reply fails checks, so the recovery is to retry pairing.
  return PairingFailure{std::string(kPairingResponseInvalid), std::string(kRecoveryRetryPairing),
                        false}
      .ToError();
}

// The request bodies: identifiers in lower case, members in this order.
struct InstallationBody {
  // Every caller fills both fields through Identifiers, so they are always sent lower-cased.
  // MemberTable's order fixes the JSON member order.
  std::string installation_id;
  std::string device_id;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("installationId", &InstallationBody::installation_id),
                             Member("deviceId", &InstallationBody::device_id));
  }
};

struct ConfirmBody {
  std::string installation_id;
  std::string device_id;
  // No caller sets this, so every confirmation sends 1.
  int64_t prompt_policy_version = 1;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("installationId", &ConfirmBody::installation_id),
                             Member("deviceId", &ConfirmBody::device_id),
                             Member("promptPolicyVersion", &ConfirmBody::prompt_policy_version));
  }
};

struct PolicyBody {
  std::string installation_id;
  std::string device_id;
  // This field is filled from Policy's argument after its range check, while prompt_policy_version
  // keeps its default of 1.
  int64_t last_policy_version = 0;
  int64_t prompt_policy_version = 1;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("installationId", &PolicyBody::installation_id),
                             Member("deviceId", &PolicyBody::device_id),
                             Member("lastPolicyVersion", &PolicyBody::last_policy_version),
                             Member("promptPolicyVersion", &PolicyBody::prompt_policy_version));
  }
};

struct ResumeBody {
  // Every resume body starts with the purpose member set to kResumePurpose.
  std::string purpose{kResumePurpose};
  std::string installation_id;
  std::string device_id;
  // CreateResume also sends this key as an Idempotency-Key header, which is added after signing.
  std::string idempotency_key;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("purpose", &ResumeBody::purpose),
                             Member("installationId", &ResumeBody::installation_id),
                             Member("deviceId", &ResumeBody::device_id),
                             Member("idempotencyKey", &ResumeBody::idempotency_key));
  }
};

// The error reply of a refused signed call.
struct ErrorReply {
  // ParseRuntimeFailure compares this against "installation_revoked" and
  // "device_reassignment_not_released". Any other code leaves the failure as verification failed.
  std::string code;
  // Only a revoked authorization that validates against the binding is kept, and only with the
  // revoked code.
  std::optional<Authorization> authorization;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("code", &ErrorReply::code),
                             Member("authorization", &ErrorReply::authorization));
  }
};

struct ResumeCreateReply {
  std::string purpose;
  std::string installation_id;
  std::string pairing_id;
  std::string user_code;
  std::string polling_secret;
  std::string verification_uri;
  std::string expires_at;
  // CreateResume accepts only a value of exactly 5.
  int64_t interval_seconds = 0;
  // Wipes the decoded secret text when the reply struct is destroyed at the end of the checking
  // lambda, after the secret has been copied into SecretBytes.
  ~ResumeCreateReply() { sodium_memzero(polling_secret.data(), polling_secret.size()); }
  static constexpr auto JsonMembers() {
    using base::Member;
    using R = ResumeCreateReply;
    return base::MemberTable(
        Member("purpose", &R::purpose), Member("installationId", &R::installation_id),
        Member("pairingId", &R::pairing_id), Member("userCode", &R::user_code),
        Member("pollingSecret", &R::polling_secret),
        Member("verificationUri", &R::verification_uri), Member("expiresAt", &R::expires_at),
        Member("intervalSeconds", &R::interval_seconds));
  }
};

InstallationBody Identifiers(const ActiveBinding& b) {
  // Stored identifiers may be upper-case, as in the test's binding. Requests always carry the
  // lower-case form.
  return {ASCIILower(b.InstallationID), ASCIILower(b.DeviceID)};
}

// The member set of a reply with an optional last member: exactly the
// required names, or those and the optional one.
bool RequiredOrAll(const json::value& v, std::span<const std::string_view> names) {
  // The last name is the optional one. With the confirmation's four names, an object with exactly
  // all four or exactly the first three passes, and any extra or missing member fails.
  return base::HasExactMembers(v, names) || base::HasExactMembers(v, names.first(names.size() - 1));
}

std::optional<std::string> OptionalText(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  // An absent member yields an empty string, so a confirmation without promptReportingPolicy
  // stores "".
  if (v == nullptr) return std::string();
  // A present member that is not a string, null included, yields nullopt, which callers turn into
  // a failure.
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The authorization member of a confirmation or policy reply: valid for
// binding at now and active.
base::Result<Authorization> ActiveAuthorizationOf(const json::value& v,
                                                  const ActiveBinding& binding, base::Time now) {
  PARVEL_ASSIGN_OR_RETURN(Authorization a, DecodeAuthorization(v));
  // The authorization must decode strictly, validate for this binding at now, and be active. A
  // revoked one in a 200 reply is a failure.
  if (!ValidateAuthorization(a, binding, now) || a.State != "active") {
    return base::Fail(ErrDeviceAuthorization);
  }
  return a;
}

}  // namespace

base::Error RuntimeFailure::ToError() const {
  auto detail = std::make_shared<RuntimeFailure>(*this);
  // A retryable failure carries ErrRetryableRuntimeFailure so base::Is can test retryability, and
  // every failure carries a shared copy of itself as the detail.
  if (Retryable) return base::WithDetail(ErrRetryableRuntimeFailure, Code, Code, std::move(detail));
  return base::WithDetail(std::nullopt, Code, Code, std::move(detail));
}

const RuntimeFailure* AsRuntimeFailure(const base::Error& err) {
  // Returns the detail attached by ToError, or null for any other error, as the test's Runtime
  // helper relies on.
  return base::As<RuntimeFailure>(err);
}

void writeRuntimeTrace(base::Time at, std::string_view stage, std::string_view code, bool retryable,
                       int http_status) {
  // Each call writes one line of record time, stage, code and retryability.
  std::string line = fmt::format("{} stage={} code={} retryable={}", base::FormatRecordTime(at),
                                 stage, code, retryable);
  // Only a real HTTP status from 100 to 599 is written, so 0 for no reply and 600 leave the field
  // out.
  if (http_status >= 100 && http_status <= 599) line += fmt::format(" http_status={}", http_status);
  line += '\n';
  (void)base::WriteDebugTrace(kRuntimeDebugTrace, line);
}

bool canonicalUUID(std::string_view text) {
  // Rejecting any of the letters A to F means only the lower-case form of a UUID passes. For
  // example, "0F8FAD5B-…" is refused.
  return Matches(uuidPattern(), text) &&
         std::ranges::none_of(text, [](char c) { return c >= 'A' && c <= 'F'; });
}

base::Result<Authorization> DecodeAuthorization(const json::value& v) {
  // A non-object fails with ErrDeviceAuthorization before strict reading. Strict reading itself
  // refuses members it does not know.
  if (!v.is_object()) return base::Fail(ErrDeviceAuthorization);
  Authorization a;
  PARVEL_RETURN_IF_ERROR(base::ReadStrictJson(v, a));
  return a;
}

RuntimeFailure ParseRuntimeFailure(int status, std::string_view body, base::Time now,
                                   const ActiveBinding& binding) {
  RuntimeFailure f;
  f.HTTPStatus = status;
  // Status 429 and any 5xx are retryable whatever the body says, so an oversize 503 is still
  // retryable.
  if (status == 429 || (status >= 500 && status <= 599)) {
    f.Code = std::string(kDeviceAuthorizationUnavailable);
    f.Retryable = true;
    return f;
  }
  // Every other status defaults to a non-retryable verification failure. For example, 404, 307 and
  // 600 all end here.
  f.Code = std::string(kDeviceVerificationFailed);
  // Only a 403 body within the reply size cap is read. A 401 carrying a valid revocation still
  // stays a verification failure.
  if (body.size() > kMaxDeviceAPIReplyBytes || status != 403) return f;
  // Strict decoding fails on any extra or miscased member, such as "CODE", which leaves the
  // default code in place.
  auto reply = base::FromStrictJson<ErrorReply>(body, errPairingRequest);
  if (!reply) return f;
  const std::string& code = reply->code;
  std::optional<Authorization>& authorization = reply->authorization;
  // A revocation needs all three: an authorization is present, its state is revoked, and it
  // validates for the binding at now. For example, a next sync of 10 fails validation and the code
  // stays a verification failure.
  if (code == "installation_revoked" && authorization && authorization->State == "revoked" &&
      ValidateAuthorization(*authorization, binding, now)) {
    f.Code = std::string(kInstallationRevoked);
    f.Authorization = std::move(authorization);
  } else if (code == "device_reassignment_not_released") {
    f.Code = std::string(kDeviceReassignmentRequired);
  }
  return f;
}

base::Result<std::string> PairingHTTPClient::runtimeRequest(
    const base::Context& ctx, std::string_view path, std::string_view body,
    const base::SecretBytes& device_key, const std::vector<httpclient::Header>& extra,
    const ActiveBinding& binding) const {
  // Without an HTTP client, clock or base URL, the call fails as retryable-unavailable with status
  // 0 before anything is sent.
  if (!client_ || !now_ || base_url_.empty()) return base::Fail(Unavailable(0));
  // The guard below calls cancel on every return path, releasing the timeout context.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kSignedCallLimit);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  // The path is appended to the base URL as text, and a target that does not parse as a URI is
  // refused with status 0.
  const std::string target = base_url_ + std::string(path);
  auto url = boost::urls::parse_uri(target);
  if (!url) return base::Fail(Unverified(0));
  OutgoingRequest out{"POST", *url, {}, {}};
  // Signing uses the clock's current time and the binding. Any signing failure returns status 0
  // with nothing sent, as the test with another device's key shows.
  if (!SignDeviceRequest(&out, body, device_key, now_(), binding)) return base::Fail(Unverified(0));
  // Added after signing: these are not covered by the signature.
  for (const httpclient::Header& h : extra)
    out.headers.Set(httpclient::CanonicalHeaderKey(h.name), h.value);

  httpclient::Request request = SignedPost(out, body);
  // Caps the reply body. A larger reply arrives marked over the cap rather than failing the call.
  request.max_body_bytes = kMaxDeviceAPIReplyBytes;

  auto reply = client_->Do(limited, request);
  if (!reply) {
    // An ErrRequest from the client is a non-retryable verification failure, while any other
    // transport error is retryable-unavailable. Both carry status 0.
    if (base::Is(reply.error(), httpclient::ErrRequest)) return base::Fail(Unverified(0));
    return base::Fail(Unavailable(0));
  }
  // A body that failed to read makes the reply unusable, so the failure carries the status that
  // was received.
  if (reply->body_state == httpclient::BodyState::kFailed) {
    return base::Fail(Unverified(reply->status));
  }
  if (reply->status != 200) {
    // An oversize body is classified by its status alone.
    const std::string_view refused =
        reply->body_state == httpclient::BodyState::kOverCap ? std::string_view() : reply->body;
    // Non-200 replies go to ParseRuntimeFailure with the clock's time, so revocations are
    // validated at the moment of the reply.
    return base::Fail(ParseRuntimeFailure(reply->status, refused, now_(), binding).ToError());
  }
  // An oversize 200 cannot be checked, so it is a verification failure with status 200.
  if (reply->body_state == httpclient::BodyState::kOverCap) return base::Fail(Unverified(200));
  return std::move(reply->body);
}

base::Result<Confirmation> PairingHTTPClient::ConfirmInstallation(
    const base::Context& ctx, const ActiveBinding& binding, const base::SecretBytes& device_key) {
  // A binding that fails validResumableBinding, such as a revoked one, is refused with status 0
  // before signing.
  if (!validResumableBinding(binding)) return base::Fail(Unverified(0));
  const InstallationBody ids = Identifiers(binding);
  const std::string body = base::ToJson(ConfirmBody{ids.installation_id, ids.device_id});
  PARVEL_ASSIGN_OR_RETURN(std::string reply,
                          runtimeRequest(ctx, kConfirmPath, body, device_key, {}, binding));

  // promptReportingPolicy is the optional last member. The other three must all be present.
  static constexpr std::array<std::string_view, 4> kMembers = {
      "binding", "authorization", "ingestAdmissionGrant", "promptReportingPolicy"};
  // Every failure inside this lambda becomes a single verification failure with status 200 at the
  // check below, whatever error it produced.
  auto checked = [&]() -> base::Result<Confirmation> {
    PARVEL_ASSIGN_OR_RETURN(json::value doc, decodeStrictJSON(reply));
    if (!RequiredOrAll(doc, kMembers)) return base::Fail(ErrDeviceAuthorization);
    const json::object& o = doc.as_object();
    Confirmation c;
    // validConfirmedBinding must accept the decoded binding against the stored one. For example, a
    // reply naming another installation ID is refused.
    PARVEL_ASSIGN_OR_RETURN(c.Binding, DecodeEnrollmentResponse(o.at("binding")));
    auto grant = OptionalText(o, "ingestAdmissionGrant");
    auto policy = OptionalText(o, "promptReportingPolicy");
    // After RequiredOrAll the grant is always present, so this only refuses a non-string grant or
    // policy.
    if (!grant || !policy) return base::Fail(ErrDeviceAuthorization);
    c.IngestAdmissionGrant = std::move(*grant);
    c.PromptReportingPolicy = std::move(*policy);
    if (!validConfirmedBinding(c.Binding, binding)) return base::Fail(ErrBindingState);
    // One clock reading serves both the authorization check and the grant check, so the two agree
    // on the time.
    const base::Time now = now_();
    PARVEL_ASSIGN_OR_RETURN(c.Authorization,
                            ActiveAuthorizationOf(o.at("authorization"), binding, now));
    // The grant names the identity the reply confirms.
    ActiveBinding confirmed = binding;
    // The grant is checked against the stored binding with the organization and user identifiers
    // replaced by those the reply confirms.
    confirmed.Auth0OrganizationID = c.Binding.Identity.Auth0OrganizationID;
    confirmed.Auth0UserID = c.Binding.Identity.Auth0UserID;
    PARVEL_RETURN_IF_ERROR(
        ParseIngestGrant(c.IngestAdmissionGrant, now, confirmed, c.Authorization));
    return c;
  }();
  // A 200 reply failing any check becomes a non-retryable verification failure with status 200.
  // Transport and status failures pass through the earlier return unchanged.
  if (!checked) return base::Fail(Unverified(200));
  return checked;
}

base::Result<PolicySync> PairingHTTPClient::Policy(const base::Context& ctx,
                                                   const ActiveBinding& binding,
                                                   const base::SecretBytes& device_key,
                                                   int64_t last_policy_version) {
  // The range check runs first, so an out-of-range version sends nothing and fails with
  // ErrDeviceRequest.
  if (last_policy_version < 0 || last_policy_version > kMaxPolicyVersion) {
    return base::Fail(ErrDeviceRequest);
  }
  const InstallationBody ids = Identifiers(binding);
  const std::string body =
      base::ToJson(PolicyBody{ids.installation_id, ids.device_id, last_policy_version});
  PARVEL_ASSIGN_OR_RETURN(std::string reply,
                          runtimeRequest(ctx, kPolicyPath, body, device_key, {}, binding));

  // As with confirmation, only promptReportingPolicy may be absent.
  static constexpr std::array<std::string_view, 4> kMembers = {
      "authorization", "ingestAdmissionGrant", "policy", "promptReportingPolicy"};
  auto checked = [&]() -> base::Result<PolicySync> {
    PARVEL_ASSIGN_OR_RETURN(json::value doc, decodeStrictJSON(reply));
    if (!RequiredOrAll(doc, kMembers)) return base::Fail(ErrDeviceAuthorization);
    const json::object& o = doc.as_object();
    PolicySync sync;
    auto grant = OptionalText(o, "ingestAdmissionGrant");
    auto policy_token = OptionalText(o, "promptReportingPolicy");
    if (!grant || !policy_token) return base::Fail(ErrDeviceAuthorization);
    sync.IngestAdmissionGrant = std::move(*grant);
    sync.PromptReportingPolicy = std::move(*policy_token);
    // Both members are required.
    PARVEL_ASSIGN_OR_RETURN(auto policy,
                            base::JSONRecord::Read(o.at("policy"), {"version", "changed"}));
    // A policy object missing either member, or holding null in it, fails here. For example,
    // {"version":0} alone is refused.
    for (std::string_view name : {"version", "changed"}) {
      const json::value* v = policy.Get(name);
      if (v == nullptr || v->is_null()) return base::Fail(ErrDeviceAuthorization);
    }
    // The version must read as a 64-bit integer and changed as a boolean, or the lambda fails.
    PARVEL_RETURN_IF_ERROR(policy.Int64("version", sync.PolicyVersion));
    PARVEL_RETURN_IF_ERROR(policy.Bool("changed", sync.PolicyChanged));
    const base::Time now = now_();
    PARVEL_ASSIGN_OR_RETURN(sync.Authorization,
                            ActiveAuthorizationOf(o.at("authorization"), binding, now));
    // This service speaks policy version 0 only; any other is refused.
    if (sync.PolicyVersion != 0 || sync.PolicyChanged) return base::Fail(ErrDeviceAuthorization);
    // Unlike confirmation, the grant here is checked against the stored binding unchanged.
    PARVEL_RETURN_IF_ERROR(
        ParseIngestGrant(sync.IngestAdmissionGrant, now, binding, sync.Authorization));
    return sync;
  }();
  if (!checked) return base::Fail(Unverified(200));
  return checked;
}

base::Result<ReassignmentStatus> PairingHTTPClient::ReassignmentStatus(
    const base::Context& ctx, const ActiveBinding& binding, const base::SecretBytes& device_key) {
  // Non-200 replies are classified by ParseRuntimeFailure, so a 403 with
  // "device_reassignment_not_released" becomes a reassignment being required.
  PARVEL_ASSIGN_OR_RETURN(std::string reply, runtimeRequest(ctx, kReassignmentStatusPath,
                                                            base::ToJson(Identifiers(binding)),
                                                            device_key, {}, binding));
  // The reply must hold exactly these two members.
  auto doc = DecodeExactJSON(reply, {"state", "reassignmentAllowed"});
  if (!doc) return base::Fail(Unverified(200));
  const json::object& o = doc->as_object();
  const json::value& state = o.at("state");
  const json::value& allowed = o.at("reassignmentAllowed");
  // Only the state "revoked" with a boolean reassignmentAllowed is accepted. Anything else is a
  // verification failure with status 200.
  if (!state.is_string() || state.as_string() != "revoked" || !allowed.is_bool()) {
    return base::Fail(Unverified(200));
  }
  return identity::ReassignmentStatus{"revoked", allowed.as_bool()};
}

base::Result<PairingStart> PairingHTTPClient::CreateResume(const base::Context& ctx,
                                                           const ActiveBinding& binding,
                                                           const base::SecretBytes& device_key,
                                                           std::string_view idempotency_key) {
  const std::string fingerprint = DeviceKeyFingerprint(device_key);
  // All of these are checked before sending. The binding must be resumable, the idempotency key a
  // lower-case UUID, and the key's fingerprint non-empty and equal to the binding's, so an
  // upper-case key or another device's key is refused with nothing sent.
  if (!validResumableBinding(binding) || !canonicalUUID(idempotency_key) || fingerprint.empty() ||
      fingerprint != binding.KeyFingerprint) {
    return base::Fail(PairingRequestInvalid());
  }
  const InstallationBody ids = Identifiers(binding);
  ResumeBody body;
  body.installation_id = ids.installation_id;
  body.device_id = ids.device_id;
  body.idempotency_key = std::string(idempotency_key);
  // Runtime failures from the call, such as a retryable 503, return here unchanged instead of
  // becoming pairing failures.
  PARVEL_ASSIGN_OR_RETURN(
      std::string reply,
      runtimeRequest(ctx, kPairingsPath, base::ToJson(body), device_key,
                     {{"Idempotency-Key", std::string(idempotency_key)}}, binding));

  auto checked = [&]() -> base::Result<PairingStart> {
    // Strict decoding refuses any member outside ResumeCreateReply, as well as mistyped members.
    PARVEL_ASSIGN_OR_RETURN(ResumeCreateReply r,
                            base::FromStrictJson<ResumeCreateReply>(reply, errPairingRequest));
    auto expires = base::ParseRFC3339(r.expires_at);
    const base::Time now = now_();
    // The purpose must be a resume and the installation ID must match the lower-cased stored one.
    // The pairing ID must be lower-case, the interval exactly 5, and the expiry strictly after now
    // and within 600 seconds of it.
    if (!expires || r.purpose != kResumePurpose ||
        r.installation_id != ASCIILower(binding.InstallationID) || !canonicalUUID(r.pairing_id) ||
        !Matches(userCodePattern(), r.user_code) || !validPollingSecret(r.polling_secret) ||
        r.interval_seconds != 5 || !validVerificationURI(r.verification_uri) || !(*expires > now) ||
        *expires > now + kMaxResumeExpiry) {
      return base::Fail(ErrDeviceAuthorization);
    }
    PairingStart start;
    start.Purpose = std::string(kResumePurpose);
    start.InstallationID = r.installation_id;
    // Keeping the stored binding lets later polls build the claim proof and check an approved or
    // revoked reply against it.
    start.resumeBinding = binding;
    start.PairingID = r.pairing_id;
    start.UserCode = r.user_code;
    // The secret is moved into SecretBytes, and r's destructor wipes the plain string copy.
    start.PollingSecret = base::SecretBytes(r.polling_secret);
    start.VerificationURI = r.verification_uri;
    start.ExpiresAt = *expires;
    start.IntervalSeconds = r.interval_seconds;
    return start;
  }();
  // The reply holds the polling secret.
  sodium_memzero(reply.data(), reply.size());
  // Every failed check of a 200 reply is reported as the one pairing response failure.
  if (!checked) return base::Fail(PairingResponseInvalid());
  return checked;
}

base::Result<std::string> resumeClaimProof(const base::SecretBytes& device_key,
                                           const PairingStart& start) {
  const std::string fingerprint = DeviceKeyFingerprint(device_key);
  // Each condition must hold before signing: a resume purpose, lower-case pairing and installation
  // UUIDs, a stored binding for the same installation that is resumable, a valid polling secret,
  // and a key matching the binding's fingerprint.
  if (start.Purpose != kResumePurpose || !canonicalUUID(start.PairingID) ||
      !canonicalUUID(start.InstallationID) || !start.resumeBinding ||
      !EqualFoldASCII(start.InstallationID, start.resumeBinding->InstallationID) ||
      !validResumableBinding(*start.resumeBinding) ||
      !validPollingSecret(start.PollingSecret.view()) || fingerprint.empty() ||
      fingerprint != start.resumeBinding->KeyFingerprint) {
    return base::Fail(PairingRequestInvalid());
  }
  const std::string device = ASCIILower(start.resumeBinding->DeviceID);
  const std::string_view secret = start.PollingSecret.view();
  // The size is the five parts plus 4 newline separators, so the copy below fills the buffer
  // exactly.
  base::SecretBytes message(kResumeClaimProofPrefix.size() + start.PairingID.size() +
                            start.InstallationID.size() + device.size() + secret.size() + 4);
  // The message is built inside SecretBytes because it contains the polling secret. std::copy
  // returns the end of each part, which becomes the start of the next.
  auto* p = reinterpret_cast<char*>(message.data());
  for (std::string_view part :
       {kResumeClaimProofPrefix, std::string_view("\n"), std::string_view(start.PairingID),
        std::string_view("\n"), std::string_view(start.InstallationID), std::string_view("\n"),
        std::string_view(device), std::string_view("\n"), secret}) {
    p = std::copy(part.begin(), part.end(), p);
  }
  // Signs the joined message with the device key and returns the signature base64-encoded for the
  // proof header.
  auto signature = Ed25519Sign(device_key, message.view());
  if (!signature) return base::Fail(PairingRequestInvalid());
  return base::Base64Encode(*signature);
}

// Shared by the claim and cancel polls. allow_approved decides whether an approved reply is
// accepted, and the test passes it only for claims.
base::Result<PairingClaim> PairingHTTPClient::pollResume(const base::Context& ctx,
                                                         const PairingStart& start,
                                                         const base::SecretBytes& device_key,
                                                         std::string_view path,
                                                         bool allow_approved) const {
  // An invalid start is refused with PairingRequestInvalid before anything is sent.
  PARVEL_ASSIGN_OR_RETURN(std::string proof, resumeClaimProof(device_key, start));
  // The polling secret goes in the Authorization header with the Pairing scheme, and the signed
  // proof goes in its own header.
  std::vector<httpclient::Header> headers = {
      {"Authorization", "Pairing " + std::string(start.PollingSecret.view())},
      {"X-Parvel-Device-Proof", proof}};
  // This is an unsigned POST with no body. The headers alone identify and authenticate the poll.
  auto reply = do_(ctx, "POST", path, std::nullopt, headers);
  // The header's copy of the secret is wiped right after the call, before any return path.
  sodium_memzero(headers[0].value.data(), headers[0].value.size());
  if (!reply) return base::Fail(reply.error());

  static constexpr std::string_view kCommon[] = {"purpose", "pairingId", "installationId", "state"};
  // Accepts exactly the four common members, plus the one extra member the state calls for, if
  // any.
  auto exactly = [](const json::value& doc, std::optional<std::string_view> extra) {
    std::vector<std::string_view> names(std::begin(kCommon), std::end(kCommon));
    if (extra) names.push_back(*extra);
    return base::HasExactMembers(doc, names);
  };
  auto doc = decodeStrictJSON(*reply);
  if (!doc || !doc->is_object()) return base::Fail(PairingResponseInvalid());
  auto rec = base::JSONRecord::Read(*doc, {"purpose", "pairingId", "installationId", "state",
                                           "intervalSeconds", "binding", "authorization"});
  std::string purpose, pairing, installation, state;
  int64_t interval = 0;
  // All four common members must read as strings and match the start exactly. For example, a reply
  // with any other pairing ID is refused.
  if (!rec || !rec->String("purpose", purpose) || !rec->String("pairingId", pairing) ||
      !rec->String("installationId", installation) || !rec->String("state", state) ||
      !rec->Int64("intervalSeconds", interval) || purpose != kResumePurpose ||
      pairing != start.PairingID || installation != start.InstallationID) {
    return base::Fail(PairingResponseInvalid());
  }
  const json::object& o = doc->as_object();
  // Terminal states carry nothing beyond the common members. A denied reply with intervalSeconds
  // is refused.
  if (state == "denied" || state == "expired" || state == "cancelled" || state == "already_used") {
    if (exactly(*doc, std::nullopt)) return PairingClaim{state, 0, std::nullopt};
  } else if (state == "pending" || state == "slow_down") {
    // Pending and slow_down need an interval from 1 to 60 seconds, so 61 is refused.
    if (exactly(*doc, "intervalSeconds") && interval >= 1 && interval <= 60) {
      return PairingClaim{state, interval, std::nullopt};
    }
  } else if (state == "revoked") {
    // A revoked reply becomes a non-retryable INSTALLATION_REVOKED runtime failure with status 0,
    // but only when its authorization is revoked and validates for the resume binding.
    if (exactly(*doc, "authorization")) {
      auto a = DecodeAuthorization(o.at("authorization"));
      if (a && a->State == "revoked" && ValidateAuthorization(*a, *start.resumeBinding, now_())) {
        return base::Fail(Runtime(kInstallationRevoked, false, 0, std::move(*a)));
      }
    }
  } else if (state == "approved") {
    // An approved reply is accepted only where the caller allows it, and only before the start's
    // expiry. For example, a clock one hour ahead refuses it.
    if (exactly(*doc, "binding") && allow_approved && now_() < start.ExpiresAt) {
      auto binding = DecodeEnrollmentResponse(o.at("binding"));
      if (binding && validConfirmedBinding(*binding, *start.resumeBinding)) {
        return PairingClaim{state, 0, std::move(*binding)};
      }
    }
  }
  // Every other state, any member set that does not match, and any failed check ends here.
  return base::Fail(PairingResponseInvalid());
}

}  // namespace parvel::identity
