// The signed calls of the device API: the signed transport, its runtime
// failures, installation confirmation, policy sync, reassignment status and
// the resume pairing (create, and the claim and cancel polls of a resume).
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <functional>

#include "internal/base/encoding.h"
#include "internal/base/json_writer.h"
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

constexpr auto kSignedCallLimit = 10s;
constexpr auto kMaxResumeExpiry = 600s;
constexpr int64_t kMaxPolicyVersion = 9007199254740991;

base::Error Runtime(std::string_view code, bool retryable, int status,
                    std::optional<Authorization> authorization = std::nullopt) {
  RuntimeFailure f;
  f.Code = std::string(code);
  f.Retryable = retryable;
  f.HTTPStatus = status;
  f.Authorization = std::move(authorization);
  return f.ToError();
}

base::Error Unavailable(int status) {
  return Runtime(kDeviceAuthorizationUnavailable, true, status);
}
base::Error Unverified(int status) { return Runtime(kDeviceVerificationFailed, false, status); }

base::Error PairingRequestInvalid() {
  return PairingFailure{std::string(kPairingRequestInvalid), std::string(kRecoveryRestartDaemon),
                        false}
      .ToError();
}
base::Error PairingResponseInvalid() {
  return PairingFailure{std::string(kPairingResponseInvalid), std::string(kRecoveryRetryPairing),
                        false}
      .ToError();
}

// {"installationId":..,"deviceId":..} in lower case, then what more adds.
std::string BindingBody(const ActiveBinding& b,
                        const std::function<void(base::JsonWriter&)>& more = nullptr) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("installationId").String(ASCIILower(b.InstallationID));
  w.Key("deviceId").String(ASCIILower(b.DeviceID));
  if (more) more(w);
  w.EndObject();
  return std::move(w).Take();
}

// The member set of a reply with an optional last member: exactly the
// required names, or those and the optional one.
bool RequiredOrAll(const json::value& v, std::span<const std::string_view> names) {
  return base::HasExactMembers(v, names) || base::HasExactMembers(v, names.first(names.size() - 1));
}

std::optional<std::string> OptionalText(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// The authorization member of a confirmation or policy reply: valid for
// binding at now and active.
base::Result<Authorization> ActiveAuthorizationOf(const json::value& v,
                                                  const ActiveBinding& binding, base::Time now) {
  PARVEL_ASSIGN_OR_RETURN(Authorization a, DecodeAuthorization(v));
  if (!ValidateAuthorization(a, binding, now) || a.State != "active") {
    return base::Fail(ErrDeviceAuthorization);
  }
  return a;
}

}  // namespace

base::Error RuntimeFailure::ToError() const {
  auto detail = std::make_shared<RuntimeFailure>(*this);
  if (Retryable) return base::WithDetail(ErrRetryableRuntimeFailure, Code, Code, std::move(detail));
  return base::WithDetail(std::nullopt, Code, Code, std::move(detail));
}

const RuntimeFailure* AsRuntimeFailure(const base::Error& err) {
  return base::As<RuntimeFailure>(err);
}

bool canonicalUUID(std::string_view text) {
  return Matches(uuidPattern(), text) &&
         std::ranges::none_of(text, [](char c) { return c >= 'A' && c <= 'F'; });
}

base::Result<Authorization> DecodeAuthorization(const json::value& v) {
  if (!v.is_object()) return base::Fail(ErrDeviceAuthorization);
  PARVEL_ASSIGN_OR_RETURN(
      auto rec, base::JSONRecord::Read(
                    v, {"installationId", "deviceId", "state", "reason", "revision", "checkedAt",
                        "authorization_valid_until", "nextSyncSeconds", "reassignmentAllowed"}));
  Authorization a;
  PARVEL_RETURN_IF_ERROR(rec.String("installationId", a.InstallationID));
  PARVEL_RETURN_IF_ERROR(rec.String("deviceId", a.DeviceID));
  PARVEL_RETURN_IF_ERROR(rec.String("state", a.State));
  PARVEL_RETURN_IF_ERROR(rec.String("reason", a.Reason));
  PARVEL_RETURN_IF_ERROR(rec.Int64("revision", a.Revision));
  PARVEL_RETURN_IF_ERROR(rec.String("checkedAt", a.CheckedAt));
  PARVEL_RETURN_IF_ERROR(rec.String("authorization_valid_until", a.ValidUntil));
  PARVEL_RETURN_IF_ERROR(rec.Int64("nextSyncSeconds", a.NextSyncSeconds));
  PARVEL_RETURN_IF_ERROR(rec.Bool("reassignmentAllowed", a.ReassignmentAllowed));
  return a;
}

RuntimeFailure ParseRuntimeFailure(int status, std::string_view body, base::Time now,
                                   const ActiveBinding& binding) {
  RuntimeFailure f;
  f.HTTPStatus = status;
  if (status == 429 || (status >= 500 && status <= 599)) {
    f.Code = std::string(kDeviceAuthorizationUnavailable);
    f.Retryable = true;
    return f;
  }
  f.Code = std::string(kDeviceVerificationFailed);
  if (body.size() > kMaxDeviceAPIReplyBytes || status != 403) return f;
  auto doc = decodeStrictJSON(body);
  if (!doc || !doc->is_object()) return f;
  auto rec = base::JSONRecord::Read(*doc, {"code", "authorization"});
  std::string code;
  if (!rec || !rec->String("code", code)) return f;
  std::optional<Authorization> authorization;
  if (const json::value* a = rec->Get("authorization"); a != nullptr && !a->is_null()) {
    auto decoded = DecodeAuthorization(*a);
    if (!decoded) return f;
    authorization = std::move(*decoded);
  }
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
  if (!client_ || !now_ || base_url_.empty()) return base::Fail(Unavailable(0));
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kSignedCallLimit);
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  auto url = boost::urls::parse_uri(base_url_ + std::string(path));
  if (!url) return base::Fail(Unverified(0));
  OutgoingRequest out{"POST", *url, {}, {}};
  if (!SignDeviceRequest(&out, body, device_key, now_(), binding)) return base::Fail(Unverified(0));
  // Added after signing: these are not covered by the signature.
  for (const httpclient::Header& h : extra)
    out.headers.Set(httpclient::CanonicalHeaderKey(h.name), h.value);

  httpclient::Request request;
  request.method = "POST";
  request.url = std::string(out.url.buffer());
  request.body = body;
  request.max_body_bytes = kMaxDeviceAPIReplyBytes;
  if (!out.host.empty()) request.headers.push_back({"Host", out.host});
  for (const auto& [name, value] : out.headers.entries()) request.headers.push_back({name, value});

  auto reply = client_->Do(limited, request);
  if (!reply) {
    if (base::Is(reply.error(), httpclient::ErrRequest)) return base::Fail(Unverified(0));
    return base::Fail(Unavailable(0));
  }
  if (reply->body_state == httpclient::BodyState::kFailed) {
    return base::Fail(Unverified(reply->status));
  }
  if (reply->status != 200) {
    // An oversize body is classified by its status alone.
    const std::string_view refused =
        reply->body_state == httpclient::BodyState::kOverCap ? std::string_view() : reply->body;
    return base::Fail(ParseRuntimeFailure(reply->status, refused, now_(), binding).ToError());
  }
  if (reply->body_state == httpclient::BodyState::kOverCap) return base::Fail(Unverified(200));
  return std::move(reply->body);
}

base::Result<Confirmation> PairingHTTPClient::ConfirmInstallation(
    const base::Context& ctx, const ActiveBinding& binding, const base::SecretBytes& device_key) {
  if (!validResumableBinding(binding)) return base::Fail(Unverified(0));
  const std::string body =
      BindingBody(binding, [](base::JsonWriter& w) { w.Key("promptPolicyVersion").Int(1); });
  PARVEL_ASSIGN_OR_RETURN(std::string reply,
                          runtimeRequest(ctx, kConfirmPath, body, device_key, {}, binding));

  static constexpr std::array<std::string_view, 4> kMembers = {
      "binding", "authorization", "ingestAdmissionGrant", "promptReportingPolicy"};
  auto checked = [&]() -> base::Result<Confirmation> {
    PARVEL_ASSIGN_OR_RETURN(json::value doc, decodeStrictJSON(reply));
    if (!RequiredOrAll(doc, kMembers)) return base::Fail(ErrDeviceAuthorization);
    const json::object& o = doc.as_object();
    Confirmation c;
    PARVEL_ASSIGN_OR_RETURN(c.Binding, DecodeEnrollmentResponse(o.at("binding")));
    auto grant = OptionalText(o, "ingestAdmissionGrant");
    auto policy = OptionalText(o, "promptReportingPolicy");
    if (!grant || !policy) return base::Fail(ErrDeviceAuthorization);
    c.IngestAdmissionGrant = std::move(*grant);
    c.PromptReportingPolicy = std::move(*policy);
    if (!validConfirmedBinding(c.Binding, binding)) return base::Fail(ErrBindingState);
    const base::Time now = now_();
    PARVEL_ASSIGN_OR_RETURN(c.Authorization,
                            ActiveAuthorizationOf(o.at("authorization"), binding, now));
    // The grant names the identity the reply confirms.
    ActiveBinding confirmed = binding;
    confirmed.Auth0OrganizationID = c.Binding.Identity.Auth0OrganizationID;
    confirmed.Auth0UserID = c.Binding.Identity.Auth0UserID;
    PARVEL_RETURN_IF_ERROR(
        ParseIngestGrant(c.IngestAdmissionGrant, now, confirmed, c.Authorization));
    return c;
  }();
  if (!checked) return base::Fail(Unverified(200));
  return checked;
}

base::Result<PolicySync> PairingHTTPClient::Policy(const base::Context& ctx,
                                                   const ActiveBinding& binding,
                                                   const base::SecretBytes& device_key,
                                                   int64_t last_policy_version) {
  if (last_policy_version < 0 || last_policy_version > kMaxPolicyVersion) {
    return base::Fail(ErrDeviceRequest);
  }
  const std::string body = BindingBody(binding, [&](base::JsonWriter& w) {
    w.Key("lastPolicyVersion").Int(last_policy_version);
    w.Key("promptPolicyVersion").Int(1);
  });
  PARVEL_ASSIGN_OR_RETURN(std::string reply,
                          runtimeRequest(ctx, kPolicyPath, body, device_key, {}, binding));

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
    PARVEL_ASSIGN_OR_RETURN(auto policy,
                            base::JSONRecord::Read(o.at("policy"), {"version", "changed"}));
    const json::value* version = policy.Get("version");
    const json::value* changed = policy.Get("changed");
    if (version == nullptr || version->is_null() || changed == nullptr || changed->is_null()) {
      return base::Fail(ErrDeviceAuthorization);
    }
    PARVEL_RETURN_IF_ERROR(policy.Int64("version", sync.PolicyVersion));
    PARVEL_RETURN_IF_ERROR(policy.Bool("changed", sync.PolicyChanged));
    const base::Time now = now_();
    PARVEL_ASSIGN_OR_RETURN(sync.Authorization,
                            ActiveAuthorizationOf(o.at("authorization"), binding, now));
    // This service speaks policy version 0 only; any other is refused.
    if (sync.PolicyVersion != 0 || sync.PolicyChanged) return base::Fail(ErrDeviceAuthorization);
    PARVEL_RETURN_IF_ERROR(
        ParseIngestGrant(sync.IngestAdmissionGrant, now, binding, sync.Authorization));
    return sync;
  }();
  if (!checked) return base::Fail(Unverified(200));
  return checked;
}

base::Result<ReassignmentStatus> PairingHTTPClient::ReassignmentStatus(
    const base::Context& ctx, const ActiveBinding& binding, const base::SecretBytes& device_key) {
  PARVEL_ASSIGN_OR_RETURN(
      std::string reply,
      runtimeRequest(ctx, kReassignmentStatusPath, BindingBody(binding), device_key, {}, binding));
  auto doc = DecodeExactJSON(reply, {"state", "reassignmentAllowed"});
  if (!doc) return base::Fail(Unverified(200));
  const json::object& o = doc->as_object();
  const json::value& state = o.at("state");
  const json::value& allowed = o.at("reassignmentAllowed");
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
  if (!validResumableBinding(binding) || !canonicalUUID(idempotency_key) || fingerprint.empty() ||
      fingerprint != binding.KeyFingerprint) {
    return base::Fail(PairingRequestInvalid());
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Key("purpose").String(kResumePurpose);
  w.Key("installationId").String(ASCIILower(binding.InstallationID));
  w.Key("deviceId").String(ASCIILower(binding.DeviceID));
  w.Key("idempotencyKey").String(idempotency_key);
  w.EndObject();
  PARVEL_ASSIGN_OR_RETURN(
      std::string reply,
      runtimeRequest(ctx, kPairingsPath, w.str(), device_key,
                     {{"Idempotency-Key", std::string(idempotency_key)}}, binding));

  auto checked = [&]() -> base::Result<PairingStart> {
    PARVEL_ASSIGN_OR_RETURN(json::value doc, decodeStrictJSON(reply));
    PARVEL_ASSIGN_OR_RETURN(
        auto rec, base::JSONRecord::Read(
                      doc, {"purpose", "installationId", "pairingId", "userCode", "pollingSecret",
                            "verificationUri", "expiresAt", "intervalSeconds"}));
    std::string purpose, installation, pairing, user_code, secret, uri, expires_text;
    int64_t interval = 0;
    PARVEL_RETURN_IF_ERROR(rec.String("purpose", purpose));
    PARVEL_RETURN_IF_ERROR(rec.String("installationId", installation));
    PARVEL_RETURN_IF_ERROR(rec.String("pairingId", pairing));
    PARVEL_RETURN_IF_ERROR(rec.String("userCode", user_code));
    PARVEL_RETURN_IF_ERROR(rec.String("pollingSecret", secret));
    PARVEL_RETURN_IF_ERROR(rec.String("verificationUri", uri));
    PARVEL_RETURN_IF_ERROR(rec.String("expiresAt", expires_text));
    PARVEL_RETURN_IF_ERROR(rec.Int64("intervalSeconds", interval));
    base::SecretBytes polling(secret);
    sodium_memzero(secret.data(), secret.size());
    auto expires = base::ParseRFC3339(expires_text);
    const base::Time now = now_();
    if (!expires || purpose != kResumePurpose ||
        installation != ASCIILower(binding.InstallationID) || !canonicalUUID(pairing) ||
        !Matches(userCodePattern(), user_code) || !validPollingSecret(polling.view()) ||
        interval != 5 || !validVerificationURI(uri) || !(*expires > now) ||
        *expires > now + kMaxResumeExpiry) {
      return base::Fail(ErrDeviceAuthorization);
    }
    PairingStart start;
    start.Purpose = std::string(kResumePurpose);
    start.InstallationID = std::move(installation);
    start.resumeBinding = binding;
    start.PairingID = std::move(pairing);
    start.UserCode = std::move(user_code);
    start.PollingSecret = std::move(polling);
    start.VerificationURI = std::move(uri);
    start.ExpiresAt = *expires;
    start.IntervalSeconds = interval;
    return start;
  }();
  if (!checked) return base::Fail(PairingResponseInvalid());
  return checked;
}

base::Result<std::string> resumeClaimProof(const base::SecretBytes& device_key,
                                           const PairingStart& start) {
  const std::string fingerprint = DeviceKeyFingerprint(device_key);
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
  base::SecretBytes message(kResumeClaimProofPrefix.size() + start.PairingID.size() +
                            start.InstallationID.size() + device.size() + secret.size() + 4);
  auto* p = reinterpret_cast<char*>(message.data());
  for (std::string_view part :
       {kResumeClaimProofPrefix, std::string_view("\n"), std::string_view(start.PairingID),
        std::string_view("\n"), std::string_view(start.InstallationID), std::string_view("\n"),
        std::string_view(device), std::string_view("\n"), secret}) {
    p = std::copy(part.begin(), part.end(), p);
  }
  auto signature = Ed25519Sign(device_key, message.view());
  if (!signature) return base::Fail(PairingRequestInvalid());
  return base::Base64Encode(*signature);
}

base::Result<PairingClaim> PairingHTTPClient::pollResume(const base::Context& ctx,
                                                         const PairingStart& start,
                                                         const base::SecretBytes& device_key,
                                                         std::string_view path,
                                                         bool allow_approved) const {
  PARVEL_ASSIGN_OR_RETURN(std::string proof, resumeClaimProof(device_key, start));
  std::vector<httpclient::Header> headers = {
      {"Authorization", "Pairing " + std::string(start.PollingSecret.view())},
      {"X-Parvel-Device-Proof", proof}};
  auto reply = do_(ctx, "POST", path, std::nullopt, headers);
  sodium_memzero(headers[0].value.data(), headers[0].value.size());
  if (!reply) return base::Fail(reply.error());

  static constexpr std::string_view kCommon[] = {"purpose", "pairingId", "installationId", "state"};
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
  if (!rec || !rec->String("purpose", purpose) || !rec->String("pairingId", pairing) ||
      !rec->String("installationId", installation) || !rec->String("state", state) ||
      !rec->Int64("intervalSeconds", interval) || purpose != kResumePurpose ||
      pairing != start.PairingID || installation != start.InstallationID) {
    return base::Fail(PairingResponseInvalid());
  }
  const json::object& o = doc->as_object();
  if (state == "denied" || state == "expired" || state == "cancelled" || state == "already_used") {
    if (exactly(*doc, std::nullopt)) return PairingClaim{state, 0, std::nullopt};
  } else if (state == "pending" || state == "slow_down") {
    if (exactly(*doc, "intervalSeconds") && interval >= 1 && interval <= 60) {
      return PairingClaim{state, interval, std::nullopt};
    }
  } else if (state == "revoked") {
    if (exactly(*doc, "authorization")) {
      auto a = DecodeAuthorization(o.at("authorization"));
      if (a && a->State == "revoked" && ValidateAuthorization(*a, *start.resumeBinding, now_())) {
        return base::Fail(Runtime(kInstallationRevoked, false, 0, std::move(*a)));
      }
    }
  } else if (state == "approved") {
    if (exactly(*doc, "binding") && allow_approved && now_() < start.ExpiresAt) {
      auto binding = DecodeEnrollmentResponse(o.at("binding"));
      if (binding && validConfirmedBinding(*binding, *start.resumeBinding)) {
        return PairingClaim{state, 0, std::move(*binding)};
      }
    }
  }
  return base::Fail(PairingResponseInvalid());
}

}  // namespace parvel::identity
