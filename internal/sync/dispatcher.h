// The upload dispatcher: moves the stored items of one outbox destination to
// the ingest service.
//
// A Dispatcher runs upload passes, one at once and then one per interval,
// each through its BatchUploader: claim the due items of the destination,
// hand them to a BatchTransport, settle the outcome in the outbox.
// Acknowledged items are deleted; failed ones go back to pending with an
// exponential back-off (RetryDelay); items the transport condemned for good
// (the ingest service refused them, or they can never be encoded) and items
// stored with the legacy schema are quarantined. Nothing is retried inside
// a pass, and no pass loses an item: each claimed item ends deleted,
// quarantined, pending again, or (after a crash) in flight until the
// outbox's start-up recovery.
//
// With a device authorization every step is checked against the device
// request the pass started with: the store steps of telemetry destinations
// run inside CommitAuthorized, so that a revocation cannot fall between the
// check and the write; a pass whose authorization lapsed while it sent
// returns its items to pending at their old due times.
//
// Thread-safety: Run runs on one task; Retry may run on another at the same
// time (the outbox hands each item to one claim only); Status from anywhere.
#ifndef PARVEL_INTERNAL_SYNC_DISPATCHER_H_
#define PARVEL_INTERNAL_SYNC_DISPATCHER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/identity/device_authorization.h"
#include "internal/storage/outbox.h"

namespace parvel::sync {

inline const base::Error ErrDispatcherUnavailable("dispatcher is unavailable");
inline const base::Error ErrDeviceBindingRejected("device binding rejected");
inline const base::Error ErrUploaderUnavailable("batch uploader is unavailable");

// Quarantine reasons written by the upload side.
inline constexpr std::string_view kReasonLegacySchema = "legacy_schema_v1";
inline constexpr std::string_view kReasonBatchRejected = "batch_rejected";
inline constexpr std::string_view kReasonBatchInvalid = "batch_invalid";

// The transport's final word on one item: it is never to be sent again.
struct ItemVerdict {
  std::string EventID;
  std::string Reason;  // kReasonBatchRejected or kReasonBatchInvalid
  bool operator==(const ItemVerdict&) const = default;
};

struct BatchResponse {
  // The status of the last answer; 207 when items were held back.
  int StatusCode = 0;
  // The items the ingest service acknowledged, in order.
  std::vector<std::string> AckIDs;
  // Items to quarantine whatever else happened to the pass.
  std::vector<ItemVerdict> Verdicts;
};

// What a pass did.
struct BatchResult {
  int64_t Sent = 0;  // items handed to the transport
  int64_t Acked = 0;
  int64_t Retried = 0;
  int64_t Quarantined = 0;
  bool operator==(const BatchResult&) const = default;
};

class BatchTransport {
 public:
  virtual ~BatchTransport() = default;
  // Sends items (claimed, in claim order) and fills response; the error
  // ends the pass, response still carries the verdicts reached.
  virtual base::Status Send(const base::Context& ctx, const std::vector<storage::OutboxItem>& items,
                            BatchResponse* response) = 0;
  // The device authorization the uploads are checked against, or none.
  virtual identity::DeviceAuthorization* Authorization() const { return nullptr; }
  // Whether this transport speaks the ingest API: it then needs an
  // authorization, and items stored with the legacy schema are parked
  // before sending.
  virtual bool Ingest() const { return false; }
  // Whether a prompt upload may start now; none: no such test.
  virtual std::optional<bool> PromptReady() const { return std::nullopt; }
};

// base doubled once per attempt, at most max; a negative attempt counts as 0.
std::chrono::nanoseconds RetryDelay(int attempt, std::chrono::nanoseconds base,
                                    std::chrono::nanoseconds max);

class BatchUploader {
 public:
  // outbox may be absent (every pass then fails); the authorization is the
  // transport's.
  BatchUploader(std::optional<storage::Outbox> outbox, std::shared_ptr<BatchTransport> transport,
                std::string destination);

  // One upload pass at now; result holds the counts also when it fails.
  base::Status Drain(const base::Context& ctx, base::Time now, int64_t max_count, int64_t max_bytes,
                     BatchResult* result);

  // The binding was revoked or replaced by one of another installation.
  bool bindingRetired() const;

  const std::string& destination() const { return destination_; }

 private:
  bool matchesInstallation(std::string_view installation_id) const;
  base::Status settle(const base::Context& ctx, const std::vector<storage::OutboxItem>& items,
                      const BatchResponse& response, const base::Status& sent, base::Time now,
                      BatchResult* result);
  base::Status retryAll(const std::vector<const storage::OutboxItem*>& items, base::Time now,
                        BatchResult* result);
  base::Status restorePaused(const std::vector<storage::OutboxItem>& items,
                             const BatchResponse& response);

  std::optional<storage::Outbox> outbox_;
  std::shared_ptr<BatchTransport> transport_;
  std::string destination_;
  identity::DeviceAuthorization* authorization_ = nullptr;
};

struct DispatcherStatus {
  std::string State;          // "running", "retrying" or "stopped"
  std::string LastSuccessAt;  // RFC 3339, whole seconds, "Z"
  std::string LastError;      // "upload_failed", "request_canceled",
                              // "device_binding_rejected"
  std::string RetryAt;
  bool operator==(const DispatcherStatus&) const = default;
};

namespace detail {

using Steady = std::chrono::steady_clock;

// The ticks of Run fall at start + k * interval. After a pass that ended at
// `after`, with `next` the tick due next: whether a tick fell during the
// pass (it is taken at once, the ones after it are dropped) and the tick
// due after that.
std::pair<bool, Steady::time_point> afterPass(Steady::time_point next, Steady::time_point after,
                                              Steady::duration interval);

}  // namespace detail

class Dispatcher {
 public:
  using Clock = std::function<base::Time()>;

  // interval of zero or less becomes 5 s; now defaults to the system clock.
  Dispatcher(std::shared_ptr<BatchUploader> uploader, std::chrono::nanoseconds interval,
             int64_t max_count, int64_t max_bytes, Clock now = nullptr);

  // One pass now (unless ctx has ended), then one per interval until ctx
  // ends (success) or a pass finds the binding rejected (that error). A
  // tick that falls during a pass is taken right after it; further ticks
  // are dropped. Other failures only show in the status.
  base::Status Run(const base::Context& ctx);
  // One pass now on the caller's task; its error.
  base::Status Retry(const base::Context& ctx);
  DispatcherStatus Status() const;

  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  base::Status runOnce(const base::Context& ctx, base::Time now);
  void setStatus(DispatcherStatus status);

  std::shared_ptr<BatchUploader> uploader_;
  std::chrono::nanoseconds interval_;
  int64_t max_count_;
  int64_t max_bytes_;
  Clock now_;
  mutable std::shared_mutex mu_;
  DispatcherStatus status_;  // guarded by mu_
};

}  // namespace parvel::sync

#endif  // PARVEL_INTERNAL_SYNC_DISPATCHER_H_
