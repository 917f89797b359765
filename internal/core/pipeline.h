// The event pipeline as the daemon sees it: one structured assistant event
// in, one decision result out. The result of the last admitted event is
// shown as "feedback" in the status record.
#ifndef PARVEL_INTERNAL_CORE_PIPELINE_H_
#define PARVEL_INTERNAL_CORE_PIPELINE_H_

#include "internal/base/error.h"
#include "internal/core/telemetry_gate.h"
#include "internal/policy/event_pipeline.h"

namespace parvel::core {

using policy::ErrPipelineReceipt;
using policy::PipelineEvent;
using policy::PipelineResult;
using policy::ReceiptSink;

// Thread-safe. Contexts carry the telemetry admission stamp, so an
// admission the pipeline takes for a context the daemon already admitted is
// a re-entry that takes nothing a second time.
class EventPipeline {
 public:
  virtual ~EventPipeline() = default;
  // The device authorization's telemetry gate the pipeline admits through;
  // may be null.
  virtual TelemetryGate* Authorization() = 0;
  virtual base::Result<PipelineResult> Process(const RequestContext& ctx, const PipelineEvent& event) = 0;
};

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_PIPELINE_H_
