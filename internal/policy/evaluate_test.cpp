/*
 * Drives Evaluate through a table of policy, control level and online state at one fixed instant,
 * then checks that PolicyEnforcement reads its injected clock on both sides of an expiry.
 */
#include "internal/policy/evaluate.h"

#include <gtest/gtest.h>

namespace parvel::policy {
namespace {

// Every case is judged at this instant, so expiry never depends on the wall clock.
const base::Time kNow = *base::ParseRFC3339("2026-06-01T12:00:00Z");

// Every policy carries the same identifiers and version 7, so each case can check that they are
// copied into the decision; only the expiry and the safety mode vary.
VerifiedPolicy Policy(std::string expires_at, std::string safety_mode) {
  VerifiedPolicy p;
  p.envelope.tenant_id = "tenant-1";
  p.envelope.installation_id = "inst-1";
  p.snapshot.policy_id = "pol-1";
  p.snapshot.version = 7;
  p.snapshot.expires_at = std::move(expires_at);
  p.snapshot.safety_mode = std::move(safety_mode);
  return p;
}

TEST(PolicyEvaluate, Table) {
  const std::string valid = "2026-06-01T13:00:00Z";
  const std::string expired = "2026-06-01T12:00:00Z";  // not before now
  struct Case {
    std::string name;
    std::optional<VerifiedPolicy> policy;
    std::string control;
    bool online;
    std::string decision, reason, recovery, capability;
  };
  // The cases follow the rules in order: no policy, a valid policy with each control level,
  // monitor-only ahead of expiry, then expiry online and offline under fail_closed, fail_open and
  // another mode, and an expiry that does not parse.
  const Case cases[] = {
      {"no policy", std::nullopt, "full", true, "block", "policy_unavailable", "start_onboarding", "unknown"},
      {"full", Policy(valid, "fail_closed"), "full", true, "allow", "policy_valid", "", "full"},
      {"partial", Policy(valid, "fail_closed"), "partial", false, "allow", "policy_valid", "", "partial"},
      {"empty control", Policy(valid, "fail_closed"), "", true, "monitor", "connector_monitor_only",
       "install_supported_connector", "unknown"},
      {"monitor only", Policy(valid, "fail_open"), "monitor_only", true, "monitor", "connector_monitor_only",
       "install_supported_connector", "monitor_only"},
      {"unsupported, expired", Policy(expired, "fail_closed"), "unsupported", true, "monitor",
       "connector_monitor_only", "install_supported_connector", "unsupported"},
      {"expired online fail_open", Policy(expired, "fail_open"), "full", true, "block", "policy_expired",
       "refresh_policy", "full"},
      {"expired online other", Policy(expired, "audit"), "full", true, "block", "policy_expired",
       "refresh_policy", "full"},
      {"expired offline fail_closed", Policy(expired, "fail_closed"), "full", false, "block",
       "policy_expired", "refresh_policy", "full"},
      {"expired offline fail_open", Policy(expired, "fail_open"), "partial", false, "allow",
       "policy_expired", "refresh_policy", "partial"},
      {"expired offline other", Policy(expired, "audit"), "full", false, "monitor", "policy_expired",
       "refresh_policy", "monitor_only"},
      {"unparsable expiry", Policy("tomorrow", "fail_open"), "full", true, "block", "policy_expired",
       "refresh_policy", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Evaluate(EvaluationInput{.now = kNow, .online = c.online, .policy = c.policy,
                                      .capability = {.telemetry = "full", .control = c.control}});
    EXPECT_EQ(d.decision, c.decision);
    EXPECT_EQ(d.reason_code, c.reason);
    EXPECT_EQ(d.recovery_code, c.recovery);
    EXPECT_EQ(d.capability, c.capability);
    // Any case with a policy must carry its identifiers through, whatever the decision.
    if (c.policy) {
      EXPECT_EQ(d.policy_id, "pol-1");
      EXPECT_EQ(d.version, 7u);
      EXPECT_EQ(d.tenant_id, "tenant-1");
      EXPECT_EQ(d.installation_id, "inst-1");
    } else {
      // With no policy the identifiers are empty and the version is zero, so the JSON carries only
      // the four keys that are always written.
      EXPECT_EQ(ToJson(d),
                R"({"decision":"block","reason_code":"policy_unavailable","recovery_code":"start_onboarding",)"
                R"("capability":"unknown"})");
    }
  }
}

// One second after the 13:00:00 expiry, an online check blocks, with identifiers and version in
// the JSON; one second before, it allows.
TEST(PolicyEvaluate, EnforcementUsesItsClock) {
  PolicyEnforcement enforcement{.policy = Policy("2026-06-01T13:00:00Z", "fail_closed"),
                                .online = true,
                                .now = [] { return *base::ParseRFC3339("2026-06-01T13:00:01Z"); }};
  auto d = enforcement.Evaluate({.telemetry = "full", .control = "full"});
  EXPECT_EQ(d.reason_code, "policy_expired");
  EXPECT_EQ(ToJson(d),
            R"({"decision":"block","reason_code":"policy_expired","recovery_code":"refresh_policy",)"
            R"("policy_id":"pol-1","version":7,"tenant_id":"tenant-1","installation_id":"inst-1","capability":"full"})");
  // Replacing now between calls changes the result, so the clock is read on every call.
  enforcement.now = [] { return *base::ParseRFC3339("2026-06-01T12:59:59Z"); };
  EXPECT_EQ(enforcement.Evaluate({.telemetry = "full", .control = "full"}).decision, "allow");
}

}  // namespace
}  // namespace parvel::policy
