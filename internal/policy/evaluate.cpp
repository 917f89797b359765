/*
 * Turns a verified policy, a connector's control level, a clock and the online state into an
 * allow, monitor or block decision, and writes decisions as JSON, leaving out empty identifiers
 * and a zero version. The rules run in a fixed order: missing policy, then monitor-only control,
 * then expiry. PolicyEnforcement builds the input from its own fields and clock.
 */
#include "internal/policy/evaluate.h"

namespace parvel::policy {
namespace {

void StringOmit(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

}  // namespace

void WriteJson(base::JsonWriter& w, const PolicyDecision& d) {
  w.BeginObject();
  w.Key("decision").String(d.decision);
  w.Key("reason_code").String(d.reason_code);
  w.Key("recovery_code").String(d.recovery_code);
  StringOmit(w, "policy_id", d.policy_id);
  if (d.version != 0) w.Key("version").Uint(d.version);
  StringOmit(w, "tenant_id", d.tenant_id);
  StringOmit(w, "installation_id", d.installation_id);
  w.Key("capability").String(d.capability);
  w.EndObject();
}

std::string ToJson(const PolicyDecision& d) {
  base::JsonWriter w;
  WriteJson(w, d);
  return std::move(w).Take();
}

PolicyDecision Evaluate(const EvaluationInput& input) {
  const base::Time now = base::IsZero(input.now) ? base::Now() : input.now;
  if (!input.policy) {
    return PolicyDecision{.decision = "block",
                          .reason_code = "policy_unavailable",
                          .recovery_code = "start_onboarding",
                          .capability = "unknown"};
  }
  const VerifiedPolicy& policy = *input.policy;
  PolicyDecision d{.decision = "allow",
                   .reason_code = "policy_valid",
                   .policy_id = policy.snapshot.policy_id,
                   .version = policy.snapshot.version,
                   .tenant_id = policy.envelope.tenant_id,
                   .installation_id = policy.envelope.installation_id,
                   .capability = input.capability.control.empty() ? "unknown" : input.capability.control};

  // Checked before expiry, so a monitor-only connector is monitored even under an expired policy.
  if (d.capability == "monitor_only" || d.capability == "unsupported" || d.capability == "unknown") {
    d.decision = "monitor";
    d.reason_code = "connector_monitor_only";
    d.recovery_code = "install_supported_connector";
    return d;
  }

  auto expires = base::ParseRFC3339(policy.snapshot.expires_at);
  // An expiry that does not parse counts as expired, as does now equal to the expiry. Online or
  // fail_closed blocks; offline fail_open allows; any other offline mode monitors and reports the
  // capability as monitor_only.
  if (!expires || now >= *expires) {
    d.reason_code = "policy_expired";
    d.recovery_code = "refresh_policy";
    if (input.online || policy.snapshot.safety_mode == "fail_closed") {
      d.decision = "block";
    } else if (policy.snapshot.safety_mode == "fail_open") {
      d.decision = "allow";
    } else {
      d.decision = "monitor";
      d.capability = "monitor_only";
    }
  }
  return d;
}

PolicyDecision PolicyEnforcement::Evaluate(const contracts::ConnectorCapability& capability) const {
  return policy::Evaluate(EvaluationInput{
      .now = now ? now() : base::Now(), .online = online, .policy = policy, .capability = capability});
}

}  // namespace parvel::policy
