/*
 * Keeps the launch environment variables that point IDE telemetry at the service in step with a
 * record in the secure store, so that every change can be finished or undone after a crash. Each
 * change is a transaction: a record naming a working phase is stored, the variables are written,
 * then a steady record (no phase, no pending digest, digest of the values now owned) is stored
 * under a fresh, short-lived context. When a step fails, the variables and the previous record are
 * put back; if that fails too, an interrupted phase is stored, and the next change finishes or
 * undoes it through change and recoverPhase, judging by the variables' current state. Records that
 * cover an older, smaller set of variables are migrated to the full set before any change goes
 * ahead. One mutex serialises the public operations.
 */
#include "internal/connectors/github_copilot/environment.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include <boost/url/parse.hpp>

#include "internal/base/digest.h"
#include "internal/base/json_read.h"

namespace parvel::github_copilot {
namespace {

// Each working phase is paired with an interrupted one. The working phase is stored before the
// variables are touched; the interrupted phase is stored only when a roll-back failed. validBackup
// and recoverPhase treat both members of a pair alike.
constexpr std::string_view kApplying = "applying";
constexpr std::string_view kInterruptedApply = "interrupted_apply";
constexpr std::string_view kRotating = "rotating";
constexpr std::string_view kInterruptedRotate = "interrupted_rotate";
constexpr std::string_view kMigrating = "migrating";
constexpr std::string_view kInterruptedMigrate = "interrupted_migrate";
constexpr std::string_view kRestoring = "restoring";
constexpr std::string_view kInterruptedRestore = "interrupted_restore";

// Upper bound for validManagedBearer; a longer bearer makes ManagedIDEEnvironment refuse the whole
// set of values.
constexpr size_t kMaxBearerBytes = 4096;
// A pass that recovered a record or converted an older one runs once more;
// neither happens twice.
constexpr int kMaxPasses = 3;
// Bounds every commit and roll-back step, since those run on a context that the caller's
// cancellation does not reach.
constexpr std::chrono::seconds kCommitTimeout{2};

// The current, previous and legacy sets of managed variable names. A stored record tells which one
// it covers by the exact names of its original snapshot.
const EnvironmentOrder kManagedOrder(managedEnvironmentOrder);
const EnvironmentOrder kPreviousOrder(previousManagedEnvironmentOrder);
const EnvironmentOrder kLegacyOrder(legacyManagedEnvironmentOrder);

// Keeps the cause visible while marking the error as ErrEnvironmentPermission, which callers test
// for with base::Is.
base::Error permission(const base::Error& cause) {
  return base::WrapKind(ErrEnvironmentPermission, cause);
}

std::unexpected<base::Error> failPermission() { return base::Fail(ErrEnvironmentPermission); }
std::unexpected<base::Error> failConflict() { return base::Fail(ErrEnvironmentConflict); }
std::unexpected<base::Error> failInterrupted() { return base::Fail(ErrEnvironmentInterrupted); }

// The fresh context of the steps that end a transaction and of every
// roll-back: a caller giving up cannot leave a transaction half done.
class commitContext {
 public:
  // Derived from Background rather than from the caller's context, so a caller that gives up
  // cannot cancel a commit half way. The destructor calls the cancel function to release the
  // timeout.
  commitContext() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kCommitTimeout);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~commitContext() { cancel_(); }
  commitContext(const commitContext&) = delete;
  commitContext& operator=(const commitContext&) = delete;
  const base::Context& get() const { return ctx_; }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// Sixty-four hex digits is the length of a SHA-256 hex digest; both letter cases are accepted
// here.
bool isHexDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool contains(EnvironmentOrder order, std::string_view name) {
  return std::find(order.begin(), order.end(), name) != order.end();
}

// Exactly the names of order.
bool coversExactly(const environmentSnapshot& values, EnvironmentOrder order) {
  // Map keys are unique, so an equal size plus the presence of every name of order means the key
  // set is exactly order's. One extra or missing name fails.
  if (values.size() != order.size()) return false;
  for (std::string_view name : order) {
    if (!values.contains(name)) return false;
  }
  return true;
}

// A missing name reads as a static, not-set value, so callers can compare states without checking
// for presence, and the returned reference always stays valid.
const environmentValue& stateOf(const environmentSnapshot& values, std::string_view name) {
  static const environmentValue kNotSet;
  auto it = values.find(name);
  return it == values.end() ? kNotSet : it->second;
}

bool anyManagedSet(const environmentSnapshot& snapshot) {
  return std::any_of(managedEnvironmentOrder.begin(), managedEnvironmentOrder.end(),
                     [&](std::string_view name) { return stateOf(snapshot, name).present; });
}

// Every variable of order is in the state values gives it.
bool holdsForOrder(const environmentSnapshot& snapshot, const environmentSnapshot& values,
                   EnvironmentOrder order) {
  // Compares presence and value together; a variable missing from values must be unset in
  // snapshot.
  return std::all_of(order.begin(), order.end(), [&](std::string_view name) {
    return stateOf(snapshot, name) == stateOf(values, name);
  });
}

// Every variable of order is in the state of either a or b.
bool holdsEitherForOrder(const environmentSnapshot& snapshot, const environmentSnapshot& a,
                         const environmentSnapshot& b, EnvironmentOrder order) {
  // The test is made per variable, so a mix passes: some variables already at b, others still at
  // a. Recovery uses this to recognise a transaction that stopped part way through its writes.
  return std::all_of(order.begin(), order.end(), [&](std::string_view name) {
    const environmentValue& now = stateOf(snapshot, name);
    return now == stateOf(a, name) || now == stateOf(b, name);
  });
}

// A not-set entry must carry an empty value; otherwise it would not compare equal to the not-set
// default that stateOf returns. Set values must be valid for the launch environment.
bool validBackupOriginal(const environmentSnapshot& original) {
  return std::all_of(original.begin(), original.end(), [](const auto& entry) {
    const environmentValue& v = entry.second;
    return v.present ? platform::ValidLaunchEnvironmentValue(v.value) : v.value.empty();
  });
}

bool isPhase(std::string_view phase, std::string_view working, std::string_view interrupted) {
  return phase == working || phase == interrupted;
}

// The snapshot when the service's values for endpoint are in place over
// order: the bearer is taken from the headers variable and the capture flag
// from the capture variable.
bool matchesManagedHandoffForOrder(const environmentSnapshot& snapshot, std::string_view endpoint,
                                   EnvironmentOrder order) {
  // Rebuilds the values the service would write, taking the bearer and capture flag from the
  // snapshot itself, and then requires each name of order to be present with exactly that value. A
  // headers variable without the bearer prefix, or an invalid bearer, fails. Capture counts as on
  // only when its text is exactly "true".
  if (!validManagedEndpoint(endpoint)) return false;
  const environmentValue& headers = stateOf(snapshot, kOTLPHeadersVariable);
  if (!headers.present || !headers.value.starts_with(kBearerHeaderPrefix)) return false;
  const std::string_view bearer =
      std::string_view(headers.value).substr(kBearerHeaderPrefix.size());
  const environmentValue& capture = stateOf(snapshot, kCaptureContentVariable);
  auto values = ManagedIDEEnvironment(endpoint, bearer, capture.present && capture.value == "true");
  if (!values) return false;
  return std::all_of(order.begin(), order.end(), [&](std::string_view name) {
    const environmentValue& now = stateOf(snapshot, name);
    auto want = values->find(name);
    return now.present && want != values->end() && now.value == want->second;
  });
}

// The same for the variables an earlier service version set.
bool matchesLegacyManagedHandoff(const environmentSnapshot& snapshot, std::string_view endpoint) {
  // When the GenAI capture variable is set, it must agree with the capture variable. The previous
  // set is tried first; the legacy set is accepted only when the OTLP endpoint variable is unset.
  const environmentValue& genAI = stateOf(snapshot, kGenAICaptureVariable);
  if (genAI.present) {
    const environmentValue& capture = stateOf(snapshot, kCaptureContentVariable);
    if (!capture.present || capture.value != genAI.value) return false;
  }
  if (matchesManagedHandoffForOrder(snapshot, endpoint, kPreviousOrder)) return true;
  if (stateOf(snapshot, kOTLPEndpointVariable).present) return false;
  return matchesManagedHandoffForOrder(snapshot, endpoint, kLegacyOrder);
}

// Keeps the original snapshot of the record; only the digest, phase and pending digest change.
environmentBackup withPhase(const environmentBackup& from, std::string digest,
                            std::string_view phase, std::string pending) {
  return environmentBackup{from.original, std::move(digest), std::string(phase),
                           std::move(pending)};
}

// A steady record has no phase and no pending digest, which is the only shape validBackup accepts
// for an empty phase.
environmentBackup steady(const environmentSnapshot& original, std::string digest) {
  return environmentBackup{original, std::move(digest), "", ""};
}

}  // namespace

// Accepts only http URLs that carry an explicit port and point at a loopback host, with no
// userinfo, path, query or fragment.
bool validManagedEndpoint(std::string_view endpoint) {
  // NUL, CR, LF, '?' and '#' are refused before parsing. The explicit length of 5 keeps the NUL
  // inside the set of characters searched for.
  if (endpoint.find_first_of(std::string_view("\0\r\n?#", 5)) != std::string_view::npos) {
    return false;
  }
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" || !url.has_authority() || url.has_userinfo() ||
      !url.encoded_path().empty() || url.has_query() || url.has_fragment() || !url.has_port()) {
    return false;
  }
  const std::string_view port = url.port();
  // Leading zeros are allowed, but at most five digits may follow them, all decimal. For example
  // "08080" passes this test and counts as 8080.
  if (port.empty() || port.size() > 5 + port.find_first_not_of('0') ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  // The running value is checked after each digit, so "70000" is refused as soon as it passes
  // 65535, and port 0 is refused after the loop.
  unsigned long number = 0;
  for (char c : port) {
    number = number * 10 + static_cast<unsigned long>(c - '0');
    if (number > 65535) return false;
  }
  if (number == 0) return false;
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      return url.encoded_host() == "localhost";
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: {
      const boost::urls::ipv6_address ip = url.host_ipv6_address();
      return ip.is_loopback() || (ip.is_v4_mapped() && ip.to_bytes()[12] == 127);
    }
    default:
      return false;
  }
}

// A bearer is a non-empty body of letters, digits and - . _ ~ + / followed by optional '='
// padding, with at most kMaxBearerBytes bytes in all.
bool validManagedBearer(std::string_view bearer) {
  if (bearer.empty() || bearer.size() > kMaxBearerBytes) return false;
  const size_t padding = bearer.find('=');
  const std::string_view body = bearer.substr(0, padding);
  if (body.empty()) return false;
  const bool bodyOK = std::all_of(body.begin(), body.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  });
  // After the first '=', only '=' may follow. So "abc==" passes, "ab=c" fails, and "==" already
  // failed above because its body is empty.
  return bodyOK && (padding == std::string_view::npos ||
                    bearer.find_first_not_of('=', padding) == std::string_view::npos);
}

// Builds the seven values the service sets, refusing unsafe input with errUnsafeEnvironmentValue.
// The endpoint goes into both the Copilot and OTLP endpoint variables, and the capture flag into
// both capture variables.
base::Result<ManagedEnvironment> ManagedIDEEnvironment(std::string_view endpoint,
                                                       std::string_view bearer, bool capture) {
  if (!validManagedEndpoint(endpoint) || !validManagedBearer(bearer)) {
    return base::Fail(errUnsafeEnvironmentValue);
  }
  const std::string flag = capture ? "true" : "false";
  return ManagedEnvironment{
      {std::string(kCaptureContentVariable), flag},
      {std::string(kProtocolVariable), "http/protobuf"},
      {std::string(kCopilotEndpointVariable), std::string(endpoint)},
      {std::string(kEnabledVariable), "true"},
      {std::string(kOTLPEndpointVariable), std::string(endpoint)},
      {std::string(kOTLPHeadersVariable), std::string(kBearerHeaderPrefix) + std::string(bearer)},
      {std::string(kGenAICaptureVariable), flag},
  };
}

// The names are sorted, so the same values give the same digest whatever the order's sequence is.
// Each name and each value ends with a NUL. An unset variable and one set to an empty value hash
// alike, which is why matchesDigestForOrder also requires every variable to be present.
std::string managedDigestForOrder(const environmentSnapshot& values, EnvironmentOrder order) {
  std::vector<std::string_view> names(order.begin(), order.end());
  std::sort(names.begin(), names.end());
  std::string input;
  for (std::string_view name : names) {
    input.append(name);
    input.push_back('\0');
    input.append(stateOf(values, name).value);
    input.push_back('\0');
  }
  return base::SHA256Hex(input);
}

// True only when every name of order is set and the digest of their values equals digest. An unset
// variable therefore never matches, even when its empty value would hash the same.
bool matchesDigestForOrder(const environmentSnapshot& snapshot, std::string_view digest,
                           EnvironmentOrder order) {
  return std::all_of(order.begin(), order.end(),
                     [&](std::string_view name) { return stateOf(snapshot, name).present; }) &&
         managedDigestForOrder(snapshot, order) == digest;
}

// Returns the set of variables the record covers, or nullopt when the record's shape is
// impossible; loadBackup treats nullopt as a permission failure.
std::optional<EnvironmentOrder> validBackup(const environmentBackup& backup) {
  if (!validBackupOriginal(backup.original)) return std::nullopt;
  const std::string& phase = backup.phase;
  const bool digest = isHexDigest(backup.digest);
  const bool pending = isHexDigest(backup.pending_digest);
  const bool noDigest = backup.digest.empty();
  const bool noPending = backup.pending_digest.empty();
  // A legacy-set record is accepted only as steady, so a phase is never recorded over the legacy
  // set.
  if (coversExactly(backup.original, kLegacyOrder)) {
    if (phase.empty() && digest && noPending) return kLegacyOrder;
    return std::nullopt;
  }
  std::optional<EnvironmentOrder> order;
  if (coversExactly(backup.original, kManagedOrder)) order = kManagedOrder;
  if (coversExactly(backup.original, kPreviousOrder)) order = kPreviousOrder;
  if (!order) return std::nullopt;
  // Applying has no committed digest yet, only the staged one. Rotating and migrating carry both
  // the old and the new digest. Restoring repeats the digest as its pending digest. Any other
  // phase text is refused.
  bool valid = false;
  if (phase.empty()) {
    valid = digest && noPending;
  } else if (isPhase(phase, kApplying, kInterruptedApply)) {
    valid = noDigest && pending;
  } else if (isPhase(phase, kRotating, kInterruptedRotate) ||
             isPhase(phase, kMigrating, kInterruptedMigrate)) {
    valid = digest && pending;
  } else if (isPhase(phase, kRestoring, kInterruptedRestore)) {
    valid = digest && backup.pending_digest == backup.digest;
  }
  return valid ? order : std::nullopt;
}

// A record as stored: its encoded bytes are what a roll-back puts back.
struct environmentController::loadedBackup {
  // record is the decoded record; encoded holds its exact stored bytes; order is the set of
  // variables it covers.
  environmentBackup record;
  std::string encoded;
  EnvironmentOrder order;
  // Only a record over the full current set counts as current; previous-set and legacy-set records
  // are smaller and are migrated by change.
  bool current() const { return order.size() == managedEnvironmentOrder.size(); }
};

environmentController::environmentController(
    std::shared_ptr<platform::LaunchEnvironment> environment,
    std::shared_ptr<platform::SecureStore> store, std::shared_ptr<SettingsProbe> settings,
    std::function<bool()> promptAvailable)
    : environment_(std::move(environment)),
      store_(std::move(store)),
      settings_(std::move(settings)),
      promptAvailable_(std::move(promptAvailable)) {}

// A missing collaborator or a finished context both report ErrEnvironmentPermission.
base::Status environmentController::available(const base::Context& ctx) const {
  if (!environment_ || !store_ || !settings_ || ctx.Done()) return failPermission();
  return base::Ok();
}

base::Result<environmentSnapshot> environmentController::managedEnvironment(
    std::string_view endpoint, std::string_view bearer) const {
  // Capture is on only when a prompt callback exists and returns true.
  auto values = ManagedIDEEnvironment(endpoint, bearer, promptAvailable_ && promptAvailable_());
  if (!values) return base::Fail(permission(values.error()));
  environmentSnapshot target;
  for (auto& [name, value] : *values) target.emplace(name, environmentValue{true, value});
  return target;
}

// No stored value means no record (an empty optional). Any other store failure, and any record
// that is empty, too large, not a JSON object, has unknown members or an impossible phase shape,
// fails with ErrEnvironmentPermission.
base::Result<std::optional<environmentController::loadedBackup>> environmentController::loadBackup(
    const base::Context& ctx) {
  auto stored = store_->Get(ctx, kEnvironmentBackupKey);
  if (!stored) {
    if (base::Is(stored.error(), platform::ErrSecureValueNotFound)) {
      return std::optional<loadedBackup>();
    }
    return base::Fail(permission(stored.error()));
  }
  const std::string_view bytes = stored->view();
  if (bytes.empty() || bytes.size() > kMaxEnvironmentBackupBytes) return failPermission();
  auto value = base::ParseOneJsonValue(bytes);
  if (!value || !value->is_object()) return failPermission();
  loadedBackup backup;
  if (!base::ReadJson(*value, backup.record, base::UnknownMembers::kRefuse)) {
    return failPermission();
  }
  auto order = validBackup(backup.record);
  if (!order) return failPermission();
  backup.order = *order;
  // The exact bytes are kept so that a roll-back stores back the very record it replaced.
  backup.encoded = std::string(bytes);
  return std::optional<loadedBackup>(std::move(backup));
}

base::Status environmentController::putBackup(const base::Context& ctx,
                                              const environmentBackup& backup) {
  // The size limit is checked here as well as in loadBackup, so a record that could never be
  // loaded again is never stored.
  const std::string encoded = base::ToJson(backup);
  if (encoded.size() > kMaxEnvironmentBackupBytes) return failPermission();
  if (auto st = store_->Put(ctx, kEnvironmentBackupKey, encoded); !st) {
    return base::Fail(permission(st.error()));
  }
  return base::Ok();
}

// The probe returns a reason text: a failed probe is a permission failure, and a non-empty reason
// is a conflict.
base::Status environmentController::checkSettings(const base::Context& ctx) {
  auto reason = settings_->Conflict(ctx);
  if (!reason) return base::Fail(permission(reason.error()));
  if (!reason->empty()) return failConflict();
  return base::Ok();
}

// Without a record, a set headers variable belongs to someone else, so the service will not take
// it over.
base::Status environmentController::checkWithoutBackup(const base::Context& ctx) {
  auto headers = environment_->Lookup(ctx, kOTLPHeadersVariable);
  if (!headers) return base::Fail(permission(headers.error()));
  if (*headers) return failConflict();
  return base::Ok();
}

// Every managed name gets an entry, set or not set. A value that the launch environment would
// refuse fails the whole snapshot.
base::Result<environmentSnapshot> environmentController::snapshot(const base::Context& ctx) {
  environmentSnapshot out;
  for (std::string_view name : managedEnvironmentOrder) {
    auto value = environment_->Lookup(ctx, name);
    if (!value) return base::Fail(permission(value.error()));
    if (*value && !platform::ValidLaunchEnvironmentValue(**value)) return failPermission();
    out.emplace(name, *value ? environmentValue{true, **value} : environmentValue{});
  }
  return out;
}

// Stops at the first failing write and leaves the earlier names written. Roll-backs and restores
// pass reverse, so they unwind in the opposite sequence to an apply.
base::Status environmentController::writeValues(const base::Context& ctx,
                                                const environmentSnapshot& values,
                                                EnvironmentOrder order, bool reverse) {
  std::vector<std::string_view> names(order.begin(), order.end());
  if (reverse) std::reverse(names.begin(), names.end());
  for (std::string_view name : names) {
    const environmentValue& v = stateOf(values, name);
    auto st = v.present ? environment_->Set(ctx, name, v.value) : environment_->Unset(ctx, name);
    if (!st) return base::Fail(permission(st.error()));
  }
  return base::Ok();
}

// --- operations -------------------------------------------------------------

base::Status environmentController::Check(const base::Context& ctx) {
  // Passes when a record exists, even one with a phase awaiting recovery, since Apply will deal
  // with it. Without a record, passes only when the headers variable is free.
  std::lock_guard lock(mu_);
  PARVEL_RETURN_IF_ERROR(available(ctx));
  PARVEL_RETURN_IF_ERROR(checkSettings(ctx));
  PARVEL_ASSIGN_OR_RETURN(std::optional<loadedBackup> backup, loadBackup(ctx));
  // A record, steady or awaiting recovery, lets Apply go on (or fail on its
  // own terms).
  if (backup) return base::Ok();
  return checkWithoutBackup(ctx);
}

base::Status environmentController::CheckHandoff(const base::Context& ctx,
                                                 std::string_view handoffEndpoint) {
  std::lock_guard lock(mu_);
  PARVEL_RETURN_IF_ERROR(available(ctx));
  if (!validManagedEndpoint(handoffEndpoint)) return failPermission();
  PARVEL_RETURN_IF_ERROR(checkSettings(ctx));
  PARVEL_ASSIGN_OR_RETURN(std::optional<loadedBackup> backup, loadBackup(ctx));
  // A phase awaiting recovery passes, because change will settle it before anything else is done.
  if (backup && !backup->record.phase.empty()) return base::Ok();
  PARVEL_ASSIGN_OR_RETURN(environmentSnapshot now, snapshot(ctx));
  // The variables are accepted when they hold what the record owns, nothing managed is set, or
  // they already carry a handoff to handoffEndpoint in the current or an older layout.
  const bool owned = backup && matchesDigestForOrder(now, backup->record.digest, backup->order);
  if (owned || !anyManagedSet(now) ||
      matchesManagedHandoffForOrder(now, handoffEndpoint, kManagedOrder) ||
      matchesLegacyManagedHandoff(now, handoffEndpoint)) {
    return base::Ok();
  }
  return failConflict();
}

// Each pass loads the record, then either recovers a phase, migrates an older record, or calls
// finish with the steady record (or none) and a fresh snapshot. Recovery and migration each clear
// mayRecover, so each runs at most once. With kMaxPasses at 3, a recovery, then a migration, then
// finish all fit; anything more ends in ErrEnvironmentPermission.
base::Status environmentController::change(const base::Context& ctx, std::string_view endpoint,
                                           const environmentSnapshot& target,
                                           bool nothingWithoutRecord, settingsCheck check,
                                           const finishStep& finish) {
  bool mayRecover = true;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    PARVEL_ASSIGN_OR_RETURN(std::optional<loadedBackup> backup, loadBackup(ctx));
    // Reconcile and Restore have nothing to do when no record exists.
    if (!backup && nothingWithoutRecord) return base::Ok();
    if (backup && !backup->record.phase.empty()) {
      if (!mayRecover) return failPermission();
      mayRecover = false;
      PARVEL_RETURN_IF_ERROR(recoverPhase(target, *backup));
      continue;
    }
    // Reconcile checks the settings before taking the snapshot; Apply and ApplyHandoff check them
    // after it.
    if (check == settingsCheck::kBeforeSnapshot) PARVEL_RETURN_IF_ERROR(checkSettings(ctx));
    PARVEL_ASSIGN_OR_RETURN(environmentSnapshot before, snapshot(ctx));
    if (check == settingsCheck::kAfterSnapshot) PARVEL_RETURN_IF_ERROR(checkSettings(ctx));
    // An older record is migrated only while the variables still hold exactly what it owns;
    // otherwise the user has changed them and the result is a conflict.
    if (backup && !backup->current()) {
      if (!matchesDigestForOrder(before, backup->record.digest, backup->order)) {
        return failConflict();
      }
      mayRecover = false;
      PARVEL_RETURN_IF_ERROR(migrateLegacyBackup(ctx, endpoint, before, *backup));
      continue;
    }
    // By this point any record passed to finish is current, because older ones were migrated on an
    // earlier pass; with nothingWithoutRecord set it is never null.
    return finish(backup ? &*backup : nullptr, before);
  }
  return failPermission();
}

base::Status environmentController::Apply(const base::Context& ctx, std::string_view endpoint,
                                          std::string_view bearer) {
  std::lock_guard lock(mu_);
  PARVEL_RETURN_IF_ERROR(available(ctx));
  PARVEL_ASSIGN_OR_RETURN(environmentSnapshot target, managedEnvironment(endpoint, bearer));
  return change(ctx, endpoint, target, false, settingsCheck::kAfterSnapshot,
                [&](const loadedBackup* backup, const environmentSnapshot& before) -> base::Status {
                  if (backup == nullptr) {
                    // On a first apply, a headers variable that is already set belongs to someone
                    // else.
                    if (stateOf(before, kOTLPHeadersVariable).present) return failConflict();
                    // On a first apply, the state before the change is what a later restore puts
                    // back.
                    return applyInitialWithOriginal(ctx, target, before, before);
                  }
                  return rotateOwned(ctx, target, before, *backup);
                });
}

// Like Apply, but it may take over variables that already point at handoffEndpoint in the current
// or an older layout.
base::Status environmentController::ApplyHandoff(const base::Context& ctx,
                                                 std::string_view endpoint, std::string_view bearer,
                                                 std::string_view handoffEndpoint) {
  std::lock_guard lock(mu_);
  PARVEL_RETURN_IF_ERROR(available(ctx));
  PARVEL_ASSIGN_OR_RETURN(environmentSnapshot target, managedEnvironment(endpoint, bearer));
  if (!validManagedEndpoint(handoffEndpoint)) return failPermission();
  return change(ctx, endpoint, target, false, settingsCheck::kAfterSnapshot,
                [&](const loadedBackup* backup, const environmentSnapshot& before) -> base::Status {
                  const bool handoff =
                      matchesManagedHandoffForOrder(before, handoffEndpoint, kManagedOrder) ||
                      matchesLegacyManagedHandoff(before, handoffEndpoint);
                  const bool owned =
                      backup != nullptr &&
                      matchesDigestForOrder(before, backup->record.digest, kManagedOrder);
                  if (anyManagedSet(before) && !handoff && !owned) return failConflict();
                  // When a record exists, ownership or a handoff was just checked, so rotate is
                  // called directly rather than rotateOwned.
                  if (backup != nullptr) return rotate(ctx, target, before, *backup);
                  // The variables carry an earlier service's values: a later restore
                  // unsets them rather than putting them back.
                  environmentSnapshot original = before;
                  // Example: variables already pointing at handoffEndpoint are recorded as not
                  // set, so that a later Restore unsets them.
                  if (handoff) {
                    for (auto& [name, state] : original) state = environmentValue{};
                  }
                  return applyInitialWithOriginal(ctx, target, before, original);
                });
}

// Reports ready only when the variables hold exactly the target values under a record that owns
// them. Failures to read anything report unavailable, foreign values report conflict, and
// everything else reports that configuration is needed.
EnvironmentInspection environmentController::Inspect(const base::Context& ctx,
                                                     std::string_view endpoint,
                                                     std::string_view bearer) {
  const EnvironmentInspection unavailable{false, std::string(kEnvironmentUnavailableReason)};
  const EnvironmentInspection conflict{false, std::string(kEnvironmentConflictReason)};
  const EnvironmentInspection needed{false, std::string(kNeedsConfiguration)};
  std::lock_guard lock(mu_);
  if (!available(ctx)) return unavailable;
  auto target = managedEnvironment(endpoint, bearer);
  if (!target) return unavailable;
  if (auto st = checkSettings(ctx); !st) {
    return base::Is(st.error(), ErrEnvironmentConflict) ? conflict : unavailable;
  }
  auto backup = loadBackup(ctx);
  if (!backup) return unavailable;
  if (!*backup) {
    auto st = checkWithoutBackup(ctx);
    if (st) return needed;
    return base::Is(st.error(), ErrEnvironmentConflict) ? conflict : unavailable;
  }
  const loadedBackup& b = **backup;
  // A record with a phase awaiting recovery is reported unavailable until a change settles it.
  if (!b.record.phase.empty()) return unavailable;
  auto now = snapshot(ctx);
  if (!now) return unavailable;
  // An older record that still matches its variables only needs the migration that a change
  // performs; if it no longer matches, the variables have been changed by someone else.
  if (!b.current())
    return matchesDigestForOrder(*now, b.record.digest, b.order) ? needed : conflict;
  // Both conditions are needed: the variables match the record's digest, and they equal the
  // target, so a rotation that is still pending is not reported as ready.
  if (matchesDigestForOrder(*now, b.record.digest, kManagedOrder) &&
      holdsForOrder(*now, *target, kManagedOrder)) {
    return EnvironmentInspection{true, ""};
  }
  return anyManagedSet(*now) ? conflict : needed;
}

// Refreshes owned values to the target, for example after a bearer change. Without a record it
// does nothing, and values the user changed are a conflict.
base::Status environmentController::Reconcile(const base::Context& ctx, std::string_view endpoint,
                                              std::string_view bearer) {
  std::lock_guard lock(mu_);
  PARVEL_RETURN_IF_ERROR(available(ctx));
  PARVEL_ASSIGN_OR_RETURN(environmentSnapshot target, managedEnvironment(endpoint, bearer));
  return change(ctx, endpoint, target, true, settingsCheck::kBeforeSnapshot,
                [&](const loadedBackup* backup, const environmentSnapshot& before) -> base::Status {
                  return rotateOwned(ctx, target, before, *backup);
                });
}

// Puts back the original state and deletes the record. Without a record it does nothing.
base::Status environmentController::Restore(const base::Context& ctx, std::string_view endpoint,
                                            std::string_view bearer) {
  std::lock_guard lock(mu_);
  PARVEL_RETURN_IF_ERROR(available(ctx));
  PARVEL_ASSIGN_OR_RETURN(environmentSnapshot target, managedEnvironment(endpoint, bearer));
  // No settings check is made, so a restore can go ahead while the settings are in conflict.
  return change(ctx, endpoint, target, true, settingsCheck::kNone,
                [&](const loadedBackup* backup, const environmentSnapshot& before) -> base::Status {
                  // Nothing is undone over the user's changes.
                  if (!matchesDigestForOrder(before, backup->record.digest, kManagedOrder)) {
                    return failConflict();
                  }
                  return restore(ctx, before, *backup);
                });
}

// --- transactions -----------------------------------------------------------

base::Status environmentController::applyInitialWithOriginal(const base::Context& ctx,
                                                             const environmentSnapshot& target,
                                                             const environmentSnapshot& before,
                                                             const environmentSnapshot& original) {
  // The applying record has no committed digest; its pending digest is the digest of the target
  // values, which recovery uses to tell whether the writes landed.
  const std::string staged = managedDigestForOrder(target, kManagedOrder);
  const environmentBackup applying{original, "", std::string(kApplying), staged};
  PARVEL_RETURN_IF_ERROR(putBackup(ctx, applying));
  if (!writeValues(ctx, target, kManagedOrder, false)) return abortInitial(before, applying);
  commitContext commit;
  // The steady record makes the staged digest the owned one. If storing it fails, abortInitial
  // puts back the before state.
  if (!putBackup(commit.get(), steady(original, staged))) return abortInitial(before, applying);
  return base::Ok();
}

base::Status environmentController::rotateOwned(const base::Context& ctx,
                                                const environmentSnapshot& target,
                                                const environmentSnapshot& before,
                                                const loadedBackup& backup) {
  // Values the user changed since the service wrote them stay theirs; when
  // the user unset all seven, they are written again.
  if (anyManagedSet(before) &&
      !matchesDigestForOrder(before, backup.record.digest, kManagedOrder)) {
    return failConflict();
  }
  return rotate(ctx, target, before, backup);
}

// The old digest stays in the rotating record, so that recovery can settle on either the old or
// the new values.
base::Status environmentController::rotate(const base::Context& ctx,
                                           const environmentSnapshot& target,
                                           const environmentSnapshot& before,
                                           const loadedBackup& backup) {
  const std::string staged = managedDigestForOrder(target, kManagedOrder);
  PARVEL_RETURN_IF_ERROR(
      putBackup(ctx, withPhase(backup.record, backup.record.digest, kRotating, staged)));
  if (!writeValues(ctx, target, kManagedOrder, false)) return abortRotate(before, backup, staged);
  commitContext commit;
  if (!putBackup(commit.get(), steady(backup.record.original, staged))) {
    return abortRotate(before, backup, staged);
  }
  return base::Ok();
}

// The restoring record repeats the digest as its pending digest, the shape validBackup requires
// for that phase.
base::Status environmentController::restore(const base::Context& ctx,
                                            const environmentSnapshot& before,
                                            const loadedBackup& backup) {
  const std::string& digest = backup.record.digest;
  PARVEL_RETURN_IF_ERROR(putBackup(ctx, withPhase(backup.record, digest, kRestoring, digest)));
  // The original values are written in reverse sequence, the mirror of an apply.
  if (!writeValues(ctx, backup.record.original, kManagedOrder, true)) {
    return abortRestore(before, backup);
  }
  commitContext commit;
  // Deleting the record is the commit: with no record, the service owns nothing.
  if (!store_->Delete(commit.get(), kEnvironmentBackupKey)) return abortRestore(before, backup);
  return base::Ok();
}

// A clean roll-back (variables back to before, record deleted) still fails the call, with
// ErrEnvironmentPermission. If the roll-back fails, interrupted_apply is stored so the next change
// can recover. If that store fails too, the applying record that is still stored is recovered in
// the same way.
base::Status environmentController::abortInitial(const environmentSnapshot& before,
                                                 const environmentBackup& applying) {
  commitContext commit;
  if (writeValues(commit.get(), before, kManagedOrder, true) &&
      store_->Delete(commit.get(), kEnvironmentBackupKey)) {
    return failPermission();
  }
  (void)putBackup(commit.get(),
                  withPhase(applying, "", kInterruptedApply, applying.pending_digest));
  return failInterrupted();
}

base::Status environmentController::abortRotate(const environmentSnapshot& before,
                                                const loadedBackup& backup,
                                                const std::string& staged) {
  commitContext commit;
  // A clean roll-back stores back the old record's exact bytes. Otherwise interrupted_rotate is
  // stored with the old and the staged digests.
  if (writeValues(commit.get(), before, kManagedOrder, true) &&
      store_->Put(commit.get(), kEnvironmentBackupKey, backup.encoded)) {
    return failPermission();
  }
  (void)putBackup(commit.get(),
                  withPhase(backup.record, backup.record.digest, kInterruptedRotate, staged));
  return failInterrupted();
}

base::Status environmentController::abortRestore(const environmentSnapshot& before,
                                                 const loadedBackup& backup) {
  commitContext commit;
  // Undoes a reverse-order restore by writing the before state forwards, then puts the record back
  // unchanged.
  if (writeValues(commit.get(), before, kManagedOrder, false) &&
      store_->Put(commit.get(), kEnvironmentBackupKey, backup.encoded)) {
    return failPermission();
  }
  const std::string& digest = backup.record.digest;
  (void)putBackup(commit.get(), withPhase(backup.record, digest, kInterruptedRestore, digest));
  return failInterrupted();
}

// --- recovery ---------------------------------------------------------------

base::Status environmentController::recoverPhase(const environmentSnapshot& target,
                                                 const loadedBackup& backup) {
  // Settles a recorded phase from the variables' current state: a transaction that completed is
  // committed, one that never started is dropped or left steady, and one that stopped part way is
  // carried to its end. Any other state fails with ErrEnvironmentPermission.
  const environmentBackup& record = backup.record;
  // The original snapshot's size tells whether the record covers the previous set or the full
  // current set; legacy-set records never carry a phase.
  const EnvironmentOrder order =
      record.original.size() == kPreviousOrder.size() ? kPreviousOrder : kManagedOrder;
  const bool migrating = isPhase(record.phase, kMigrating, kInterruptedMigrate);
  // The interrupted change was for other values (another port, bearer or
  // capture flag): nothing here can finish or undo it.
  if (!migrating && managedDigestForOrder(target, order) != record.pending_digest) {
    return failPermission();
  }
  // Recovery reads and writes under a fresh commit context, not under the caller's context.
  commitContext commit;
  const base::Context& ctx = commit.get();
  auto now = snapshot(ctx);
  if (!now) return failPermission();
  const environmentSnapshot& original = record.original;
  // A step that writes or stores here and fails leaves the phase in place.
  auto finish = [&](base::Status st) -> base::Status {
    if (!st) return failInterrupted();
    return base::Ok();
  };
  auto settle = [&](const std::string& digest) {
    return finish(putBackup(ctx, steady(original, digest)));
  };
  auto drop = [&] { return finish(store_->Delete(ctx, kEnvironmentBackupKey)); };

  // Apply: if the pending values are in place, commit them. If the original values are still
  // there, drop the record. If the variables are a mix of original and target values, write the
  // rest of the target.
  if (isPhase(record.phase, kApplying, kInterruptedApply)) {
    if (matchesDigestForOrder(*now, record.pending_digest, order)) {
      return settle(record.pending_digest);
    }
    // The change never took effect.
    if (holdsForOrder(*now, original, order)) return drop();
    // Stopped part way: the rest of the service's values go in.
    if (holdsEitherForOrder(*now, original, target, order)) {
      if (!writeValues(ctx, target, order, false)) return failInterrupted();
      return settle(record.pending_digest);
    }
    return failPermission();
  }
  // Rotate: either complete digest is settled as it is. When every variable is unset, the target
  // is written again; a partial mix cannot be told apart and is refused.
  if (isPhase(record.phase, kRotating, kInterruptedRotate)) {
    if (matchesDigestForOrder(*now, record.pending_digest, order)) {
      return settle(record.pending_digest);
    }
    if (matchesDigestForOrder(*now, record.digest, order)) return settle(record.digest);
    if (std::none_of(order.begin(), order.end(),
                     [&](std::string_view name) { return stateOf(*now, name).present; })) {
      if (!writeValues(ctx, target, order, false)) return failInterrupted();
      return settle(record.pending_digest);
    }
    return failPermission();
  }
  // A migration whose pending values already hold is committed; otherwise recoverMigration works
  // out which variables were added.
  if (migrating) {
    if (matchesDigestForOrder(*now, record.pending_digest, order)) {
      return settle(record.pending_digest);
    }
    return recoverMigration(ctx, *now, backup, order, target);
  }
  // Restoring: the restore had finished, never started, or stopped part
  // way (then the rest of the user's values go back).
  if (holdsForOrder(*now, original, order)) return drop();
  // The owned values are untouched, so the restore never started, and the record returns to steady
  // with its digest.
  if (matchesDigestForOrder(*now, record.digest, order)) return settle(record.digest);
  // A mix means the restore stopped part way; the rest of the original values are written in the
  // restore's reverse sequence.
  if (holdsEitherForOrder(*now, original, target, order)) {
    if (!writeValues(ctx, original, order, true)) return failInterrupted();
    return drop();
  }
  return failPermission();
}

// Finishes an interrupted migration. The older set whose digest still matches the current
// variables is found, the values the migration would have added are rebuilt, and only the missing
// ones are written. The migration's pending digest confirms that the conversion is the one that
// was recorded.
base::Status environmentController::recoverMigration(const base::Context& ctx,
                                                     const environmentSnapshot& current,
                                                     const loadedBackup& backup,
                                                     EnvironmentOrder targetOrder,
                                                     const environmentSnapshot& requested) {
  const environmentBackup& record = backup.record;
  // Only sets smaller than the target set can be where a migration started from.
  for (EnvironmentOrder tried : {kPreviousOrder, kLegacyOrder}) {
    if (tried.size() >= targetOrder.size() ||
        !matchesDigestForOrder(current, record.digest, tried)) {
      continue;
    }
    environmentSnapshot converted = current;
    std::vector<std::string_view> added;
    for (std::string_view name : targetOrder) {
      if (contains(tried, name)) continue;
      // By default an added variable copies the Copilot endpoint. When the target is the previous
      // set, the OTLP endpoint takes the requested value. The GenAI capture variable copies the
      // capture variable.
      environmentValue conversion = stateOf(current, kCopilotEndpointVariable);
      if (name == kOTLPEndpointVariable && targetOrder.size() == kPreviousOrder.size()) {
        conversion = stateOf(requested, name);
      } else if (name == kGenAICaptureVariable) {
        conversion = stateOf(current, kCaptureContentVariable);
      }
      // Not yet written, or already written; anything else is not ours.
      const environmentValue& now = stateOf(current, name);
      // Each added variable must still be in its original state or already converted; any third
      // value was set by someone else.
      if (now != stateOf(record.original, name) && now != conversion) return failPermission();
      converted[std::string(name)] = conversion;
      added.push_back(name);
    }
    // A conversion that does not reproduce the pending digest is not the recorded migration, so
    // the next older set is tried.
    if (!matchesDigestForOrder(converted, record.pending_digest, targetOrder)) continue;
    // Only the added names are written; the variables the older set covered already hold their
    // owned values.
    if (!writeValues(ctx, converted, added, false)) return failInterrupted();
    if (!putBackup(ctx, steady(record.original, record.pending_digest))) return failInterrupted();
    return base::Ok();
  }
  return failPermission();
}

// Extends an older record to the full set of variables. The names it never covered keep the user's
// current state as their original, and the new owned values are derived from the variables already
// set.
base::Status environmentController::migrateLegacyBackup(const base::Context& ctx,
                                                        std::string_view endpoint,
                                                        const environmentSnapshot& before,
                                                        const loadedBackup& backup) {
  const environmentBackup& record = backup.record;
  if (!validManagedEndpoint(endpoint) ||
      !matchesDigestForOrder(before, record.digest, backup.order)) {
    return failPermission();
  }
  // The variables the earlier service never set hold the user's own state.
  environmentSnapshot original = record.original;
  // The OTLP endpoint variable copies the Copilot endpoint and the GenAI capture variable copies
  // the capture variable; the other added names keep their current state.
  environmentSnapshot values = before;
  std::vector<std::string_view> added;
  for (std::string_view name : managedEnvironmentOrder) {
    if (original.contains(name)) continue;
    original.emplace(name, stateOf(before, name));
    added.push_back(name);
    if (name == kOTLPEndpointVariable) {
      values[std::string(name)] = stateOf(before, kCopilotEndpointVariable);
    } else if (name == kGenAICaptureVariable) {
      values[std::string(name)] = stateOf(before, kCaptureContentVariable);
    }
  }
  // The pending digest covers the full set after conversion; the migrating record keeps the old
  // digest over the older set, so recoverMigration can check both.
  const std::string pending = managedDigestForOrder(values, kManagedOrder);
  const environmentBackup migrating{original, record.digest, std::string(kMigrating), pending};
  PARVEL_RETURN_IF_ERROR(putBackup(ctx, migrating));
  if (writeValues(ctx, values, added, false)) {
    commitContext commit;
    if (putBackup(commit.get(), steady(original, pending))) return base::Ok();
  }
  commitContext rollback;
  // The roll-back unsets or restores only the added names, in reverse sequence, and stores back
  // the old record's exact bytes. If that fails, interrupted_migrate is stored for recovery.
  if (writeValues(rollback.get(), before, added, true) &&
      store_->Put(rollback.get(), kEnvironmentBackupKey, backup.encoded)) {
    return failPermission();
  }
  (void)putBackup(rollback.get(),
                  withPhase(migrating, record.digest, kInterruptedMigrate, pending));
  return failInterrupted();
}

}  // namespace parvel::github_copilot
