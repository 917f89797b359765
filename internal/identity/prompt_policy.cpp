// The prompt policy: token checks, the replay guard, the capture windows and
// the prompt operations of the device authorization.
#include "internal/identity/prompt_policy.h"

#include <algorithm>
#include <array>
#include <span>

#include <boost/json/value.hpp>

#include "internal/base/debug_trace.h"
#include "internal/base/encoding.h"
#include "internal/base/strict_json.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;

constexpr std::string_view kPolicyType = "parvel-prompt-policy+jws";
constexpr std::string_view kPolicyAudience = "parvel-prompt-reporting";
// Tolerated clock skew: a policy may claim to be issued up to 5 s after the local now.
constexpr int64_t kMaxIssuedAheadMs = 5000;
// The longest span allowed between issuedAt and expiresAt.
constexpr int64_t kMaxLifetimeMs = 60000;

// The header of a compact JWS.
struct JWSHeader {
  std::string alg;
  std::string kid;
  std::string typ;

  // One table gives both the exact key list for CompactJWSKeyID and the strict read into this
  // struct.
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("alg", &JWSHeader::alg),
                             base::Member("kid", &JWSHeader::kid),
                             base::Member("typ", &JWSHeader::typ));
  }
};

// Empty hooks are skipped. Callers copy the list under the lock and run it only after unlocking.
void RunHooks(const std::vector<DeviceAuthorization::Hook>& hooks) {
  for (const auto& hook : hooks) {
    if (hook) hook();
  }
}

// Every claim, spelled exactly, none null but the project.
bool HasPolicyMembers(const json::object& o) {
  static constexpr auto kTable = PromptPolicy::JsonMembers();
  static constexpr std::string_view kProject = kTable.KeyOf(&PromptPolicy::ProjectID);
  // With equal sizes and every table name present, the object holds exactly the twelve claims;
  // adding "extra" makes 13 members and is refused.
  if (o.size() != kTable.size()) return false;
  for (std::string_view name : kTable.Keys()) {
    const json::value* v = o.if_contains(name);
    // The lookup is case-sensitive, so a key spelled "Version" leaves "version" missing.
    if (v == nullptr || (v->is_null() && name != kProject)) return false;
  }
  return true;
}

}  // namespace

// --- token form ----------------------------------------------------------------

std::optional<std::string> CompactJWSKeyID(std::string_view header, std::string_view type) {
  static constexpr auto kNames = JWSHeader::JsonMembers().Keys();
  auto decoded = DecodeExactJSON(header, kNames);
  JWSHeader h;
  if (!decoded || !base::ReadStrictJson(*decoded, h)) return std::nullopt;
  // The kid must be non-empty, valid UTF-8 and at most 100 code points long.
  if (h.alg != "EdDSA" || h.typ != type || h.kid.empty() || !ValidUTF8(h.kid) ||
      CodePointCount(h.kid) > 100) {
    return std::nullopt;
  }
  return std::move(h.kid);
}

std::optional<CompactJWS> SplitCompactJWS(std::string_view token, size_t max_chars) {
  if (token.empty() || token.size() > max_chars) return std::nullopt;
  std::array<std::string_view, 3> parts;
  size_t start = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = token.find('.', start);
    // The first two searches must find a dot and the third must not, which means exactly two dots.
    // "a.b.c" passes, "a.b" fails at i=1 and "a.b.c.d" fails at i=2.
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    parts[i] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // After the last segment, dot is npos and start wraps, but start is not read again.
    start = dot + 1;
  }
  std::array<std::string, 3> decoded;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto bytes = base::Base64URLDecode(parts[i]);
    // Re-encoding must give back the exact segment, which refuses padding and any other spelling
    // of the same bytes; a segment that decodes to nothing is refused too.
    if (!bytes || bytes->empty() || base::Base64URLEncode(*bytes) != parts[i]) return std::nullopt;
    decoded[i] = std::move(*bytes);
  }
  if (decoded[2].size() != 64) return std::nullopt;
  return CompactJWS{std::move(decoded[0]), std::move(decoded[1]), std::move(decoded[2])};
}

int64_t UnixMillis(base::Time t) {
  // floor rounds toward negative infinity, so a time half a millisecond before the epoch gives -1.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool SameScope(const PromptPolicy& a, const PromptPolicy& b) {
  // Both project IDs must be present, so a policy without a project never shares scope with
  // anything, not even itself.
  return a.InstallationID == b.InstallationID && a.ProjectID && b.ProjectID && *a.ProjectID == *b.ProjectID;
}

PromptPolicy PromptCapturePolicies::At(int64_t capture_ms) const {
  for (const PromptPolicy& p : policies) {
    // Windows are searched in stored order, newest first, so the first whose half-open span holds
    // capture_ms wins.
    if (p.IssuedAt <= capture_ms && capture_ms < p.ExpiresAt) return p;
  }
  return {};
}

base::Result<PromptPolicy> ParsePromptPolicy(std::string_view token, base::Time now,
                                             const ActiveBinding& binding) {
  const auto refuse = [] { return base::Fail(ErrPromptPolicy); };
  auto jws = SplitCompactJWS(token, kMaxPolicyTokenChars);
  if (!jws) return refuse();

  // Only the form of the header matters here; the key id itself is discarded.
  if (!CompactJWSKeyID(jws->header, kPolicyType)) return refuse();

  auto payload = base::DecodeStrictJSON(jws->payload, ErrPromptPolicy);
  if (!payload) return refuse();
  const json::object* o = payload->if_object();
  // The exact-member check runs on the raw object before the typed read, so a null claim other
  // than projectId, or an extra member, is refused here.
  if (o == nullptr || !HasPolicyMembers(*o)) return refuse();
  PromptPolicy p;
  if (!base::ReadStrictJson(*payload, p)) return refuse();

  if (p.Version != 1 || p.Audience != kPolicyAudience) return refuse();
  if (p.InstallationID != ASCIILower(binding.InstallationID) || p.DeviceID != ASCIILower(binding.DeviceID)) {
    return refuse();
  }
  if (p.OrganizationID != binding.Auth0OrganizationID || p.UserID != binding.Auth0UserID) return refuse();
  const auto max = static_cast<int64_t>(kMaxJSONInteger);
  // Revision must lie in [0, kMaxJSONInteger], issuedAt must be at least 1, and expiresAt must not
  // exceed the same bound.
  if (p.Revision < 0 || p.Revision > max || p.IssuedAt < 1 || p.ExpiresAt > max) return refuse();
  const int64_t now_ms = UnixMillis(now);
  // With now_ms 1,000,000, issuedAt 1,005,000 passes and 1,005,001 is refused. An expiresAt equal
  // to now_ms is already refused.
  if (p.IssuedAt > now_ms + kMaxIssuedAheadMs || !(p.ExpiresAt > now_ms)) return refuse();
  // Issued 1,000 and expiring 61,000 is a lifetime of 60,000 ms and passes; expiring 61,001 is
  // refused.
  if (!(p.IssuedAt < p.ExpiresAt) || p.ExpiresAt - p.IssuedAt > kMaxLifetimeMs) return refuse();
  // An enabled policy needs both availability and a project; a disabled policy may omit the
  // project.
  if (p.Enabled && (!p.Available || !p.ProjectID)) return refuse();
  if (p.ProjectID && !Matches(grantUUID(), *p.ProjectID)) return refuse();
  // The exact token text is kept, so two policies compare equal only when their tokens are
  // identical.
  p.Compact = std::string(token);
  return p;
}

void writePromptPolicyFailureDiagnostic() {
  writeRuntimeTrace(base::Now(), "prompt_policy", "PROMPT_POLICY_INVALID", false, 0);
}

// --- the device authorization's prompt facet ------------------------------------

void DeviceAuthorization::ClosePromptsLocked() {
  // Clears the held policy and the windows but not prompt_last_, so the replay guard outlives a
  // close.
  prompt_policy_ = {};
  prompt_capture_.policies.clear();
  // The map is emptied before any cancel runs, so each cancel finds no outstanding sends.
  auto sends = std::exchange(prompt_sends_, {});
  for (auto& [id, cancel] : sends) {
    if (cancel) cancel();
  }
}

bool DeviceAuthorization::PromptUsableLocked(const identity::PromptPolicy& p) const {
  // Enabled is not checked here, so a held disabled policy still counts as usable.
  if (!durable_.Active || !CollectsLocked() || state_ != State::kConnected) return false;
  const ActiveBinding& b = *durable_.Active;
  return UnixMillis(NowLocked()) < p.ExpiresAt && p.InstallationID == ASCIILower(b.InstallationID) &&
         p.UserID == b.Auth0UserID && p.OrganizationID == b.Auth0OrganizationID && !p.Compact.empty();
}

bool DeviceAuthorization::PromptValidLocked(const identity::PromptPolicy& given) const {
  const identity::PromptPolicy& current = prompt_policy_;
  if (!PromptUsableLocked(current)) return false;
  const int64_t now_ms = UnixMillis(NowLocked());
  // The given policy must be unexpired, both policies must be enabled, and they must share
  // installation, project and revision.
  return current.Enabled && given.Enabled && now_ms < given.ExpiresAt && SameScope(current, given) &&
         current.Revision == given.Revision;
}

base::Status DeviceAuthorization::ApplyPromptPolicy(const DeviceRequest& request, std::string_view token) {
  // The token is parsed before the lock is taken, and it is checked against the request's binding.
  auto parsed = ParsePromptPolicy(token, now_(), request.Binding);
  Locked lock(this);
  // A request from an older epoch or login generation is refused without closing capture or
  // running hooks.
  if (!MatchesLocked(request) || request.Epoch != epoch_ || request.LoginGeneration != login_.Generation) {
    lock.Unlock();
    writePromptPolicyFailureDiagnostic();
    return base::Fail(ErrPromptPolicy);
  }
  identity::PromptPolicy last = prompt_last_;
  // The replay guard applies within one installation only; a token for another installation is
  // compared with an empty policy.
  if (parsed && last.InstallationID != parsed->InstallationID) last = {};
  // Suppose the last token was issued at 9,000 with revision 5. A token at 10,000 with revision 6
  // is accepted. Different text also issued at 9,000 is refused. A token at 10,000 with revision 4
  // for the same project is refused.
  const bool accepted =
      parsed &&
      (parsed->IssuedAt > last.IssuedAt || (parsed->IssuedAt == last.IssuedAt && parsed->Compact == last.Compact)) &&
      !(SameScope(*parsed, last) && parsed->Revision < last.Revision);
  if (!accepted) {
    // The replay guard (prompt_last_) stays as it was.
    ClosePromptsLocked();
    auto hooks = prompt_resets_;
    lock.Unlock();
    RunHooks(hooks);
    writePromptPolicyFailureDiagnostic();
    return base::Fail(ErrPromptPolicy);
  }

  const identity::PromptPolicy previous = std::exchange(prompt_policy_, *parsed);
  prompt_last_ = *parsed;
  // Anything other than an enabled policy with the held policy's scope and revision is a reset:
  // the windows are cleared, sends are canceled and the hooks run.
  const bool reset = !(parsed->Enabled && SameScope(*parsed, previous) && parsed->Revision == previous.Revision);
  std::vector<identity::PromptPolicy>& windows = prompt_capture_.policies;
  if (reset) windows.clear();
  // Repeating the newest token adds no window. A new token goes in front, and the list is cut to
  // kMaxCaptureWindows by dropping the oldest.
  if (parsed->Enabled && (windows.empty() || windows.front().Compact != parsed->Compact)) {
    windows.insert(windows.begin(), *parsed);
    if (windows.size() > kMaxCaptureWindows) windows.resize(kMaxCaptureWindows);
  }
  // An extension keeps open sends and runs no hooks.
  if (!reset) return base::Ok();
  auto sends = std::exchange(prompt_sends_, {});
  for (auto& [id, cancel] : sends) {
    if (cancel) cancel();
  }
  auto hooks = prompt_resets_;
  lock.Unlock();
  RunHooks(hooks);
  return base::Ok();
}

std::pair<identity::PromptPolicy, bool> DeviceAuthorization::PromptPolicy() const {
  Locked lock(this);
  return {prompt_policy_, PromptUsableLocked(prompt_policy_)};
}

base::Result<SendContext> DeviceAuthorization::PromptContext(const base::Context& parent,
                                                             const identity::PromptPolicy& policy) {
  Locked lock(this);
  if (parent.Done() || !PromptValidLocked(policy)) return base::Fail(ErrPromptPolicy);
  // ExpiresAt is in Unix milliseconds; it is turned into a time point so the timeout lasts until
  // the policy expires.
  const base::Time expires = base::Time(std::chrono::milliseconds(policy.ExpiresAt));
  auto delay = std::chrono::duration_cast<base::Context::Clock::duration>(expires - NowLocked());
  auto [ctx, cancel] = base::Context::WithTimeout(parent, delay);
  // The send is registered under this id, so a close or reset can cancel it; the lease carries the
  // id and the cancel.
  const uint64_t id = NextSendLocked();
  prompt_sends_.emplace(id, cancel);
  return SendContext{ctx, SendLease(this, id, std::move(cancel))};
}

base::Status DeviceAuthorization::EnqueuePrompt(const TelemetryContext& ctx, const PromptWriter& writer) {
  TelemetryAdmission admission = AdmitTelemetry(ctx);
  // Telemetry that is not admitted is dropped, and the call still reports success.
  if (!admission.admitted) return base::Ok();  // dropped
  Locked lock(this);
  PARVEL_RETURN_IF_ERROR(admission.context.context().Err());
  if (!CollectsLocked()) return base::Ok();
  static const PromptCapturePolicies kNone;
  // Without a valid policy the writer still runs, but it gets an empty window list.
  const PromptCapturePolicies& windows = PromptValidLocked(prompt_policy_) ? prompt_capture_ : kNone;
  return writer ? writer(*durable_.Active, windows) : base::Ok();
  // mu_, then the admission, are released on the way out.
}

base::Status DeviceAuthorization::CommitPrompt(const base::Context& ctx, const identity::PromptPolicy& policy,
                                               const PromptCommitWriter& writer) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  Locked lock(this);
  // The policy must still match the held one and be unexpired; the check and the writer run under
  // the same lock.
  if (!PromptValidLocked(policy)) return base::Fail(ErrPromptPolicy);
  return writer ? writer(*durable_.Active) : base::Ok();
}

base::Status DeviceAuthorization::ReconcilePromptStorage(const base::Context& ctx,
                                                         const PromptReconcileWriter& writer) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  identity::PromptPolicy policy;
  bool due = false;
  {
    Locked lock(this);
    if (CollectsLocked()) {
      // While collecting, reconcile is due only when a policy is held, and the writer receives
      // that policy.
      due = !prompt_policy_.Compact.empty();
      policy = prompt_policy_;
    } else {
      // A device still signed in and bound that only pauses collection for
      // a while (confirming, say) keeps its stored prompts.
      const bool keeps = login_.Intent == "enabled" && durable_.Active && state_ != State::kRevoked &&
                         state_ != State::kVerificationFailed;
      // When not collecting, the writer receives an empty default policy unless the device keeps
      // its prompts.
      due = !keeps;
    }
  }
  // The writer runs after the lock has been released.
  if (!due || !writer) return base::Ok();
  return writer(policy);
}

void DeviceAuthorization::PausePrompts() {
  std::vector<Hook> hooks;
  {
    Locked lock(this);
    // Pausing performs the same close as a refused token and then runs every registered hook.
    ClosePromptsLocked();
    hooks = prompt_resets_;
  }
  RunHooks(hooks);
}

void DeviceAuthorization::OnPromptPause(Hook hook) {
  if (!hook) return;
  Locked lock(this);
  prompt_resets_.push_back(std::move(hook));
}

base::Status ReconcilePromptStorage(DeviceAuthorization* da, const base::Context& ctx,
                                    const DeviceAuthorization::PromptReconcileWriter& writer) {
  // A null authorization reconciles nothing and succeeds.
  return da ? da->ReconcilePromptStorage(ctx, writer) : base::Ok();
}

void OnPromptPause(DeviceAuthorization* da, DeviceAuthorization::Hook hook) {
  if (da) da->OnPromptPause(std::move(hook));
}

}  // namespace parvel::identity
