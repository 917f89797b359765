#include "internal/serviceapp/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/scoped_env.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/identity/binding_store.h"
#include "internal/identity/device_api_testing.h"
#include "internal/identity/errors.h"
#include "internal/otelreceiver/port_testing.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/serviceapp/claude_usage.h"
#include "internal/serviceapp/restart.h"
#include "internal/updates/release_feed.h"
#include "tests/fakes/release_feed.h"

namespace parvel::serviceapp {
namespace {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-runtime");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  Config Valid() {
    Config c;
    c.version = "1.0.5";
    c.secure_store = std::make_shared<platform::fake::MemorySecureStore>();
    c.state_path = dir_ + "/Parvel/state.db";
    c.device_id = [](const base::Context&) -> base::Result<std::string> {
      return std::string("0F0E0D0C-0B0A-4908-8706-050403020100");
    };
    c.system = [](const base::Context&) -> base::Result<identity::EnrollmentSystem> {
      return identity::EnrollmentSystem{"linux", "12", "6.1", "amd64", "unknown"};
    };
    return c;
  }

  // Stores a receiver port from the restart band in the state database, so
  // that a test that restarts the runtime keeps its port while other tests
  // start fresh receivers beside it.
  int SeedReceiverPort() {
    const int port = otelreceiver::PickFreeReceiverPort();
    EXPECT_NE(port, 0);
    auto persistence =
        core::OpenRuntimePersistence(dir_ + "/Parvel/state.db", RuntimeOutboxLimits());
    EXPECT_TRUE(persistence) << persistence.error().Text();
    if (!persistence) return 0;
    EXPECT_TRUE(persistence->State->Put(base::Context::Background(), "otel.receiver.port",
                                        std::to_string(port)));
    EXPECT_TRUE(persistence->Close());
    return port;
  }

  std::string dir_;
};

TEST_F(RuntimeTest, RequiredParts) {
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::function<void(Config&)> drop;
    std::string error;
  };
  const Case cases[] = {
      {[](Config& c) { c.device_id = nullptr; }, "device identity reader is required"},
      {[](Config& c) { c.system = nullptr; }, "enrollment system reader is required"},
      {[](Config& c) { c.secure_store = nullptr; }, "secure store is required"},
  };
  for (const auto& c : cases) {
    Config config = Valid();
    c.drop(config);
    auto rt = Runtime::New(ctx, config);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Text(), c.error);
  }
  EXPECT_FALSE(*base::Exists(dir_ + "/Parvel/state.db"));
}

TEST_F(RuntimeTest, RunsUntilItsContextEndsAndClosesOnce) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_TRUE(*base::Exists(dir_ + "/Parvel/state.db"));

  contracts::IpcRequest status{1, "r1", "status.get", ""};
  auto response = (*rt)->Handle(ctx, status);
  EXPECT_EQ(response.request_id, "r1");
  EXPECT_FALSE(response.error) << response.error->code;
  EXPECT_NE(response.payload.find("\"version\":\"1.0.5\""), std::string::npos) << response.payload;

  std::jthread run([&, r = rt->get()] { EXPECT_TRUE(r->Run(ctx)); });
  cancel();
  run.join();
  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  EXPECT_TRUE((*rt)->Daemon()->Done().Done());
}

TEST_F(RuntimeTest, UnusableSecureStorageRefusesAllButStatus) {
  Config config = Valid();
  auto storage = SecureStorage::New(nullptr);
  EXPECT_EQ(storage->InitializeForeground(base::Context::Background()),
            SecureStorageState::kUnavailable);
  config.secure_storage = storage;
  auto rt = Runtime::New(base::Context::Background(), config);
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_EQ((*rt)->requestUnavailable({1, "r", "status.get", ""}), std::nullopt);
  auto refused = (*rt)->requestUnavailable({1, "r2", "memory.status", ""});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "secure_storage_unavailable");
  EXPECT_EQ(refused->recovery, "retry_foreground_setup");
  EXPECT_EQ(refused->request_id, "r2");
}

// The upgrade migration through the router's functions: applicable from
// 0.0.66 to the running version, kept in the state store across runtimes;
// another target than the running version is refused.
TEST_F(RuntimeTest, UpgradeRunIsRecordedAndSurvivesARestart) {
  const base::Context ctx = base::Context::Background();
  SeedReceiverPort();
  const upgrades::Status want{
      "native-0049-copilot-settings-v1", "0.0.66", "1.0.5", "completed", "not_applicable", "", ""};
  {
    auto rt = Runtime::New(ctx, Valid());
    ASSERT_TRUE(rt) << rt.error().Text();
    const nativeipc::RouterConfig config = (*rt)->NativeRouterConfig();
    EXPECT_EQ(config.upgrade_status(ctx).state, "idle");
    EXPECT_EQ(config.upgrade_run(ctx, "0.0.66", "1.0.6", false), upgrades::FixedFailedStatus());
    EXPECT_EQ(config.upgrade_run(ctx, "0.0.66", "1.0.5", false), want);
    EXPECT_TRUE((*rt)->Close(ctx));
  }
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_EQ((*rt)->UpgradeStatus(ctx), want);
}

// Without a host's update profile, the router's update check walks the
// release list of the product's own downloads.
TEST_F(RuntimeTest, RouterChecksTheProductReleaseList) {
  auto feed = fakes::ReleaseFeed::Start();
  ASSERT_TRUE(feed);
  (*feed)->Serve(fakes::ReleaseFeed::ReleasesPath(updates::kDownloadsRepository, 1),
                 {200, {}, "[]"});
  ASSERT_EQ(::setenv("PARVEL_RELEASE_TEST_ORIGIN", (*feed)->Origin().c_str(), 1), 0);
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  const nativeipc::RouterConfig config = (*rt)->NativeRouterConfig();
  ASSERT_TRUE(config.check_updates);
  auto answer = config.check_updates(base::Context::Background());
  ::unsetenv("PARVEL_RELEASE_TEST_ORIGIN");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, R"({"state":"no_compatible_release","current_version":"1.0.5",)"
                     R"("repository":"parvel-app/parvel-desktop-releases"})");
  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
}

TEST_F(RuntimeTest, FreshDeviceStatusAndSettingsKeptAcrossRuntimes) {
  const base::Context ctx = base::Context::Background();
  SeedReceiverPort();
  {
    auto rt = Runtime::New(ctx, Valid());
    ASSERT_TRUE(rt) << rt.error().Text();
    auto status = (*rt)->Handle(ctx, {1, "s", "status.get", ""});
    ASSERT_FALSE(status.error) << status.error->code;
    auto record = base::ParseOneJsonValue(status.payload);
    ASSERT_TRUE(record) << status.payload;
    EXPECT_EQ(record->at("device_authorization").at("login_state"), "signed_out");
    EXPECT_EQ(record->at("device_authorization").at("state"), "signed_out");
    EXPECT_EQ(record->at("quota").at("state"), "unavailable");
    EXPECT_EQ(record->at("outbox"), boost::json::object());
    ASSERT_NE((*rt)->DeviceAuthorization(), nullptr);
    EXPECT_FALSE((*rt)->DeviceAuthorization()->Binding());

    auto updated =
        (*rt)->Handle(ctx, {1, "u", "settings.update", R"({"notifications_enabled":false})"});
    ASSERT_FALSE(updated.error) << updated.error->code;
    auto refused =
        (*rt)->Handle(ctx, {1, "x", "settings.update", R"({"reporting_interval_sec":59})"});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, "SCHEMA_INVALID");
    EXPECT_EQ(refused.error->json_pointer, "/payload");

    // No control plane: no onboarding service.
    auto onboarding = (*rt)->Handle(ctx, {1, "o", "onboarding.start", "{}"});
    ASSERT_TRUE(onboarding.error);
    EXPECT_EQ(onboarding.error->code, "LOGIN_UNAVAILABLE");
    EXPECT_EQ(onboarding.error->recovery, "configure_login");
    EXPECT_TRUE((*rt)->Close(ctx));
  }
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  auto got = (*rt)->Handle(ctx, {1, "g", "settings.get", "{}"});
  ASSERT_FALSE(got.error) << got.error->code;
  EXPECT_EQ(got.payload, R"({"notifications_enabled":false,"reporting_interval_sec":300})");
}

TEST_F(RuntimeTest, TelemetryRuntimeServesFromTheStartAndEndsWithClose) {
  const int port = SeedReceiverPort();
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  ASSERT_EQ((*rt)->Telemetry()->Port(), port);
  httpserver::RawClient client(static_cast<uint16_t>(port));
  ASSERT_TRUE(client.Send("GET /v1/logs HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto reply = httpserver::ParseReply(client.ReadReply());
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.Header("Allow"), "POST");
  EXPECT_TRUE(*base::Exists(dir_ + "/Parvel/state.db.prompts.db"));
  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  EXPECT_TRUE((*rt)->Telemetry()->Done().Done());

  // The next start binds the same port again.
  auto again = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Telemetry()->Port(), port);
}

TEST_F(RuntimeTest, InvalidStoredReceiverPortFailsTheStart) {
  const std::string path = dir_ + "/Parvel/state.db";
  {
    auto persistence = core::OpenRuntimePersistence(path, RuntimeOutboxLimits());
    ASSERT_TRUE(persistence) << persistence.error().Text();
    ASSERT_TRUE(
        persistence->State->Put(base::Context::Background(), "otel.receiver.port", "43280"));
    ASSERT_TRUE(persistence->Close());
  }
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Text(), "invalid persisted OTLP receiver port");
}

TEST_F(RuntimeTest, UnreadableBindingRecordFailsTheStart) {
  const std::string path = dir_ + "/Parvel/state.db";
  {
    auto persistence = core::OpenRuntimePersistence(path, RuntimeOutboxLimits());
    ASSERT_TRUE(persistence) << persistence.error().Text();
    ASSERT_TRUE(persistence->State->Put(base::Context::Background(), identity::kBindingStateKey,
                                        "not a record"));
    ASSERT_TRUE(persistence->Close());
  }
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_FALSE(rt);
  EXPECT_TRUE(base::Is(rt.error(), identity::ErrBindingState)) << rt.error().Text();
}

using base::ScopedEnv;

TEST(PairingClientFromEnv, OnlyForAnAcceptedURL) {
  {
    ScopedEnv unset("PARVEL_CONTROL_PLANE_URL", "");
    EXPECT_EQ(newPairingClientFromEnv(), nullptr);
  }
  {
    ScopedEnv refused("PARVEL_CONTROL_PLANE_URL", "http://control.example.com");
    EXPECT_EQ(newPairingClientFromEnv(), nullptr);
  }
  ScopedEnv accepted("PARVEL_CONTROL_PLANE_URL", " https://control.example.com/ ");
  auto client = newPairingClientFromEnv();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->BaseURL(), "https://control.example.com");
}

TEST_F(RuntimeTest, PairsWithTheControlPlaneOfTheEnvironmentAndClosesWhilePending) {
  identity::TraceFolder traces;
  auto fake = fakes::FakeControlPlane::Start();
  ASSERT_TRUE(fake);
  ScopedEnv url("PARVEL_CONTROL_PLANE_URL", (*fake)->URL());
  Config config = Valid();
  config.binding_environment = (*fake)->URL();
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, config);
  ASSERT_TRUE(rt) << rt.error().Text();
  std::jthread run([&, r = rt->get()] { EXPECT_TRUE(r->Run(ctx)); });

  auto started = (*rt)->Handle(ctx, {1, "o", "onboarding.start", "{}"});
  ASSERT_FALSE(started.error) << started.error->code;
  auto record = base::ParseOneJsonValue(started.payload);
  ASSERT_TRUE(record) << started.payload;
  EXPECT_EQ(record->at("state"), "pending");
  EXPECT_EQ(record->at("user_code").as_string(), (*fake)->LastPairing()->user_code);

  // The poll task is waiting for its first claim; Close ends it before the
  // database closes, and returns.
  EXPECT_TRUE((*rt)->Close(ctx));
  run.join();
  EXPECT_EQ(identity::Refusals(**fake), "");
}

namespace fs = std::filesystem;

TEST_F(RuntimeTest, NoClaudeUsageSourceWithoutAHomeFolder) {
  SeedReceiverPort();  // two starts on one state
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv scoped("HOME", home);
    EXPECT_EQ(newClaudeUsageSource(base::Context::Background(), nullptr), nullptr);
    auto rt = Runtime::New(base::Context::Background(), Valid());
    ASSERT_TRUE(rt) << rt.error().Text();
    EXPECT_EQ((*rt)->ClaudeUsage(), nullptr);
  }
}

// The runtime's source reads ~/.claude/projects and nothing else, forgets
// what it read when telemetry pauses, and stops with the runtime; the
// transcripts are left exactly as they were.
TEST_F(RuntimeTest, ClaudeUsageSourceReadsTranscriptsUnderHome) {
  const std::string home = dir_ + "/home";
  const std::string transcript = home + "/.claude/projects/-work-app/sess_1.jsonl";
  fs::create_directories(fs::path(transcript).parent_path());
  const base::Time at = base::Now() - std::chrono::seconds(5);
  std::ofstream(transcript) << R"({"type":"assistant","requestId":"req_1","sessionId":"sess_1",)"
                            << R"("timestamp":")" << base::FormatRecordTime(at)
                            << R"(","message":{"id":"msg_1","stop_reason":"end_turn","usage":)"
                            << R"({"output_tokens":350,"output_tokens_details":)"
                            << R"({"thinking_tokens":120}}}})"
                            << "\n";
  struct stat before;
  ASSERT_EQ(::stat(transcript.c_str(), &before), 0);
  const std::string content = *base::ReadFileNoFollow(transcript);

  ScopedEnv scoped("HOME", home);
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  std::shared_ptr<claudeusage::Source> source = (*rt)->ClaudeUsage();
  ASSERT_NE(source, nullptr);
  const claudeusage::Query query{"req_1", "sess_1", 350, at};
  EXPECT_FALSE(source->Lookup(query));
  source->WaitIdle();
  EXPECT_EQ(source->Lookup(query), 120u);

  ASSERT_TRUE((*rt)->DeviceAuthorization()->SignOut(base::Context::Background()));
  EXPECT_FALSE(source->Lookup(query));
  source->WaitIdle();
  EXPECT_EQ(source->Lookup(query), 120u);

  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  EXPECT_FALSE(source->Lookup(query));

  struct stat after;
  ASSERT_EQ(::stat(transcript.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(*base::ReadFileNoFollow(transcript), content);
  std::vector<std::string> under_claude;
  for (const auto& entry : fs::recursive_directory_iterator(home + "/.claude")) {
    under_claude.push_back(entry.path().string());
  }
  EXPECT_EQ(under_claude.size(), 3u);  // projects, -work-app, the transcript
}

}  // namespace
}  // namespace parvel::serviceapp

namespace parvel::serviceapp {

class RuntimeTestPeer {
 public:
  static void SetPrepareClose(Runtime& rt, CloseFunc close) {
    rt.prepare_close_ = std::move(close);
  }
};

namespace {

TEST(CompatibleNewerVersion, Table) {
  struct Case {
    std::string_view current, offered;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.5", "1.0.6", true},
      {"1.0.5", "1.0.5", false},
      {"1.0.5", "1.0.4", false},
      {"1.0.5", "", false},
      {"1.0.5", "1.0.5.1", true},
      {"1.0.5.0", "1.0.5", false},
      {"dev", "0.0.1", true},
      {"dev", "dev2", false},
      {"1.0.5", "1.0.x", false},
      {"1.0.5", "1.0.+6", true},
      {"1.0.5", "1.0.-6", false},
      {"1.0.5", "1..6", false},
      {"1.0.5", "2", true},
      {"1.0.5", "1.-0.6", true},
      {"1.0.5", "1.0.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compatibleNewerVersion(c.current, c.offered), c.newer)
        << c.current << " vs " << c.offered;
  }
}

TEST(CloseBounded, ResultInTimeOrTheContextsErrorWhileTheCloseRunsOn) {
  const base::Context bg = base::Context::Background();
  EXPECT_TRUE(closeBounded(bg, nullptr));
  auto failed =
      closeBounded(bg, [](const base::Context&) { return base::Status(base::Fail("boom")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");

  // The caller gives up first; the close still ends on its own task.
  auto [caller, cancel_caller] = base::Context::WithCancel(bg);
  auto [release, let_go] = base::Context::WithCancel(bg);
  auto [ended, mark_ended] = base::Context::WithCancel(bg);
  cancel_caller();
  auto overrun =
      closeBounded(caller, [&, release = release, mark = mark_ended](const base::Context&) {
        release.Wait();
        mark();
        return base::Ok();
      });
  EXPECT_FALSE(overrun);
  EXPECT_FALSE(ended.Done());
  let_go();
  ended.Wait();
}

TEST_F(RuntimeTest, PreparesARestartOnceForANewerVersion) {
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  Runtime& r = **rt;
  // Nothing prepared: the host does not wait.
  r.AwaitRestartTermination(ctx);

  const nativeipc::RouterConfig config = r.NativeRouterConfig();
  for (auto [offered, protocol] : {std::pair{"1.0.5", 1}, {"1.0.4", 1}, {"", 1}, {"1.0.6", 2}}) {
    auto refused = config.prepare_restart(ctx, offered, protocol);
    ASSERT_FALSE(refused) << offered;
    EXPECT_TRUE(base::Is(refused.error(), ErrRestartIncompatible));
  }
  EXPECT_EQ(r.requestUnavailable({1, "m", "memory.status", ""}), std::nullopt);

  auto ready = config.prepare_restart(ctx, "1.0.6", 1);
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(*ready, "restart_ready");
  EXPECT_TRUE(r.Daemon()->Done().Done());
  EXPECT_FALSE(config.prepare_restart(ctx, "1.0.7", 1));
  auto fenced = r.handleMemoryRequest(ctx, {1, "m", "memory.status", ""});
  ASSERT_TRUE(fenced.error);
  EXPECT_EQ(fenced.error->code, "restart_failed");
  EXPECT_EQ(fenced.error->recovery, "retry");
  EXPECT_EQ(r.requestUnavailable({1, "s", "status.get", ""}), std::nullopt);

  // Prepared: the host waits until its context ends (15 s at most).
  auto [waiting, stop_waiting] = base::Context::WithCancel(ctx);
  std::jthread stopper([cancel = stop_waiting] { cancel(); });
  r.AwaitRestartTermination(waiting);
}

TEST_F(RuntimeTest, AFailedCloseRefusesTheRestartAndStopsFencing) {
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  RuntimeTestPeer::SetPrepareClose(
      **rt, [](const base::Context&) { return base::Status(base::Fail("close failed")); });
  auto failed = (*rt)->PrepareRestart(ctx, "1.0.6", 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrRestartIncompatible));
  EXPECT_EQ((*rt)->requestUnavailable({1, "m", "memory.status", ""}), std::nullopt);
  EXPECT_FALSE((*rt)->PrepareRestart(ctx, "1.0.7", 1));
  EXPECT_TRUE((*rt)->Close(ctx));
}

TEST_F(RuntimeTest, DiagnosticsExportNeedsConsentInAStrictPayload) {
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  struct Case {
    std::string payload;
    bool exported;
  };
  const Case cases[] = {
      {R"({"confirmed":true,"receipt_id":"rcpt-1","expires_at":"2099-01-01T00:00:00Z"})", true},
      {R"({"confirmed":false,"receipt_id":"rcpt-1","expires_at":"2099-01-01T00:00:00Z"})", false},
      {R"({"confirmed":true,"receipt_id":"rcpt-1","expires_at":"2099-01-01T00:00:00Z","x":1})",
       false},
      {R"({"confirmed":true,"receipt_id":"rcpt-1","expires_at":"tomorrow"})", false},
      {R"({"confirmed":true,"receipt_id":"rcpt-1","expires_at":"2099-01-01T00:00:00Z"} {})", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto answer = (*rt)->Handle(ctx, {1, "d", "diagnostics.export", c.payload});
    EXPECT_EQ(!answer.error, c.exported) << c.payload;
    if (c.exported) {
      EXPECT_EQ(answer.payload,
                R"({"schema_version":1,"expires_at":"2099-01-01T00:00:00Z","receipt_id":"rcpt-1",)"
                R"("fields":{}})");
    }
  }
}

// A wake source whose signals the runtime forwards until Close ends it.
class ChannelWakeSource : public WakeSource {
 public:
  bool Next(const base::Context& ctx) override {
    // Registered before the lock is taken: an ended ctx runs it at once.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ > 0 || closed_ || ctx.Done(); });
    if (pending_ == 0) return false;
    --pending_;
    ++taken_;
    cv_.notify_all();
    return true;
  }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  void Send() {
    std::lock_guard lock(mu_);
    ++pending_;
    cv_.notify_all();
  }
  void AwaitTaken(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return taken_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  int taken_ = 0;
  bool closed_ = false;
};

TEST_F(RuntimeTest, WakeSignalsAreForwardedUntilClose) {
  Config config = Valid();
  auto wake = std::make_shared<ChannelWakeSource>();
  config.wake_source = wake;
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, config);
  ASSERT_TRUE(rt) << rt.error().Text();
  std::jthread run([r = rt->get(), ctx] { EXPECT_TRUE(r->Run(ctx)); });
  wake->Send();
  wake->Send();
  wake->AwaitTaken(2);
  EXPECT_TRUE((*rt)->Close(ctx));
  run.join();
}

// The host's listener may still hand over requests after Close: each is
// answered, with an error where it needs what Close ended, and nothing
// freed is touched.
TEST_F(RuntimeTest, RequestsAfterCloseAreAnsweredSafely) {
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_TRUE((*rt)->Close(ctx));
  nativeipc::Router router((*rt)->NativeRouterConfig());
  auto ask = [&](std::string_view role, std::string operation, std::string payload) {
    nativeipc::Request request{1, "after-close", std::move(operation), std::move(payload)};
    return router.Handle(ctx, role, request);
  };
  EXPECT_FALSE(ask("ui", "status.get", "").error);
  EXPECT_TRUE(ask("ui", "settings.update", R"({"notifications_enabled":false})").error);
  EXPECT_EQ((*rt)->UpgradeStatus(ctx), upgrades::FixedFailedStatus());
  EXPECT_EQ((*rt)->RunUpgrade(ctx, "0.0.66", "1.0.5", false), upgrades::FixedFailedStatus());
  (void)ask("memory_hook", "memory.status", "");
}

}  // namespace
}  // namespace parvel::serviceapp
