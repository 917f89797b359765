// DeviceAuthorization: the one object that knows whether this device may
// collect telemetry, upload it and speak to the control plane.
//
// It owns the binding, the last authorization the control plane issued, the
// ingest grant, the local login record and the telemetry admission lock.
// Everything that leaves the device is checked twice: a caller takes a
// DeviceRequest snapshot before it starts its slow work, and the object
// checks the snapshot again when the result is committed (CommitAuthorized)
// or while it runs (UploadContext, RuntimeContext). Every event that changes
// who the device is, or whether it may speak, moves a counter and cancels the
// sends in flight, so a stale request can neither commit nor keep running.
//
// Locks, and the order in which they are taken:
//
//   1. admission_  (WriterPreferringSharedMutex) — the telemetry admission
//      lock. Admitted telemetry units hold it shared until they are stored;
//      revocation, sign-out, sign-in cancel and the organization-switch
//      steps hold it exclusively for their whole run. A waiting writer goes
//      before new readers.
//   2. mu_ (std::mutex) — guards every other member.
//
//   admission_ is always taken before mu_, for readers and writers alike.
//   The pairing coordinator's and the pairing lifecycle's mutexes come before
//   mu_; this object never calls out to either.
//
// Callbacks:
//   - The writer given to Enqueue, CommitAuthorized, EnqueuePrompt or
//     CommitPrompt runs under mu_ (and, for the two enqueues, under the
//     shared admission lock). The ReconcilePromptStorage writer runs after
//     mu_ is released. It must be short and
//     must not call back into this object: doing so deadlocks, and is caught
//     by a check that aborts with a message instead.
//   - Cancel operations of registered sends are called under mu_; whatever
//     hangs off those contexts (OnDone callbacks) must only cancel.
//   - Telemetry-pause hooks (OnTelemetryPause) run after mu_ is released but
//     while admission_ is still held exclusively: they may call back into the
//     object, but must not admit telemetry (that would wait for ever).
//   - Prompt-pause hooks (OnPromptPause) run outside mu_, in registration
//     order.
//
// Re-entry of admission: AdmitTelemetry with a context that already holds an
// admission takes no lock at all, so a nested call storing the same unit
// cannot queue behind a waiting revocation. Callers pass the admitted
// TelemetryContext down to every nested call that admits the same unit.
//
// All public members are thread-safe.
#ifndef PARVEL_INTERNAL_IDENTITY_DEVICE_AUTHORIZATION_H_
#define PARVEL_INTERNAL_IDENTITY_DEVICE_AUTHORIZATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/base/secret.h"
#include "internal/base/time_text.h"
#include "internal/base/writer_preferring_shared_mutex.h"
#include "internal/identity/binding.h"
#include "internal/identity/binding_store.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/errors.h"
#include "internal/identity/prompt_policy.h"
#include "internal/identity/text_rules.h"
#include "internal/platform/secure_store.h"

namespace parvel::identity {

class DeviceAuthorization;

// Largest login generation and revision a record may hold (2^53 - 1), so the
// values survive a JSON reader that keeps numbers as doubles.
inline constexpr uint64_t kMaxJSONInteger = 9007199254740991ULL;

// The server authorization as the control plane sends it.
struct Authorization {
  std::string InstallationID;
  std::string DeviceID;
  std::string State;  // "active" or "revoked"
  std::string Reason;
  int64_t Revision = 0;
  std::string CheckedAt;
  std::string ValidUntil;
  int64_t NextSyncSeconds = 0;
  bool ReassignmentAllowed = false;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("installationId", &Authorization::InstallationID),
        Member("deviceId", &Authorization::DeviceID), Member("state", &Authorization::State),
        Member("reason", &Authorization::Reason), Member("revision", &Authorization::Revision),
        Member("checkedAt", &Authorization::CheckedAt),
        Member("authorization_valid_until", &Authorization::ValidUntil),
        Member("nextSyncSeconds", &Authorization::NextSyncSeconds),
        Member("reassignmentAllowed", &Authorization::ReassignmentAllowed));
  }
};

// The ingest grant as far as this object needs it; the token's checks live
// with the grant parser (ParseIngestGrant). Only Compact and ExpiresAt are
// for other components; the lower-case fields are the claims each upload is
// checked against, so that no upload parses the token again.
struct IngestGrant {
  std::string Compact;
  base::Time ExpiresAt{};
  std::string installationID;
  std::string deviceID;
  std::string organizationID;
  std::string userID;
  std::string fingerprint;
  int64_t revision = 0;
  base::Time issuedAt{};
};

// Checks a grant token against the binding and the authorization it came
// with; fails with ErrIngestGrant.
using IngestGrantParser = std::function<base::Result<IngestGrant>(
    std::string_view token, base::Time now, const ActiveBinding& binding,
    const identity::Authorization& authorization)>;

// Reply of the installation confirmation.
struct Confirmation {
  std::string PromptReportingPolicy;
  EnrollmentResponse Binding;
  identity::Authorization Authorization;
  std::string IngestAdmissionGrant;
};

// Reply of the policy sync.
struct PolicySync {
  std::string PromptReportingPolicy;
  identity::Authorization Authorization;
  std::string IngestAdmissionGrant;
  int64_t PolicyVersion = 0;
  bool PolicyChanged = false;
};

// A retryable failure of a device-API call: the signed transport wraps its
// retryable failures around this error, and Failed() keeps the held
// authorization for them.
inline const base::Error ErrRetryableRuntimeFailure("DEVICE_AUTHORIZATION_UNAVAILABLE");

// The snapshot a caller holds while it works.
struct DeviceRequest {
  ActiveBinding Binding;
  uint64_t Generation = 0;
  uint64_t Epoch = 0;
  uint64_t LoginGeneration = 0;
};

// The onboarding status record shown to the app.
struct OnboardingStatus {
  std::string LoginState{};
  bool CanSwitchOrganization = false;
  bool ReassignmentAllowed = false;
  std::string State{};
  std::string UserCode{};
  std::string VerificationURI{};
  std::string OrganizationName{};
  std::string UserDisplayName{};
  std::string ExpiresAt{};
  std::string ReasonCode{};
  std::string Recovery{};
  std::string LastConfirmedAt{};
  std::string AuthorizationValidUntil{};
  bool operator==(const OnboardingStatus&) const = default;
};

// The local login record, as stored under "identity/local-login/v1".
struct LocalLoginState {
  int Version = 1;
  std::string Intent = "signed_out";  // "enabled" or "signed_out"
  uint64_t Generation = 0;
  std::string InstallationID;  // lower case, may be empty

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("version", &LocalLoginState::Version),
                             Member("intent", &LocalLoginState::Intent),
                             Member("generation", &LocalLoginState::Generation),
                             Member("installation_id", &LocalLoginState::InstallationID));
  }
};

// The organization-switch marker held while a switch is under way.
struct OrganizationSwitchState {
  int Version = 1;
  std::string InstallationID;

  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("version", &OrganizationSwitchState::Version),
        base::Member("installation_id", &OrganizationSwitchState::InstallationID));
  }
};

// The arrival stamp of one telemetry unit.
struct TelemetryAdmissionStamp {
  const DeviceAuthorization* owner = nullptr;
  uint64_t generation = 0;          // login generation when stamped
  bool eligible = false;            // collection was allowed when stamped
  // The device was paired but its authorization undecided ("confirming"
  // after a start, or "verification_failed" and retried): collection would
  // be allowed but for an answer still to come.
  bool undecided = false;
  std::atomic<bool> active{false};  // an admission is held under this stamp
};

// A cancellation context that may carry a telemetry arrival stamp. Converts
// implicitly from a plain context, which carries none.
class TelemetryContext {
 public:
  TelemetryContext(base::Context ctx) : ctx_(std::move(ctx)) {}  // NOLINT: implicit by design
  TelemetryContext(base::Context ctx, std::shared_ptr<TelemetryAdmissionStamp> stamp)
      : ctx_(std::move(ctx)), stamp_(std::move(stamp)) {}

  const base::Context& context() const { return ctx_; }
  operator const base::Context&() const { return ctx_; }  // NOLINT
  const std::shared_ptr<TelemetryAdmissionStamp>& stamp() const { return stamp_; }

 private:
  base::Context ctx_;
  std::shared_ptr<TelemetryAdmissionStamp> stamp_;
};

// Releases one telemetry admission: clears the stamp's active flag, then the
// shared admission lock. Release() may be called more than once; the
// destructor releases if nobody did.
class AdmissionRelease {
 public:
  AdmissionRelease() = default;
  AdmissionRelease(AdmissionRelease&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), stamp_(std::move(o.stamp_)) {}
  AdmissionRelease& operator=(AdmissionRelease&& o) noexcept;
  ~AdmissionRelease() { Release(); }
  void Release();
  void operator()() { Release(); }

 private:
  friend class DeviceAuthorization;
  AdmissionRelease(DeviceAuthorization* owner, std::shared_ptr<TelemetryAdmissionStamp> stamp)
      : owner_(owner), stamp_(std::move(stamp)) {}
  DeviceAuthorization* owner_ = nullptr;
  std::shared_ptr<TelemetryAdmissionStamp> stamp_;
};

struct TelemetryAdmission {
  TelemetryContext context;
  AdmissionRelease release;
  bool admitted = false;
  // Not admitted only because the authorization is undecided, at arrival or
  // now, for the same sign-in: the unit may well be collected if sent again.
  bool retry = false;
};

// Ends one registered send: cancels its context and removes it from the
// registry. Release() may be called more than once; the destructor releases
// if nobody did. The object must outlive the lease.
class SendLease {
 public:
  SendLease() = default;
  SendLease(SendLease&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_), cancel_(std::move(o.cancel_)) {}
  SendLease& operator=(SendLease&& o) noexcept;
  ~SendLease() { Release(); }
  void Release();
  void operator()() { Release(); }

 private:
  friend class DeviceAuthorization;
  // cancel ends the context, which also drops its deadline timer.
  SendLease(DeviceAuthorization* owner, uint64_t id, base::CancelFunc cancel)
      : owner_(owner), id_(id), cancel_(std::move(cancel)) {}
  DeviceAuthorization* owner_ = nullptr;
  uint64_t id_ = 0;
  base::CancelFunc cancel_;
};

struct SendContext {
  base::Context context;
  SendLease release;
};

struct LoginStart {
  base::Context context;
  uint64_t generation = 0;
};

// One upload under the ingest grant: its context, the grant it carries and
// the lease that ends it.
struct IngestUpload {
  base::Context context;
  IngestGrant grant;
  SendLease release;
};

// The device key a pairing is to use and the binding generation it was
// prepared against.
struct PreparedKey {
  base::SecretBytes key;
  uint64_t generation = 0;
};

// The clock the object reads; the system clock unless one is given.
using Clock = std::function<base::Time()>;

struct DeviceAuthorizationOptions {
  Clock clock;
  // Without a parser no grant can be accepted: every activation that carries
  // a grant ends in "verification_failed".
  IngestGrantParser ingest_grant_parser;
};

// Checks an authorization of the control plane against binding b at now;
// ErrDeviceAuthorization when it does not hold.
base::Status ValidateAuthorization(const Authorization& a, const ActiveBinding& b, base::Time now);

class DeviceAuthorization {
 public:
  using Hook = std::function<void()>;
  // Stores one admitted unit; runs under mu_ and the shared admission lock.
  using EnqueueWriter = std::function<base::Status(const ActiveBinding&)>;
  // Commits one authorized result; runs under mu_.
  using CommitWriter = std::function<base::Status()>;

  DeviceAuthorization(const DeviceAuthorization&) = delete;
  DeviceAuthorization& operator=(const DeviceAuthorization&) = delete;
  ~DeviceAuthorization();

  // Loads the binding and login records; fails when the binding record
  // cannot be read or is invalid, or the login record cannot be read.
  friend base::Result<std::unique_ptr<DeviceAuthorization>> NewDeviceAuthorization(
      const base::Context& ctx, DeviceBindingStore store, DeviceAuthorizationOptions options);

  // --- binding and authorizations ---------------------------------------

  // Installs a newly paired binding. expected_generation, when given, is the
  // binding generation the pairing was prepared against.
  base::Status CommitBinding(const base::Context& ctx, ActiveBinding binding,
                             std::optional<uint64_t> expected_generation);
  // Applies an authorization without binding answer and grant (the held
  // grant is dropped); a revocation waits for admitted telemetry.
  base::Status Apply(const base::Context& ctx, const DeviceRequest& request,
                     const Authorization& a);
  base::Status ApplyConfirmation(const base::Context& ctx, const DeviceRequest& request,
                                 const Confirmation& confirmation);
  base::Status ApplyPolicy(const base::Context& ctx, const DeviceRequest& request,
                           const PolicySync& sync);
  // Records that a device-API call made for request failed; a stale request
  // is ignored.
  void Failed(const base::Error& err, const DeviceRequest& request);
  // Writes a pending revocation and a pending binding commit.
  base::Status Flush(const base::Context& ctx);
  OnboardingStatus Status() const;
  // The object's clock.
  base::Time Now() const { return now_(); }
  void MarkDeviceIdentityRepair();
  void MarkBindingEnvironmentMismatch();

  // --- request snapshots, upload gate, send registry ----------------------

  std::optional<DeviceRequest> Request() const;
  std::optional<ActiveBinding> Binding() const;
  bool HasConfirmation() const;
  bool Rejected() const;
  bool CanUpload(const DeviceRequest& request) const;
  // Runs write under mu_ only while request passes the upload check;
  // ErrDeviceAuthorization otherwise, or ctx's error when it has ended.
  base::Status CommitAuthorized(const base::Context& ctx, const DeviceRequest& request,
                                const CommitWriter& write);
  // A context for one upload, ended when the identity changes, the
  // authorization's valid-until time passes or parent ends.
  base::Result<SendContext> UploadContext(const base::Context& parent,
                                          const DeviceRequest& request);

  // --- telemetry admission -------------------------------------------------

  TelemetryContext CaptureTelemetry(const TelemetryContext& ctx) const;
  TelemetryAdmission AdmitTelemetry(const TelemetryContext& ctx);
  // Admits one unit and, while collection is still allowed, stores it with
  // writer. A unit that is not admitted is dropped and Enqueue succeeds,
  // except while the authorization is undecided: ErrTelemetryUndecided.
  base::Status Enqueue(const TelemetryContext& ctx, const EnqueueWriter& writer);
  void OnTelemetryPause(Hook hook);
  uint64_t TelemetryOmissions() const;

  // --- local login ---------------------------------------------------------

  base::Status SignOut(const base::Context& ctx);
  base::Result<LoginStart> BeginLogin(const base::Context& parent);
  base::Status CancelLogin(const base::Context& ctx, uint64_t login_generation);
  base::Status ClaimLogin(uint64_t login_generation, base::Time expiry);
  // The login generation of a sign-in that is under way, if any.
  std::optional<uint64_t> PendingLogin() const;
  // A snapshot for device-API calls, returned even when not allowed; none
  // without a binding.
  std::pair<DeviceRequest, bool> RuntimeRequest() const;
  base::Result<SendContext> RuntimeContext(const base::Context& parent,
                                           const DeviceRequest& request);

  // --- key preparation and organization switch (organization_switch.cpp) --

  // The key a new pairing or a resume uses, with the binding generation the
  // later commit is checked against; see PrepareDeviceKey.
  base::Result<PreparedKey> prepareKey(const base::Context& ctx, platform::SecureStore* secrets);
  // The steps of a rebind, called only by the pairing lifecycle's Reset, in
  // this order; each accepts what an interrupted earlier run left behind.
  base::Status beginOrganizationSwitch(const base::Context& ctx);
  base::Status quarantineOrganizationSwitch(const base::Context& ctx);
  base::Status clearOrganizationSwitchBinding(const base::Context& ctx);
  base::Status completeOrganizationSwitch(const base::Context& ctx);
  base::Status clearRevokedBinding(const base::Context& ctx);

  // --- ingest grant (ingest_grant.cpp) -------------------------------------

  // The grant that may be used for request, or an empty grant and false.
  std::pair<identity::IngestGrant, bool> IngestGrant(const DeviceRequest& request) const;
  // Whether IngestGrant would give a grant, without copying it.
  bool HasIngestGrant(const DeviceRequest& request) const;
  // A context for one upload, ended at the earlier of the grant's expiry and
  // the authorization's valid-until time, or when the grant is replaced or
  // refused; ErrIngestGrant when no grant may be used.
  base::Result<IngestUpload> IngestContext(const base::Context& parent, const DeviceRequest& request);
  // The ingest service refused token: drop it, if it is still the one held.
  void RejectIngestGrant(const DeviceRequest& request, std::string_view token);

  // --- prompt policy and capture (prompt_policy.cpp) -----------------------

  // Stores one captured prompt; runs under mu_ and the shared admission
  // lock, and must not call back into this object.
  using PromptWriter = std::function<base::Status(const ActiveBinding&, const PromptCapturePolicies&)>;
  using PromptCommitWriter = std::function<base::Status(const ActiveBinding&)>;
  // Reconciles stored prompts with a policy (empty: none); runs outside mu_.
  using PromptReconcileWriter = std::function<base::Status(const identity::PromptPolicy&)>;

  base::Status ApplyPromptPolicy(const DeviceRequest& request, std::string_view token);
  // The current policy, and whether it is usable for the current binding.
  std::pair<identity::PromptPolicy, bool> PromptPolicy() const;
  base::Result<SendContext> PromptContext(const base::Context& parent, const identity::PromptPolicy& policy);
  base::Status EnqueuePrompt(const TelemetryContext& ctx, const PromptWriter& writer);
  base::Status CommitPrompt(const base::Context& ctx, const identity::PromptPolicy& policy,
                            const PromptCommitWriter& writer);
  base::Status ReconcilePromptStorage(const base::Context& ctx, const PromptReconcileWriter& writer);
  // Ends prompt capture now and runs the prompt-pause hooks.
  void PausePrompts();
  void OnPromptPause(Hook hook);

 private:
  friend class AdmissionRelease;
  friend class SendLease;
  friend class DeviceAuthorizationTestPeer;
  enum class State {
    kUnbound,
    kConfirming,
    kConnected,
    kUnavailable,
    kVerificationFailed,
    kRevoked,
    kSwitchingOrganization,
    kSignedOut,
  };
  static const char* StateText(State s);

  // Holds mu_ and remembers the holding thread, so that a callback which
  // calls back in aborts with a clear message instead of deadlocking.
  class Locked {
   public:
    explicit Locked(const DeviceAuthorization* da);
    ~Locked();
    void Unlock();

   private:
    const DeviceAuthorization* da_;
    bool held_ = true;
  };

  DeviceAuthorization(DeviceBindingStore store, DeviceAuthorizationOptions options);

  base::Time NowLocked() const { return now_(); }
  bool HasBindingLocked() const { return durable_.Active.has_value(); }
  bool MatchesLocked(const DeviceRequest& r) const;
  bool NeedsIdentityRepairLocked() const;
  bool PairedForCollectionLocked() const;
  bool CollectsLocked() const;
  bool AwaitsDecisionLocked() const;
  bool RuntimeAllowedLocked(const DeviceRequest& r) const;
  bool CanUploadLocked(const DeviceRequest& r) const;
  DeviceRequest SnapshotLocked() const;
  // Every change of durable_ goes through here, so that the validity of the
  // held binding, asked on every admission, is computed once per change.
  void SetDurableLocked(BindingState record);
  void ClearAuthorizationLocked();
  void CancelSendsLocked();
  void RaiseEpochLocked() { ++epoch_; }
  void InstallBindingLocked(BindingState record);
  void CloseTerminalLoginLocked();
  base::Status FlushLocked(const base::Context& ctx);
  base::Status SaveLoginLocked(const base::Context& ctx);
  base::Status SignOutLocked(const base::Context& ctx);
  void VerificationFailureLocked();
  uint64_t NextSendLocked() { return ++next_send_; }
  std::vector<Hook> TelemetryResetsLocked() const { return telemetry_resets_; }
  base::Status ApplyImpl(const base::Context& ctx, const DeviceRequest& request,
                         const Authorization& a, const EnrollmentResponse* answer,
                         const std::string* grant_text);
  void ReleaseAdmission(TelemetryAdmissionStamp* stamp);
  void ReleaseSend(uint64_t id);
  std::vector<Hook> fenceOrganizationSwitchLocked();
  bool GrantUsableLocked(const DeviceRequest& request) const;
  bool PromptUsableLocked(const identity::PromptPolicy& policy) const;
  bool PromptValidLocked(const identity::PromptPolicy& policy) const;
  void ClosePromptsLocked();
  // Takes admission_ exclusively and remembers the holder.
  class AdmissionWriteLock {
   public:
    explicit AdmissionWriteLock(DeviceAuthorization* da);
    ~AdmissionWriteLock();
    AdmissionWriteLock(const AdmissionWriteLock&) = delete;
    AdmissionWriteLock& operator=(const AdmissionWriteLock&) = delete;

   private:
    DeviceAuthorization* da_;
  };

  // Lock 1 of the order above.
  base::WriterPreferringSharedMutex admission_;
  // Lock 2; guards every member below.
  mutable std::mutex mu_;
  mutable std::atomic<std::thread::id> mu_owner_{};
  // The thread that holds admission_ exclusively, if any: an admission from
  // it (a pause hook that admits telemetry) would wait for ever.
  std::atomic<std::thread::id> admission_writer_{};

  std::vector<Hook> telemetry_resets_;
  std::vector<Hook> prompt_resets_;
  DeviceBindingStore store_;
  Clock now_;
  IngestGrantParser parse_grant_;
  BindingState durable_;
  bool durable_current_ = false;  // durable_ holds a valid current binding
  State state_ = State::kUnbound;
  uint64_t epoch_ = 0;
  Authorization authorization_;
  identity::IngestGrant ingest_grant_;
  bool pending_terminal_ = false;
  // durable_ holds a confirmation (revision, time) the store could not take
  // yet; cleared by every change of durable_.
  bool unsaved_record_ = false;
  std::optional<BindingState> pending_binding_;
  std::map<uint64_t, base::CancelFunc> sends_;
  std::map<uint64_t, base::CancelFunc> grant_sends_;
  uint64_t next_send_ = 0;
  LocalLoginState login_;
  bool pending_login_write_ = false;
  bool login_pending_ = false;
  base::CancelFunc login_cancel_;
  base::Time login_until_{};
  std::optional<OrganizationSwitchState> switching_organization_;
  std::string identity_repair_installation_;
  std::string environment_mismatch_installation_;
  uint64_t omitted_telemetry_ = 0;
  identity::PromptPolicy prompt_policy_;
  identity::PromptPolicy prompt_last_;
  PromptCapturePolicies prompt_capture_;
  std::map<uint64_t, base::CancelFunc> prompt_sends_;
};

base::Result<std::unique_ptr<DeviceAuthorization>> NewDeviceAuthorization(
    const base::Context& ctx, DeviceBindingStore store, DeviceAuthorizationOptions options = {});

// Forms that accept an absent object: without one, CaptureTelemetry returns
// the context unchanged and AdmitTelemetry admits whenever the context has
// not ended.
TelemetryContext CaptureTelemetry(const DeviceAuthorization* da, const TelemetryContext& ctx);
TelemetryAdmission AdmitTelemetry(DeviceAuthorization* da, const TelemetryContext& ctx);
// Prompt operations that accept an absent object: reconciling succeeds and a
// hook is ignored.
base::Status ReconcilePromptStorage(DeviceAuthorization* da, const base::Context& ctx,
                                    const DeviceAuthorization::PromptReconcileWriter& writer);
void OnPromptPause(DeviceAuthorization* da, DeviceAuthorization::Hook hook);

// The login record: loaded at construction, written on every change.
base::Result<LocalLoginState> loadLogin(const base::Context& ctx, const DeviceBindingStore& store,
                                        const std::optional<ActiveBinding>& binding);
base::Status saveLogin(const base::Context& ctx, const DeviceBindingStore& store,
                       const LocalLoginState& login);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_DEVICE_AUTHORIZATION_H_
