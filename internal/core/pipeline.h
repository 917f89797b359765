// The event pipeline as the daemon sees it: one structured assistant event
// in, one decision result out. The result of the last admitted event is
// shown as "feedback" in the status record.
#ifndef PARVEL_INTERNAL_CORE_PIPELINE_H_
#define PARVEL_INTERNAL_CORE_PIPELINE_H_

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_writer.h"
#include "internal/contracts/contracts.h"
#include "internal/core/telemetry_gate.h"

namespace parvel::core {

inline const base::Error ErrPipelineReceipt("pipeline receipt unavailable");

// The optional token usage of an event.
struct UsageCandidate {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cached_input_tokens = 0;
  uint64_t reasoning_output_tokens = 0;
  std::string accuracy;
  std::string source;
  std::string granularity;
};

struct PipelineEvent {
  std::string event_id;
  std::string connector_id;
  std::string kind;
  std::string occurred_at;  // RFC 3339
  std::string session_id;
  std::string turn_id;
  std::optional<UsageCandidate> usage;
  boost::json::object payload;
  contracts::ConnectorCapability capability;
};

struct PipelineResult {
  std::string event_id;             // "event_id"
  std::string connector_id;         // "connector_id"
  std::string decision_id;          // "decision_id"
  std::string decision;             // "decision"
  std::string reason_code;          // "reason_code"
  std::string recovery_code;        // "recovery_code"
  std::string policy_id;            // "policy_id", omitted when empty
  uint64_t policy_version = 0;      // "policy_version", omitted when 0
  contracts::CapabilityLevel capability;  // "capability"
  std::string notification_status;  // "notification_status": "not_configured", "sent", "failed"
  bool deduplicated = false;        // "deduplicated", omitted when false
  bool operator==(const PipelineResult&) const = default;
};

void WriteJson(base::JsonWriter& w, const PipelineResult& v);

// Thread-safe.
class EventPipeline {
 public:
  virtual ~EventPipeline() = default;
  // The device authorization's telemetry gate the pipeline admits through;
  // may be null.
  virtual TelemetryGate* Authorization() = 0;
  // Decides one event; ctx is already admitted by the caller.
  virtual base::Result<PipelineResult> Process(const RequestContext& ctx, const PipelineEvent& event) = 0;
};

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_PIPELINE_H_
