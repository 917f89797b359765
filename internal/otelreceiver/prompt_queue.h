// The prompt queue: takes the raw requests the receiver has just stored,
// extracts their prompts and answers (prompt_extraction.h) on a worker of
// its own, and writes each as a "prompt.content" item into the prompt
// outbox, a small database of its own beside the service's. A prompt is
// stored "pending" only when the organization's prompt policy covered its
// capture, and quarantined "prompt_local_only" (never sent; gone with the
// one-day retention) otherwise. The queue keeps that outbox in step with the
// policy: every policy change or pause raises a revision, and until the
// worker has reconciled the store with it the queue is not Ready, prompts
// accepted before it stay local and prompt uploads wait.
//
// Telemetry goes first: the queue writes, and lets prompts upload, only
// once no telemetry unit is under way and none ended within the last
// 250 ms (BeginTelemetry and EndTelemetry, from the raw sink and the
// telemetry transport).
//
// Bounds: 8 queued requests, 1 MiB per request, 4 MiB queued, 32 prompts
// stored per request, one store write per 50 ms; what does not fit is
// dropped and counted (Dropped), never reported to the assistant.
//
// Thread-safety: every member may be called from any thread. AcceptPrompts,
// the telemetry calls, Ready, UploadReady, Reconcile and CloseWindow only
// touch atomics and the two bounded queues and never wait; only the worker
// writes the prompt outbox.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_PROMPT_QUEUE_H_
#define PARVEL_INTERNAL_OTELRECEIVER_PROMPT_QUEUE_H_

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/identity/device_authorization.h"
#include "internal/otelreceiver/prompt_extraction.h"
#include "internal/otelreceiver/sinks.h"
#include "internal/storage/outbox.h"

namespace parvel::otelreceiver {

inline constexpr std::string_view kPromptItemKind = "prompt.content";
inline constexpr std::string_view kPromptEventPrefix = "prompt-";
inline constexpr std::string_view kPromptLocalOnly = "prompt_local_only";
inline constexpr size_t kPromptMessageLimit = 1 << 20;
inline constexpr int64_t kPromptQueueBytes = 4 << 20;
inline constexpr size_t kPromptQueueJobs = 8;
inline constexpr size_t kPromptsPerRequest = 32;
// The largest prompt payload the upload accepts.
inline constexpr size_t kPromptPayloadLimit = 65536;
inline constexpr std::chrono::milliseconds kPromptIdleGrace{250};

// The clocks of a queue; tests give their own.
struct PromptQueueClocks {
  std::function<base::Time()> now;                                   // wall clock
  std::function<std::chrono::steady_clock::time_point()> monotonic;  // idle clock
};

class PromptQueue final : public TelemetryActivity, public PromptSink {
 public:
  // Stops the worker.
  ~PromptQueue() override;
  PromptQueue(const PromptQueue&) = delete;
  PromptQueue& operator=(const PromptQueue&) = delete;

  // Queues request (a logs or trace export request as received, of
  // connector_id) for extraction, or drops it. Nothing happens without an
  // owner or an outbox, or once the queue has ended.
  void AcceptPrompts(const identity::TelemetryContext& ctx, std::string_view connector_id,
                     const google::protobuf::Message& request) override;

  void BeginTelemetry() override;
  void EndTelemetry() override;
  // Telemetry was seen: the idle clock restarts.
  void NoteTelemetry();
  // Ready, and telemetry has been idle for 250 ms.
  bool UploadReady() const;
  // The store is reconciled with the latest policy revision.
  bool Ready() const;
  // Asks for a reconcile with the current policy (a policy change or pause).
  void Reconcile();
  // Closes the capture window (telemetry paused): every open prompt item is
  // quarantined "prompt_policy_closed" at the next reconcile.
  void CloseWindow();

  const std::optional<storage::Outbox>& Outbox() const { return outbox_; }
  uint64_t Dropped() const { return dropped_.load(); }

  // Waits until the worker has handled everything queued before it; the
  // error of ctx when it ends first, a cancellation when the queue ends.
  base::Status Flush(const base::Context& ctx);
  // Stops the worker and waits for it.
  void Close();

 private:
  struct promptJob;
  friend class PromptQueueTestPeer;
  friend std::shared_ptr<PromptQueue> NewPromptQueue(identity::DeviceAuthorization*,
                                                     std::optional<storage::Outbox>,
                                                     PromptQueueClocks);
  PromptQueue(identity::DeviceAuthorization* owner, std::optional<storage::Outbox> outbox,
              PromptQueueClocks clocks);

  void run();
  void persist(promptJob& job);
  void store(const promptJob& job, PromptContent content);
  void reconcileStorage();
  // Pushes a job unless 8 are queued; true when it went in.
  bool offer(std::shared_ptr<promptJob> job);
  void wake();
  std::chrono::nanoseconds sinceStart() const;
  std::chrono::nanoseconds idleDelay() const;
  // Waits until telemetry has been idle for 250 ms; false when the queue
  // ends first.
  bool waitIdle() const;
  // Waits for the next 50 ms tick; false when the queue ends first.
  bool waitPace();

  identity::DeviceAuthorization* const owner_;
  std::optional<storage::Outbox> outbox_;  // a handle; its copies share the database
  const PromptQueueClocks clocks_;
  const std::chrono::steady_clock::time_point started_;

  std::atomic<int64_t> telemetry_active_{0};
  static constexpr int64_t kNeverSeen = INT64_MIN;
  std::atomic<int64_t> last_telemetry_{kNeverSeen};  // ns since started_
  std::atomic<uint64_t> revision_{0};
  std::atomic<uint64_t> applied_{0};
  std::atomic<uint64_t> closed_window_{0};
  std::atomic<int64_t> queued_bytes_{0};
  std::atomic<uint64_t> dropped_{0};

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<promptJob>> jobs_;  // guarded by mu_
  bool woken_ = false;                           // guarded by mu_
  bool ending_ = false;                          // guarded by mu_
  std::condition_variable room_;                 // a job left jobs_, or the queue ended
  base::DoneRegistration ended_;                 // sets ending_ when ctx_ ends

  // The worker's own.
  uint64_t handled_window_ = 0;
  std::chrono::steady_clock::time_point pace_start_;

  std::jthread worker_;
};

// Builds the queue, registers Reconcile as a prompt-pause hook and
// CloseWindow as a telemetry-pause hook of owner, reconciles once and starts
// the worker. owner (which must outlive the queue) and outbox may be absent:
// the queue then accepts nothing and is never ready.
std::shared_ptr<PromptQueue> NewPromptQueue(identity::DeviceAuthorization* owner,
                                            std::optional<storage::Outbox> outbox,
                                            PromptQueueClocks clocks = {});

// Forms that accept an absent queue: they do nothing, and the tests answer
// false.
void AcceptPrompts(PromptQueue* queue, const identity::TelemetryContext& ctx,
                   std::string_view connector_id, const google::protobuf::Message& request);
bool UploadReady(const PromptQueue* queue);
bool Ready(const PromptQueue* queue);

// content as its JSON payload, at most kPromptPayloadLimit bytes: when the
// escaped texts push it past that, the longer text is cut on a character
// boundary until it fits, and Truncated set.
std::string encodePromptContent(PromptContent& content);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_PROMPT_QUEUE_H_
