/*
 * Runs one upgrade migration through a JSON record kept in a key-value store, so its state
 * outlives the process. Run parses both versions and answers at once, without the lock or the
 * store, when the migration does not apply. Otherwise it takes mu_, loads the record under
 * kKeyPrefix plus the migration's ID, and replays a completed record, or a failed one unless a
 * retry is asked. In every other case it writes a running record, executes the migration and
 * writes the outcome. Status reads the same record under the same lock, and every storage, parse
 * or validity problem becomes FixedFailedStatus.
 */
#include "internal/upgrades/coordinator.h"

#include <array>

#include "internal/storage/database.h"

namespace parvel::upgrades {
namespace {

// The record key is this prefix plus the migration ID, e.g. "upgrade/migration/abc" for ID "abc";
// validID keeps IDs to characters that need no escaping in it.
constexpr std::string_view kKeyPrefix = "upgrade/migration/";
// Bounds records in both directions: load refuses to parse a longer value, and persist refuses to
// write one.
constexpr size_t kMaxRecordBytes = 4096;
constexpr size_t kMaxIDLength = 128;

// load returns this error for every read, size and parse problem; Run and Status only test for
// failure and answer FixedFailedStatus.
const base::Error ErrStateUnavailable("migration state unavailable");

// The only reason and recovery pairs that reach a stored record or an answer; a pair must match as
// a whole, so ("permission_required", "retry_foreground") is not accepted.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFailurePairs = {{
    {"state_unavailable", "replace_application"},
    {"permission_required", "check_permissions"},
    {"verification_failed", "retry_foreground"},
    {"configuration_conflict", "review_configuration"},
}};

bool knownPair(std::string_view reason, std::string_view recovery) {
  for (const auto& [r, rec] : kFailurePairs) {
    if (r == reason && rec == recovery) return true;
  }
  return false;
}

// Lower-case letters, digits and '-' only, 1 to 128 characters: "Native" fails on 'N', and 129
// 'a's fail on length.
bool validID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLength) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

base::Error FailureError(std::string reason, std::string recovery) {
  // The copy is taken before the call because reason is moved into the Failure in the same call,
  // and argument evaluation order is unspecified.
  std::string text = reason;
  return base::WithDetail(std::nullopt, std::move(text), {},
                          std::make_shared<Failure>(std::move(reason), std::move(recovery)));
}

std::pair<std::string, std::string> safeFailure(const base::Error& err) {
  // Any error with no Failure in it, or a Failure with an unknown pair, gets the default pair
  // below.
  if (const Failure* f = base::As<Failure>(err); f && knownPair(f->reason, f->recovery)) {
    return {f->reason, f->recovery};
  }
  return {"verification_failed", "retry_foreground"};
}

// It has no ID or versions, so the answer never depends on the record or input that caused the
// failure.
Status FixedFailedStatus() {
  Status status;
  status.state = "failed";
  status.reason = "state_unavailable";
  status.recovery = "replace_application";
  return status;
}

// Beyond the ID, a parseable non-zero time and versions the migration applies to, each state needs
// its own members: running has no result, reason or recovery. Completed has one of the two results
// and no reason. Failed has no result and a known pair. Any other state string is rejected.
bool validStoredState(const Migration& migration, const persistedStatus& r) {
  if (r.migration_id != migration.ID()) return false;
  auto updated = base::ParseRFC3339(r.updated_at);
  if (!updated || base::IsZero(*updated)) return false;
  auto source = ParseVersion(r.source_version);
  auto target = ParseVersion(r.target_version);
  if (!source || !target || !migration.Applies(*source, *target)) return false;
  if (r.state == "running") {
    return r.result.empty() && r.reason.empty() && r.recovery.empty();
  }
  if (r.state == "completed") {
    return (r.result == kResultMigrated || r.result == kResultNotApplicable) && r.reason.empty() &&
           r.recovery.empty();
  }
  if (r.state == "failed") return r.result.empty() && knownPair(r.reason, r.recovery);
  return false;
}

Coordinator::Coordinator(std::shared_ptr<Store> store, std::shared_ptr<Migration> migration,
                         std::function<base::Time()> now)
    : store_(std::move(store)), migration_(std::move(migration)), now_(std::move(now)) {
  // A null clock is replaced, so now_ is always callable in Run.
  if (!now_) now_ = base::Now;
}

// Checked on every call, not in the constructor, so a null store or migration, or an ID that
// cannot form a key, only ever yields FixedFailedStatus.
bool Coordinator::usable() const { return store_ && migration_ && validID(migration_->ID()); }

std::string Coordinator::key() const { return std::string(kKeyPrefix) + migration_->ID(); }

base::Result<Coordinator::loaded> Coordinator::load(const base::Context& ctx) {
  auto value = store_->Get(ctx, key());
  if (!value) {
    // An absent key is not an error: found stays false, which Status reports as idle and Run
    // treats as a first run.
    if (base::Is(value.error(), storage::ErrNotFound)) return loaded{};
    return base::Fail(ErrStateUnavailable);
  }
  // A present but empty value counts as unavailable, not as absent.
  if (value->empty() || value->size() > kMaxRecordBytes) return base::Fail(ErrStateUnavailable);
  // kRefuse makes an extra member fail the parse rather than be dropped.
  auto record = base::FromJson<persistedStatus>(*value, base::UnknownMembers::kRefuse);
  if (!record) return base::Fail(ErrStateUnavailable);
  return loaded{true, std::move(*record)};
}

base::Status Coordinator::persist(const base::Context& ctx, const persistedStatus& record) {
  std::string text = base::ToJson(record);
  // Checked before Put, so a record load would refuse is never written.
  if (text.size() > kMaxRecordBytes) return base::Fail(ErrStateUnavailable);
  return store_->Put(ctx, key(), text);
}

upgrades::Status Coordinator::Run(const base::Context& ctx, std::string_view source,
                                  std::string_view target, bool retry_failed) {
  if (!usable()) return FixedFailedStatus();
  auto source_version = ParseVersion(source);
  auto target_version = ParseVersion(target);
  if (!source_version || !target_version) return FixedFailedStatus();
  // Nothing is stored for this case, so Status stays idle afterwards; the answer carries the ID
  // and both versions as given.
  if (!migration_->Applies(*source_version, *target_version)) {
    upgrades::Status status;
    status.migration_id = migration_->ID();
    status.source_version = std::string(source);
    status.target_version = std::string(target);
    status.state = "completed";
    status.result = kResultNotApplicable;
    return status;
  }

  // Held across load, Execute and both writes, so a concurrent Run waits and then finds the
  // finished record.
  std::lock_guard lock(mu_);
  auto stored = load(ctx);
  if (!stored) return FixedFailedStatus();
  if (stored->found) {
    const persistedStatus& r = stored->record;
    // A record for another source is not reused or overwritten: Run answers the fixed failure,
    // even with retry_failed.
    if (!validStoredState(*migration_, r) || r.source_version != source) {
      return FixedFailedStatus();
    }
    // Parses: validStoredState checked it.
    if (target_version->Less(*ParseVersion(r.target_version))) return FixedFailedStatus();
    // Completed is returned as stored whatever retry_failed and the new target are, e.g. asked for
    // 0.1.0, it still reports the stored 0.0.67.
    if (r.state == "failed" && !retry_failed) return r.ToStatus();
    if (r.state == "completed") return r.ToStatus();
    // A run that was cut off, or a failure the app retries: run again.
  }

  // The running record is written before Execute, so after a crash the next Run finds "running",
  // which validStoredState accepts, and executes again.
  persistedStatus record;
  record.migration_id = migration_->ID();
  record.source_version = std::string(source);
  record.target_version = std::string(target);
  record.state = "running";
  record.updated_at = base::FormatRecordTime(now_());
  // If this write fails, the migration is not executed.
  if (!persist(ctx, record)) return FixedFailedStatus();

  auto executed = migration_->Execute(ctx);
  if (!executed) {
    // The raw error is never stored; only the pair safeFailure keeps.
    std::tie(record.reason, record.recovery) = safeFailure(executed.error());
    record.state = "failed";
  } else {
    // Any success value other than kResultMigrated is recorded as not applicable, e.g.
    // "something".
    record.result = *executed == kResultMigrated ? std::string(kResultMigrated)
                                                 : std::string(kResultNotApplicable);
    record.state = "completed";
  }
  record.updated_at = base::FormatRecordTime(now_());
  // If only this write fails, the caller gets the fixed failure although the migration ran; if the
  // store kept the running record, the next Run executes it again.
  if (!persist(ctx, record)) return FixedFailedStatus();
  return record.ToStatus();
}

// Unlike Run, Status does not compare versions; it reports any record that passes
// validStoredState.
upgrades::Status Coordinator::Status(const base::Context& ctx) {
  if (!usable()) return FixedFailedStatus();
  std::lock_guard lock(mu_);
  auto stored = load(ctx);
  if (!stored) return FixedFailedStatus();
  if (!stored->found) {
    // An idle answer carries only its state, with no ID or versions.
    upgrades::Status idle;
    idle.state = "idle";
    return idle;
  }
  if (!validStoredState(*migration_, stored->record)) return FixedFailedStatus();
  return stored->record.ToStatus();
}

}  // namespace parvel::upgrades
