// Policy evaluation: whether a connector's activity is allowed, monitored or
// blocked under the organization's verified policy, with fixed fail-safe
// rules for a missing or expired policy.
//
// Pure; safe for any number of callers.
#ifndef PARVEL_INTERNAL_POLICY_EVALUATE_H_
#define PARVEL_INTERNAL_POLICY_EVALUATE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/json_writer.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"

namespace parvel::policy {

// A policy whose signature has been checked.
struct VerifiedPolicy {
  contracts::PolicyEnvelope envelope;
  contracts::PolicySnapshot snapshot;
  base::Time verified_at{};
};

struct EvaluationInput {
  base::Time now{};  // the zero time means the current time
  bool online = false;
  std::optional<VerifiedPolicy> policy{};
  contracts::ConnectorCapability capability{};
};

struct PolicyDecision {
  std::string decision{};              // "decision": "allow", "monitor", "block"
  std::string reason_code{};           // "reason_code"
  std::string recovery_code{};         // "recovery_code", always written
  std::string policy_id{};             // "policy_id", omitted when empty
  uint64_t version = 0;              // "version", omitted when 0
  std::string tenant_id{};             // "tenant_id", omitted when empty
  std::string installation_id{};       // "installation_id", omitted when empty
  contracts::CapabilityLevel capability{};  // "capability"
  bool operator==(const PolicyDecision&) const = default;
};

void WriteJson(base::JsonWriter& w, const PolicyDecision& d);
std::string ToJson(const PolicyDecision& d);

// The first rule that applies: no policy blocks; a connector that can only
// be monitored (or whose control level is unknown) is monitored; an expired
// policy blocks while online and follows the policy's safety mode offline;
// otherwise the policy allows.
PolicyDecision Evaluate(const EvaluationInput& input);

// What the event pipeline decides with.
struct PolicyEnforcement {
  std::optional<VerifiedPolicy> policy{};
  bool online = false;
  std::function<base::Time()> now{};  // optional; the current time when absent

  PolicyDecision Evaluate(const contracts::ConnectorCapability& capability) const;
};

}  // namespace parvel::policy

#endif  // PARVEL_INTERNAL_POLICY_EVALUATE_H_
