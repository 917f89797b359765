// The fixture of the end-to-end tests of the service: the staged
// ParvelService started as a child process with a HOME of its own, and the
// signed clients that speak to it over its socket.
#ifndef PARVEL_TESTS_E2E_SERVICE_FIXTURE_H_
#define PARVEL_TESTS_E2E_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/process.h"
#include "internal/nativeipc/envelope.h"
#include "internal/otelreceiver/port_testing.h"
#include "internal/platform/linux/file_secure_store.h"
#include "internal/storage/database.h"
#include "internal/storage/state_store.h"
#include "tests/e2e/child.h"
#include "tests/e2e/stand_in_manager.h"
#include "tests/fakes/control_plane.h"
#include "tests/fakes/device_requests.h"
#include "tests/fakes/ingest.h"

namespace parvel::e2e {

const std::string kService = PARVEL_STAGED_SERVICE;
const std::string kPeer = PARVEL_TEST_PEER;
const std::string kProbe = PARVEL_IPC_PROBE;
// The same probe signed as the memory-hook program.
const std::string kMemoryHookProbe = PARVEL_MEMORY_HOOK_PROBE;
const std::string kNode = PARVEL_NODE;
const std::string kOtlpExporter = PARVEL_OTLP_EXPORTER_PEER;
constexpr char kStatusRequest[] =
    R"({"protocol_version":1,"request_id":"e2e-status","operation":"status.get","payload":""})";

inline bool StagedHere() { return std::string(PARVEL_INSTALL_PARENT) == PARVEL_STAGE_DIR; }

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!StagedHere()) {
      GTEST_SKIP() << "the build installs to " << PARVEL_INSTALL_PARENT
                   << ", not its stage folder; the staged service cannot start there";
    }
    auto dir = base::MakeTempDir("parvel-e2e");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::MakeDirs(home_, 0700));
    env_ = {"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C"};
    // The manager a desktop has: start-up's calls to it run in every test.
    UseReachableStandInManager(RuntimeDir(), env_);
    // The unprivileged CI run points at a readable copy of the build's root key.
    if (const char* key = std::getenv("PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE")) {
      env_.push_back(std::string("PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE=") + key);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ASSERT_TRUE(base::RemoveAll(dir_));
    }
  }

  std::string ConfigDir() const { return home_ + "/.config/Parvel"; }
  std::string ReportPath() const { return ConfigDir() + "/agent-startup.json"; }
  // The session's runtime folder, and the service's private folder in it.
  std::string RuntimeDir() const { return dir_ + "/runtime"; }
  std::string PrivateDir() const { return RuntimeDir() + "/parvel"; }
  std::string SocketPath() const { return PrivateDir() + "/com.parvel.app.agent.sock"; }
  std::string SecureStoreRoot() const { return home_ + "/.local/share/parvel/secure-store"; }
  std::string StatePath() const { return ConfigDir() + "/state.db"; }

  // Writes a value of the service's secure store.
  void PutSecret(std::string_view account, std::string_view value) {
    platform::linux_os::FileSecureStore store(SecureStoreRoot(),
                                              "com.parvel.app.agent.secure-store");
    ASSERT_TRUE(store.InitializeForeground(base::Context::Background()));
    ASSERT_TRUE(store.Put(base::Context::Background(), account, value));
  }
  std::optional<std::string> Secret(std::string_view account) {
    platform::linux_os::FileSecureStore store(SecureStoreRoot(),
                                              "com.parvel.app.agent.secure-store");
    auto value = store.Get(base::Context::Background(), account);
    if (!value) return std::nullopt;
    return std::string(value->view());
  }

  // An executable script at path (below HOME or the test folder).
  void Script(const std::string& path, const std::string& body) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", {.mode = 0755}));
  }
  // A user's file at path, its folders made as needed.
  void Write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, {.mode = 0644}));
  }

  // One query of the state database through the sqlite3 tool (waiting up to
  // 5 s for the service's writes); its output without the final line feeds.
  std::string Sql(const std::string& query) {
    auto run = base::RunCommand(base::Context::Background(), "/usr/bin/sqlite3",
                                {"-cmd", ".timeout 5000", StatePath(), query});
    EXPECT_TRUE(run) << query << ": " << (run ? "" : run.error().Text());
    if (!run) return "";
    std::string out = run->stdout_bytes;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The state store's value of key, read the same way.
  std::string StateValue(std::string_view key) {
    return Sql("SELECT value FROM state_store WHERE state_key = '" + std::string(key) + "';");
  }

  // Writes a state-store value before the first start.
  void SeedState(std::string_view key, std::string_view value) {
    auto db = storage::Open(StatePath());
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(storage::StateStore(*db).Put(base::Context::Background(), key, value));
    ASSERT_TRUE((*db)->Close());
  }
  // A receiver port from the restart band, stored before the first start: a
  // test that restarts the service keeps its port while other tests start
  // fresh receivers beside it.
  int SeedReceiverPort() {
    const int port = otelreceiver::PickFreeReceiverPort();
    EXPECT_NE(port, 0);
    SeedState("otel.receiver.port", std::to_string(port));
    return port;
  }

  std::unique_ptr<Child> Start(const std::string& program = kService,
                               std::vector<std::string> args = {}) {
    const std::string out = dir_ + "/run" + std::to_string(runs_++);
    EXPECT_TRUE(base::MakeDirs(out, 0700));
    return std::make_unique<Child>(program, args, env_, out);
  }

  // Stops service as its manager does (SIGTERM; SIGINT is a terminal's
  // Ctrl-C): whether the stop was clean, its own line and status 0.
  bool StopCleanly(Child& service, int sig = SIGTERM) {
    service.Signal(sig);
    return EndedCleanly(service, sig);
  }
  // Whether service, sent sig, ended as a stop does.
  bool EndedCleanly(Child& service, int sig = SIGTERM) {
    const std::optional<int> status = service.Wait(30s);
    const std::string err = service.Stderr();
    const std::string line = std::string("parvel-service: stopping: received ") +
                             (sig == SIGINT ? "SIGINT" : "SIGTERM") + "\n";
    EXPECT_EQ(status, 0) << err;
    EXPECT_TRUE(err.ends_with(line)) << err;
    return status == 0 && err.ends_with(line);
  }

  // One request through the signed client: (exit status, output).
  std::pair<int, std::string> Ask(const std::string& request) {
    base::ProcessOptions options;
    options.timeout = Scaled(10s);
    options.env = env_;
    auto run = base::RunProcess(
        base::Context::Background(), kPeer,
        {"--socket", SocketPath(), "--request", request, "--wait-ms", "3000"}, options);
    if (!run) return {-1, run.error().Text()};
    return {run->exit_status, run->stdout_bytes};
  }

  // Waits until the service answers "status.get"; returns the response.
  std::optional<nativeipc::Response> AwaitReady(Child& service) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(30s);
    while (std::chrono::steady_clock::now() < deadline && service.Running()) {
      auto [status, out] = Ask(kStatusRequest);
      if (status == 0 && out.starts_with("reply ")) {
        std::string bytes = out.substr(6);
        if (bytes.ends_with('\n')) bytes.pop_back();
        auto response = nativeipc::DecodeResponse(bytes);
        EXPECT_TRUE(response) << bytes;
        if (response) return *response;
        return std::nullopt;
      }
      std::this_thread::sleep_for(50ms);  // not started yet: poll again
    }
    ADD_FAILURE() << "service never answered; stderr: " << service.Stderr();
    return std::nullopt;
  }

  // One operation through the app's own client; the response envelope with
  // its payload as a JSON value, or an empty object after a failure.
  boost::json::object Probe(const std::string& operation, const std::string& payload = "",
                            const std::string& probe = kProbe) {
    base::ProcessOptions options;
    options.timeout = Scaled(20s);
    options.env = env_;
    std::vector<std::string> args{"--socket", SocketPath(), operation};
    if (!payload.empty()) args.push_back(payload);
    auto run = base::RunProcess(base::Context::Background(), probe, args, options);
    if (!run) {
      ADD_FAILURE() << operation << ": " << run.error().Text();
      return {};
    }
    if (run->exit_status != 0) {
      ADD_FAILURE() << operation << " exited " << run->exit_status << ": " << run->stdout_bytes;
      return {};
    }
    auto value = base::ParseOneJsonValue(run->stdout_bytes);
    if (!value || !value->is_object()) {
      ADD_FAILURE() << operation << " printed " << run->stdout_bytes;
      return {};
    }
    return value->as_object();
  }

  // Sends records log records to url with the pinned OpenTelemetry exporter,
  // as an assistant does: (exit status, standard error).
  std::pair<int, std::string> Export(const std::string& url, const std::string& bearer,
                                     const std::string& service_name, int records) {
    base::ProcessOptions options;
    options.timeout = Scaled(60s);
    options.max_stderr = 4096;
    auto run = base::RunProcess(base::Context::Background(), kNode,
                                {kOtlpExporter, url, bearer, service_name, std::to_string(records)},
                                options);
    if (!run) return {-1, run.error().Text()};
    return {run->exit_status, run->stderr_bytes};
  }

  // The payload of a successful response, or null (with a failure).
  static boost::json::value PayloadOf(const boost::json::object& response) {
    if (response.contains("error") || !response.contains("payload")) {
      ADD_FAILURE() << "not a successful response: " << boost::json::serialize(response);
      return nullptr;
    }
    return response.at("payload");
  }

  // "code/recovery" of an error response, or "" for a success.
  static std::string ErrorOf(const boost::json::object& response) {
    const auto* error = response.if_contains("error");
    if (error == nullptr || !error->is_object()) return "";
    const auto& e = error->as_object();
    return std::string(e.at("code").as_string()) + "/" + std::string(e.at("recovery").as_string());
  }

  std::string dir_, home_;
  std::vector<std::string> env_;
  int runs_ = 0;
};

// A text member of a JSON object, or "".
inline std::string Text(const boost::json::value& v, std::string_view key) {
  const boost::json::object* o = v.if_object();
  const boost::json::value* m = o != nullptr ? o->if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// The staged service pointed at a fake control plane on loopback: pairing
// the way a user does, and the state the service keeps.
class ControlPlaneE2ETest : public ServiceE2ETest {
 protected:
  void TearDown() override {
    StopService();
    if (fake_) {
      // Every request the service sent passed the fake's checks.
      for (const auto& r : fake_->Requests()) EXPECT_EQ(r.refusal, "") << r.path;
    }
    ServiceE2ETest::TearDown();
  }

  void StartFake(fakes::ControlPlaneOptions options = {}) {
    auto started = fakes::FakeControlPlane::Start(options);
    ASSERT_TRUE(started) << started.error().Text();
    fake_ = std::move(*started);
    env_.push_back("PARVEL_CONTROL_PLANE_URL=" + fake_->URL());
  }
  // Starts the service with env_ and waits until it answers.
  void StartService() {
    service_ = Start();
    ASSERT_TRUE(AwaitReady(*service_));
  }
  // Stops it as launchd does; it must end normally.
  void StopService() {
    if (!service_) return;
    EXPECT_TRUE(StopCleanly(*service_));
    service_.reset();
  }

  boost::json::value Call(const std::string& operation) {
    return PayloadOf(Probe(operation, "{}"));
  }

  // Asks "onboarding.status" until want holds (at most 40 s).
  boost::json::value AwaitStatus(const std::function<bool(const boost::json::value&)>& want,
                                 const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(40s);
    boost::json::value status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = Call("onboarding.status");
      if (want(status)) return status;
      std::this_thread::sleep_for(100ms);  // the app asks about once a second
    }
    ADD_FAILURE() << "no " << what << "; last status " << boost::json::serialize(status);
    return status;
  }
  boost::json::value AwaitState(std::string_view state) {
    return AwaitStatus([&](const boost::json::value& s) { return Text(s, "state") == state; },
                       "state " + std::string(state));
  }

  // Starts a pairing, approves it at the fake, and waits for "connected";
  // the installation's identifier.
  std::string PairAndConnect() {
    const boost::json::value pending = Call("onboarding.start");
    EXPECT_EQ(Text(pending, "state"), "pending") << boost::json::serialize(pending);
    const auto pairing = fake_->LastPairing();
    EXPECT_TRUE(pairing);
    if (!pairing) return "";
    EXPECT_TRUE(fake_->Approve(pairing->id));
    AwaitState("connected");
    return fake_->Pairing(pairing->id)->installation_id;
  }

  std::unique_ptr<fakes::FakeControlPlane> fake_;
  std::unique_ptr<Child> service_;
};

// A paired service that uploads: the fake control plane and a fake ingest
// on loopback, both checking every request the service sends.
class IngestE2ETest : public ControlPlaneE2ETest {
 protected:
  void TearDown() override {
    ControlPlaneE2ETest::TearDown();
    // Every upload passed the fake's checks: grant, identity, signature and,
    // for prompts, the policy header.
    if (ingest_) {
      for (const auto& r : ingest_->Requests()) EXPECT_EQ(r.refusal, "") << r.body.substr(0, 300);
    }
  }

  // Starts the fake ingest and the fake control plane, whose authorizations
  // ask for a policy sync every next_sync_seconds.
  void StartFakes(int64_t next_sync_seconds) {
    auto started = fakes::FakeIngest::Start();
    ASSERT_TRUE(started) << started.error().Text();
    ingest_ = std::move(*started);
    fakes::ControlPlaneOptions options;
    options.next_sync_seconds = next_sync_seconds;
    StartFake(options);
  }
  // Points the service about to start at endpoint (the fake ingest when
  // empty), with an upload pass every 200 ms.
  void UploadTo(const std::string& endpoint = "") {
    env_.push_back("PARVEL_INGEST_URL=" + (endpoint.empty() ? ingest_->Endpoint() : endpoint));
    env_.push_back("PARVEL_INGEST_UPLOAD_INTERVAL=200ms");
  }

  // Whether openssl verifies the upload's signature with the device's key
  // (from the service's secure store) over a signature base rebuilt here.
  bool SignedByDevice(const fakes::IngestRequest& r, const std::string& installation,
                      const std::string& device) {
    const std::string input(r.Header("Signature-Input").value_or(""));
    const std::string signature(r.Header("Signature").value_or(""));
    if (!input.starts_with("parvel=") || !signature.starts_with("parvel=:") ||
        !signature.ends_with(':')) {
      ADD_FAILURE() << "unsigned: " << input << " / " << signature;
      return false;
    }
    const std::string base =
        "\"@method\": POST\n\"@authority\": 127.0.0.1:" + std::to_string(ingest_->Port()) +
        "\n\"@path\": /v1/batches\n\"@query\": ?\n\"content-digest\": sha-256=:" +
        base::Base64Encode(fakes::SHA256(r.body)) +
        ":\n\"parvel-installation\": " + fakes::Lower(installation) +
        "\n\"parvel-device\": " + fakes::Lower(device) +
        "\n\"@signature-params\": " + input.substr(7);
    const std::string key = Secret("parvel/local-ingest/private-key").value_or("");
    if (key.size() != 64) {
      ADD_FAILURE() << "no device key";
      return false;
    }
    const std::string pem =
        "-----BEGIN PUBLIC KEY-----\n" +
        base::Base64Encode(std::string(fakes::kEd25519SPKIPrefix) + key.substr(32)) +
        "\n-----END PUBLIC KEY-----\n";
    const bool written =
        base::WriteFileAtomic(dir_ + "/device.pem", pem).has_value() &&
        base::WriteFileAtomic(dir_ + "/base.txt", base).has_value() &&
        base::WriteFileAtomic(
            dir_ + "/signature.bin",
            base::Base64Decode(signature.substr(8, signature.size() - 9)).value_or(""))
            .has_value();
    EXPECT_TRUE(written);
    auto run =
        base::RunProcess(base::Context::Background(), "/usr/bin/openssl",
                         {"pkeyutl", "-verify", "-pubin", "-inkey", dir_ + "/device.pem", "-rawin",
                          "-in", dir_ + "/base.txt", "-sigfile", dir_ + "/signature.bin"});
    return written && run && run->exit_status == 0 &&
           run->stdout_bytes.find("Signature Verified Successfully") != std::string::npos;
  }

  std::unique_ptr<fakes::FakeIngest> ingest_;
};

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_SERVICE_FIXTURE_H_
