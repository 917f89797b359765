// The event pipeline: one structured assistant event is admitted through
// the device authorization, deduplicated by its id, reduced to its
// privacy-safe form, decided under the organization's policy and, with a
// receipt sink, stored in the outbox together with its decision receipt.
//
// Thread-safe. Process holds the telemetry admission for its whole run (so
// a revocation waits for it) and the pipeline's lock from the duplicate
// check to the record of the decision, so two calls with the same event id
// are decided once. A telemetry pause forgets the decided events.
#ifndef PARVEL_INTERNAL_POLICY_EVENT_PIPELINE_H_
#define PARVEL_INTERNAL_POLICY_EVENT_PIPELINE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"
#include "internal/policy/evaluate.h"
#include "internal/storage/outbox.h"
#include "internal/telemetry/hook_event.h"

namespace parvel::policy {

// A payload, usage or envelope refused by the sanitiser for privacy.
inline const base::Error ErrPipelinePrivacy("pipeline privacy rejection");
// A malformed event, or one that cannot be encoded.
inline const base::Error ErrPipelineEvent("pipeline event invalid");
// No pipeline, or the sink failed to store the event or its receipt.
inline const base::Error ErrPipelineReceipt("pipeline receipt unavailable");

struct PipelineEvent {
  std::string event_id{};
  std::string connector_id{};
  std::string kind{};
  std::string occurred_at{};  // RFC 3339
  std::string session_id{};
  std::string turn_id{};
  std::optional<telemetry::UsageCandidate> usage{};
  telemetry::Payload payload{};
  contracts::ConnectorCapability capability{};
};

struct PipelineResult {
  std::string event_id{};             // "event_id"
  std::string connector_id{};         // "connector_id"
  std::string decision_id{};          // "decision_id"
  std::string decision{};             // "decision"
  std::string reason_code{};          // "reason_code"
  std::string recovery_code{};        // "recovery_code"
  std::string policy_id{};            // "policy_id", omitted when empty
  uint64_t policy_version = 0;        // "policy_version", omitted when 0
  contracts::CapabilityLevel capability{};  // "capability"
  std::string notification_status{};  // "notification_status": "not_configured", "sent", "failed"
  bool deduplicated = false;          // "deduplicated", omitted when false
  bool operator==(const PipelineResult&) const = default;
};

void WriteJson(base::JsonWriter& w, const PipelineResult& r);

// What the notification function is shown of a decision.
struct Feedback {
  std::string decision_id{};
  std::string connector_id{};
  std::string decision{};
  std::string reason_code{};
  std::string recovery_code{};
  std::string policy_id{};       // omitted when empty
  uint64_t policy_version = 0;   // omitted when 0
  contracts::CapabilityLevel capability{};
  std::string notification{};    // always "sent"
};

void WriteJson(base::JsonWriter& w, const Feedback& f);

template <typename T>
std::string ToJson(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return std::move(w).Take();
}

// Where the allowed event and its receipt are stored (the outbox).
class ReceiptSink {
 public:
  virtual ~ReceiptSink() = default;
  // Fails with storage::ErrDuplicateEvent for an event id already stored.
  virtual base::Status Enqueue(const base::Context& ctx, storage::OutboxItem item) = 0;
};

using NotificationFunc = std::function<base::Status(const Feedback&)>;

// The device authorization's telemetry admission, as the pipeline uses it.
class TelemetryAuthorization {
 public:
  struct Admission {
    base::Context context;  // the context to store the unit under
    std::move_only_function<void()> release;  // ends the admission; runs once
    bool admitted = false;
  };
  virtual ~TelemetryAuthorization() = default;
  virtual Admission AdmitTelemetry(const base::Context& ctx) = 0;
  // hook runs while a pause holds the admission lock exclusively: it must
  // not admit telemetry.
  virtual void OnTelemetryPause(std::function<void()> hook) = 0;
};

struct EventPipelineConfig {
  std::shared_ptr<TelemetryAuthorization> authorization{};  // absent: admits while ctx lives
  PolicyEnforcement enforcement{};
  std::shared_ptr<ReceiptSink> sink{};    // optional
  NotificationFunc notify{};              // optional
  std::function<base::Time()> now{};      // optional clock
};

class EventPipeline {
 public:
  explicit EventPipeline(EventPipelineConfig config);
  EventPipeline(const EventPipeline&) = delete;
  EventPipeline& operator=(const EventPipeline&) = delete;

  // Decides one event. Not admitted: the decision alone, nothing stored, no
  // error. Fails with ctx's error when ctx has ended, with an error wrapping
  // ErrPipelinePrivacy or ErrPipelineEvent when the sanitiser refuses the
  // event, and with one wrapping ErrPipelineEvent or ErrPipelineReceipt when
  // storing fails (items already stored stay).
  base::Result<PipelineResult> Process(const base::Context& ctx, const PipelineEvent& event);

  // The configured authorization's admission; without one, admitted while
  // ctx has not ended, with a release that does nothing.
  TelemetryAuthorization::Admission AdmitTelemetry(const base::Context& ctx);
  // Registers hook with the configured authorization; nothing without one.
  void OnTelemetryPause(std::function<void()> hook);

 private:
  friend std::shared_ptr<EventPipeline> NewEventPipeline(EventPipelineConfig config);

  base::Time now() const;
  base::Result<PipelineResult> ProcessAdmitted(const base::Context& ctx, const PipelineEvent& event);

  EventPipelineConfig config_;
  std::mutex mu_;
  std::map<std::string, PipelineResult> results_;  // the decided events, by id
};

// Builds the pipeline and registers with the authorization a pause hook
// that forgets the decided events. The hook holds the pipeline weakly.
std::shared_ptr<EventPipeline> NewEventPipeline(EventPipelineConfig config);

}  // namespace parvel::policy

#endif  // PARVEL_INTERNAL_POLICY_EVENT_PIPELINE_H_
