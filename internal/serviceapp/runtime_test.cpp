/*
 * Exercises the service runtime end to end: building it from a Config, answering IPC requests,
 * keeping settings and upgrade status across restarts, the telemetry receiver, pairing, Claude
 * usage reading, restart preparation, bounded close and cleanup after a failed start. Each fixture
 * test builds a Config through RuntimeTest::Valid inside its own temporary folder. It creates a
 * Runtime with Runtime::New and drives it through Handle or the functions of NativeRouterConfig;
 * many tests end with Close. A test that starts a second runtime on the same state first stores a
 * receiver port, so both starts bind that port. RuntimeTestPeer reaches private members to replace
 * the prepare-close step and to make the daemon start fail.
 */
#include "internal/serviceapp/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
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

// Gives each test its own temporary folder and removes it afterwards. Because TearDown asserts on
// the removal, a file left behind or a removal error fails the test.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On failure the ASSERT ends SetUp, so dir_ stays empty and the test body does not run.
    auto dir = base::MakeTempDir("parvel-runtime");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  // Builds a Config with every required part set. Version 1.0.5 is what status payloads, upgrade
  // targets and restart offers are compared against. The secure store is in memory, the state
  // database sits at dir_/Parvel/state.db, and the device id and enrollment system readers return
  // fixed values. RequiredParts drops each reader and the store in turn.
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
  int SeedReceiverPort() { return SeedReceiverPort(dir_ + "/Parvel/state.db"); }
  // Takes the path as a parameter because the failed-start cases each use their own folder instead
  // of dir_. The port is written under otel.receiver.port, the key the runtime reads it back from.
  int SeedReceiverPort(const std::string& state_path) {
    const int port = otelreceiver::PickFreeReceiverPort();
    EXPECT_NE(port, 0);
    Store(state_path, "otel.receiver.port", std::to_string(port));
    return port;
  }

  // Puts one state record into the database at path.
  static void Store(const std::string& path, std::string_view key, std::string_view value) {
    // Opens the database with RuntimeOutboxLimits(), writes one record and closes it again, so the
    // runtime later opens the file itself and finds the record already there.
    auto persistence = core::OpenRuntimePersistence(path, RuntimeOutboxLimits());
    ASSERT_TRUE(persistence) << persistence.error().Text();
    EXPECT_TRUE(persistence->State->Put(base::Context::Background(), key, value));
    // Closing here keeps no handle on the file. The failed-start test counts open files under its
    // folder and would otherwise see this one.
    EXPECT_TRUE(persistence->Close());
  }

  // Temporary folder of the running test; Valid puts the state database under it.
  std::string dir_;
};

// Each case removes one required part, and New must refuse with that part's message. The final
// check shows the refusal comes before any state file is created.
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
    // Only one part is missing per case, so the error text identifies exactly which check fired.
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

  // The request id r1 must come back unchanged in the response, and the status payload must carry
  // the configured version.
  contracts::IpcRequest status{1, "r1", "status.get", ""};
  auto response = (*rt)->Handle(ctx, status);
  EXPECT_EQ(response.request_id, "r1");
  EXPECT_FALSE(response.error) << response.error->code;
  EXPECT_NE(response.payload.find("\"version\":\"1.0.5\""), std::string::npos) << response.payload;

  // The thread captures the raw pointer, not the owning handle, so rt stays owned by the test and
  // outlives the join below.
  std::jthread run([&, r = rt->get()] { EXPECT_TRUE(r->Run(ctx)); });
  // Cancel may happen before Run has even begun; in either order Run must return success once the
  // context has ended.
  cancel();
  run.join();
  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  // A second Close must also succeed, so repeated closes are harmless.
  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  // After Close the daemon reports itself done.
  EXPECT_TRUE((*rt)->Daemon()->Done().Done());
}

// A SecureStorage built without a backend reports kUnavailable at foreground setup. The runtime is
// still built, but requestUnavailable lets status.get through (nullopt means no refusal). It
// refuses memory.status with the recovery hint and echoes the request id.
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
  // The status the successful run must return and the reopened runtime must report: the named
  // migration from 0.0.66 to the running 1.0.5, completed.
  const upgrades::Status want{
      "native-0049-copilot-settings-v1", "0.0.66", "1.0.5", "completed", "not_applicable", "", ""};
  {
    auto rt = Runtime::New(ctx, Valid());
    ASSERT_TRUE(rt) << rt.error().Text();
    const nativeipc::RouterConfig config = (*rt)->NativeRouterConfig();
    EXPECT_EQ(config.upgrade_status(ctx).state, "idle");
    // The target 1.0.6 is not the running version, so the run is refused with FixedFailedStatus
    // and nothing is recorded.
    EXPECT_EQ(config.upgrade_run(ctx, "0.0.66", "1.0.6", false), upgrades::FixedFailedStatus());
    EXPECT_EQ(config.upgrade_run(ctx, "0.0.66", "1.0.5", false), want);
    // Closed before the second runtime opens the same state database.
    EXPECT_TRUE((*rt)->Close(ctx));
  }
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  // The second runtime is asked through UpgradeStatus directly, and it reads the recorded run from
  // the state store.
  EXPECT_EQ((*rt)->UpgradeStatus(ctx), want);
}

// Without a host's update profile, the router's update check walks the
// release list of the product's own downloads.
TEST_F(RuntimeTest, RouterChecksTheProductReleaseList) {
  // The fake feed serves an empty list for page 1 of the downloads repository, and the environment
  // variable points the runtime's release lookups at it. An empty list gives the
  // no_compatible_release answer carrying the current version and the repository.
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

// A new device reports itself signed out, with quota unavailable, an empty outbox and no binding.
// Settings changes are validated, and an accepted change survives into the next runtime on the
// same state.
TEST_F(RuntimeTest, FreshDeviceStatusAndSettingsKeptAcrossRuntimes) {
  const base::Context ctx = base::Context::Background();
  // Two runtimes start on this state, so both must bind the stored port.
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
  // The accepted update persisted, while the interval still shows 300 because the refused 59
  // changed nothing.
  EXPECT_EQ(got.payload, R"({"notifications_enabled":false,"reporting_interval_sec":300})");
}

// The receiver listens on the seeded port as soon as New returns, with no Run needed. A GET on the
// logs path gets 405 with Allow: POST. Close stops the receiver, and a later start binds the same
// port again.
TEST_F(RuntimeTest, TelemetryRuntimeServesFromTheStartAndEndsWithClose) {
  const int port = SeedReceiverPort();
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  ASSERT_EQ((*rt)->Telemetry()->Port(), port);
  // RawClient writes the request bytes as given, so the reply comes from the receiver's own method
  // check.
  httpserver::RawClient client(static_cast<uint16_t>(port));
  ASSERT_TRUE(client.Send("GET /v1/logs HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto reply = httpserver::ParseReply(client.ReadReply());
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.Header("Allow"), "POST");
  // The prompt database is created beside the state database, named by appending .prompts.db to
  // the state path.
  EXPECT_TRUE(*base::Exists(dir_ + "/Parvel/state.db.prompts.db"));
  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  EXPECT_TRUE((*rt)->Telemetry()->Done().Done());

  // The next start binds the same port again.
  auto again = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)->Telemetry()->Port(), port);
}

using base::ScopedEnv;

// An empty URL gives no client, and so does an http URL. An https URL surrounded by spaces and
// ending in a slash is accepted, and its base URL drops both the spaces and the slash.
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

// The environment variable and binding_environment both point at the fake control plane.
// onboarding.start answers pending with the user code the fake issued. Close while the claim poll
// is waiting must return and let Run end, and the fake's Refusals text must stay empty afterwards.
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

// With HOME unset and with HOME empty, neither newClaudeUsageSource nor the runtime builds a usage
// source.
TEST_F(RuntimeTest, NoClaudeUsageSourceWithoutAHomeFolder) {
  SeedReceiverPort();  // two starts on one state
  // The first value is nullopt (variable unset) and the second an empty string; each pass starts a
  // new runtime on the same state.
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
  // The transcript holds one assistant record: request req_1, session sess_1, 350 output tokens of
  // which 120 are thinking tokens, stamped five seconds before now.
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
  // Taken before any runtime exists, so inode, modification time and content can be compared after
  // Close.
  struct stat before;
  ASSERT_EQ(::stat(transcript.c_str(), &before), 0);
  const std::string content = *base::ReadFileNoFollow(transcript);

  ScopedEnv scoped("HOME", home);
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  std::shared_ptr<claudeusage::Source> source = (*rt)->ClaudeUsage();
  ASSERT_NE(source, nullptr);
  // The query carries the same request, session, output count and time as the record, so a found
  // record yields its 120 thinking tokens.
  const claudeusage::Query query{"req_1", "sess_1", 350, at};
  // Lookup does not wait for reading: it misses until WaitIdle has let the source finish, then
  // returns 120.
  EXPECT_FALSE(source->Lookup(query));
  source->WaitIdle();
  EXPECT_EQ(source->Lookup(query), 120u);

  // Signing out empties what the source had read, so the same miss-then-120 sequence repeats.
  ASSERT_TRUE((*rt)->DeviceAuthorization()->SignOut(base::Context::Background()));
  EXPECT_FALSE(source->Lookup(query));
  source->WaitIdle();
  EXPECT_EQ(source->Lookup(query), 120u);

  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  // Once the runtime is closed the source answers nothing.
  EXPECT_FALSE(source->Lookup(query));

  struct stat after;
  ASSERT_EQ(::stat(transcript.c_str(), &after), 0);
  // The same inode and an unchanged modification time show the file was neither replaced nor
  // written.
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

// Reaches private members of Runtime so tests can inject a failing close step or a failing daemon
// start.
class RuntimeTestPeer {
 public:
  static void SetPrepareClose(Runtime& rt, CloseFunc close) {
    rt.prepare_close_ = std::move(close);
  }
  // Makes the daemon's start fail with err until the returned value goes.
  static std::shared_ptr<void> FailDaemonStart(base::Error err) {
    // start_daemon_ is static, so every runtime started while the hook is set uses it. The
    // returned handle holds a null pointer whose deleter resets the hook when the last copy is
    // released.
    Runtime::start_daemon_ = [err](core::Daemon&) { return base::Status(base::Fail(err)); };
    return std::shared_ptr<void>(nullptr, [](void*) { Runtime::start_daemon_ = nullptr; });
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

// closeBounded succeeds for a null close function and passes on the function's own error. When the
// caller's context ends first, it returns an error at once while the close keeps running on its
// own task.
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
  // The caller context is already cancelled, so the bound is reached before the close function can
  // return.
  cancel_caller();
  auto overrun =
      closeBounded(caller, [&, release = release, mark = mark_ended](const base::Context&) {
        release.Wait();
        mark();
        return base::Ok();
      });
  // closeBounded has returned while the close function is still blocked on release, since ended is
  // not yet done.
  EXPECT_FALSE(overrun);
  EXPECT_FALSE(ended.Done());
  let_go();
  // Waiting for the close task to finish keeps it from outliving the contexts it uses.
  ended.Wait();
}

// With nothing prepared, AwaitRestartTermination returns at once. An offer that is the same,
// older, empty, or on protocol 2 is refused without fencing anything. A newer 1.0.6 on protocol 1
// stops the daemon and fences memory requests but not status. Only one preparation succeeds, and
// afterwards the host waits until its context ends.
TEST_F(RuntimeTest, PreparesARestartOnceForANewerVersion) {
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  Runtime& r = **rt;
  // Nothing prepared: the host does not wait.
  r.AwaitRestartTermination(ctx);

  const nativeipc::RouterConfig config = r.NativeRouterConfig();
  // 1.0.6 with protocol 2 is refused even though the version is newer, so the protocol is checked
  // on its own.
  for (auto [offered, protocol] : {std::pair{"1.0.5", 1}, {"1.0.4", 1}, {"", 1}, {"1.0.6", 2}}) {
    auto refused = config.prepare_restart(ctx, offered, protocol);
    ASSERT_FALSE(refused) << offered;
    EXPECT_TRUE(base::Is(refused.error(), ErrRestartIncompatible));
  }
  // After the refusals, memory requests are still not fenced.
  EXPECT_EQ(r.requestUnavailable({1, "m", "memory.status", ""}), std::nullopt);

  auto ready = config.prepare_restart(ctx, "1.0.6", 1);
  ASSERT_TRUE(ready) << ready.error().Text();
  EXPECT_EQ(*ready, "restart_ready");
  EXPECT_TRUE(r.Daemon()->Done().Done());
  // A second preparation is refused, even for a still newer version.
  EXPECT_FALSE(config.prepare_restart(ctx, "1.0.7", 1));
  auto fenced = r.handleMemoryRequest(ctx, {1, "m", "memory.status", ""});
  ASSERT_TRUE(fenced.error);
  EXPECT_EQ(fenced.error->code, "restart_failed");
  EXPECT_EQ(fenced.error->recovery, "retry");
  EXPECT_EQ(r.requestUnavailable({1, "s", "status.get", ""}), std::nullopt);

  // Prepared: the host waits until its context ends (15 s at most).
  auto [waiting, stop_waiting] = base::Context::WithCancel(ctx);
  // The stopper may cancel before or after the wait begins; either way the wait must return.
  std::jthread stopper([cancel = stop_waiting] { cancel(); });
  r.AwaitRestartTermination(waiting);
}

// When the close step of a restart fails, PrepareRestart reports ErrRestartIncompatible and lifts
// the memory fence. Later preparations stay refused, and a normal Close still succeeds.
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

// Counts the threads of this process from the entries under /proc/self/task, so it works only on
// Linux.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Whether the process comes back to at most count threads: a joined thread
// leaves the task list a moment after its join returned.
bool ThreadsBackTo(size_t count) {
  // Polls every 2 ms for up to 30 s; exceeding the deadline counts as threads left behind.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ThreadCount() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The files under dir that this process holds open.
std::vector<std::string> OpenFilesUnder(const std::string& dir) {
  // Canonical, so a symlinked temporary path matches the resolved link targets. The trailing slash
  // keeps a sibling folder that shares the name prefix from matching.
  const std::string prefix = fs::canonical(dir).string() + "/";
  std::vector<std::string> open;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form skips a descriptor that closes between listing and reading instead of
    // throwing.
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with(prefix)) open.push_back(target);
  }
  return open;
}

// A listening socket on 127.0.0.1:port, as another program holds it.
std::shared_ptr<void> HoldPort(int port) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  // An earlier test's connections on this port may linger in TIME_WAIT; a
  // listening holder still keeps the runtime out.
  const int on = 1;
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  // A null pointer with a deleter: releasing the last copy closes the socket and frees the port.
  return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

// A start that fails at any step returns that step's error after ending
// what the earlier steps began: no task of the runtime keeps running, no
// file of its state (database, journal, prompt database) stays open, and
// its receiver port is free again. The other steps cannot fail: the binding
// store, the active binding (a read error means not paired), the run
// context, the ingest activator up to the pipeline and the coordinator
// (the connector scan among them only when the start is cancelled right
// then), and after the daemon the upgrade coordinator and the optional
// memory bridge. The daemon's start cannot fail either: it is made to here,
// as the last step, when every other part already runs.
TEST_F(RuntimeTest, AFailedStartLeavesNothingRunningOrOpen) {
  using Held = std::vector<std::shared_ptr<void>>;
  // One way for the start to fail: arrange sets up the failure, expected checks the error, and
  // cancelled ends the context before New.
  struct Case {
    std::string name;
    // Prepares the failure in the folder given (the database is
    // Parvel/state.db under it); what it returns is held until the start
    // has failed.
    std::function<Held(const std::string& dir, Config& config)> arrange;
    std::function<bool(const base::Error&)> expected;
    bool cancelled = false;
  };
  // Builds a checker that accepts exactly the given error text.
  const auto text = [](std::string want) {
    return [want](const base::Error& err) { return err.Text() == want; };
  };
  // The lambdas capture this by reference, so each case's stored port is visible to the expected
  // check and to the bindability check after the start.
  int port = 0;  // the stored receiver port of the case running
  // The deadline timer of contexts is one thread for the whole process:
  // started here, it is not taken for a thread the runtime left behind.
  base::Context::WithTimeout(base::Context::Background(), std::chrono::hours(1)).second();
  const Case cases[] = {
      {"no default database path",
       [](const std::string&, Config& c) {
         // An empty state path together with all three variables unset leaves no default location
         // for the database.
         c.state_path.clear();
         return Held{std::make_shared<ScopedEnv>("PARVEL_STATE_DB", std::nullopt),
                     std::make_shared<ScopedEnv>("XDG_CONFIG_HOME", std::nullopt),
                     std::make_shared<ScopedEnv>("HOME", std::nullopt)};
       },
       text("neither $XDG_CONFIG_HOME nor $HOME are defined")},
      {"database folder is a file",
       [](const std::string& dir, Config&) {
         // A file named Parvel stands where the database folder must be created, so creating the
         // folder fails with ENOTDIR.
         EXPECT_TRUE(base::WriteFileAtomic(dir + "/Parvel", ""));
         return Held{};
       },
       [](const base::Error& err) { return base::IsErrno(err, ENOTDIR); }},
      {"database is not a database",
       [](const std::string& dir, Config&) {
         fs::create_directories(dir + "/Parvel");
         // 4096 bytes of x are not an SQLite header, so configuring the database fails.
         EXPECT_TRUE(base::WriteFileAtomic(dir + "/Parvel/state.db", std::string(4096, 'x')));
         return Held{};
       },
       text("configure sqlite: file is not a database")},
      {"unreadable binding record",
       [](const std::string& dir, Config&) {
         // The binding key holds text that does not parse as a binding record, and the start must
         // return ErrBindingState.
         Store(dir + "/Parvel/state.db", identity::kBindingStateKey, "not a record");
         return Held{};
       },
       [](const base::Error& err) { return base::Is(err, identity::ErrBindingState); }},
      {"invalid stored receiver port",
       [](const std::string& dir, Config&) {
         // A stored port the runtime refuses, with the given message.
         Store(dir + "/Parvel/state.db", "otel.receiver.port", "43280");
         return Held{};
       },
       text("invalid persisted OTLP receiver port")},
      {"receiver port held by another program",
       [&](const std::string& dir, Config&) {
         // The port is valid but held by a listening socket, so binding fails with EADDRINUSE.
         port = SeedReceiverPort(dir + "/Parvel/state.db");
         return Held{HoldPort(port)};
       },
       // Unchanged, so the start-up code can tell "receiver_port_in_use".
       [&](const base::Error& err) {
         // Both the errno and the exact listen text must match, with the port filled in.
         return base::IsErrno(err, EADDRINUSE) &&
                err.Text() ==
                    fmt::format("listen tcp4 127.0.0.1:{}: bind: address already in use", port);
       }},
      {"start cancelled",
       [&](const std::string& dir, Config&) {
         // A port is seeded so that the check after the start confirms it was freed.
         port = SeedReceiverPort(dir + "/Parvel/state.db");
         return Held{};
       },
       [](const base::Error& err) { return base::Is(err, base::ErrCanceled); }, true},
      {"daemon does not start",
       [&](const std::string& dir, Config& c) {
         // The fake control plane, its environment variable and the daemon hook stay held until
         // the start has failed, so the pairing parts are also running when the daemon fails.
         port = SeedReceiverPort(dir + "/Parvel/state.db");
         // Every part runs by then, the pairing coordinator included.
         auto control_plane = fakes::FakeControlPlane::Start();
         EXPECT_TRUE(control_plane);
         if (!control_plane) return Held{};
         c.binding_environment = (*control_plane)->URL();
         return Held{std::make_shared<ScopedEnv>("PARVEL_CONTROL_PLANE_URL", c.binding_environment),
                     std::shared_ptr<fakes::FakeControlPlane>(std::move(*control_plane)),
                     RuntimeTestPeer::FailDaemonStart(base::Error("daemon start failed"))};
       },
       text("daemon start failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port = 0;
    // Each case gets its own folder, so one case's state cannot affect another.
    const std::string dir = dir_ + "/" + c.name;
    fs::create_directories(dir);
    Config config = Valid();
    config.state_path = dir + "/Parvel/state.db";
    Held held = c.arrange(dir, config);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    if (c.cancelled) cancel();
    // Counted after arrange and after the context exists, so threads of the fake control plane or
    // the context are not taken for the runtime's.
    const size_t threads = ThreadCount();

    auto rt = Runtime::New(ctx, config);
    ASSERT_FALSE(rt);
    EXPECT_TRUE(c.expected(rt.error())) << rt.error().Text();
    // No file under the case folder may stay open once New has failed.
    EXPECT_EQ(OpenFilesUnder(dir), std::vector<std::string>{});
    EXPECT_TRUE(ThreadsBackTo(threads)) << ThreadCount() << " threads, " << threads << " before";
    // Releasing the holders frees the socket, environment and fake, so only the runtime could
    // still be keeping the port.
    held.clear();
    // Cases that store no port leave it at 0 and skip the check.
    if (port != 0) {
      EXPECT_TRUE(otelreceiver::ReceiverPortBindable(port));
    }
  }
}

// Only the first payload exports: confirmed true, exactly those three fields, a valid timestamp
// and a single JSON value. An unconfirmed payload, an extra field, an unparsable time, trailing
// JSON and a non-object are each refused. An export with no fields still echoes the receipt and
// expiry.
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
  // Blocks until a signal is pending, the source is closed or ctx ends. Pending signals are handed
  // out even after close; it returns false only when none is left.
  bool Next(const base::Context& ctx) override {
    // Registered before the lock is taken: an ended ctx runs it at once.
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // ctx.Done() in the predicate covers a context that ended before the wait; the OnDone callback
    // wakes a wait already in progress.
    cv_.wait(lock, [&] { return pending_ > 0 || closed_ || ctx.Done(); });
    if (pending_ == 0) return false;
    --pending_;
    ++taken_;
    // Wakes AwaitTaken, which waits on the same condition variable.
    cv_.notify_all();
    return true;
  }
  // Marks the source closed and wakes any Next so it can return false.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Ok();
  }
  // Queues one signal and wakes a waiting Next.
  void Send() {
    std::lock_guard lock(mu_);
    ++pending_;
    cv_.notify_all();
  }
  // Blocks until at least n signals have been taken by Next.
  void AwaitTaken(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return taken_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Signals sent but not yet taken by Next.
  int pending_ = 0;
  // Signals taken so far, counted for AwaitTaken.
  int taken_ = 0;
  // Set by Close; once pending_ is zero it makes Next return false.
  bool closed_ = false;
};

// Both signals must be taken through Next before Close, and Close must then let Run return.
TEST_F(RuntimeTest, WakeSignalsAreForwardedUntilClose) {
  Config config = Valid();
  auto wake = std::make_shared<ChannelWakeSource>();
  config.wake_source = wake;
  const base::Context ctx = base::Context::Background();
  auto rt = Runtime::New(ctx, config);
  ASSERT_TRUE(rt) << rt.error().Text();
  // ctx is captured by value, since it is a copy of the background context.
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
  // The router is built from the closed runtime's functions, just as the host's listener would
  // still use them.
  nativeipc::Router router((*rt)->NativeRouterConfig());
  auto ask = [&](std::string_view role, std::string operation, std::string payload) {
    nativeipc::Request request{1, "after-close", std::move(operation), std::move(payload)};
    return router.Handle(ctx, role, request);
  };
  // Status needs nothing Close ended, so it is answered without error.
  EXPECT_FALSE(ask("ui", "status.get", "").error);
  // A settings update needs the closed state store and gets an error instead.
  EXPECT_TRUE(ask("ui", "settings.update", R"({"notifications_enabled":false})").error);
  // Upgrade queries fall back to FixedFailedStatus once the state store is closed.
  EXPECT_EQ((*rt)->UpgradeStatus(ctx), upgrades::FixedFailedStatus());
  EXPECT_EQ((*rt)->RunUpgrade(ctx, "0.0.66", "1.0.5", false), upgrades::FixedFailedStatus());
  (void)ask("memory_hook", "memory.status", "");
}

}  // namespace
}  // namespace parvel::serviceapp
