/*
 * Tests the daemon end to end through Handle, Status and ProcessEvent, with a fake for every wired
 * service. Wired builds a daemon with all services present and its log captured. The Dispatcher
 * tests cover payload decoding, envelope checks, logging, connector configuration rules,
 * onboarding and outcome errors, refresh and stop. The Status tests cover the status record,
 * identity masking, connector ordering, lifecycle and feedback. FakeGate counts the admissions it
 * hands out, so a test can check that each one was released.
 */
#include "internal/core/daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/contracts/validate.h"
#include "internal/identity/errors.h"

namespace parvel::core {
namespace {

using contracts::ConnectorSnapshot;
using contracts::IpcRequest;
using contracts::IpcResponse;
using contracts::OnboardingStatus;

// Builds a request with schema version 1 and request id "r1" unless another id is given.
IpcRequest Req(std::string op, std::string payload = {}, std::string id = "r1") {
  return IpcRequest{1, std::move(id), std::move(op), std::move(payload)};
}

// A configuration whose log goes nowhere.
DaemonConfig Quiet() {
  DaemonConfig config;
  config.log_writer = [](std::string_view) {};
  return config;
}

// "<ok>" marks a response with no error, so a single EXPECT can compare both codes and success.
std::string ErrorCode(const IpcResponse& r) { return r.error ? r.error->code : "<ok>"; }

// A snapshot that passes validation; a test breaks one field to make it invalid.
ConnectorSnapshot Snap(std::string id, std::string provider = "p", std::string surface = "cli") {
  ConnectorSnapshot s;
  s.schema_version = 1;
  s.connector_id = std::move(id);
  s.provider = std::move(provider);
  s.surface = std::move(surface);
  s.status = "ready";
  s.version = "1.0";
  s.capability = {"full", "full"};
  s.updated_at = "2025-01-31T09:30:00Z";
  return s;
}

// Each method answers a fixed signed-out status whose state names the method, so a payload shows
// which one ran.
class FakeOnboarding : public OnboardingService {
 public:
  OnboardingStatus Cancel(const base::Context&) override { return Named("cancelled"); }
  OnboardingStatus ReassignmentStatus(const base::Context&) override { return Named("reassign"); }
  OnboardingStatus Rebind(const base::Context&) override { return Named("rebind"); }
  OnboardingStatus SignOut(const base::Context&) override { return Named("signed_out"); }
  // start_error lets a test make Start fail while still returning a status.
  StartResult Start(const base::Context&) override { return {Named("pending"), start_error}; }
  OnboardingStatus Status(const base::Context&) override { return Named("idle"); }
  std::optional<base::Error> start_error;

 private:
  static OnboardingStatus Named(std::string state) {
    OnboardingStatus s;
    s.login_state = "signed_out";
    s.state = std::move(state);
    return s;
  }
};

// Records the connector ids of the last call under a mutex, so tests can see what reached the
// configurator after the daemon's own checks.
class FakeConfigurator : public ConnectorConfigurator {
 public:
  base::Result<contracts::ConnectorConfigureApplyResponse> Apply(
      const base::Context&, const contracts::ConnectorConfigureApplyRequest& r) override {
    std::lock_guard lock(mu);
    // connector_ids is read as present; the daemon refuses a missing list before calling, as
    // ConnectorConfigurationChecks shows.
    ids = *r.connector_ids;
    return contracts::ConnectorConfigureApplyResponse{std::vector<contracts::ConnectorConfigureResult>{}};
  }
  base::Result<contracts::ConnectorConfigurePreview> Preview(
      const base::Context&, const contracts::ConnectorConfigurePreviewRequest& r) override {
    std::lock_guard lock(mu);
    ids = *r.connector_ids;
    // With fail set, Preview answers a wrapped ErrPreviewExpired, which the daemon still
    // recognizes through the wrapping.
    if (fail) return base::Fail(base::Wrap(ErrPreviewExpired, "preview not found"));
    return contracts::ConnectorConfigurePreview{"pv", "2025-01-31T09:40:00Z", {}};
  }
  base::Result<contracts::ConnectorConfigureResult> Restore(const base::Context&,
                                                            const contracts::ConnectorRestoreRequest& r) override {
    std::lock_guard lock(mu);
    ids = {r.connector_id};
    return contracts::ConnectorConfigureResult{r.connector_id, "restored", "", std::nullopt};
  }
  std::mutex mu;
  std::vector<std::string> ids;
  bool fail = false;
};

class FakeReporter : public PullRequestOutcomeReporter {
 public:
  base::Result<contracts::PullRequestOutcome> ReportPullRequest(
      const RequestContext&, const contracts::PullRequestOutcomeRequest& r) override {
    return contracts::PullRequestOutcome{"o/r", 7, r.pr_url};
  }
};

class FakeDiscovery : public ConnectorDiscovery {
 public:
  // fail makes the refresh fail, which the daemon answers as CONNECTOR_REFRESH_FAILED.
  base::Result<std::vector<ConnectorSnapshot>> Refresh(const base::Context&) override {
    if (fail) return base::Fail("scan failed");
    return snapshots;
  }
  std::vector<ConnectorSnapshot> Snapshots() override { return snapshots; }
  std::vector<ConnectorSnapshot> snapshots;
  bool fail = false;
};

// A gate that admits while open and counts the holds it gave out.
class FakeGate : public TelemetryGate {
 public:
  RequestContext CaptureTelemetry(const RequestContext& ctx) const override { return ctx; }
  // A closed gate refuses and gives no release. An open gate counts the hold and gives a release
  // that uncounts it.
  TelemetryAdmission AdmitTelemetry(const RequestContext& ctx) override {
    if (!open) return {ctx, nullptr, false};
    ++held;
    return {ctx, [this] { --held; }, true};
  }
  // Keeps the daemon's pause hook, so Pause can fire it as a sign-out would.
  void OnTelemetryPause(std::function<void()> hook) override { hooks.push_back(std::move(hook)); }
  void Pause() {
    for (auto& h : hooks) h();
  }
  std::atomic<bool> open{true};
  std::atomic<int> held{0};
  std::vector<std::function<void()>> hooks;
};

class FakePipeline : public EventPipeline {
 public:
  // The daemon registers its pause hook on this gate at construction.
  TelemetryGate* Authorization() override { return &gate; }
  base::Result<PipelineResult> Process(const RequestContext&, const PipelineEvent& e) override {
    PipelineResult r;
    r.event_id = e.event_id;
    r.connector_id = e.connector_id;
    r.decision = "block";
    r.capability = "unknown";
    r.notification_status = "not_configured";
    return r;
  }
  FakeGate gate;
};

// All services are wired. The daemon is declared last, so it is destroyed first, while the
// services and the log buffer it uses still exist.
struct Wired {
  std::shared_ptr<FakeOnboarding> onboarding = std::make_shared<FakeOnboarding>();
  std::shared_ptr<FakeConfigurator> configurator = std::make_shared<FakeConfigurator>();
  std::shared_ptr<settings::Service> settings = std::make_shared<settings::Service>(nullptr);
  std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::unique_ptr<Daemon> daemon;

  Wired() {
    DaemonConfig config;
    config.version = "1.0.5";
    config.onboarding = onboarding;
    config.configurator = configurator;
    config.settings = settings;
    config.pipeline = pipeline;
    config.pull_request_outcomes = std::make_shared<FakeReporter>();
    // Always succeeds, which the daemon answers as state "running".
    config.sync_retry = [](const base::Context&) -> std::expected<void, HandlerFailure> { return {}; };
    config.diagnostics_export = [](const base::Context&,
                                   std::string_view raw) -> std::expected<std::string, HandlerFailure> {
      bool confirmed = false;
      // Strict decode: an unknown member, a wrong type and an unconfirmed export are all refused.
      if (!decodeStrict(raw, {{"confirmed", base::JsonBool(confirmed)}}) || !confirmed) {
        return std::unexpected(HandlerFailure(base::Error("diagnostics export denied")));
      }
      return std::string(R"({"schema_version":1,"fields":{}})");
    };
    config.dashboard_url = std::string(kDefaultDashboardURL);
    // Collects each line under a mutex, since Handle may log from any thread.
    config.log_writer = [this](std::string_view line) {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(line);
    };
    daemon = NewDaemon(std::move(config));
    (void)daemon->Start();
  }
};

// Every operation that reads its payload, with a payload it accepts and
// with the ways a payload goes wrong.
TEST(Dispatcher, OperationsByPayload) {
  Wired w;
  struct Op {
    std::string name;
    std::string valid;
    std::string wrong_type;
    std::string refused_code;  // answer to a bad payload
  };
  const std::vector<Op> ops = {
      {"sync.retry", "{}", R"("{}")", "SCHEMA_INVALID"},
      {"settings.get", "{}", R"("{}")", "SCHEMA_INVALID"},
      {"settings.update", R"({"reporting_interval_sec":120})", R"({"reporting_interval_sec":"120"})",
       "SCHEMA_INVALID"},
      {"dashboard.open", "{}", "true", "SCHEMA_INVALID"},
      {"onboarding.start", "{}", "1", "SCHEMA_INVALID"},
      {"onboarding.status", "{}", "1", "SCHEMA_INVALID"},
      {"onboarding.cancel", "{}", "1", "SCHEMA_INVALID"},
      {"onboarding.sign_out", "{}", "1", "SCHEMA_INVALID"},
      {"onboarding.rebind", "{}", "1", "SCHEMA_INVALID"},
      {"onboarding.reassignment_status", "{}", "1", "SCHEMA_INVALID"},
      {"connector.configure.preview", R"({"connector_ids":["codex"]})", R"({"connector_ids":"codex"})",
       "SCHEMA_INVALID"},
      {"connector.configure.apply", R"({"preview_id":"pv","connector_ids":["codex"]})",
       R"({"preview_id":1,"connector_ids":["codex"]})", "SCHEMA_INVALID"},
      {"connector.configure.restore", R"({"connector_id":"codex"})", R"({"connector_id":5})",
       "SCHEMA_INVALID"},
      {"outcome.pr.record", R"({"connector_id":"codex","pr_url":"https://github.com/o/r/pull/7"})",
       R"({"connector_id":"codex","pr_url":true})", "SCHEMA_INVALID"},
      // The export decodes its own payload; a refusal is a handler error.
      {"diagnostics.export", R"({"confirmed":true})", R"({"confirmed":"yes"})", "DAEMON_ERROR"},
  };
  // Each operation must accept its valid payload with a non-empty answer that echoes the request
  // id.
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    IpcResponse ok = w.daemon->Handle(Req(op.name, op.valid));
    EXPECT_EQ(ErrorCode(ok), "<ok>");
    EXPECT_FALSE(ok.payload.empty());
    EXPECT_EQ(ok.request_id, "r1");
    // Adds an unknown member: {} becomes {"x":1}, and {"connector_id":"codex"} becomes
    // {"connector_id":"codex","x":1}.
    std::string unknown = op.valid == "{}" ? R"({"x":1})" : op.valid.substr(0, op.valid.size() - 1) + R"(,"x":1})";
    // Bad payloads: empty, null, an array, an unknown member, a second value after the object,
    // trailing garbage and a member of the wrong type.
    for (const std::string& bad :
         {std::string(), std::string("null"), std::string("[]"), unknown, op.valid + " {}", op.valid + "x",
          op.wrong_type}) {
      SCOPED_TRACE(bad);
      IpcResponse r = w.daemon->Handle(Req(op.name, bad));
      ASSERT_TRUE(r.error);
      // Every bad form answers the operation's one refusal code, with an empty payload and the
      // request id.
      EXPECT_EQ(r.error->code, op.refused_code);
      EXPECT_TRUE(r.payload.empty());
      if (op.refused_code == "SCHEMA_INVALID") {
        EXPECT_EQ(r.error->json_pointer, "/payload");
        EXPECT_EQ(r.error->recovery, "correct_request_payload");
      }
      EXPECT_EQ(r.error->request_id, "r1");
    }
  }
  // These do not read the payload at all.
  for (std::string_view op : {"status.get", "connector.refresh"}) {
    EXPECT_EQ(ErrorCode(w.daemon->Handle(Req(std::string(op), "{not json"))), "<ok>") << op;
  }
  // No admission is left held.
  EXPECT_EQ(w.pipeline->gate.held.load(), 0);
}

TEST(Dispatcher, SuccessPayloads) {
  Wired w;
  // settings.update answers the whole settings record after the change.
  EXPECT_EQ(w.daemon->Handle(Req("settings.update", R"({"reporting_interval_sec":120})")).payload,
            R"({"notifications_enabled":true,"reporting_interval_sec":120})");
  // An interval of 59 is refused while 120 is accepted.
  EXPECT_EQ(w.daemon->Handle(Req("settings.update", R"({"reporting_interval_sec":59})")).error->code,
            "SCHEMA_INVALID");
  // The get sees the earlier update because both operations use the same settings service.
  EXPECT_EQ(w.daemon->Handle(Req("settings.get", "{}")).payload,
            R"({"notifications_enabled":true,"reporting_interval_sec":120})");
  // The configured default dashboard address is answered unchanged.
  EXPECT_EQ(w.daemon->Handle(Req("dashboard.open", "{}")).payload, R"({"url":"https://app.parvel.com/"})");
  EXPECT_EQ(w.daemon->Handle(Req("sync.retry", "{}")).payload, R"({"state":"running"})");
  EXPECT_EQ(w.daemon->Handle(Req("outcome.pr.record",
                                 R"({"connector_id":"claude_code","pr_url":"https://github.com/o/r/pull/7"})"))
                .payload,
            R"({"repository":"o/r","pr_number":7,"pr_url":"https://github.com/o/r/pull/7"})");
  // Fields the fake left unset appear with their defaults.
  EXPECT_EQ(w.daemon->Handle(Req("onboarding.status", "{}")).payload,
            R"({"login_state":"signed_out","can_switch_organization":false,"reassignment_allowed":false,"state":"idle"})");
}

TEST(Dispatcher, UnwiredServicesAnswerTheirUnavailableOutcome) {
  // Only the log writer is set, so every optional service is absent.
  auto daemon = NewDaemon(Quiet());
  struct Case {
    std::string op;
    std::string payload;
    std::string code;
    std::string recovery;
  };
  const std::vector<Case> cases = {
      {"sync.retry", "{}", "network_unavailable", "retry"},
      {"settings.get", "{}", "DAEMON_ERROR", "retry_or_check_daemon_status"},
      {"settings.update", "{}", "DAEMON_ERROR", "retry_or_check_daemon_status"},
      {"dashboard.open", "{}", "DAEMON_ERROR", "retry_or_check_daemon_status"},
      {"onboarding.start", "{}", "LOGIN_UNAVAILABLE", "configure_login"},
      {"onboarding.sign_out", "{}", "LOGIN_UNAVAILABLE", "configure_login"},
      {"connector.configure.preview", "{}", "DAEMON_ERROR", "retry_or_check_daemon_status"},
      {"connector.configure.apply", "{}", "DAEMON_ERROR", "retry_or_check_daemon_status"},
      {"connector.configure.restore", "{}", "DAEMON_ERROR", "retry_or_check_daemon_status"},
      {"diagnostics.export", "{}", "NOT_IMPLEMENTED", "retry_after_task_3"},
      {"outcome.pr.record", R"({"connector_id":"codex","pr_url":"u"})", "TELEMETRY_UNAVAILABLE",
       "start_or_restart_daemon"},
      {"outcome.pr.record", R"({"connector_id":"github_copilot","pr_url":"u"})", "SCHEMA_INVALID",
       "correct_request_payload"},
  };
  // An unsupported connector id is still refused as a schema error, while a supported one answers
  // TELEMETRY_UNAVAILABLE.
  for (const Case& c : cases) {
    IpcResponse r = daemon->Handle(Req(c.op, c.payload));
    ASSERT_TRUE(r.error) << c.op;
    EXPECT_EQ(r.error->code, c.code) << c.op;
    EXPECT_EQ(r.error->recovery, c.recovery) << c.op;
  }
  // A refused payload still wins over a missing onboarding service.
  EXPECT_EQ(daemon->Handle(Req("onboarding.status", "")).error->code, "SCHEMA_INVALID");
}

TEST(Dispatcher, EnvelopeChecksLogAndOrder) {
  Wired w;
  // Schema version 2 is refused at the envelope, pointing at /schema_version.
  IpcResponse r = w.daemon->Handle(IpcRequest{2, "", "status.get", ""});
  EXPECT_EQ(r.error->json_pointer, "/schema_version");
  // Operation names must match exactly, so a different case is refused; the request id is still
  // echoed.
  r = w.daemon->Handle(Req("Status.Get", "", "r9"));
  EXPECT_EQ(r.error->json_pointer, "/operation");
  EXPECT_EQ(r.error->request_id, "r9");
  EXPECT_EQ(r.error->code, "SCHEMA_INVALID");
  // An empty request id is refused too.
  EXPECT_TRUE(w.daemon->Handle(Req("status.get", "", "")).error);
  // No refused envelope is logged.
  EXPECT_TRUE(w.lines.empty());

  // This id holds only letters, digits and hyphens, so it is logged unchanged.
  w.daemon->Handle(Req("status.get", "", "0b6f1c8e-2d7a-4c1e-9a51-3f0d2e6b7c90"));
  // The payload is bad but the request is still logged, so logging follows the envelope checks;
  // the id with spaces is redacted.
  w.daemon->Handle(Req("sync.retry", "[]", "id with space"));
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[0],
            "{\"event\":\"ipc_request\",\"operation\":\"status.get\","
            "\"request_id\":\"0b6f1c8e-2d7a-4c1e-9a51-3f0d2e6b7c90\"}\n");
  EXPECT_EQ(w.lines[1], "{\"event\":\"ipc_request\",\"operation\":\"sync.retry\",\"request_id\":\"redacted\"}\n");
}

TEST(Dispatcher, ConnectorConfigurationChecks) {
  Wired w;
  // Duplicates and order do not matter: the ids reach the configurator deduplicated and sorted.
  EXPECT_EQ(ErrorCode(w.daemon->Handle(
                Req("connector.configure.preview", R"({"connector_ids":["github_copilot","codex","codex"]})"))),
            "<ok>");
  EXPECT_EQ(w.configurator->ids, (std::vector<std::string>{"codex", "github_copilot"}));
  w.configurator->ids.clear();
  // An empty list, an unsupported id and a missing list are all refused before the configurator is
  // called.
  for (std::string payload : {R"({"connector_ids":[]})", R"({"connector_ids":["cursor"]})", R"({})"}) {
    IpcResponse r = w.daemon->Handle(Req("connector.configure.preview", payload));
    EXPECT_EQ(r.error->code, "CONFIG_CONFLICT") << payload;
    EXPECT_EQ(r.error->recovery, "select_supported_connectors");
  }
  EXPECT_TRUE(w.configurator->ids.empty());
  // An empty preview id or connector id is a conflict, not a schema error.
  EXPECT_EQ(w.daemon->Handle(Req("connector.configure.apply", R"({"preview_id":"","connector_ids":["codex"]})"))
                .error->code,
            "CONFIG_CONFLICT");
  EXPECT_EQ(w.daemon->Handle(Req("connector.configure.restore", R"({"connector_id":""})")).error->code,
            "CONFIG_CONFLICT");
  w.configurator->fail = true;
  // A wrapped ErrPreviewExpired maps to PREVIEW_EXPIRED with recovery repeat_preview.
  IpcResponse expired = w.daemon->Handle(Req("connector.configure.preview", R"({"connector_ids":["codex"]})"));
  EXPECT_EQ(expired.error->code, "PREVIEW_EXPIRED");
  EXPECT_EQ(expired.error->recovery, "repeat_preview");
}

TEST(Dispatcher, OnboardingFailures) {
  Wired w;
  // The pairing failure's code is answered in lower case.
  identity::PairingFailure conflict{"PAIRING_CONFLICT", "retry", false};
  w.onboarding->start_error = conflict.ToError();
  IpcResponse r = w.daemon->Handle(Req("onboarding.start", "{}"));
  // The returned status carries no conflict reason: the error decides.
  EXPECT_EQ(r.error->code, "pairing_conflict");
  w.onboarding->start_error = identity::ErrOnboardingInProgress;
  // ErrOnboardingInProgress maps to LOGIN_IN_PROGRESS.
  EXPECT_EQ(w.daemon->Handle(Req("onboarding.start", "{}")).error->code, "LOGIN_IN_PROGRESS");
}

TEST(Dispatcher, OutcomeRefusedWhileTelemetryIsNotAdmitted) {
  Wired w;
  // A closed gate refuses every outcome.
  w.pipeline->gate.open = false;
  // Even a broken payload answers TELEMETRY_UNAVAILABLE, so the admission is checked before the
  // payload is decoded.
  for (std::string payload : {R"({"connector_id":"codex","pr_url":"u"})", "{broken"}) {
    IpcResponse r = w.daemon->Handle(Req("outcome.pr.record", payload));
    EXPECT_EQ(r.error->code, "TELEMETRY_UNAVAILABLE");
    EXPECT_EQ(r.error->recovery, "start_or_restart_daemon");
  }
}

TEST(Dispatcher, ConnectorRefreshWithDiscovery) {
  auto discovery = std::make_shared<FakeDiscovery>();
  auto bad = Snap("codex");
  // An upper-case surface fails validation, so this snapshot must be dropped.
  bad.surface = "Desktop";
  discovery->snapshots = {Snap("github_copilot"), bad, Snap("claude_code"), Snap("codex")};
  DaemonConfig config = Quiet();
  config.discovery = discovery;
  auto daemon = NewDaemon(config);
  IpcResponse r = daemon->Handle(Req("connector.refresh"));
  ASSERT_FALSE(r.error);
  // The first "codex" in the payload must be the connector_id value, 16 bytes past the start of
  // "connector_id":", so codex comes first.
  EXPECT_EQ(r.payload.find("codex"), r.payload.find("\"connector_id\":\"codex\"") + 16);
  EXPECT_LT(r.payload.find("codex"), r.payload.find("claude_code"));
  EXPECT_LT(r.payload.find("claude_code"), r.payload.find("github_copilot"));
  EXPECT_EQ(r.payload.find("Desktop"), std::string::npos);
  discovery->fail = true;
  EXPECT_EQ(daemon->Handle(Req("connector.refresh")).error->code, "CONNECTOR_REFRESH_FAILED");
  EXPECT_EQ(daemon->Handle(Req("connector.configure.preview", R"({"connector_ids":["codex"]})")).error->code,
            "DAEMON_ERROR");  // no configurator is checked before the refresh
}

TEST(Dispatcher, DaemonStopAnswersStoppedStatus) {
  Wired w;
  // daemon.stop answers a status record already in the stopped state and ends the Done context.
  IpcResponse r = w.daemon->Handle(Req("daemon.stop"));
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.payload.starts_with(R"({"schema_version":1,"state":"stopped","version":"1.0.5")"));
  EXPECT_TRUE(w.daemon->Done().Done());
}

TEST(Status, FreshDevice) {
  // No log writer is set, so this daemon's log goes to standard error.
  DaemonConfig config;
  config.version = "1.0.5";
  auto daemon = NewDaemon(config);
  ASSERT_TRUE(daemon->Start());
  core::Status status = daemon->Status();
  ASSERT_EQ(status.connectors.size(), 1u);
  const ConnectorSnapshot& c = status.connectors[0];
  // The full record of a fresh, started daemon. It is signed out and unattributed, with sync state
  // taken from the lifecycle, the placeholder snapshot as both connector and sole list entry, and
  // the unavailable quota.
  std::string expected =
      R"({"schema_version":1,"state":"running","version":"1.0.5","started_at":")" + status.started_at +
      R"(","device_authorization":{"login_state":"signed_out","can_switch_organization":false,)"
      R"("reassignment_allowed":false,"state":"signed_out"},"attribution":{"fallback":"unattributed"},)"
      R"("sync":{"state":"running"},"policy":{},"connector":)" +
      contracts::ToJson(c) + R"(,"connectors":[)" + contracts::ToJson(c) +
      R"(],"outbox":{},"command":{},"error":{},"quota":{"state":"unavailable","configured":false,)"
      R"("input_tokens":0,"output_tokens":0,"usage_tokens":0,"limit":0,"percent":0,"stale":false}})";
  base::JsonWriter w;
  WriteJson(w, status);
  EXPECT_EQ(w.str(), expected);
  EXPECT_EQ(contracts::ToJson(c),
            R"({"schema_version":1,"connector_id":"codex","provider":"openai-codex","surface":"desktop",)"
            R"("status":"not_installed","version":"unknown","capability":{"telemetry":"unsupported",)"
            R"("control":"unsupported"},"updated_at":")" +
                c.updated_at + R"(","recovery":"install_codex_desktop"})");
  // The placeholder itself passes validation, which answers no error.
  EXPECT_FALSE(contracts::ValidateConnectorSnapshot(c));
}

TEST(Status, IdentityNamesOnlyWhileSignedIn) {
  DaemonConfig config;
  // The binding supplies the installation, organization and member ids.
  config.device_binding_status = [] { return DeviceBindingStatus{"inst-1", "org-1", "Acme", "mem-1"}; };
  OnboardingStatus auth;
  // "pending" does not count as signed in.
  auth.login_state = "pending";
  auth.state = "active";
  auth.organization_name = "Acme Auth";
  auth.user_display_name = "Ada";
  config.device_authorization = [&auth] { return auth; };
  auto daemon = NewDaemon(config);

  core::Status s = daemon->Status();
  // pending is reported as signed_out and every name is cleared, while the ids and the member
  // attribution still show.
  EXPECT_EQ(s.device_authorization.login_state, "signed_out");
  EXPECT_EQ(s.organization_name, "");
  EXPECT_EQ(s.user_display_name, "");
  EXPECT_EQ(s.device_authorization.organization_name, "");
  EXPECT_EQ(s.installation_id, "inst-1");
  EXPECT_EQ(contracts::ToJson(s.attribution),
            R"({"member_id":"mem-1","organization_id":"org-1","fallback":"member"})");
  // The daemon was never started, so sync reports "stopped".
  EXPECT_EQ(s.sync.state, "stopped");

  auth.login_state = "enabled";
  s = daemon->Status();
  // Once enabled, the device authorization's organization name overrides the binding's.
  EXPECT_EQ(s.organization_name, "Acme Auth");
  EXPECT_EQ(s.user_display_name, "Ada");
  // revoked clears the names even while the login state is enabled.
  auth.state = "revoked";
  s = daemon->Status();
  EXPECT_EQ(s.organization_name, "");
  EXPECT_EQ(s.device_authorization.user_display_name, "");
}

TEST(Status, ConnectorsSortedAndDiscoveryWithoutValidSnapshots) {
  auto discovery = std::make_shared<FakeDiscovery>();
  DaemonConfig config;
  config.discovery = discovery;
  auto daemon = NewDaemon(config);
  base::JsonWriter w;
  WriteJson(w, daemon->Status());
  // Discovery with no snapshots gives an empty list, so neither connector nor connectors is
  // written.
  EXPECT_EQ(w.str().find("\"connector"), std::string::npos);

  // Three codex entries test the tie-breaks by provider, then by surface.
  auto input = std::vector<ConnectorSnapshot>{Snap("github_copilot"), Snap("codex", "b", "ide"),
                                              Snap("claude_code"), Snap("codex", "a", "ide"),
                                              Snap("codex", "a", "cli")};
  input[2].aggregate_samples = {0.5};
  auto sorted = sortConnectorSnapshots(input);
  ASSERT_EQ(sorted.size(), 5u);
  // codex ranks first, and within it a/cli comes before a/ide before b/ide; then claude_code, then
  // the rest by id.
  EXPECT_EQ(sorted[0].provider + sorted[0].surface, "acli");
  EXPECT_EQ(sorted[1].provider + sorted[1].surface, "aide");
  EXPECT_EQ(sorted[2].provider, "b");
  EXPECT_EQ(sorted[3].connector_id, "claude_code");
  EXPECT_EQ(sorted[4].connector_id, "github_copilot");
}

TEST(Status, LifecycleAndFeedback) {
  auto pipeline = std::make_shared<FakePipeline>();
  DaemonConfig config;
  config.pipeline = pipeline;
  auto daemon = NewDaemon(config);
  // A new daemon is stopped until Start.
  EXPECT_EQ(daemon->State(), "stopped");
  (void)daemon->Start();
  std::string first = daemon->Status().started_at;
  (void)daemon->Start();
  // The second Start kept the first start time.
  EXPECT_EQ(daemon->Status().started_at, first);
  EXPECT_FALSE(daemon->Done().Done());

  PipelineEvent event;
  event.event_id = "e1";
  event.connector_id = "codex";
  // A default RequestContext is admitted by the open fake gate.
  ASSERT_TRUE(daemon->ProcessEvent(RequestContext(), event));
  ASSERT_TRUE(daemon->Status().feedback);
  EXPECT_EQ(daemon->Status().feedback->event_id, "e1");
  // The hold was released when ProcessEvent returned.
  EXPECT_EQ(pipeline->gate.held.load(), 0);
  // Pause fires the daemon's hook, which clears the feedback.
  pipeline->gate.Pause();
  EXPECT_FALSE(daemon->Status().feedback);

  (void)daemon->Stop();
  (void)daemon->Stop();
  // Calling Stop twice does no harm: the state is stopped and Done has ended.
  EXPECT_EQ(daemon->State(), "stopped");
  EXPECT_TRUE(daemon->Done().Done());
  // Without a pipeline, ProcessEvent fails.
  EXPECT_FALSE(NewDaemon(Quiet())->ProcessEvent(RequestContext(), event));
}

}  // namespace
}  // namespace parvel::core
