/*
 * Checks DeviceAuthorizationGate against a real device authorization wired into a daemon. An
 * outcome request and a pipeline event each admit telemetry at the daemon, then admit again inside
 * the reporter or pipeline, and a sign-out must still go through afterwards. A signed-out device
 * refuses outcomes. A connected one accepts them, records pipeline feedback, and loses that
 * feedback when it signs out.
 */
#include "internal/core/adapters.h"

#include <gtest/gtest.h>

#include "internal/core/daemon.h"
#include "internal/identity/device_authorization_testing.h"

namespace parvel::core {
namespace {

// A pipeline that decides every event the same way and admits through the
// real device authorization.
class GatedPipeline : public EventPipeline {
 public:
  explicit GatedPipeline(identity::DeviceAuthorization* da) : gate(da) {}
  TelemetryGate* Authorization() override { return &gate; }
  base::Result<PipelineResult> Process(const RequestContext& ctx, const PipelineEvent& e) override {
    // The caller already holds the admission: this one is a re-entry.
    TelemetryAdmission nested = gate.AdmitTelemetry(ctx);
    // The hold releases the nested admission when Process returns, whether or not it was admitted.
    TelemetryAdmissionHold hold(std::move(nested.release));
    PipelineResult r;
    r.event_id = e.event_id;
    // "refused" marks a nested admission that failed, so a test can see the re-entry outcome
    // without an error result.
    r.decision = nested.admitted ? "block" : "refused";
    return r;
  }
  DeviceAuthorizationGate gate;
};

// Records with the admitted context, admitting again as the telemetry
// intake does.
class NestedReporter : public PullRequestOutcomeReporter {
 public:
  explicit NestedReporter(TelemetryGate* gate) : gate_(gate) {}
  base::Result<contracts::PullRequestOutcome> ReportPullRequest(
      const RequestContext& ctx, const contracts::PullRequestOutcomeRequest& r) override {
    // Uses the pipeline's own gate, so this nested admission is taken on the same device
    // authorization as the daemon's outer one.
    TelemetryAdmission nested = gate_->AdmitTelemetry(ctx);
    TelemetryAdmissionHold hold(std::move(nested.release));
    if (!nested.admitted) return base::Fail(contracts::ErrPullRequestOutcomeUnavailable);
    return contracts::PullRequestOutcome{"o/r", 1, r.pr_url};
  }

 private:
  TelemetryGate* gate_;
};

struct Fixture {
  explicit Fixture(bool connected) {
    // MakeConnected yields a signed-in device; Make yields a signed-out one.
    da = connected ? env.MakeConnected() : env.Make();
    pipeline = std::make_shared<GatedPipeline>(da.get());
    DaemonConfig config;
    config.version = "1.0.5";
    config.pipeline = pipeline;
    // Captures this, so the fixture must stay where it was built. Members are destroyed in reverse
    // order, so the daemon and its pipeline go before the device authorization that the gate
    // points at.
    config.device_authorization = [this] { return ToContract(da->Status()); };
    config.pull_request_outcomes = std::make_shared<NestedReporter>(&pipeline->gate);
    config.log_writer = [](std::string_view) {};
    daemon = NewDaemon(config);
    (void)daemon->Start();
  }
  identity::DeviceEnv env;
  std::unique_ptr<identity::DeviceAuthorization> da;
  std::shared_ptr<GatedPipeline> pipeline;
  std::unique_ptr<Daemon> daemon;
};

contracts::IpcRequest Outcome() {
  return {1, "r1", "outcome.pr.record", R"({"connector_id":"codex","pr_url":"https://github.com/o/r/pull/1"})"};
}

TEST(DeviceAuthorizationGate, SignedOutDeviceRefusesOutcomes) {
  Fixture f(false);
  contracts::IpcResponse r = f.daemon->Handle(Outcome());
  ASSERT_TRUE(r.error);
  // A signed-out device fails the admission, which the daemon answers as TELEMETRY_UNAVAILABLE.
  EXPECT_EQ(r.error->code, "TELEMETRY_UNAVAILABLE");
  EXPECT_EQ(f.daemon->Status().device_authorization.login_state, "signed_out");
}

TEST(DeviceAuthorizationGate, AdmittedRequestReentersAndFeedbackEndsAtSignOut) {
  Fixture f(true);
  contracts::IpcResponse r = f.daemon->Handle(Outcome());
  ASSERT_FALSE(r.error) << r.error->code;
  EXPECT_EQ(r.payload, R"({"repository":"o/r","pr_number":1,"pr_url":"https://github.com/o/r/pull/1"})");
  core::Status status = f.daemon->Status();
  EXPECT_EQ(status.device_authorization.login_state, "enabled");
  EXPECT_EQ(status.organization_name, "Example Org");

  PipelineEvent event;
  event.event_id = "e1";
  auto result = f.daemon->ProcessEvent(RequestContext(), event);
  ASSERT_TRUE(result);
  // "block" shows the nested admission inside the pipeline succeeded while the daemon's outer
  // admission was held.
  EXPECT_EQ(result->decision, "block");
  ASSERT_TRUE(f.daemon->Status().feedback);

  // Every admission was released: a sign-out (which takes the admission
  // lock for writing) goes through and pauses telemetry.
  ASSERT_TRUE(f.da->SignOut(base::Context::Background()));
  // The pause hook the daemon registered at construction cleared the stored feedback.
  EXPECT_FALSE(f.daemon->Status().feedback);
  EXPECT_EQ(f.daemon->Handle(Outcome()).error->code, "TELEMETRY_UNAVAILABLE");
}

}  // namespace
}  // namespace parvel::core
