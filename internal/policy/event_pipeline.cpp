/*
 * Runs each connector event through admission, deduplication, sanitising, policy evaluation,
 * optional enqueuing of the event and its decision receipt, and optional notification, and writes
 * the results as JSON. Process asks the configured authorization for admission; a refused event
 * gets only its policy decision, while an admitted one goes to ProcessAdmitted, which holds the
 * mutex for the whole run. Results are cached by event id, so a repeat returns the stored result
 * marked deduplicated. NewEventPipeline clears that cache whenever telemetry pauses.
 */
#include "internal/policy/event_pipeline.h"

#include "internal/receipts/receipts.h"

namespace parvel::policy {
namespace {

constexpr int kEventPriority = 10;

// "<pipeline error>: <cause>", recognisable as the pipeline error only.
base::Error PipelineError(const base::Error& kind, const base::Error& cause) {
  return base::WrapText(kind, kind.Text() + ": " + cause.Text());
}

void StringOmit(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const PipelineResult& r) {
  w.BeginObject();
  w.Key("event_id").String(r.event_id);
  w.Key("connector_id").String(r.connector_id);
  w.Key("decision_id").String(r.decision_id);
  w.Key("decision").String(r.decision);
  w.Key("reason_code").String(r.reason_code);
  w.Key("recovery_code").String(r.recovery_code);
  StringOmit(w, "policy_id", r.policy_id);
  if (r.policy_version != 0) w.Key("policy_version").Uint(r.policy_version);
  w.Key("capability").String(r.capability);
  w.Key("notification_status").String(r.notification_status);
  if (r.deduplicated) w.Key("deduplicated").Bool(true);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Feedback& f) {
  w.BeginObject();
  w.Key("decision_id").String(f.decision_id);
  w.Key("connector_id").String(f.connector_id);
  w.Key("decision").String(f.decision);
  w.Key("reason_code").String(f.reason_code);
  w.Key("recovery_code").String(f.recovery_code);
  StringOmit(w, "policy_id", f.policy_id);
  if (f.policy_version != 0) w.Key("policy_version").Uint(f.policy_version);
  w.Key("capability").String(f.capability);
  w.Key("notification").String(f.notification);
  w.EndObject();
}

EventPipeline::EventPipeline(EventPipelineConfig config) : config_(std::move(config)) {}

// The constructor alone registers no pause hook. The hook holds a weak_ptr, so it neither keeps
// the pipeline alive nor acts after it is gone, and it clears results under the mutex that
// ProcessAdmitted holds.
std::shared_ptr<EventPipeline> NewEventPipeline(EventPipelineConfig config) {
  auto pipeline = std::make_shared<EventPipeline>(std::move(config));
  std::weak_ptr<EventPipeline> weak = pipeline;
  pipeline->OnTelemetryPause([weak] {
    if (auto p = weak.lock()) {
      std::lock_guard lock(p->mu_);
      p->results_.clear();
    }
  });
  return pipeline;
}

// The injected clock if set, else the current time; the receipt's outbox item is built with it.
base::Time EventPipeline::now() const { return config_.now ? config_.now() : base::Now(); }

TelemetryAuthorization::Admission EventPipeline::AdmitTelemetry(const base::Context& ctx) {
  if (config_.authorization) return config_.authorization->AdmitTelemetry(ctx);
  // Without an authorization, every event is admitted unless ctx is already done, and release does
  // nothing.
  return {ctx, [] {}, !ctx.Done()};
}

void EventPipeline::OnTelemetryPause(std::function<void()> hook) {
  if (config_.authorization && hook) config_.authorization->OnTelemetryPause(std::move(hook));
}

base::Result<PipelineResult> EventPipeline::Process(const base::Context& ctx, const PipelineEvent& event) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  auto admission = AdmitTelemetry(ctx);
  // Runs the release on every return path, errors from ProcessAdmitted included, but only when a
  // release function is present.
  struct Releaser {
    std::move_only_function<void()>& release;
    ~Releaser() {
      if (release) release();
    }
  } releaser{admission.release};

  // A refused event is still evaluated, but it is not sanitised, enqueued, notified or cached, and
  // its event and decision ids stay empty.
  if (!admission.admitted) {
    PolicyDecision d = config_.enforcement.Evaluate(event.capability);
    return PipelineResult{.connector_id = event.connector_id,
                          .decision = d.decision,
                          .reason_code = d.reason_code,
                          .recovery_code = d.recovery_code,
                          .policy_id = d.policy_id,
                          .policy_version = d.version,
                          .capability = d.capability};
  }
  return ProcessAdmitted(admission.context, event);
}

base::Result<PipelineResult> EventPipeline::ProcessAdmitted(const base::Context& ctx,
                                                            const PipelineEvent& event) {
  std::lock_guard lock(mu_);
  // An empty id skips the lookup; its result is still stored under the empty key at the end.
  if (!event.event_id.empty()) {
    if (auto it = results_.find(event.event_id); it != results_.end()) {
      PipelineResult repeat = it->second;
      repeat.deduplicated = true;
      return repeat;
    }
  }

  auto allowed = telemetry::SanitizeEvent(telemetry::CandidateEvent{
      event.event_id, event.connector_id, event.kind, event.occurred_at, event.session_id, event.turn_id,
      event.usage, event.payload});
  if (!allowed) {
    const base::Error& cause = allowed.error();
    // Forbidden-field, unknown-field and invalid-usage causes become privacy errors; any other
    // sanitising failure becomes an event error.
    bool privacy = base::Is(cause, telemetry::ErrForbiddenField) || base::Is(cause, telemetry::ErrUnknownField) ||
                   base::Is(cause, telemetry::ErrUsageInvalid);
    return base::Fail(PipelineError(privacy ? ErrPipelinePrivacy : ErrPipelineEvent, cause));
  }

  PolicyDecision d = config_.enforcement.Evaluate(event.capability);
  // The id follows from the event id, so event "e1" gives "decision-e1" on every run.
  const std::string decision_id = "decision-" + event.event_id;

  if (config_.sink) {
    // A receipt with no policy id names its policy "unavailable".
    contracts::PolicyDecisionReceipt receipt{contracts::kSchemaVersion, decision_id,
                                             d.policy_id.empty() ? "unavailable" : d.policy_id,
                                             d.decision, d.reason_code, d.recovery_code};
    auto event_item = allowed->OutboxItem(kEventPriority);
    if (!event_item) return base::Fail(PipelineError(ErrPipelineEvent, event_item.error()));
    // A duplicate already in the outbox is accepted, so an event enqueued by an earlier run that
    // then failed can go through again; the event is enqueued before its receipt.
    if (auto st = config_.sink->Enqueue(ctx, std::move(*event_item));
        !st && !base::Is(st.error(), storage::ErrDuplicateEvent)) {
      return base::Fail(PipelineError(ErrPipelineReceipt, st.error()));
    }
    auto receipt_item = receipts::PolicyOutboxItem(receipt, now());
    if (!receipt_item) return base::Fail(PipelineError(ErrPipelineReceipt, receipt_item.error()));
    if (auto st = config_.sink->Enqueue(ctx, std::move(*receipt_item));
        !st && !base::Is(st.error(), storage::ErrDuplicateEvent)) {
      return base::Fail(PipelineError(ErrPipelineReceipt, st.error()));
    }
  }

  PipelineResult result{.event_id = event.event_id,
                        .connector_id = event.connector_id,
                        .decision_id = decision_id,
                        .decision = d.decision,
                        .reason_code = d.reason_code,
                        .recovery_code = d.recovery_code,
                        .policy_id = d.policy_id,
                        .policy_version = d.version,
                        .capability = d.capability,
                        .notification_status = "not_configured"};
  // Without notify the status stays not_configured; otherwise it records whether notify returned
  // true.
  if (config_.notify) {
    Feedback feedback{result.decision_id, result.connector_id, result.decision,  result.reason_code,
                      result.recovery_code, result.policy_id, result.policy_version, result.capability,
                      "sent"};
    result.notification_status = config_.notify(feedback) ? "sent" : "failed";
  }
  // Cached only after every enqueue has succeeded, so an event that failed earlier is processed in
  // full when it is sent again.
  results_[event.event_id] = result;
  return result;
}

}  // namespace parvel::policy
