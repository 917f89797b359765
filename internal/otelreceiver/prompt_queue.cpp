/*
 * Moves prompt-bearing export requests from the receiving call to one worker thread, which
 * extracts the prompts, tags each with the capture policy in force and writes it to the outbox.
 * AcceptPrompts copies the request onto an arena of its own and queues a job from inside the
 * owner's EnqueuePrompt callback. run takes jobs in FIFO order, calling reconcileStorage before
 * and after persist. Reconcile and CloseWindow bump revision_, and Ready holds only once
 * reconcileStorage has applied that revision. Storage waits until telemetry has gone quiet for
 * kPromptIdleGrace, and item writes are spaced on a kPaceTick grid. Flush queues a marker job and
 * waits for the worker to reach it.
 */
#include "internal/otelreceiver/prompt_queue.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "internal/base/uuid.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/request_arena.h"

namespace parvel::otelreceiver {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kRetryTick = 1s;
constexpr auto kRetentionTick = 60s;
constexpr auto kPaceTick = 50ms;
constexpr auto kStoreDeadline = 250ms;
constexpr int64_t kMaxCaptureAheadMs = 5000;

// The length of s once escaped inside a JSON string, quotes left out.
size_t EscapedLength(std::string_view s) {
  // base::AppendJsonString adds the surrounding quotes, which the two subtracted bytes remove. For
  // example, a"b becomes "a\"b", six bytes, so the result is 4.
  std::string out;
  base::AppendJsonString(out, s);
  return out.size() - 2;
}

// Cuts whole characters off the end of text until its escaped form is at
// least `excess` bytes shorter, or nothing is left.
void CutEscaped(std::string& text, size_t excess) {
  // saved counts the escaped bytes removed so far. Each step backs up over continuation bytes
  // (10xxxxxx) to a character's first byte, so only whole UTF-8 characters are cut. For example,
  // with excess 7 and text ending in "b<", the "<" saves 6 and the "b" saves 1, so both go.
  size_t saved = 0;
  size_t end = text.size();
  while (end > 0 && saved < excess) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    saved += EscapedLength(std::string_view(text).substr(start, end - start));
    end = start;
  }
  text.resize(end);
}

}  // namespace

// A queued unit of work, either a request to persist or a Flush marker, which carries no message.
struct PromptQueue::promptJob {
  // The request's copy, on an arena of its own whose memory goes back to
  // the system when the job ends.
  std::unique_ptr<MappedArena> arena;
  // Points into arena, so it is valid only as long as the arena is.
  google::protobuf::Message* message = nullptr;
  std::string product;  // the connector id
  identity::ActiveBinding binding;
  identity::PromptCapturePolicies policies;
  // revision_ when the request was accepted. store treats any later policy change as not covering
  // the capture.
  uint64_t revision = 0;
  // The bytes this job holds in queued_bytes_. They are released after persist, whatever it
  // stored.
  int64_t size = 0;
  // A Flush marker: signalled once handled.
  std::shared_ptr<bool> flushed;
};

// Changes content in place: each round cuts the text with the longer escaped form (Input on a tie)
// by at least the current excess, sets Truncated and encodes again. For example, with a payload 10
// bytes over, an escaped Input of 16,400 and an Output of 300, Input loses characters worth at
// least 10 escaped bytes.
std::string encodePromptContent(PromptContent& content) {
  std::string payload = base::ToJson(content);
  while (payload.size() > kPromptPayloadLimit) {
    // Escaping (six bytes for a control character, "<", ">" or "&") can
    // push two texts of at most 16,384 bytes past what an upload accepts;
    // such an item would fail every pass until the retention took it.
    const size_t excess = payload.size() - kPromptPayloadLimit;
    std::string& longer = EscapedLength(content.Input) >= EscapedLength(content.Output)
                              ? content.Input
                              : content.Output;
    CutEscaped(longer, excess);
    content.Truncated = true;
    payload = base::ToJson(content);
  }
  return payload;
}

std::shared_ptr<PromptQueue> NewPromptQueue(identity::DeviceAuthorization* owner,
                                            std::optional<storage::Outbox> outbox,
                                            PromptQueueClocks clocks) {
  // Missing clocks fall back to wall time and the steady clock.
  if (!clocks.now) clocks.now = base::Now;
  if (!clocks.monotonic) clocks.monotonic = [] { return Steady::now(); };
  std::shared_ptr<PromptQueue> queue(new PromptQueue(owner, std::move(outbox), std::move(clocks)));
  if (owner != nullptr) {
    // The owner outlives the queue but cannot forget a hook.
    std::weak_ptr<PromptQueue> weak = queue;
    // The hooks hold only a weak_ptr, so a hook firing after the queue is destroyed does nothing.
    owner->OnPromptPause([weak] {
      if (auto q = weak.lock()) q->Reconcile();
    });
    owner->OnTelemetryPause([weak] {
      if (auto q = weak.lock()) q->CloseWindow();
    });
  }
  // Bumps the revision before the worker starts, so Ready is false until the first
  // reconcileStorage succeeds.
  queue->Reconcile();
  PromptQueue* self = queue.get();
  // Started last, once the queue is fully set up. The raw pointer is enough because Close joins
  // the thread before the queue goes away.
  queue->worker_ = std::jthread([self] { self->run(); });
  return queue;
}

PromptQueue::PromptQueue(identity::DeviceAuthorization* owner,
                         std::optional<storage::Outbox> outbox, PromptQueueClocks clocks)
    : owner_(owner),
      outbox_(std::move(outbox)),
      clocks_(std::move(clocks)),
      started_(clocks_.monotonic()) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
  // Ending the context sets ending_ and wakes both condition variables, so run and any Flush waits
  // return promptly.
  ended_ = ctx_.OnDone([this] {
    std::lock_guard lock(mu_);
    ending_ = true;
    cv_.notify_all();
    room_.notify_all();
  });
}

PromptQueue::~PromptQueue() { Close(); }

void PromptQueue::Close() {
  cancel_();
  // When the last reference is dropped on the worker itself, joining is skipped, because a thread
  // cannot join itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// --- intake -------------------------------------------------------------------

bool PromptQueue::offer(std::shared_ptr<promptJob> job) {
  std::lock_guard lock(mu_);
  // The bound on jobs is checked again here under the lock, because AcceptPrompts checks it
  // without holding the slot.
  if (ending_ || jobs_.size() >= kPromptQueueJobs) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

void PromptQueue::AcceptPrompts(const identity::TelemetryContext& ctx,
                                std::string_view connector_id,
                                const google::protobuf::Message& request) {
  // NoteTelemetry runs before any drop, so even a rejected request pushes back the idle clock.
  if (owner_ == nullptr || !outbox_ || ctx_.Done()) return;
  NoteTelemetry();
  const auto size = static_cast<int64_t>(request.ByteSizeLong());
  bool full;
  {
    std::lock_guard lock(mu_);
    // Only a hint that avoids copying a request that cannot be queued. offer decides for real.
    full = jobs_.size() >= kPromptQueueJobs;
  }
  int64_t queued = queued_bytes_.load();
  const auto fits = [&] { return queued + size <= kPromptQueueBytes; };
  if (full || size > static_cast<int64_t>(kPromptMessageLimit)) {
    dropped_.fetch_add(1);
    return;
  }
  // Reserves the request's bytes. On failure compare_exchange_weak reloads queued, so fits is
  // evaluated again against the current total.
  while (fits() && !queued_bytes_.compare_exchange_weak(queued, queued + size)) {
  }
  if (!fits()) {
    dropped_.fetch_add(1);
    return;
  }
  // The request lives on the receiver's arena for this call only.
  auto arena = std::make_unique<MappedArena>();
  // Copied onto an arena the job owns. If the callback never runs, the arena is freed when this
  // call returns.
  google::protobuf::Message* copy = request.New(arena->get());
  copy->CopyFrom(request);
  bool queued_job = false;
  (void)owner_->EnqueuePrompt(ctx, [&](const identity::ActiveBinding& binding,
                                       const identity::PromptCapturePolicies& policies) {
    auto job = std::make_shared<promptJob>();
    job->arena = std::move(arena);
    job->message = copy;
    job->product = std::string(connector_id);
    job->binding = binding;
    job->policies = policies;
    // Taken when the job is built, before any later Reconcile.
    job->revision = revision_.load();
    job->size = size;
    queued_job = offer(std::move(job));
    if (!queued_job) dropped_.fetch_add(1);
    return base::Ok();
  });
  // Returns the reservation when the job was not queued, whether offer refused it or the callback
  // never ran.
  if (!queued_job) queued_bytes_.fetch_sub(size);
}

// --- the idle clock -------------------------------------------------------------

std::chrono::nanoseconds PromptQueue::sinceStart() const { return clocks_.monotonic() - started_; }

void PromptQueue::BeginTelemetry() { telemetry_active_.fetch_add(1); }

void PromptQueue::EndTelemetry() {
  last_telemetry_.store(sinceStart().count());
  telemetry_active_.fetch_sub(1);
}

void PromptQueue::NoteTelemetry() { last_telemetry_.store(sinceStart().count()); }

std::chrono::nanoseconds PromptQueue::idleDelay() const {
  // While any telemetry call is in progress, the full grace is reported, so the loop in waitIdle
  // keeps waiting.
  if (telemetry_active_.load() > 0) return kPromptIdleGrace;
  const int64_t last = last_telemetry_.load();
  if (last == kNeverSeen) return 0ns;
  // Remaining quiet time: last plus grace minus now. It turns zero or negative once the grace has
  // passed since the last telemetry.
  return std::chrono::nanoseconds(last) + kPromptIdleGrace - sinceStart();
}

bool PromptQueue::waitIdle() const {
  for (;;) {
    const std::chrono::nanoseconds delay = idleDelay();
    if (delay <= 0ns) return !ctx_.Done();
    // Measured again after each wait, because telemetry arriving meanwhile pushes the end further
    // out.
    if (ctx_.WaitFor(std::chrono::duration_cast<Steady::duration>(delay))) return false;
  }
}

bool PromptQueue::waitPace() {
  const Steady::time_point now = Steady::now();
  // The next multiple of kPaceTick after now, counted from pace_start_. For example, 120 ms after
  // the start gives ticks = 2 + 1 = 3, so the wait ends at 150 ms.
  const auto ticks = (now - pace_start_) / kPaceTick + 1;
  return !ctx_.WaitUntil(pace_start_ + ticks * kPaceTick);
}

bool PromptQueue::Ready() const {
  // applied_ equal to revision_ means storage has been reconciled with the latest policy change.
  return outbox_.has_value() && !ctx_.Done() && applied_.load() == revision_.load();
}

bool PromptQueue::UploadReady() const { return Ready() && idleDelay() <= 0ns; }

// --- policy --------------------------------------------------------------------

void PromptQueue::wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  cv_.notify_all();
}

void PromptQueue::Reconcile() {
  if (owner_ != nullptr) {
    const auto [policy, usable] = owner_->PromptPolicy();
    // A usable policy that is disabled counts as a closed window, so the next reconcileStorage
    // makes the ReconcilePrompts call with an empty destination.
    if (usable && !policy.Enabled) closed_window_.fetch_add(1);
  }
  revision_.fetch_add(1);
  wake();
}

void PromptQueue::CloseWindow() {
  closed_window_.fetch_add(1);
  Reconcile();
}

void PromptQueue::reconcileStorage() {
  // Returns false for skipped or failed runs too, leaving applied_ behind. The retry tick in run
  // calls it again while not Ready.
  if (owner_ == nullptr || !outbox_ || Ready() || !waitIdle()) return;
  // Both counters are read before the work begins. A change arriving during the call leaves
  // applied_ behind revision_, so it runs again.
  const uint64_t revision = revision_.load();
  const uint64_t window = closed_window_.load();
  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, kStoreDeadline);
  struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } done{cancel};
  storage::Outbox& prompts = *outbox_;
  if (!prompts.Retain(ctx, clocks_.now())) return;
  // A closed window is handled once per count, before the owner's policies are applied.
  if (window != handled_window_) {
    if (!prompts.ReconcilePrompts(ctx, "", "", 0)) return;
    handled_window_ = window;
  }
  base::Status reconciled =
      owner_->ReconcilePromptStorage(ctx, [&](const identity::PromptPolicy& policy) {
        // Only an enabled policy with a project gives a destination. Any other policy reconciles
        // with empty destination and project but keeps its revision.
        if (policy.Enabled && policy.ProjectID) {
          return prompts.ReconcilePrompts(ctx, "ingest/" + policy.InstallationID + "/prompts",
                                          *policy.ProjectID, policy.Revision);
        }
        return prompts.ReconcilePrompts(ctx, "", "", policy.Revision);
      });
  if (reconciled) applied_.store(revision);
}

// --- the worker ------------------------------------------------------------------

void PromptQueue::run() {
  pace_start_ = Steady::now();
  Steady::time_point next_retry = pace_start_ + kRetryTick;
  Steady::time_point next_retention = pace_start_ + kRetentionTick;
  const auto advance = [](Steady::time_point& next, Steady::duration every) {
    const Steady::time_point now = Steady::now();
    while (next <= now) next += every;
  };
  for (;;) {
    std::shared_ptr<promptJob> job;
    bool woken = false;
    {
      std::unique_lock lock(mu_);
      // Sleeps until work arrives, the queue ends, or the nearer of the retry and retention ticks
      // comes.
      cv_.wait_until(lock, std::min(next_retry, next_retention),
                     [&] { return ending_ || !jobs_.empty() || woken_; });
      if (ending_) break;
      // A job is taken before a wake-up, leaving woken_ set for a later pass. The job path
      // reconciles storage anyway.
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // Frees a slot for a Flush waiting for room.
        room_.notify_all();
      } else if (woken_) {
        woken_ = false;
        woken = true;
      }
    }
    if (job) {
      reconcileStorage();
      // Jobs run in FIFO order, so every job queued before the marker has already been persisted.
      if (job->flushed) {
        std::lock_guard lock(mu_);
        *job->flushed = true;
        room_.notify_all();
        continue;
      }
      persist(*job);
      queued_bytes_.fetch_sub(job->size);
      reconcileStorage();
      continue;
    }
    if (woken) {
      reconcileStorage();
      continue;
    }
    const Steady::time_point now = Steady::now();
    if (now >= next_retention) {
      advance(next_retention, kRetentionTick);
      // Retention runs only once telemetry is idle, under its own store deadline.
      if (outbox_ && waitIdle()) {
        auto [ctx, cancel] = base::Context::WithTimeout(ctx_, kStoreDeadline);
        (void)outbox_->Retain(ctx, clocks_.now());
        cancel();
      }
    }
    if (now >= next_retry) {
      advance(next_retry, kRetryTick);
      // Retries only while storage lags behind the latest revision.
      if (!Ready()) reconcileStorage();
    }
  }
}

void PromptQueue::persist(promptJob& job) {
  if (!outbox_ || !waitIdle()) return;
  // Asks for one more than kPromptsPerRequest so that an over-full request shows up. Its first
  // kPromptsPerRequest prompts are stored, then one drop is counted and the rest are skipped.
  std::vector<PromptContent> contents =
      extractPromptContent(productForConnector(job.product), *job.message, kPromptsPerRequest + 1);
  for (size_t i = 0; i < contents.size(); ++i) {
    if (i >= kPromptsPerRequest) {
      dropped_.fetch_add(1);
      return;
    }
    if (!waitPace() || !waitIdle()) return;
    // Reconciles before each store, so the Ready check in store sees any policy change made while
    // pacing.
    reconcileStorage();
    store(job, std::move(contents[i]));
  }
}

void PromptQueue::store(const promptJob& job, PromptContent content) {
  // The policy that was in force at the capture time, not at the current time.
  const identity::PromptPolicy policy = job.policies.At(content.CapturedAt);
  const base::Time now = clocks_.now();
  const int64_t now_ms = identity::UnixMillis(now);
  // Covered needs storage reconciled, no policy change since acceptance, an enabled policy with a
  // project, a capture time within IssuedAt (inclusive) to ExpiresAt (exclusive), and a capture
  // time no more than 5,000 ms ahead of now.
  const bool covered = Ready() && revision_.load() == job.revision && policy.Enabled &&
                       policy.ProjectID.has_value() && policy.IssuedAt <= content.CapturedAt &&
                       content.CapturedAt < policy.ExpiresAt &&
                       content.CapturedAt <= now_ms + kMaxCaptureAheadMs;
  storage::OutboxItem item;
  if (covered) {
    content.Authorization = policy.Compact;
    content.ProjectID = *policy.ProjectID;
    content.Revision = policy.Revision;
  } else {
    // An item that is not covered is kept locally, with no authorization or project, and
    // quarantined as local only.
    item.status = storage::kStatusQuarantined;
    item.quarantine_reason = kPromptLocalOnly;
  }
  item.payload = encodePromptContent(content);
  base::Result<std::string> uuid = base::RandomUUID();
  if (!uuid) {
    dropped_.fetch_add(1);
    return;
  }
  item.event_id = std::string(kPromptEventPrefix) + *uuid;
  item.kind = kPromptItemKind;
  // Uses the installation id in lower case.
  item.destination = "ingest/" + identity::ASCIILower(job.binding.InstallationID) + "/prompts";
  item.sequence_key = job.binding.DeviceID;
  // The retention counts from the same clock.
  item.created_at = now;

  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, kStoreDeadline);
  storage::Outbox& prompts = *outbox_;
  const int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // The device's ingest sequence is ensured before the item is enqueued. A failure at either step
  // counts the prompt as dropped.
  base::Status stored = prompts.EnsureIngestSequence(ctx, job.binding.DeviceID, now_us);
  if (stored) stored = prompts.Enqueue(ctx, std::move(item));
  cancel();
  if (!stored) dropped_.fetch_add(1);
}

base::Status PromptQueue::Flush(const base::Context& ctx) {
  auto marker = std::make_shared<promptJob>();
  marker->flushed = std::make_shared<bool>(false);
  // Wakes the waits below when ctx ends.
  base::DoneRegistration woken = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    room_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Waits for a free slot, so a marker is never refused for a full queue.
  room_.wait(lock, [&] { return ending_ || ctx.Done() || jobs_.size() < kPromptQueueJobs; });
  if (!ending_ && !ctx.Done()) {
    jobs_.push_back(marker);
    cv_.notify_all();
    room_.wait(lock, [&] { return ending_ || ctx.Done() || *marker->flushed; });
  }
  // A marker that was handled counts as success even if the queue or ctx ended afterwards.
  if (*marker->flushed) return base::Ok();
  if (ending_) return base::Fail(base::ErrCanceled);
  lock.unlock();
  return ctx.Err();
}

// --- absent queues -----------------------------------------------------------------

void AcceptPrompts(PromptQueue* queue, const identity::TelemetryContext& ctx,
                   std::string_view connector_id, const google::protobuf::Message& request) {
  // The free functions accept a null queue, which means prompt capture is off.
  if (queue != nullptr) queue->AcceptPrompts(ctx, connector_id, request);
}

bool UploadReady(const PromptQueue* queue) { return queue != nullptr && queue->UploadReady(); }

bool Ready(const PromptQueue* queue) { return queue != nullptr && queue->Ready(); }

}  // namespace parvel::otelreceiver
