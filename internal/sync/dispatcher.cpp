/*
 * Moves queued outbox items to a transport one batch at a time and keeps a status of those passes.
 * BatchUploader::Drain checks the device's authorization and claims a batch for its destination.
 * For ingest transports it quarantines stored payloads of schema version 1, then sends the rest.
 * Each item is settled by the transport's verdicts, by an acknowledgement or by a backed-off
 * retry; if authorization lapses around the send, items go back to their earlier due times
 * instead. For telemetry destinations, outbox writes run inside the authorization's commit step.
 * Dispatcher runs a pass at start and then on a steady-clock cadence, and publishes its status
 * under a shared mutex.
 */
#include "internal/sync/dispatcher.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "internal/base/record.h"
#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::sync {
namespace {

using namespace std::chrono_literals;

// The first retry delay, doubled per attempt up to kRetryMax. It is also the Dispatcher interval
// when a non-positive one is given.
constexpr auto kRetryBase = 5s;
constexpr auto kRetryMax = 900s;
// Restores and whole-pass retries get a context of their own, so that they
// still run when a revocation or an expired grant ended the pass's.
constexpr auto kSettleTimeout = 5s;
// Shown in a "retrying" status as the time of the next try: the failed pass's now plus 5 s.
constexpr auto kStatusRetryAfter = 5s;

// What the legacy filter reads of a stored payload.
struct storedSchema {
  int64_t SchemaVersion = 0;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("schema_version", &storedSchema::SchemaVersion));
  }
};

// Legacy only when the payload reads and says version 1; a payload that does not read is not
// legacy and is sent like any other.
bool LegacyPayload(std::string_view payload) {
  auto read = base::FromJson<storedSchema>(payload);
  return read && read->SchemaVersion == 1;
}

// Starts from the background context, so the caller's cancellation does not reach it; only the 5 s
// timeout ends it.
std::pair<base::Context, base::CancelFunc> SettleContext() {
  return base::Context::WithTimeout(base::Context::Background(), kSettleTimeout);
}

// Runs the cancel function on every way out of the scope, early error returns included.
struct CancelOnExit {
  base::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

}  // namespace

// Doubles base once per attempt and stops as soon as max is reached, so the value cannot grow
// without bound. With base 5 s, attempt 0 gives 5 s and attempt 3 gives 40 s; attempt 8 would be
// 1280 s and is capped at 900 s. A negative attempt gives base, and a base above max gives max.
std::chrono::nanoseconds RetryDelay(int attempt, std::chrono::nanoseconds base,
                                    std::chrono::nanoseconds max) {
  std::chrono::nanoseconds delay = base;
  for (int i = 0; i < attempt && delay < max; ++i) delay *= 2;
  return std::min(delay, max);
}

// --- BatchUploader -----------------------------------------------------------

BatchUploader::BatchUploader(std::optional<storage::Outbox> outbox,
                             std::shared_ptr<BatchTransport> transport, std::string destination)
    : outbox_(std::move(outbox)),
      transport_(std::move(transport)),
      destination_(std::move(destination)) {
  // Read once here; a null transport or one without authorization leaves it null.
  if (transport_) authorization_ = transport_->Authorization();
}

// Compares exactly against "ingest/" plus the lower-cased id, or that plus "/prompts". An id "AbC"
// matches "ingest/abc", but the destination itself is not lower-cased.
bool BatchUploader::matchesInstallation(std::string_view installation_id) const {
  const std::string telemetry = "ingest/" + identity::ASCIILower(installation_id);
  return destination_ == telemetry || destination_ == telemetry + "/prompts";
}

// Retired when the binding is revoked or names another installation; without an authorization or a
// binding the answer is no.
bool BatchUploader::bindingRetired() const {
  if (authorization_ == nullptr) return false;
  const std::optional<identity::ActiveBinding> binding = authorization_->Binding();
  if (!binding) return false;
  return binding->Status == identity::kBindingRevoked ||
         !matchesInstallation(binding->InstallationID);
}

base::Status BatchUploader::Drain(const base::Context& ctx, base::Time now, int64_t max_count,
                                  int64_t max_bytes, BatchResult* result) {
  *result = {};
  // These refusals come before any item is claimed, so the outbox is untouched.
  if (!outbox_ || !transport_ || destination_.empty()) return base::Fail(ErrUploaderUnavailable);
  identity::DeviceAuthorization* const auth = authorization_;
  // An ingest transport always needs an authorization; other transports may go without one.
  if (transport_->Ingest() && auth == nullptr) return base::Fail(identity::ErrDeviceAuthorization);

  const bool prompts = destination_.ends_with("/prompts");
  std::optional<identity::DeviceRequest> request;
  base::Context upload = ctx;
  identity::SendLease release;
  // With an authorization the checks run in order: binding, request for this installation, ingest
  // grant, then an upload context that replaces ctx for the rest of the pass. The lease in release
  // lives until Drain returns.
  if (auth != nullptr) {
    if (bindingRetired()) return base::Fail(ErrDeviceBindingRejected);
    request = auth->Request();
    if (!request || !matchesInstallation(request->Binding.InstallationID)) {
      return base::Fail(identity::ErrDeviceAuthorization);
    }
    if (!auth->IngestGrant(*request).second) return base::Fail(identity::ErrIngestGrant);
    PARVEL_ASSIGN_OR_RETURN(identity::SendContext send, auth->UploadContext(ctx, *request));
    upload = send.context;
    release = std::move(send.release);
    if (prompts) {
      // Only an explicit false blocks prompt uploads; no answer lets them through.
      if (std::optional<bool> ready = transport_->PromptReady(); ready && !*ready) {
        return base::Fail(identity::ErrPromptPolicy);
      }
    }
  }
  // Called only when auth is set: store returns early without it, and the later checks test auth
  // first.
  const auto permitted = [&] { return !upload.Done() && auth->CanUpload(*request); };
  // Telemetry store steps hold the authorization's lock; prompt ones test
  // first and write without it.
  const auto store = [&](const identity::DeviceAuthorization::CommitWriter& step) -> base::Status {
    if (auth == nullptr) return step();
    if (prompts) {
      if (!permitted()) return base::Fail(identity::ErrDeviceAuthorization);
      return step();
    }
    return auth->CommitAuthorized(upload, *request, step);
  };
  storage::Outbox& outbox = *outbox_;

  std::vector<storage::OutboxItem> items;
  // The claim itself is a store step, so for telemetry it happens inside the commit step and for
  // prompts only while permitted.
  PARVEL_RETURN_IF_ERROR(store([&]() -> base::Status {
    PARVEL_ASSIGN_OR_RETURN(
        items, outbox.ClaimDestination(upload, destination_, now, max_count, max_bytes));
    return base::Ok();
  }));

  int64_t legacy = 0;
  // The legacy filter runs only for ingest transports. Quarantined counts up per item, so a
  // failure partway still reports the items already parked.
  if (transport_->Ingest()) {
    std::vector<storage::OutboxItem> current;
    std::vector<std::string> parked;
    for (storage::OutboxItem& item : items) {
      if (LegacyPayload(item.payload)) {
        parked.push_back(item.event_id);
      } else {
        current.push_back(std::move(item));
      }
    }
    items = std::move(current);
    if (!parked.empty()) {
      PARVEL_RETURN_IF_ERROR(store([&]() -> base::Status {
        for (const std::string& id : parked) {
          PARVEL_RETURN_IF_ERROR(outbox.Quarantine(upload, id, kReasonLegacySchema));
          result->Quarantined = ++legacy;
        }
        return base::Ok();
      }));
    }
  }

  // Counts only the items that go out, after legacy ones were taken away; an empty batch ends the
  // pass here.
  result->Sent = static_cast<int64_t>(items.size());
  if (items.empty()) return base::Ok();

  BatchResponse response;
  const base::Status sent = transport_->Send(upload, items, &response);
  // Checked after the send whatever its result; a retired binding ends the pass before anything is
  // settled.
  if (bindingRetired()) return base::Fail(ErrDeviceBindingRejected);
  // If authorization was lost during the send, the items are put back as they were instead of
  // counting as an attempt, while verdicts already given still quarantine.
  if (auth != nullptr && !permitted()) {
    PARVEL_RETURN_IF_ERROR(restorePaused(items, response));
    return base::Fail(identity::ErrDeviceAuthorization);
  }
  // A fresh result, so the counts reflect settle alone plus the carried Sent and the legacy
  // quarantines.
  BatchResult settled;
  settled.Sent = result->Sent;
  const base::Status outcome =
      store([&] { return settle(upload, items, response, sent, now, &settled); });
  settled.Quarantined += legacy;
  *result = settled;
  // Checked again after settling. If authorization lapsed meanwhile, restorePaused sets each
  // unquarantined item's due time back to what it was when claimed.
  if (auth != nullptr && !permitted()) {
    PARVEL_RETURN_IF_ERROR(restorePaused(items, response));
    return base::Fail(identity::ErrDeviceAuthorization);
  }
  // The settle outcome, which after a failed send is the send's own error.
  return outcome;
}

// Verdicts are applied first, whatever the send returned. After a failed send every other item is
// retried and the send error is returned. Otherwise acknowledgements follow, and whatever neither
// a verdict nor an ack settled is retried.
base::Status BatchUploader::settle(const base::Context& ctx,
                                   const std::vector<storage::OutboxItem>& items,
                                   const BatchResponse& response, const base::Status& sent,
                                   base::Time now, BatchResult* result) {
  storage::Outbox& outbox = *outbox_;
  // The transport's verdicts hold whatever else the pass ends with: an item
  // the ingest service refused, or one that can never be sent, would
  // otherwise come back every pass and hold the queue behind it.
  std::set<std::string> settled;
  for (const ItemVerdict& verdict : response.Verdicts) {
    PARVEL_RETURN_IF_ERROR(outbox.Quarantine(ctx, verdict.EventID, verdict.Reason));
    settled.insert(verdict.EventID);
    ++result->Quarantined;
  }
  std::vector<const storage::OutboxItem*> remainder;
  if (!sent) {
    // An acknowledgement that came before the error is not trusted: the item
    // goes again later with the same body.
    for (const storage::OutboxItem& item : items) {
      if (!settled.contains(item.event_id)) remainder.push_back(&item);
    }
    PARVEL_RETURN_IF_ERROR(retryAll(remainder, now, result));
    return sent;
  }
  // Each id is acknowledged on its own and counted, whether or not it was among the claimed items.
  for (const std::string& id : response.AckIDs) {
    PARVEL_RETURN_IF_ERROR(outbox.Ack(ctx, {id}));
    settled.insert(id);
    ++result->Acked;
  }
  for (const storage::OutboxItem& item : items) {
    if (!settled.contains(item.event_id)) remainder.push_back(&item);
  }
  return retryAll(remainder, now, result);
}

// The due time grows with the item's attempt: attempt 2 gives now plus 20 s. The first failing
// write stops the loop, and later items get no retry here.
base::Status BatchUploader::retryAll(const std::vector<const storage::OutboxItem*>& items,
                                     base::Time now, BatchResult* result) {
  auto [ctx, cancel] = SettleContext();
  CancelOnExit done{cancel};
  for (const storage::OutboxItem* item : items) {
    const base::Time due = now + RetryDelay(item->attempt, kRetryBase, kRetryMax);
    PARVEL_RETURN_IF_ERROR(outbox_->Retry(ctx, item->event_id, due));
    ++result->Retried;
  }
  return base::Ok();
}

// Unlike retryAll, it attempts every write and returns only the first error, so one failure does
// not stop the remaining items from being restored.
base::Status BatchUploader::restorePaused(const std::vector<storage::OutboxItem>& items,
                                          const BatchResponse& response) {
  auto [ctx, cancel] = SettleContext();
  CancelOnExit done{cancel};
  std::optional<base::Error> first;
  const auto keep = [&](base::Status st) {
    if (!st && !first) first = st.error();
  };
  std::set<std::string> settled;
  for (const ItemVerdict& verdict : response.Verdicts) {
    keep(outbox_->Quarantine(ctx, verdict.EventID, verdict.Reason));
    settled.insert(verdict.EventID);
  }
  // Nothing else is decided: every item is due again when it was before.
  for (const storage::OutboxItem& item : items) {
    if (!settled.contains(item.event_id))
      keep(outbox_->Retry(ctx, item.event_id, item.next_attempt_at));
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

// --- Dispatcher --------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<BatchUploader> uploader, std::chrono::nanoseconds interval,
                       int64_t max_count, int64_t max_bytes, Clock now)
    : uploader_(std::move(uploader)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : kRetryBase),
      max_count_(max_count),
      max_bytes_(max_bytes),
      now_(now ? std::move(now) : Clock(base::Now)) {
  // A new dispatcher reports "running", with its other fields empty until its first pass.
  status_.State = "running";
}

// Readers share the lock and get a copy.
DispatcherStatus Dispatcher::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

void Dispatcher::setStatus(DispatcherStatus status) {
  std::unique_lock lock(mu_);
  status_ = std::move(status);
}

// Drain runs without mu_; only the status update holds it. A rejected binding sets the status to
// stopped. Any other error sets it to retrying, with request_canceled for cancellation or a
// deadline and upload_failed otherwise. When ctx itself is done, the status stays as it was.
base::Status Dispatcher::runOnce(const base::Context& ctx, base::Time now) {
  BatchResult result;
  base::Status st = uploader_->Drain(ctx, now, max_count_, max_bytes_, &result);
  std::unique_lock lock(mu_);
  if (!st) {
    if (base::Is(st.error(), ErrDeviceBindingRejected)) {
      status_ = {"stopped", "", "device_binding_rejected", ""};
    } else if (!ctx.Done()) {
      const bool canceled = base::Is(st.error(), base::ErrCanceled) ||
                            base::Is(st.error(), base::ErrDeadlineExceeded);
      status_ = {"retrying", "", canceled ? "request_canceled" : "upload_failed",
                 base::FormatSecondsTime(now + kStatusRetryAfter)};
    }
    return st;
  }
  // A pass that sent nothing does not clear a retrying or stopped status: after a failure, an
  // empty outbox keeps "retrying" until a pass sends something.
  if (result.Sent == 0 && (status_.State == "retrying" || status_.State == "stopped")) {
    return st;
  }
  // Any other successful pass reports running, stamped with this pass's time.
  status_ = {"running", base::FormatSecondsTime(now), "", ""};
  return st;
}

// One pass right away, under the same status rules as the timed passes.
base::Status Dispatcher::Retry(const base::Context& ctx) {
  if (!uploader_) return base::Fail(ErrDispatcherUnavailable);
  return runOnce(ctx, now_());
}

base::Status Dispatcher::Run(const base::Context& ctx) {
  if (!uploader_) return base::Fail(ErrDispatcherUnavailable);
  // On any return from Run, a retired binding leaves the status stopped, whatever the last pass
  // wrote.
  struct Retire {
    Dispatcher* d;
    ~Retire() {
      if (d->uploader_->bindingRetired()) {
        d->setStatus({"stopped", "", "device_binding_rejected", ""});
      }
    }
  } retire{this};
  const auto rejected = [](const base::Status& st) {
    return !st && base::Is(st.error(), ErrDeviceBindingRejected);
  };
  // The first pass runs at once, unless ctx is already done.
  if (!ctx.Done()) {
    if (base::Status st = runOnce(ctx, now_()); rejected(st)) return st;
  }
  // The steady clock keeps the ticks fixed even if wall time jumps; now_ still stamps each pass.
  const auto interval = std::chrono::duration_cast<detail::Steady::duration>(interval_);
  detail::Steady::time_point next = detail::Steady::now() + interval;
  bool late = false;  // a tick fell during the last pass
  for (;;) {
    // After a late pass the next tick has already gone, so the loop only checks for cancellation
    // and runs again without waiting.
    if (late ? ctx.Done() : ctx.WaitUntil(next)) return base::Ok();
    // On time, next moves to the following tick before the pass; when late, afterPass has already
    // placed it.
    if (!late) next += interval;
    if (base::Status st = runOnce(ctx, now_()); rejected(st)) return st;
    std::tie(late, next) = detail::afterPass(next, detail::Steady::now(), interval);
  }
}

namespace detail {

// Returns whether the pass ran past its tick, and the next tick to wait for. With a 10 s interval,
// next at 20 s and the pass ending at 35 s: (35 − 20) / 10 = 1, plus 1, so next becomes 40 s and
// late is true. A pass ending exactly on next also counts as late.
std::pair<bool, Steady::time_point> afterPass(Steady::time_point next, Steady::time_point after,
                                              Steady::duration interval) {
  if (after < next) return {false, next};
  return {true, next + ((after - next) / interval + 1) * interval};
}

}  // namespace detail

}  // namespace parvel::sync
