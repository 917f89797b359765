// The service's IPC door end to end: the real router behind the real server
// on a socket, real code signatures checked against the build's root, and
// the signed test client (and copies of it signed otherwise) as the peers.
//
// This test executable is itself signed by the build as "com.parvel.app",
// so the in-process connections below are served as the app.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/contracts/handler.h"
#include "internal/nativeipc/router.h"
#include "internal/nativeipc/xpc_server.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/test_process.h"
#include "internal/platform/linux/unix_ipc.h"

namespace parvel {
namespace {

using platform::IpcMessage;
using platform::IpcValue;
namespace testing_process = platform::linux_os::testing;

// A core that answers "status.get" with the request id it was handed, so a
// test can see the id travel from the client to the core and back.
class StatusDaemon : public contracts::ContractHandler {
 public:
  contracts::IpcResponse HandleContext(const base::Context&, const contracts::IpcRequest& r) override {
    ++calls;
    contracts::IpcResponse out{.schema_version = 1, .request_id = r.request_id, .payload = {},
                               .error = std::nullopt};
    if (r.operation != "status.get") {
      out.error = contracts::ContractError{.code = "SCHEMA_INVALID", .json_pointer = "/operation",
                                           .request_id = r.request_id, .recovery = {}};
      return out;
    }
    base::JsonWriter w;
    w.BeginObject().Key("state").String("running").Key("seen_request_id").String(r.request_id).EndObject();
    out.payload = std::move(w).Take();
    return out;
  }
  std::atomic<int> calls{0};
};

class IpcDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-ipc-door");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    socket_ = base::JoinPath(dir_, "agent.sock");
  }
  void TearDown() override {
    server_.reset();
    (void)base::RemoveAll(dir_);
  }

  void Start(std::string socket_path) {
    auto signing = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE);
    ASSERT_TRUE(signing.has_value()) << signing.error().Text();
    auto server = nativeipc::NewXPCServer(nativeipc::kXPCServiceName, nullptr, router_,
                                          {.socket_path = std::move(socket_path),
                                           .code_signing = std::move(*signing)});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
  }

  static int Tool(std::vector<std::string> args) {
    args.insert(args.begin(), PARVEL_CODESIGN_TOOL);
    return testing_process::Run(args).exit_code;
  }

  // A copy of the probe signed with the build's keys as identifier, or
  // unsigned when identifier is empty.
  std::string ProbeCopy(const std::string& name, const std::string& identifier) {
    const std::string folder = base::JoinPath(dir_, name);
    EXPECT_TRUE(base::MakeDirs(folder, 0700).has_value());
    const std::string exe = base::JoinPath(folder, "parvel-ipc-probe");
    EXPECT_EQ(testing_process::Run({"/bin/cp", PARVEL_IPC_PROBE, exe}).exit_code, 0);
    if (!identifier.empty()) {
      EXPECT_EQ(Tool({"sign", "--key-dir", PARVEL_CODESIGN_KEY_DIR, "--identifier", identifier, exe}), 0);
    }
    return exe;
  }

  std::string dir_;
  std::string socket_;
  StatusDaemon daemon_;
  nativeipc::Router router_{[this] {
    nativeipc::RouterConfig config;
    config.daemon = &daemon_;
    config.service_version = "1.2.3";
    return config;
  }()};
  std::unique_ptr<nativeipc::XPCServer> server_;
};

TEST_F(IpcDoorTest, TheSignedAppIsAnsweredAndEveryoneElseIsClosedWithoutAByte) {
  Start(socket_);
  const struct {
    const char* name;
    std::string exe;
    int want_exit;
    std::string want_error;  // for an answered request: the native error code, "" for success
  } cases[] = {
      {"app", PARVEL_IPC_PROBE, 0, ""},
      // A role that may not ask is answered with an error, not dropped.
      {"outcome reporter", ProbeCopy("reporter", "com.parvel.app.outcome-reporter"), 0,
       "incompatible_version"},
      {"other identifier", ProbeCopy("other", "com.parvel.other"), 4, ""},
      {"unsigned", ProbeCopy("unsigned", ""), 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing_process::Run({c.exe, "--socket", socket_, "--timeout", "10", "status.get", "{}"});
    ASSERT_EQ(r.exit_code, c.want_exit) << r.output;
    if (c.want_exit == 4) {
      EXPECT_EQ(r.output, "connection closed\n");
      continue;
    }
    ASSERT_TRUE(r.output.ends_with("}\n")) << r.output;
    ASSERT_EQ(r.output.find('\n'), r.output.size() - 1) << "one line";
    const boost::json::object reply = boost::json::parse(r.output).as_object();
    EXPECT_EQ(reply.at("protocol_version").as_int64(), 1);
    EXPECT_EQ(reply.at("agent_version").as_string(), "1.2.3");
    const std::string id(reply.at("request_id").as_string());
    EXPECT_EQ(id.size(), 36u) << "a fresh UUID";
    if (c.want_error.empty()) {
      EXPECT_FALSE(reply.contains("error"));
      // The payload is shown as JSON, and the core saw the client's own id.
      const auto& payload = reply.at("payload").as_object();
      EXPECT_EQ(payload.at("state").as_string(), "running");
      EXPECT_EQ(payload.at("seen_request_id").as_string(), id);
    } else {
      EXPECT_FALSE(reply.contains("payload"));
      EXPECT_EQ(reply.at("error").at("code").as_string(), c.want_error);
      EXPECT_EQ(reply.at("error").at("recovery").as_string(), "replace_application");
    }
  }
  EXPECT_EQ(daemon_.calls.load(), 1) << "only the app's request reached the core";
}

TEST_F(IpcDoorTest, WithoutASocketTheProbeFindsTheServicesOwnEndpoint) {
  const std::string runtime = base::JoinPath(dir_, "run");
  ASSERT_TRUE(base::MakeDirs(runtime, 0700).has_value());
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
  Start("");  // the service's default path under XDG_RUNTIME_DIR
  auto r = testing_process::Run({PARVEL_IPC_PROBE, "--timeout", "10", "status.get", "{}"});
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(R"("state":"running")"), std::string::npos) << r.output;
}

TEST_F(IpcDoorTest, TheProbeReportsSilence) {
  // A server that takes every request and never answers: the probe gives up
  // after its own time-out.
  auto signing = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE);
  ASSERT_TRUE(signing.has_value());
  auto silent = nativeipc::XPCServer::New(
      nativeipc::kXPCServiceName, nullptr,
      [](const base::Context&, std::string_view, std::string_view) { return std::optional<std::string>(); },
      {.socket_path = socket_, .code_signing = std::move(*signing)});
  ASSERT_TRUE(silent.has_value());
  auto r = testing_process::Run({PARVEL_IPC_PROBE, "--socket", socket_, "--timeout", "0.3", "status.get"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "no reply\n");
}

TEST_F(IpcDoorTest, RefusedEnvelopesGetNoReplyAndTheConnectionKeepsBeingServed) {
  Start(socket_);
  auto conn = platform::linux_os::ConnectUnix(socket_);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  const std::string over_limit = base::Base64Encode(std::string(nativeipc::kMaxPayloadBytes + 1, '7'));
  const struct {
    const char* name;
    std::string envelope;
  } refused[] = {
      {"protocol version 2", R"({"protocol_version":2,"request_id":"r","operation":"status.get","payload":""})"},
      {"unknown key",
       R"({"protocol_version":1,"request_id":"r","operation":"status.get","payload":"","trace":"t"})"},
      {"payload over 65536 bytes",
       R"({"protocol_version":1,"request_id":"r","operation":"status.get","payload":")" + over_limit + R"("})"},
  };
  int n = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Replies come in order on one connection: the next reply belonging to
    // the good request after the refused one shows that the refused one got
    // none and that the connection and the server went on.
    const std::string id = "good-" + std::to_string(++n);
    ASSERT_TRUE((*conn)->Send({{"request", IpcValue::Data(c.envelope)}}).has_value());
    ASSERT_TRUE((*conn)->Send({{"request", IpcValue::Data(R"({"protocol_version":1,"request_id":")" + id +
                                                         R"(","operation":"status.get","payload":""})")}})
                    .has_value());
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto reply = (*conn)->Receive(ctx);
    cancel();
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    auto response = nativeipc::DecodeResponse(reply->at("response").bytes);
    ASSERT_TRUE(response.has_value()) << response.error().Text();
    EXPECT_EQ(response->request_id, id);
    EXPECT_FALSE(response->error.has_value());
  }
  // Refused envelopes never reached the core.
  EXPECT_EQ(daemon_.calls.load(), n);
}

}  // namespace
}  // namespace parvel
