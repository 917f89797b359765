/*
 * Runs the telemetry runtime end to end against a temporary state database, a fake secure store
 * and a fake launch environment, talking to its receiver with a raw HTTP client. The fixture opens
 * the runtime persistence and a device authorization, and Config turns them into a
 * TelemetryRuntimeConfig that each test adjusts before startTelemetryRuntimeWithProbes. Tests that
 * start a runtime under a cancellable context cancel it and then Wait, which also proves that
 * shutdown completes. The last group drives lifecycleEvidenceSink directly with a recording
 * double, to pin down which recorder hears about evidence and authentication failures.
 */
#include "internal/serviceapp/telemetry_runtime.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <map>

#include "cmd/parvel-service/capture_testing.h"
#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "internal/connectors/lifecycle/rules.h"
#include "internal/core/persistence.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/port_testing.h"
#include "internal/platform/fake/memory_launch_environment.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/serviceapp/runtime.h"

namespace parvel::serviceapp {
namespace {

using httpserver::ParseReply;
using httpserver::RawClient;
using service::Capture;

// The background context, for calls that never need cancelling; a runtime started under it ends
// only when its receiver fails.
const base::Context kCtx = base::Context::Background();

// The listening socket of this process bound to port, or -1.
int ListeningSocketAt(int port) {
  // Probes every descriptor below 4096; getsockname fails on closed descriptors and non-sockets,
  // so those are skipped.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t flag_len = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) continue;
    // Accepted connections share the listener's local port, so SO_ACCEPTCONN is what separates the
    // listening socket from them.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

class TelemetryRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-telemetry");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // The prompt database is opened beside this file, under the name "state.db.prompts.db", which
    // the tests check for or block.
    auto persistence = core::OpenRuntimePersistence(dir_ + "/state.db", RuntimeOutboxLimits());
    ASSERT_TRUE(persistence) << persistence.error().Text();
    persistence_ = std::move(*persistence);
    authorization_ = device_.Make();
  }
  void TearDown() override {
    // Persistence is closed before the folder is removed, so its database files are no longer held
    // open when they are deleted.
    ASSERT_TRUE(persistence_.Close());
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // Gives no home and no launch environment; tests that need the user's files or the launch
  // environment set those fields themselves.
  TelemetryRuntimeConfig Config(std::FILE* diagnostics) {
    TelemetryRuntimeConfig c;
    c.state = &*persistence_.State;
    c.secure_store = store_;
    c.outbox = persistence_.Outbox;
    c.authorization = authorization_.get();
    c.diagnostics = diagnostics;
    return c;
  }

  std::string dir_;
  core::RuntimePersistence persistence_;
  std::shared_ptr<platform::fake::MemorySecureStore> store_ =
      std::make_shared<platform::fake::MemorySecureStore>();
  identity::DeviceEnv device_;
  std::unique_ptr<identity::DeviceAuthorization> authorization_;
};

TEST_F(TelemetryRuntimeTest, ServesOnItsPortUntilItsContextEnds) {
  // With this bearer in the secure store, the receiver accepts "Bearer codex-secret" as the codex
  // credential.
  ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/codex/bearer", "codex-secret"));
  Capture err;
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  auto rt = startTelemetryRuntimeWithProbes(ctx, Config(err.get()));
  ASSERT_TRUE(rt) << rt.error().Text();
  const int port = (*rt)->Port();
  EXPECT_EQ((*rt)->ReceiverEndpoint(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(*persistence_.State->Get(kCtx, "otel.receiver.port"), std::to_string(port));
  EXPECT_TRUE(*base::Exists(dir_ + "/state.db.prompts.db"));
  // The raw sink holds the very authorization object it was given, not a copy of it.
  EXPECT_EQ((*rt)->RawSink()->Authorization(), authorization_.get());
  // Nothing was written to diagnostics, so the prompt database opened and no low-limit notice was
  // due.
  EXPECT_EQ(err.Text(), "");

  // Serving at once: an unpaired device's data is answered and dropped.
  RawClient client(static_cast<uint16_t>(port));
  ASSERT_TRUE(
      client.Send("POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-protobuf\r\n"
                  "Authorization: Bearer codex-secret\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(ParseReply(client.ReadReply()).status, 200);

  // The runtime's own context is still open while its run context is; it ends only after the
  // receiver and the prompt storage have closed.
  EXPECT_FALSE((*rt)->Done().Done());
  cancel();
  EXPECT_TRUE((*rt)->Wait());
  EXPECT_TRUE((*rt)->Done().Done());
  // The port is let go for the next start.
  EXPECT_EQ(ListeningSocketAt(port), -1);
}

TEST_F(TelemetryRuntimeTest, ListenFailuresStopTheStart) {
  // A stored port that the receiver rejects stops the start with ErrInvalidPersistedPort rather
  // than picking another port.
  ASSERT_TRUE(persistence_.State->Put(kCtx, "otel.receiver.port", "43280"));
  auto rt = startTelemetryRuntimeWithProbes(kCtx, Config(nullptr));
  ASSERT_FALSE(rt);
  EXPECT_TRUE(base::Is(rt.error(), otelreceiver::ErrInvalidPersistedPort));

  // The stored port held by another program: its bind error, errno kept.
  std::optional<httpserver::Listener> held;
  // From the middle of the range, where no other test stores its port.
  for (int port = otelreceiver::kRestartBandFirst - 1; port >= otelreceiver::kFirstPort && !held;
       --port) {
    // Walks down from just below the restart band until some port can be bound, and keeps that
    // listener open so that the runtime's bind must fail.
    if (auto l = otelreceiver::listenPort(port)) held.emplace(std::move(*l));
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(persistence_.State->Put(kCtx, "otel.receiver.port", std::to_string(held->Port())));
  rt = startTelemetryRuntimeWithProbes(kCtx, Config(nullptr));
  ASSERT_FALSE(rt);
  // The listen error reaches the caller unchanged, so its errno can still be tested.
  EXPECT_TRUE(base::IsErrno(rt.error(), EADDRINUSE)) << rt.error().Text();
}

TEST_F(TelemetryRuntimeTest, UnusablePromptDatabaseIsReportedOnceAndTolerated) {
  // A folder where the prompt database would be.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/state.db.prompts.db", 0700));
  Capture err;
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  auto rt = startTelemetryRuntimeWithProbes(ctx, Config(err.get()));
  ASSERT_TRUE(rt) << rt.error().Text();
  RawClient client(static_cast<uint16_t>((*rt)->Port()));
  ASSERT_TRUE(client.Send("GET /v1/logs HTTP/1.1\r\nHost: h\r\n\r\n"));
  // 405 for a GET shows that the receiver routes requests even though prompt storage is missing.
  EXPECT_EQ(ParseReply(client.ReadReply()).status, 405);
  cancel();
  EXPECT_TRUE((*rt)->Wait());
  // Exactly one line, even though the receiver went on serving requests after the failure.
  EXPECT_EQ(err.Text(), "parvel-daemon: Prompt storage unavailable; cost telemetry continues\n");
}

TEST(ReceiverConnectionCapTest, FollowsTheOpenFileLimit) {
  // The cases imply 384 reserved descriptors: 1024 leaves 1024 - 384 = 640, a limit of reserve +
  // 255 leaves 255, just under the useful 256 and so noticed, and both the reserve alone and 0 are
  // raised to the minimum of 16, also noticed.
  const struct {
    uint64_t limit;
    size_t cap;
    bool noticed;
  } cases[] = {
      {1024, 640, false},      // a hard limit of 1,024
      {524288, 16384, false},  // systemd's default hard limit
      {UINT64_MAX, 16384, false},
      {kReservedDescriptors + 256, 256, false},
      {kReservedDescriptors + 255, 255, true},
      {kReservedDescriptors, 16, true},
      {0, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(ReceiverConnectionCap(c.limit), c.cap);
    EXPECT_EQ(!ReceiverConnectionCapNotice(c.limit).empty(), c.noticed);
  }
  // 500 - 384 = 116 connections, and the suggested limit is 384 + 256 = 640, the smallest that
  // reaches the useful cap.
  EXPECT_EQ(ReceiverConnectionCapNotice(500),
            "parvel-daemon: Open-file limit of 500 leaves room for 116 telemetry connections; "
            "raise the service's hard limit (LimitNOFILE) to at least 640");
}

TEST_F(TelemetryRuntimeTest, LowOpenFileLimitIsReportedAtStart) {
  rlimit kept{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &kept), 0);
  rlimit low = kept;
  // Only the soft limit is lowered, since that is the one the runtime reads; the hard limit is
  // left alone so it can be restored.
  low.rlim_cur = 500;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Capture err;
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  auto rt = startTelemetryRuntimeWithProbes(ctx, Config(err.get()));
  // Restored before any assertion can return early, so a failed start never leaves later tests
  // under the low limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &kept), 0);
  ASSERT_TRUE(rt) << rt.error().Text();
  cancel();
  EXPECT_TRUE((*rt)->Wait());
  EXPECT_EQ(err.Text(), ReceiverConnectionCapNotice(500) + "\n");
}

TEST_F(TelemetryRuntimeTest, ReceiverFailureEndsTheTelemetryRuntimeWithItsError) {
  auto rt = startTelemetryRuntimeWithProbes(kCtx, Config(nullptr));
  ASSERT_TRUE(rt) << rt.error().Text();
  const int fd = ListeningSocketAt((*rt)->Port());
  ASSERT_GE(fd, 0);
  // Accepting fails for good once the listening socket is shut down.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // Nothing is cancelled here; the receiver's failure alone must end the runtime and become Wait's
  // error.
  auto waited = (*rt)->Wait();
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().Text().find("accept"), std::string::npos) << waited.error().Text();
  EXPECT_TRUE((*rt)->Done().Done());
}

// One installed surface.
class InstalledSurface final : public lifecycle::Probe {
 public:
  explicit InstalledSurface(lifecycle::SurfaceKey key) : key_(std::move(key)) {}
  std::vector<lifecycle::SurfaceKey> Keys() const override { return {key_}; }
  base::Result<std::vector<lifecycle::ProbeResult>> Discover(const base::Context&) override {
    // A single result for the one key, at version "1.2.3".
    return std::vector<lifecycle::ProbeResult>{{key_, true, false, "1.2.3", {}}};
  }

 private:
  lifecycle::SurfaceKey key_;
};

// A discovery of the one surface, configurable, with the configurator as
// its inspector, attached to rt.
std::shared_ptr<lifecycle::Service> AttachDiscovery(daemonTelemetryRuntime& rt,
                                                    lifecycle::SurfaceKey key) {
  lifecycle::Config discovery;
  discovery.probes = {std::make_shared<InstalledSurface>(std::move(key))};
  discovery.inspector = rt.Configurator();
  // Every surface gets the same capability, which is what makes the surface configurable for the
  // previews in these tests.
  discovery.resolver = [](const lifecycle::ProbeResult&) {
    return lifecycle::Capability{"supported", "partial", "unsupported", "write", ""};
  };
  auto service = std::make_shared<lifecycle::Service>(std::move(discovery));
  rt.AttachDiscovery(service);
  return service;
}

TEST_F(TelemetryRuntimeTest, ConfiguratorWritesTheReceiversEndpointIntoTheUsersFiles) {
  const std::string home = dir_ + "/home";
  ASSERT_TRUE(base::MakeDirs(home + "/.codex", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home + "/.codex/config.toml", "model = \"o3\"\n"));
  TelemetryRuntimeConfig config = Config(nullptr);
  config.home = home;
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  auto rt = startTelemetryRuntimeWithProbes(ctx, config);
  ASSERT_TRUE(rt) << rt.error().Text();
  const auto& configurator = (*rt)->Configurator();
  ASSERT_TRUE(configurator);

  // Before the discovery is attached no surface is known.
  contracts::ConnectorConfigurePreviewRequest request;
  request.connector_ids = {"codex"};
  // With no discovery attached the configurator has no snapshots, so even a request naming codex
  // yields no changes.
  EXPECT_TRUE(configurator->Preview(kCtx, request)->changes->empty());

  auto service = AttachDiscovery(**rt, {"codex", "openai-codex", "cli"});
  auto scanned = service->ScanNow(kCtx, lifecycle::kScanStartup);
  ASSERT_TRUE(scanned);
  // No codex bearer is stored yet in this test, so the startup scan reports the credential as
  // unavailable.
  EXPECT_EQ(scanned->front().recovery, "credential_unavailable");

  auto preview = configurator->Preview(kCtx, request);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->changes->size(), 1u);
  EXPECT_EQ(preview->changes->front().target_path, home + "/.codex/config.toml");
  EXPECT_EQ(preview->changes->front().surfaces, std::vector<std::string>{"cli"});
  contracts::ConnectorConfigureApplyRequest apply;
  apply.preview_id = preview->preview_id;
  apply.connector_ids = {"codex"};
  auto applied = configurator->Apply(kCtx, apply);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->results->front().status, "configured");
  auto written = base::ReadFileNoFollow(home + "/.codex/config.toml");
  ASSERT_TRUE(written);
  // The applied file names the receiver's logs path at this start's endpoint.
  EXPECT_NE(written->find("\"" + (*rt)->ReceiverEndpoint() + "/v1/logs\""), std::string::npos)
      << *written;
  // After the write the surface must be restarted to pick up the change, and refreshing the
  // discovery shows that.
  EXPECT_EQ(service->Refresh(kCtx)->front().recovery, "restart_codex");
  service->Close();
  cancel();
  EXPECT_TRUE((*rt)->Wait());
}

// Copilot's steady controller examines every VS Code settings file; the
// legacy migration's controller leaves out the primary one while it holds
// the service's legacy block.
TEST_F(TelemetryRuntimeTest, CopilotIsConfiguredInTheLaunchEnvironment) {
  // With XDG_CONFIG_HOME unset, VS Code's settings are looked for under home's ".config".
  base::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const std::string home = dir_ + "/home";
  const std::string settings = home + "/.config/Code/User/settings.json";
  const std::string block =
      "// parvel:github-copilot-otel:start\n"
      "  \"github.copilot.chat.otel.enabled\": true,\n"
      "  \"github.copilot.chat.otel.exporterType\": \"otlp-http\",\n"
      "  \"github.copilot.chat.otel.otlpEndpoint\": \"http://127.0.0.1:43180\",\n"
      "  \"github.copilot.chat.otel.protocol\": \"http/protobuf\",\n"
      "  \"github.copilot.chat.otel.captureContent\": false,\n"
      "  \"github.copilot.chat.otel.headers\": {\"Authorization\": \"Bearer old\"}\n"
      "  // parvel:github-copilot-otel:end";
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(settings), 0700));
  // The "outfile" key outside the managed block is what makes the later preview report a conflict.
  ASSERT_TRUE(base::WriteFileAtomic(
      settings, "{\n  \"github.copilot.chat.otel.outfile\": \"/tmp/o\",\n  " + block + "\n}\n"));
  ASSERT_TRUE(base::WriteFileAtomic(settings + ".parvel.backup", "{}"));
  auto env = std::make_shared<platform::fake::MemoryLaunchEnvironment>();
  TelemetryRuntimeConfig config = Config(nullptr);
  config.home = home;
  config.launch_environment = env;
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  auto rt = startTelemetryRuntimeWithProbes(ctx, config);
  ASSERT_TRUE(rt) << rt.error().Text();
  auto service = AttachDiscovery(**rt, {"github_copilot", "github-copilot", "ide"});
  ASSERT_TRUE(service->ScanNow(kCtx, lifecycle::kScanStartup));

  // The file holds the service's legacy block, so the migrator reports it as managed.
  EXPECT_EQ(*(*rt)->LegacyCopilotSettings()->Inspect(kCtx), github_copilot::LegacySettingsManaged);
  // The migration controller's probe skips the primary settings file while the block is there, so
  // the stray key does not fail its check.
  EXPECT_TRUE((*rt)->CopilotMigrationEnvironment()->Check(kCtx));
  contracts::ConnectorConfigurePreviewRequest request;
  request.connector_ids = {"github_copilot"};
  auto preview = (*rt)->Configurator()->Preview(kCtx, request);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->changes->size(), 1u);
  // The steady controller still examines every settings file, so the stray key is reported as a
  // conflict for Copilot.
  EXPECT_EQ(preview->changes->front().conflict, "CONFIG_CONFLICT");

  // Rewriting the file with only the block removes the stray key, and the next preview has no
  // conflict.
  ASSERT_TRUE(base::WriteFileAtomic(settings, "{\n  " + block + "\n}\n"));
  preview = (*rt)->Configurator()->Preview(kCtx, request);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->changes->front().conflict, "");
  contracts::ConnectorConfigureApplyRequest apply;
  apply.preview_id = preview->preview_id;
  apply.connector_ids = {"github_copilot"};
  auto applied = (*rt)->Configurator()->Apply(kCtx, apply);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->results->front().status, "configured");
  EXPECT_EQ(applied->results->front().recovery, "restart_vscode");
  // Copilot is configured through the launch environment, not the settings file: the endpoint and
  // an Authorization header built from the stored bearer.
  auto endpoint = env->Lookup(kCtx, "COPILOT_OTEL_ENDPOINT");
  ASSERT_TRUE(endpoint && *endpoint);
  EXPECT_EQ(**endpoint, (*rt)->ReceiverEndpoint());
  EXPECT_EQ(**env->Lookup(kCtx, "OTEL_EXPORTER_OTLP_HEADERS"),
            "Authorization=Bearer " + *store_->Value("parvel/otel/github_copilot/bearer"));
  EXPECT_EQ(service->Refresh(kCtx)->front().recovery, "restart_vscode");
  service->Close();
  cancel();
  EXPECT_TRUE((*rt)->Wait());
}

TEST_F(TelemetryRuntimeTest, WithoutAHomeFolderTheConnectorFilesAreUnknown) {
  TelemetryRuntimeConfig config = Config(nullptr);
  // An empty home, unlike an unset one, leaves the connector files unknown instead of falling back
  // to the service's own home.
  config.home = "";
  auto rt = startTelemetryRuntimeWithProbes(kCtx, config);
  ASSERT_TRUE(rt) << rt.error().Text();
  // The bearer is stored after the start so that the only thing missing at inspection is the
  // target file.
  ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/codex/bearer", "secret"));
  lifecycle::Inspection inspection =
      (*rt)->Configurator()->Inspect(kCtx, {"codex", "openai-codex", "cli"});
  EXPECT_EQ(inspection.configuration, "unknown");
  EXPECT_EQ(inspection.recovery, "target_unavailable");
}

TEST_F(TelemetryRuntimeTest, ReceiverEvidenceReachesTheConfiguratorAndTheDiscovery) {
  identity::DeviceEnv paired;
  // A connected device, so that the receiver admits the codex record and reports it as evidence.
  authorization_ = paired.MakeConnected();
  ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/codex/bearer", "codex-secret"));
  Capture err;
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  auto rt = startTelemetryRuntimeWithProbes(ctx, Config(err.get()));
  ASSERT_TRUE(rt) << rt.error().Text();
  auto discovery = std::make_shared<lifecycle::Service>(lifecycle::Config{});
  (*rt)->AttachDiscovery(discovery);
  // Dated one second back, so the evidence that arrives next counts as telemetry after the restart
  // marker and clears it.
  ASSERT_TRUE((*rt)->Configurator()->writeRestartMarker(kCtx, "codex",
                                                        base::Now() - std::chrono::seconds(1)));
  auto snapshot = [&](std::string_view connector) -> std::optional<contracts::ConnectorSnapshot> {
    for (const auto& s : discovery->Snapshots()) {
      if (s.connector_id == connector) return s;
    }
    return std::nullopt;
  };
  auto post = [&](const std::string& bearer, const std::string& body) {
    RawClient client(static_cast<uint16_t>((*rt)->Port()));
    EXPECT_TRUE(client.Send(
        "POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-protobuf\r\n"
        "Authorization: Bearer " +
        bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return ParseReply(client.ReadReply()).status;
  };

  EXPECT_EQ(post("codex-secret", otelreceiver::testing::CodexCommitRecord().SerializeAsString()),
            200);
  // Evidence reaches the discovery from the receiver's threads, so the test waits until a codex
  // snapshot appears.
  identity::Await([&] { return snapshot("codex").has_value(); });
  EXPECT_EQ(snapshot("codex")->telemetry_state, "receiving");
  EXPECT_FALSE((*rt)->Configurator()->readRestartMarker(kCtx, "codex")->present);

  // A refused credential marks the surface its body names; no admission is
  // needed for that.
  const std::string copilot_body =
      otelreceiver::testing::ServiceExport(&otelreceiver::LogsRequest::add_resource_logs,
                                           "copilot-chat")
          .SerializeAsString();
  EXPECT_EQ(post("wrong", copilot_body), 401);
  const auto copilot = snapshot("github_copilot");
  ASSERT_TRUE(copilot);
  // The body's service name maps to github_copilot, and the refused credential shows up as that
  // surface's recovery.
  EXPECT_EQ(copilot->recovery, lifecycle::kRecoveryTelemetryAuthFailed);
  cancel();
  EXPECT_TRUE((*rt)->Wait());
}

// --- evidence ---------------------------------------------------------------

class Recorder : public SurfaceEvidenceRecorder, public ConnectorEvidenceRecorder {
 public:
  // Logs each marker call and answers with clears, which lets a test choose whether the marker
  // counts as cleared.
  bool RecordConnectorEvidence(const base::Context&, std::string_view connector_id,
                               base::Time) override {
    calls.push_back("marker " + std::string(connector_id));
    return clears;
  }
  bool RecordEvidence(const base::Context&, const lifecycle::Evidence& e) override {
    // The trailing "cleared" shows whether the sink passed on the marker result it got from the
    // configurator.
    calls.push_back("evidence " + e.key.connector_id + " " + e.key.provider + " " + e.key.surface +
                    " version=" + e.version + (e.restart_marker_cleared ? " cleared" : ""));
    return true;
  }
  bool RecordAuthFailure(const base::Context&, const lifecycle::AuthFailure& f) override {
    calls.push_back("failure " + f.key.connector_id + " " + f.key.provider + " " + f.key.surface);
    return true;
  }
  bool clears = true;
  std::vector<std::string> calls;
};

TEST(LifecycleEvidenceSinkTest, RestartMarkersClearOnlyForTheConnectorsOwnProvider) {
  const struct {
    std::string connector, provider, surface;
    std::vector<std::string> calls;
  } cases[] = {
      {"codex",
       "openai-codex",
       "desktop",
       {"marker codex", "evidence codex openai-codex desktop version= cleared"}},
      {"claude_code",
       "anthropic-claude-code",
       "cli",
       {"marker claude_code", "evidence claude_code anthropic-claude-code cli version= cleared"}},
      {"github_copilot",
       "github-copilot",
       "ide",
       {"marker github_copilot", "evidence github_copilot github-copilot ide version= cleared"}},
      {"github_copilot",
       "github-copilot",
       "unknown",
       {"evidence github_copilot github-copilot unknown version="}},
      {"codex",
       "anthropic-claude-code",
       "cli",
       {"evidence codex anthropic-claude-code cli version="}},
  };
  // A marker is only asked for when the evidence's provider is the connector's own and the surface
  // is known; the evidence is always passed on, flagged as cleared only when the marker call
  // returned true.
  for (const auto& c : cases) {
    Recorder r;
    lifecycleEvidenceSink sink(&r, &r);
    otelreceiver::Evidence e;
    e.ConnectorID = c.connector;
    e.Provider = c.provider;
    e.Surface = c.surface;
    e.ReceivedAt = identity::T0();
    sink.Observe(kCtx, e);
    EXPECT_EQ(r.calls, c.calls) << c.connector << " " << c.surface;
  }

  // A marker that did not clear; no lifecycle service.
  Recorder r;
  // A marker call that returns false leaves the evidence without the cleared flag.
  r.clears = false;
  otelreceiver::Evidence e;
  e.ConnectorID = "codex";
  e.Provider = "openai-codex";
  e.Surface = "cli";
  lifecycleEvidenceSink(&r, &r).Observe(kCtx, e);
  EXPECT_EQ(r.calls,
            (std::vector<std::string>{"marker codex", "evidence codex openai-codex cli version="}));
  r.calls.clear();
  // Without a lifecycle service the marker is still recorded, and only the evidence call is
  // skipped.
  lifecycleEvidenceSink(nullptr, &r).Observe(kCtx, e);
  EXPECT_EQ(r.calls, std::vector<std::string>{"marker codex"});
}

TEST(LifecycleEvidenceSinkTest, AuthFailureNeverCallsTheConfigurator) {
  Recorder r;
  lifecycleEvidenceSink sink(&r, &r);
  // An authentication failure goes only to the lifecycle service; the configurator's restart
  // markers are left alone.
  sink.ObserveAuthFailure(kCtx, {"github_copilot", "github-copilot", "ide", identity::T0()});
  EXPECT_EQ(r.calls, std::vector<std::string>{"failure github_copilot github-copilot ide"});
  // With no lifecycle service an authentication failure reaches no one, so the count stays at the
  // first call.
  lifecycleEvidenceSink(nullptr, &r).ObserveAuthFailure(kCtx, {"codex", "openai-codex", "cli", {}});
  EXPECT_EQ(r.calls.size(), 1u);
}

}  // namespace
}  // namespace parvel::serviceapp
