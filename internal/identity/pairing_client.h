// The control plane's device API as the service speaks it.
//
// PairingHTTPClient is the one client of that API. The browser-code pairing
// calls (Create, Claim, Cancel) go through an unsigned transport and fail
// with pairing failures (PairingFailure, errors.h); every call made in the
// name of a binding (resume, installation confirmation, policy sync,
// reassignment status, workloads) is signed with the device key and fails
// with a RuntimeFailure. A reply of status 200 is a success only when it
// passes every check of its call: a malformed or unverifiable one is a
// failure, never a partial result.
//
// The pairing traces ("parvel-pairing-request.json", "parvel-pairing-curl.txt"
// and "parvel-pairing-http-status.log", see base::WriteDebugTrace) hold the
// create body, its replay command line and the status of refused unsigned
// calls; never the polling secret or key material.
//
// The client holds no mutable state: any number of tasks may call it at
// once. Key material passed in is only read; callers wipe it.
#ifndef PARVEL_INTERNAL_IDENTITY_PAIRING_CLIENT_H_
#define PARVEL_INTERNAL_IDENTITY_PAIRING_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/secret.h"
#include "internal/base/time_text.h"
#include "internal/httpclient/client.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/reassignment.h"

namespace parvel::identity {

inline constexpr size_t kMaxDeviceAPIReplyBytes = 65536;
inline constexpr std::string_view kPairingsPath = "/v1/device-pairings";
inline constexpr std::string_view kClaimPath = "/v1/device-pairings/claim";
inline constexpr std::string_view kCancelPath = "/v1/device-pairings/cancel";
inline constexpr std::string_view kConfirmPath = "/v1/device-installations/confirm";
inline constexpr std::string_view kPolicyPath = "/v1/device-installations/policy";
inline constexpr std::string_view kReassignmentStatusPath =
    "/v1/device-installations/reassignment-status";
inline constexpr std::string_view kWorkloadsPath = "/v1/device-installations/workloads";
inline constexpr std::string_view kActiveWorkloadPath = "/v1/device-installations/active-workload";

inline constexpr std::string_view kPairingRequestTrace = "parvel-pairing-request.json";
inline constexpr std::string_view kPairingCurlTrace = "parvel-pairing-curl.txt";
inline constexpr std::string_view kPairingStatusTrace = "parvel-pairing-http-status.log";

inline constexpr std::string_view kResumePurpose = "resume";
inline constexpr std::string_view kResumeClaimProofPrefix = "parvel-device-pairing-resume-claim-v1";

// Runtime failure codes.
inline constexpr std::string_view kDeviceAuthorizationUnavailable =
    "DEVICE_AUTHORIZATION_UNAVAILABLE";
inline constexpr std::string_view kDeviceVerificationFailed = "DEVICE_VERIFICATION_FAILED";
inline constexpr std::string_view kInstallationRevoked = "INSTALLATION_REVOKED";
inline constexpr std::string_view kDeviceReassignmentRequired = "DEVICE_REASSIGNMENT_REQUIRED";

// A started pairing. The caller keeps it between create and claim and passes
// it back unchanged. Move-only: the polling secret is a credential that is
// copied only on purpose (Clone) and wipes itself.
struct PairingStart {
  std::string Purpose;         // empty, or "resume"
  std::string InstallationID;  // resume only
  std::optional<ActiveBinding> resumeBinding;
  std::string PairingID;
  std::string UserCode;
  base::SecretBytes PollingSecret;
  std::string VerificationURI;
  base::Time ExpiresAt{};
  int64_t IntervalSeconds = 0;
  std::optional<EnrollmentRequest> request;  // browser-code pairing only

  PairingStart Clone() const;
};

struct PairingClaim {
  std::string State;
  int64_t IntervalSeconds = 0;
  std::optional<EnrollmentResponse> Binding;  // "approved" only
};

// The failure of a signed call. As an error its text and code are Code; a
// retryable one wraps ErrRetryableRuntimeFailure. Find it with
// AsRuntimeFailure.
struct RuntimeFailure : base::ErrorDetail {
  RuntimeFailure() = default;
  RuntimeFailure(std::string code, bool retryable, int status,
                 std::optional<identity::Authorization> authorization = std::nullopt)
      : Code(std::move(code)),
        Retryable(retryable),
        HTTPStatus(status),
        Authorization(std::move(authorization)) {}

  std::string Code;
  bool Retryable = false;
  int HTTPStatus = 0;  // 0 when no reply was involved
  // The control plane's revoked authorization (INSTALLATION_REVOKED only).
  std::optional<identity::Authorization> Authorization;

  base::Error ToError() const;
};

const RuntimeFailure* AsRuntimeFailure(const base::Error& err);

// The runtime debug trace: one line, the latest failure of a device-API step
// (or of the prompt policy), rewritten whole on every failure.
inline constexpr std::string_view kRuntimeDebugTrace = "parvel-runtime-debug.log";
// Writes "<time> stage=<stage> code=<code> retryable=<bool>[ http_status=<n>]"
// (the status only when it lies from 100 to 599); failures are ignored.
void writeRuntimeTrace(base::Time at, std::string_view stage, std::string_view code,
                       bool retryable, int http_status);

// The reply of a reassignment-status call is ReassignmentStatus
// (reassignment.h); of a workload call, Workloads.
struct Workload {
  std::string ID;
  std::string Name;
  std::string Kind;  // "build" or "deployment"
  bool ZeroBudget = false;
  bool Owner = false;
  std::string Lifecycle;  // "active" or "stopped"
  bool Selectable = false;
  bool operator==(const Workload&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("id", &Workload::ID), Member("name", &Workload::Name),
        Member("kind", &Workload::Kind), Member("zeroBudget", &Workload::ZeroBudget),
        Member("owner", &Workload::Owner), Member("lifecycle", &Workload::Lifecycle),
        Member("selectable", &Workload::Selectable));
  }
};

struct WorkloadDiagnostic {
  std::string At;
  std::string Stage;
  std::string Code;
  int HTTPStatus = 0;
  int64_t ElapsedMS = 0;
  int64_t WorkloadCount = 0;
  std::string InstallationID;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("at", &WorkloadDiagnostic::At), Member("stage", &WorkloadDiagnostic::Stage),
        Member("code", &WorkloadDiagnostic::Code),
        Member("httpStatus", &WorkloadDiagnostic::HTTPStatus, base::kOmitEmpty),
        Member("elapsedMs", &WorkloadDiagnostic::ElapsedMS),
        Member("workloadCount", &WorkloadDiagnostic::WorkloadCount),
        Member("installationId", &WorkloadDiagnostic::InstallationID, base::kOmitEmpty));
  }
};

struct Workloads {
  std::string Status;  // "ready" or "selected"
  std::optional<std::string> ActiveWorkloadID;
  std::vector<Workload> Workloads;  // at most 1000
  std::string LastFailure;
  std::optional<WorkloadDiagnostic> Diagnostic;

  static constexpr auto JsonMembers() {
    using base::Member;
    using W = identity::Workloads;
    return base::MemberTable(Member("status", &W::Status),
                             Member("activeWorkloadId", &W::ActiveWorkloadID),
                             Member("workloads", &W::Workloads),
                             Member("lastFailure", &W::LastFailure, base::kOmitEmpty),
                             Member("diagnostic", &W::Diagnostic, base::kOmitEmpty));
  }
};

inline constexpr size_t kMaxWorkloads = 1000;

// A workload reply refused by its checks: the error's text is always
// "invalid workload response", its code tells the case ("response_shape",
// "response_status_or_list", "active_workload_id", "workload_fields",
// "active_workload_membership").
inline const base::Error ErrWorkloadResponse("invalid workload response");
struct WorkloadResponseError {
  std::string Code;
  base::Error ToError() const;
};

// The browser-code pairing calls, as the pairing coordinator uses them.
class PairingClient {
 public:
  virtual ~PairingClient() = default;
  virtual base::Result<PairingStart> Create(const base::Context& ctx,
                                            const EnrollmentRequest& request) = 0;
  virtual base::Result<PairingClaim> Claim(const base::Context& ctx, const PairingStart& start,
                                           const base::SecretBytes& device_key) = 0;
  virtual base::Result<PairingClaim> Cancel(const base::Context& ctx, const PairingStart& start,
                                            const base::SecretBytes& device_key) = 0;
};

// The optional resume capability of a pairing client.
class ResumePairingClient {
 public:
  virtual ~ResumePairingClient() = default;
  virtual base::Result<PairingStart> CreateResume(const base::Context& ctx,
                                                  const ActiveBinding& binding,
                                                  const base::SecretBytes& device_key,
                                                  std::string_view idempotency_key) = 0;
};

// The calls of the device runtime loop.
class DeviceRuntimeClient {
 public:
  virtual ~DeviceRuntimeClient() = default;
  virtual base::Result<Confirmation> ConfirmInstallation(const base::Context& ctx,
                                                         const ActiveBinding& binding,
                                                         const base::SecretBytes& device_key) = 0;
  virtual base::Result<PolicySync> Policy(const base::Context& ctx, const ActiveBinding& binding,
                                          const base::SecretBytes& device_key,
                                          int64_t last_policy_version) = 0;
};

class PairingHTTPClient final : public PairingClient,
                                public ResumePairingClient,
                                public ReassignmentStatusClient,
                                public DeviceRuntimeClient {
 public:
  const std::string& BaseURL() const { return base_url_; }
  const httpclient::Client& HTTP() const { return *client_; }

  // --- browser-code pairing (unsigned) -------------------------------------
  base::Result<PairingStart> Create(const base::Context& ctx,
                                    const EnrollmentRequest& request) override;
  // A resume start is polled with its own proof and reply shapes.
  base::Result<PairingClaim> Claim(const base::Context& ctx, const PairingStart& start,
                                   const base::SecretBytes& device_key) override;
  base::Result<PairingClaim> Cancel(const base::Context& ctx, const PairingStart& start,
                                    const base::SecretBytes& device_key) override;

  // --- signed calls ----------------------------------------------------------
  base::Result<PairingStart> CreateResume(const base::Context& ctx, const ActiveBinding& binding,
                                          const base::SecretBytes& device_key,
                                          std::string_view idempotency_key) override;
  base::Result<Confirmation> ConfirmInstallation(const base::Context& ctx,
                                                 const ActiveBinding& binding,
                                                 const base::SecretBytes& device_key) override;
  // last_policy_version must be 0 to 2^53 - 1 (ErrDeviceRequest otherwise).
  base::Result<PolicySync> Policy(const base::Context& ctx, const ActiveBinding& binding,
                                  const base::SecretBytes& device_key,
                                  int64_t last_policy_version) override;
  base::Result<identity::ReassignmentStatus> ReassignmentStatus(
      const base::Context& ctx, const ActiveBinding& binding,
      const base::SecretBytes& device_key) override;
  // Lists the installation's workloads (empty workload_id) or selects one.
  base::Result<identity::Workloads> Workloads(const base::Context& ctx,
                                              const ActiveBinding& binding,
                                              const base::SecretBytes& device_key,
                                              std::string_view workload_id);

 private:
  friend base::Result<std::shared_ptr<PairingHTTPClient>> NewPairingHTTPClient(
      std::string_view, std::shared_ptr<const httpclient::Client>, Clock);
  PairingHTTPClient() = default;

  // The unsigned transport: the body of a 200 reply, or a pairing failure.
  base::Result<std::string> do_(const base::Context& ctx, std::string_view method,
                                std::string_view path, std::optional<std::string_view> body,
                                const std::vector<httpclient::Header>& extra) const;
  // The signed transport: the body of a 200 reply, or a runtime failure.
  base::Result<std::string> runtimeRequest(const base::Context& ctx, std::string_view path,
                                           std::string_view body,
                                           const base::SecretBytes& device_key,
                                           const std::vector<httpclient::Header>& extra,
                                           const ActiveBinding& binding) const;
  base::Result<PairingClaim> claimOrCancel(const base::Context& ctx, const PairingStart& start,
                                           const base::SecretBytes& device_key,
                                           std::string_view path, bool allow_approved) const;
  base::Result<PairingClaim> pollResume(const base::Context& ctx, const PairingStart& start,
                                        const base::SecretBytes& device_key, std::string_view path,
                                        bool allow_approved) const;

  std::string base_url_;
  std::shared_ptr<const httpclient::Client> client_;
  Clock now_;
};

// Builds the client for a control-plane base URL (trimmed; https, or http to
// a loopback host; no user information, query, fragment, or path other than
// "/"). The HTTP client shares the given one's connections with a time limit
// of at most 10 s (10 s when the given one has none); the process's default
// client when none is given. now defaults to the system clock. Refusal:
// the pairing failure PAIRING_REQUEST_INVALID.
base::Result<std::shared_ptr<PairingHTTPClient>> NewPairingHTTPClient(
    std::string_view control_plane_url, std::shared_ptr<const httpclient::Client> client = nullptr,
    Clock now = nullptr);

// The failure of a refused (non-200) unsigned call, from its status and
// body.
PairingFailure classifyPairingResponse(int status, std::string_view body);

// The failure of a refused (non-200) signed call; a body over the reply
// limit is classified by status alone.
RuntimeFailure ParseRuntimeFailure(int status, std::string_view body, base::Time now,
                                   const ActiveBinding& binding);

// The proof of a resume claim or cancel: standard base64 of the Ed25519
// signature over the resume claim message. Refusal: PAIRING_REQUEST_INVALID.
base::Result<std::string> resumeClaimProof(const base::SecretBytes& device_key,
                                           const PairingStart& start);

// The checks of a workload reply (workload_id empty: a list); the reply
// whole, or a WorkloadResponseError.
base::Result<Workloads> checkWorkloadsReply(std::string_view reply, std::string_view workload_id);

// A UUID in lower case.
bool canonicalUUID(std::string_view text);

// The control plane's authorization record, decoded strictly.
base::Result<identity::Authorization> DecodeAuthorization(const boost::json::value& v);

// Writes "parvel-pairing-request.json" and "parvel-pairing-curl.txt" for an
// unsigned create; failures are ignored.
void writePairingCurl(std::string_view url, std::string_view body,
                      std::string_view idempotency_key);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_PAIRING_CLIENT_H_
