/*
 * Runs the lifecycle service. A scan starts one task per probe and collects their answers through
 * a per-scan inbox until every probe has answered or the scan context ends. It then turns the
 * results into snapshots and merges them into the shared list. The state lock guards the
 * snapshots, the scan and save times and the startup flag. The scan lock guards only the in-flight
 * marker and the last result, so concurrent ScanNow callers wait on a context rather than on a
 * lock. Evidence and credential failures edit one snapshot on a copy of the list, and every report
 * and save happens after the state lock is released.
 */
#include "internal/connectors/lifecycle/service.h"

#include <condition_variable>
#include <optional>
#include <set>

#include "internal/base/record.h"
#include "internal/connectors/lifecycle/rules.h"
#include "internal/contracts/validate.h"

namespace parvel::lifecycle {
namespace {

using Clock = std::chrono::steady_clock;

// The stored state; times as UTC RFC 3339 texts.
struct PersistedState {
  std::vector<ConnectorSnapshot> snapshots;
  std::string last_scan_at;
  // Keyed "<connector>/<surface>" like last_seen_persisted_, with values as RFC 3339 texts.
  std::map<std::string, std::string> last_seen_persisted;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    return base::MemberTable(
        // Always written, [] when empty.
        Member("snapshots", &PersistedState::snapshots),
        Member("last_scan_at", &PersistedState::last_scan_at, kOmitEmpty),
        Member("last_seen_persisted", &PersistedState::last_seen_persisted, kOmitEmpty));
  }
};

// Converts a configured duration to nanoseconds, falling back when it is zero or negative. For
// example, a scan_timeout of 0 gives kDefaultScanTimeout.
template <typename D>
std::chrono::nanoseconds positiveOr(D value, std::chrono::nanoseconds fallback) {
  return value > D::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(value) : fallback;
}

// A ticker of interval: ticks at fixed times after its start, skipping the
// ticks a slow receiver missed.
TickFunc ticker(std::chrono::nanoseconds interval) {
  // The next tick time is shared by every copy of the returned function, so all copies advance one
  // schedule.
  auto next = std::make_shared<Clock::time_point>(Clock::now() + interval);
  return [next, interval](const base::Context& ctx) {
    // Answers false when the wait reports that ctx ended before the tick arrived.
    if (ctx.WaitUntil(*next)) return false;
    const auto now = Clock::now();
    while (*next <= now) *next += interval;
    return true;
  };
}

// Carries only the key. A default result is not installed, so a key no probe answered becomes a
// not-installed snapshot.
ProbeResult emptyResult(const SurfaceKey& key) {
  ProbeResult result;
  result.key = key;
  return result;
}

// Refuses a record when ctx ended, the connector id is empty, validSurface rejects the surface, or
// the time is zero.
bool validRecord(const base::Context& ctx, const SurfaceKey& key, base::Time at) {
  return !ctx.Done() && !key.connector_id.empty() && validSurface(key.surface) && !base::IsZero(at);
}

// The snapshot of list whose connector id and surface are the key's (the
// provider is not compared); list.size() when there is none.
size_t findSurface(const std::vector<ConnectorSnapshot>& list, const SurfaceKey& key) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].connector_id == key.connector_id && list[i].surface == key.surface) return i;
  }
  return list.size();
}

// applied tells whether the edit was kept. changed is set only when the snapshot was created or
// differs beyond its times, and callers report only then.
struct SurfaceEdit {
  bool applied = false;
  std::optional<ConnectorSnapshot> changed;  // when the change is semantic
};

// Edits the snapshot of key (found by connector id and surface; created by
// fresh when there is none) on a copy of current, which becomes current
// unless apply declines the edit by answering false.
template <typename Fresh, typename Apply>
SurfaceEdit editSurface(std::vector<ConnectorSnapshot>& current, const SurfaceKey& key, Fresh fresh,
                        Apply apply) {
  // Working on a copy means a declined edit leaves current untouched, including the fresh snapshot
  // that would have been appended.
  std::vector<ConnectorSnapshot> list = current;
  const size_t at = findSurface(list, key);
  const bool created = at == list.size();
  if (created) list.push_back(fresh());
  // For a created snapshot, prior equals the fresh one, so created alone marks it changed.
  const ConnectorSnapshot prior = list[at];
  if (!apply(list[at])) return {};
  SurfaceEdit edit{.applied = true, .changed = std::nullopt};
  if (created || !sameSnapshot(prior, list[at])) edit.changed = list[at];
  // Re-sorting restores snapshot order after an append.
  sortSnapshots(list);
  current = std::move(list);
  return edit;
}

// Lists each snapshot of merged that is new or differs from previous beyond its times, plus each
// snapshot of previous missing from merged, matched by sameKey and in snapshot order. These are
// what update reports and saves.
std::vector<ConnectorSnapshot> changedSnapshots(const std::vector<ConnectorSnapshot>& previous,
                                                const std::vector<ConnectorSnapshot>& merged) {
  std::vector<ConnectorSnapshot> changed;
  auto find = [](const std::vector<ConnectorSnapshot>& list, const ConnectorSnapshot& like) {
    for (const auto& s : list) {
      if (sameKey(s, like)) return &s;
    }
    return static_cast<const ConnectorSnapshot*>(nullptr);
  };
  for (const auto& m : merged) {
    const ConnectorSnapshot* p = find(previous, m);
    if (p == nullptr || !sameSnapshot(*p, m)) changed.push_back(m);
  }
  for (const auto& p : previous) {
    if (find(merged, p) == nullptr) changed.push_back(p);
  }
  sortSnapshots(changed);
  return changed;
}

}  // namespace

// The task slot of one probe: busy while a task runs the probe.
struct Service::ProbeTask {
  std::mutex mu;
  bool busy = false;    // guarded by mu
  // Kept after the task ends so the next startProbe or Close can join it.
  std::jthread thread;  // guarded by mu
};

// Where the probe tasks of one scan put their answers: one slot per probe,
// so a put never waits. Closed once the scan stops collecting.
struct Service::Inbox {
  struct Answer {
    // Index into config_.probes, used to find the probe's keys when its answer is a failure.
    size_t probe;
    base::Result<std::vector<ProbeResult>> results;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Answer> answers;  // guarded by mu
  bool closed = false;          // guarded by mu
};

// Slots are made for null probes too, so tasks_ and config_.probes share indices. load runs last,
// once the slots and the closing context exist.
Service::Service(Config config) : config_(std::move(config)) {
  for (size_t i = 0; i < config_.probes.size(); ++i) {
    tasks_.push_back(std::make_unique<ProbeTask>());
  }
  std::tie(closing_, close_) = base::Context::WithCancel(base::Context::Background());
  load();
}

Service::~Service() { Close(); }

// closed_ is set first, so startProbe refuses new tasks. close_ then ends closing_, which cancels
// every running scan. Each thread is moved out under its task lock and joined outside it, because
// the task itself takes that lock to clear busy.
void Service::Close() {
  closed_ = true;
  close_();
  for (auto& task : tasks_) {
    std::jthread thread;
    {
      std::lock_guard lock(task->mu);
      thread = std::move(task->thread);
    }
    if (thread.joinable()) thread.join();
  }
}

// Idling changes state, so it takes the exclusive lock. A receiving snapshot whose last_seen is
// more than kIdleAfter before now turns idle: seen at 12:00:00 and read at 12:05:01 qualifies. A
// last_seen that does not parse is left alone.
std::vector<ConnectorSnapshot> Service::Snapshots() {
  const base::Time now = config_.now ? config_.now() : base::Now();
  std::vector<ConnectorSnapshot> idled, copy;
  {
    std::unique_lock lock(state_mu_);
    for (ConnectorSnapshot& s : snapshots_) {
      if (s.telemetry_state != "receiving") continue;
      auto seen = base::ParseRFC3339(s.last_seen);
      if (!seen || now - *seen <= kIdleAfter) continue;
      s.telemetry_state = "idle";
      s.updated_at = base::FormatRecordTime(now);
      // A surface whose discovery failed keeps an unknown status instead of a derived one.
      s.status = s.recovery == kRecoveryDiscoveryUnavailable ? "unknown" : deriveStatus(s);
      idled.push_back(s);
    }
    copy = snapshots_;
  }
  // Only the idled snapshots are reported, and the store is written only when something turned
  // idle.
  if (!idled.empty()) {
    report(idled);
    save();
  }
  return copy;
}

base::Result<std::vector<ConnectorSnapshot>> Service::Refresh(const base::Context& ctx) {
  return ScanNow(ctx, kScanManual);
}

base::Result<std::vector<ConnectorSnapshot>> Service::ScanNow(const base::Context& ctx,
                                                              std::string_view reason) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  std::unique_lock scan_lock(scan_mu_);
  // A scan is in flight: wait for it or for ctx, without holding the scan lock.
  if (scan_done_) {
    const base::Context done = *scan_done_;
    scan_lock.unlock();
    // Whichever ends first: the caller's context or the scan in flight.
    auto [either, stop_waiting] = base::Context::WithCancel(ctx);
    // Completing the scan cancels the combined context, so Wait returns on whichever ends first.
    base::DoneRegistration on_done = done.OnDone(stop_waiting);
    either.Wait();
    // Woken by the caller's ctx rather than by the scan, so the call fails with ctx's error.
    if (!done.Done()) return base::Fail(ctx.Err().error());
    scan_lock.lock();
    // scan_result_ is written under this lock before complete(), so it holds the finished scan's
    // list or a later scan's.
    return scan_result_;
  }
  // The done context does not derive from ctx, so waiters are released only by complete(), never
  // by the first caller's cancellation.
  auto [done, complete] = base::Context::WithCancel(base::Context::Background());
  scan_done_ = done;
  scan_lock.unlock();

  // Runs without either lock. A cancelled ctx shortens the scan, but this caller still gets its
  // result.
  std::vector<ConnectorSnapshot> result = performScan(ctx);
  // Only a startup scan sets startup_scanned_, which Run reads to skip its own startup scan.
  if (reason == kScanStartup) {
    std::unique_lock lock(state_mu_);
    startup_scanned_ = true;
  }
  scan_lock.lock();
  scan_result_ = result;
  scan_done_.reset();
  complete();
  return result;
}

bool Service::startProbe(size_t index, const base::Context& scan_ctx,
                         const std::shared_ptr<Inbox>& inbox) {
  ProbeTask& task = *tasks_[index];
  std::lock_guard lock(task.mu);
  // A busy slot means the probe is still running from an earlier scan, and the caller counts its
  // keys as failed.
  if (closed_ || task.busy) return false;
  // A task that is not busy has its answer and is ending: joining it waits
  // at most for its last put.
  if (task.thread.joinable()) task.thread.join();
  task.busy = true;
  // The task copies scan_ctx, inbox and the probe pointer so it can outlive the scan. task refers
  // to a slot in tasks_, which Close joins.
  task.thread = std::jthread([&task, probe = config_.probes[index], index, scan_ctx, inbox] {
    auto results = probe->Discover(scan_ctx);
    // Free before the answer is seen, so a scan that follows at once finds
    // the probe idle rather than still running.
    {
      std::lock_guard task_lock(task.mu);
      task.busy = false;
    }
    std::lock_guard inbox_lock(inbox->mu);
    // Once the scan has stopped collecting, the answer is dropped.
    if (!inbox->closed) {
      inbox->answers.push_back({index, std::move(results)});
      inbox->changed.notify_all();
    }
  });
  return true;
}

std::vector<ConnectorSnapshot> Service::performScan(const base::Context& ctx) {
  auto [scan_ctx, cancel_scan] = base::Context::WithTimeout(
      ctx, positiveOr(config_.scan_timeout, std::chrono::nanoseconds(kDefaultScanTimeout)));
  // Close cancels the scan through closing_.
  base::DoneRegistration on_close = closing_.OnDone(cancel_scan);
  auto inbox = std::make_shared<Inbox>();
  // When the scan context ends, the inbox closes and wakes the collector, so the wait below cannot
  // outlast the time-out.
  base::DoneRegistration on_end = scan_ctx.OnDone([inbox] {
    std::lock_guard lock(inbox->mu);
    inbox->closed = true;
    inbox->changed.notify_all();
  });

  std::map<SurfaceKey, ProbeResult> results;
  std::set<SurfaceKey> failed;
  // Indexed like config_.probes; entries for null probes stay empty.
  std::vector<std::vector<SurfaceKey>> keys(config_.probes.size());
  size_t outstanding = 0;
  for (size_t i = 0; i < config_.probes.size(); ++i) {
    if (!config_.probes[i]) continue;
    keys[i] = config_.probes[i]->Keys();
    if (startProbe(i, scan_ctx, inbox)) {
      ++outstanding;
    } else {
      // A probe that could not start, because the service is closed or the probe is still busy,
      // fails its keys at once and is not waited for.
      failed.insert(keys[i].begin(), keys[i].end());
    }
  }

  while (outstanding > 0) {
    std::vector<Inbox::Answer> answers;
    {
      std::unique_lock lock(inbox->mu);
      inbox->changed.wait(lock, [&] { return !inbox->answers.empty() || inbox->closed; });
      answers.swap(inbox->answers);
    }
    for (auto& answer : answers) {
      --outstanding;
      if (!answer.results) {
        failed.insert(keys[answer.probe].begin(), keys[answer.probe].end());
        continue;
      }
      // A later result for the same key replaces an earlier one, across probes too.
      for (auto& result : *answer.results) results.insert_or_assign(result.key, std::move(result));
    }
    // Checked after draining, so answers that arrived before the deadline still count.
    if (outstanding > 0 && scan_ctx.Done()) {
      // The unanswered probes' surfaces, and any key still without a
      // result, count as failed; later answers are dropped.
      for (const auto& probe_keys : keys) {
        for (const auto& key : probe_keys) {
          // A key already answered by another probe keeps its result.
          if (!results.contains(key)) failed.insert(key);
        }
      }
      break;
    }
  }
  {
    std::lock_guard lock(inbox->mu);
    // Closing under the lock makes every late task drop its answer.
    inbox->closed = true;
  }
  for (const auto& probe_keys : keys) {
    for (const auto& key : probe_keys) {
      // Keys no probe answered become empty, not-installed results. Keys in failed still become
      // unknown snapshots below.
      if (!results.contains(key)) results.emplace(key, emptyResult(key));
    }
  }

  const base::Time now = config_.now ? config_.now() : base::Now();
  std::vector<ConnectorSnapshot> next;
  next.reserve(results.size());
  for (const auto& [key, result] : results) {
    // A failed key gives an unknown snapshot even when another probe reported a result for it.
    next.push_back(failed.contains(key) ? unknownSnapshot(key, now)
                                        : snapshotFor(scan_ctx, result, now, config_.resolver,
                                                      config_.inspector.get()));
  }
  // Ends the scan context only after every inspector call that used it.
  cancel_scan();
  sortSnapshots(next);
  update(std::move(next), now);
  // Returning Snapshots also applies idling to the merged list.
  return Snapshots();
}

// mergeEvidence carries telemetry and failures from the current list into the scan's list. The
// difference from the old list is reported and saved only when it is not empty.
void Service::update(std::vector<ConnectorSnapshot> next, base::Time scan_time) {
  std::vector<ConnectorSnapshot> changed;
  {
    std::unique_lock lock(state_mu_);
    std::vector<ConnectorSnapshot> merged = mergeEvidence(snapshots_, std::move(next));
    changed = changedSnapshots(snapshots_, merged);
    snapshots_ = std::move(merged);
    last_scan_at_ = scan_time;
  }
  if (changed.empty()) return;
  report(changed);
  save();
}

void Service::report(const std::vector<ConnectorSnapshot>& changed) {
  if (!config_.report) return;
  // Each changed snapshot is reported with a background context, and any error is dropped.
  for (const auto& s : changed) (void)config_.report(base::Context::Background(), s);
}

base::Status Service::Run(const base::Context& ctx) {
  bool scanned;
  {
    std::shared_lock lock(state_mu_);
    scanned = startup_scanned_;
  }
  if (!scanned) {
    auto startup = ScanNow(ctx, kScanStartup);
    // Only a startup scan that failed while ctx ended stops Run. Any other outcome continues into
    // the tick loop.
    if (!startup && ctx.Done()) return ctx.Err();
  }
  TickFunc tick =
      config_.tick
          ? config_.tick
          : ticker(positiveOr(config_.interval, std::chrono::nanoseconds(kDefaultInterval)));
  while (tick(ctx) && !ctx.Done()) (void)ScanNow(ctx, kScanPeriodic);
  return base::Ok();
}

bool Service::RecordEvidence(const base::Context& ctx, const Evidence& evidence) {
  if (!validRecord(ctx, evidence.key, evidence.received_at)) return false;
  const base::Time now = config_.now ? config_.now() : base::Now();
  SurfaceEdit edit;
  bool persist = false;
  {
    std::unique_lock lock(state_mu_);
    edit = editSurface(
        snapshots_, evidence.key, [&] { return telemetryOnlySnapshot(evidence, now); },
        [&](ConnectorSnapshot& s) {
          // Evidence no newer than what was seen changes nothing.
          auto seen = base::ParseRFC3339(s.last_seen);
          // Declining leaves the list untouched, and RecordEvidence still answers true.
          if (seen && evidence.received_at <= *seen) return false;
          applyEvidence(s, evidence, now);
          return true;
        });
    if (!edit.applied) return true;
    const std::string key = evidence.key.connector_id + "/" + evidence.key.surface;
    auto persisted = last_seen_persisted_.find(key);
    // Throttles saves per surface to at most one per kLastSeenPersistInterval: evidence at
    // 10:00:00 saves, at 10:00:30 does not, and at 10:01:00 does.
    if (persisted == last_seen_persisted_.end() ||
        now - persisted->second >= kLastSeenPersistInterval) {
      last_seen_persisted_[key] = now;
      persist = true;
    }
  }
  // Reported even when the save is throttled, so the store can lag behind what was reported until
  // a later save.
  if (edit.changed) report({*edit.changed});
  if (persist) save();
  return true;
}

bool Service::RecordAuthFailure(const base::Context& ctx, const AuthFailure& failure) {
  if (!validRecord(ctx, failure.key, failure.failed_at)) return false;
  const base::Time now = config_.now ? config_.now() : base::Now();
  SurfaceEdit edit;
  {
    std::unique_lock lock(state_mu_);
    edit = editSurface(
        snapshots_, failure.key, [&] { return authFailureSnapshot(failure, now); },
        [&](ConnectorSnapshot& s) {
          applyAuthFailure(s, failure, now);
          return true;
        });
  }
  // Unlike evidence, a failure saves every time it changes the snapshot. A failure that changes
  // nothing neither reports nor saves.
  if (!edit.changed) return true;
  report({*edit.changed});
  save();
  return true;
}

void Service::load() {
  if (!config_.store) return;
  auto stored = config_.store->Get(base::Context::Background(), kStateKey);
  // A read error, an empty value or an oversized value leaves the service empty.
  if (!stored || stored->empty() || stored->size() > kMaxStateBytes) return;
  auto state = base::FromJson<PersistedState>(*stored);
  if (!state) return;
  for (const auto& s : state->snapshots) {
    // Any snapshot the validator flags discards the whole stored state, not just that entry.
    if (contracts::ValidateConnectorSnapshot(s)) return;
  }
  base::Time last_scan_at{};
  if (!state->last_scan_at.empty()) {
    auto parsed = base::ParseRFC3339(state->last_scan_at);
    if (!parsed) return;
    last_scan_at = *parsed;
  }
  std::map<std::string, base::Time> last_seen_persisted;
  for (const auto& [key, text] : state->last_seen_persisted) {
    auto parsed = base::ParseRFC3339(text);
    if (!parsed) return;
    last_seen_persisted.emplace(key, *parsed);
  }
  // Sorted on load so memory holds snapshot order whatever order was stored. All parts are parsed
  // before the state lock is taken.
  sortSnapshots(state->snapshots);
  std::unique_lock lock(state_mu_);
  snapshots_ = std::move(state->snapshots);
  last_scan_at_ = last_scan_at;
  last_seen_persisted_ = std::move(last_seen_persisted);
}

void Service::save() {
  if (!config_.store) return;
  // Held while the state is taken and written, so two saves cannot reach the store in reverse
  // order.
  std::lock_guard save_lock(save_mu_);
  PersistedState state;
  {
    std::shared_lock lock(state_mu_);
    state.snapshots = snapshots_;
    // A zero scan time stays empty, so kOmitEmpty leaves it out.
    if (!base::IsZero(last_scan_at_)) state.last_scan_at = base::FormatRecordTime(last_scan_at_);
    for (const auto& [key, at] : last_seen_persisted_) {
      state.last_seen_persisted.emplace(key, base::FormatRecordTime(at));
    }
  }
  for (const auto& s : state.snapshots) {
    // A state the validator flags is not written, and the stored one stays.
    if (contracts::ValidateConnectorSnapshot(s)) return;
  }
  const std::string encoded = base::ToJson(state);
  // An encoding over kMaxStateBytes is not written, so the store never holds one that load would
  // reject for size.
  if (encoded.size() > kMaxStateBytes) return;
  (void)config_.store->Put(base::Context::Background(), kStateKey, encoded);
}

}  // namespace parvel::lifecycle
