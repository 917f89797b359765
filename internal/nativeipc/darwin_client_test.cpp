/*
 * Exercises DarwinClient with XPCTransport in two ways. The first uses a fake IpcClient that gives
 * one fixed reply and records each call. The second uses a real Unix socket served by a
 * ScriptedServer, which answers its single connection from a thread. The fake cases check the
 * exact request bytes and options, refusals made before connecting, the mapping of transport
 * errors to status numbers and the strict reading of replies. The socket cases check failures as
 * they arrive over the wire, a context deadline against a silent server, and the refusal of peers
 * whose signing does not meet the requirement.
 */
#include "internal/nativeipc/darwin_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/fake/fake_ipc_client.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/unix_ipc.h"
#include "internal/platform/linux/unix_ipc_client.h"

namespace parvel::nativeipc {
namespace {

using namespace std::chrono_literals;
using platform::IpcMessage;
using platform::IpcValue;

// The signing the fake reports for the listening peer in the socket tests. Its identifier and team
// meet kServicePeerRequirement, and its last field is true, which the not-anchored stranger below
// sets to false.
const platform::SigningInfo kService{"com.parvel.app.agent", "7QJ2LXK9VD", true};
const std::string kOK = R"({"protocol_version":1,"request_id":"outcome-reporter",)"
                        R"("agent_version":"1.0.5","payload":"eyJvayI6dHJ1ZX0="})";  // {"ok":true}

// Defaults to a background context and an empty-object payload, always with the same operation.
base::Result<contracts::IpcResponse> CallThrough(
    std::shared_ptr<platform::IpcClient> client,
    const base::Context& ctx = base::Context::Background(), std::string_view payload = "{}") {
  return DarwinClient(XPCTransport(std::move(client))).Call(ctx, "outcome.pr.record", payload);
}

// Folds success into the text "succeeded", so each case compares a single string.
std::string ErrorText(const base::Result<contracts::IpcResponse>& r) {
  return r ? "succeeded" : r.error().Text();
}

// The fake answers every call with the same reply, whatever was sent.
std::shared_ptr<platform::fake::FakeIpcClient> Answering(base::Result<std::string> reply) {
  return std::make_shared<platform::fake::FakeIpcClient>(
      [reply](const base::Context&, const platform::IpcCallOptions&, std::string_view) {
        return reply;
      });
}

TEST(DarwinClientTest, SendsOneEnvelopeToTheServiceOfTheTeam) {
  auto client = Answering(kOK);
  auto got = CallThrough(client, base::Context::Background(), R"({"a":1})");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->schema_version, 1u);
  EXPECT_EQ(got->request_id, "outcome-reporter");
  EXPECT_EQ(got->payload, R"({"ok":true})");
  EXPECT_FALSE(got->error);

  const auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].options.service_name, "com.parvel.app.agent");
  EXPECT_EQ(calls[0].options.requirement,
            "anchor apple generic and certificate leaf[subject.OU] = \"7QJ2LXK9VD\" and "
            "identifier \"com.parvel.app.agent\"");
  EXPECT_EQ(calls[0].options.max_request_bytes, 65536u);
  EXPECT_EQ(calls[0].options.max_response_bytes, 65536u);
  // The payload travels base64-encoded inside a compact envelope with its fields in this order, so
  // the request bytes can be compared exactly.
  EXPECT_EQ(calls[0].request, R"({"protocol_version":1,"request_id":"outcome-reporter",)"
                              R"("operation":"outcome.pr.record","payload":"eyJhIjoxfQ=="})");
}

TEST(DarwinClientTest, RequestsRefusedBeforeAnyConnection) {
  auto client = Answering(kOK);
  DarwinClient darwin(XPCTransport(client));
  const auto ctx = base::Context::Background();
  // Operation checks come first: an empty operation and one of 129 characters are both invalid
  // requests.
  EXPECT_EQ(ErrorText(darwin.Call(ctx, "", "{}")), "invalid native request");
  EXPECT_EQ(ErrorText(darwin.Call(ctx, std::string(129, 'o'), "{}")), "invalid native request");
  // A 65,537-character operation is refused as an invalid request, not as too large, because the
  // operation's own limit is hit first.
  EXPECT_EQ(ErrorText(darwin.Call(ctx, std::string(65537, 'p'), "{}")), "invalid native request");
  EXPECT_EQ(ErrorText(darwin.Call(ctx, "op", std::string(65537, ' '))), "native payload too large");
  // A payload within its own limit whose encoded request is over the cap.
  EXPECT_EQ(ErrorText(darwin.Call(ctx, "op", std::string(65536, ' '))), "native payload too large");
  // With operation "op", the envelope around the payload's base64 takes 84 bytes. 49,100 bytes
  // encode to 65,468 characters, 65,552 in all, which is over 65,536. The 48,999 bytes below
  // encode to 65,332, 65,416 in all, which fits.
  EXPECT_EQ(ErrorText(darwin.Call(ctx, "op", std::string(49100, ' '))), "native payload too large");
  // None of the refusals above reached the fake.
  EXPECT_TRUE(client->Calls().empty());

  // 128 characters of two bytes each, and the largest payload that fits.
  std::string op;
  // Two bytes per character makes 256 bytes, which is accepted because the limit counts
  // characters, not bytes.
  for (int i = 0; i < 128; ++i) op += "\xc3\xa9";
  EXPECT_TRUE(darwin.Call(ctx, op, "{}"));
  EXPECT_TRUE(darwin.Call(ctx, "op", std::string(48999, ' ')));
  EXPECT_EQ(client->Calls().size(), 2u);
  for (const auto& call : client->Calls()) EXPECT_LE(call.request.size(), 65536u);

  // A default-constructed transport is empty.
  EXPECT_EQ(ErrorText(DarwinClient(DarwinClient::Transport{}).Call(ctx, "op", "{}")),
            "native Service transport unavailable");
}

// An error the client does not recognise, like the raw receive error, falls to status 4.
TEST(DarwinClientTest, TransportFailuresKeepTheirStatusNumbers) {
  struct Case {
    base::Error failure;
    std::string want;
  };
  const Case cases[] = {
      {platform::ErrIpcTooLarge, "native XPC unavailable (2)"},
      {platform::ErrIpcNoResponseData, "native XPC unavailable (2)"},
      {platform::ErrIpcEndpointUnavailable, "native XPC unavailable (3)"},
      {platform::ErrIpcServiceAbsent, "native XPC unavailable (4)"},
      {platform::ErrIpcPeerRefused, "native XPC unavailable (4)"},
      {platform::ErrIpcClosed, "native XPC unavailable (4)"},
      {base::Error("recv: Input/output error"), "native XPC unavailable (4)"},
      {platform::ErrIpcRequirementUnusable, "native XPC unavailable (6)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(CallThrough(Answering(base::Fail(c.failure)))), c.want) << c.failure.Text();
  }
}

// Trailing whitespace is accepted, but a second value or stray text is not. Unknown members at
// either level, another or an empty request id, another protocol version, an agent_version over
// 128 characters, an empty code or recovery, and a non-object all make the envelope invalid. A
// payload that is not padded standard base64 is reported as an invalid payload instead.
TEST(DarwinClientTest, RepliesAreCheckedStrictly) {
  const std::string head = R"({"protocol_version":1,"request_id":"outcome-reporter")";
  struct Case {
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"", "invalid native response"},
      {kOK + " ", "succeeded"},
      {kOK + " {}", "invalid native response"},
      {kOK + "x", "invalid native response"},
      {head + R"(,"payload":"e30=","extra":1})", "invalid native response"},
      {R"({"protocol_version":1,"request_id":"other","payload":"e30="})",
       "invalid native response"},
      {R"({"protocol_version":1,"request_id":"","payload":"e30="})", "invalid native response"},
      {R"({"protocol_version":2,"request_id":"outcome-reporter","payload":"e30="})",
       "invalid native response"},
      {head + R"(,"agent_version":")" + std::string(129, 'v') + R"("})", "invalid native response"},
      {head + R"(,"error":{"code":"network_unavailable","recovery":""}})",
       "invalid native response"},
      {head + R"(,"error":{"code":"","recovery":"retry"}})", "invalid native response"},
      {head + R"(,"error":{"code":"x","recovery":"retry","more":1}})", "invalid native response"},
      {head + R"(,"payload":"e30"})", "invalid native payload"},
      {head + R"(,"payload":"!!!!"})", "invalid native payload"},
      {"[1]", "invalid native response"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(CallThrough(Answering(c.reply))), c.want) << c.reply;
  }

  // A well-formed error reply is a successful call whose result carries the error and an empty
  // payload.
  auto refused = CallThrough(Answering(
      head + R"(,"agent_version":"1","error":{"code":"network_unavailable","recovery":"retry"}})"));
  ASSERT_TRUE(refused) << refused.error().Text();
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, "network_unavailable");
  EXPECT_EQ(refused->error->recovery, "retry");
  EXPECT_TRUE(refused->error->json_pointer.empty());
  EXPECT_TRUE(refused->payload.empty());

  // A transport of its own may hand over a payload larger than the wire's.
  DarwinClient large([](const base::Context&, const Request&) -> base::Result<Response> {
    Response r;
    r.request_id = "outcome-reporter";
    r.payload = std::string(65537, '1');
    return r;
  });
  EXPECT_EQ(ErrorText(large.Call(base::Context::Background(), "op", "{}")),
            "native payload too large");
}

// A service at a socket of its own that answers the one connection it gets
// as its script says.
class ScriptedServer {
 public:
  // kReply and kMessage both send the given message, kClose cancels the connection once the
  // request is in, and kSilence reads the request and never answers.
  enum class Act { kReply, kMessage, kClose, kSilence };

  // Listening starts before the constructor returns, so a client created right after finds the
  // socket; the thread accepts a single connection.
  ScriptedServer(const std::string& path, Act act, IpcMessage reply = {}) {
    auto listener = platform::linux_os::ListenUnix(path);
    EXPECT_TRUE(listener) << listener.error().Text();
    if (!listener) return;
    listener_ = std::move(*listener);
    std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
    thread_ = std::jthread([this, act, reply = std::move(reply)] {
      auto conn = listener_->Accept(ctx_);
      if (!conn) return;
      auto request = (*conn)->Receive(ctx_);
      if (request) {
        // Recorded only when a request message arrived.
        received_ = request->at("request").bytes;
        if (act == Act::kClose) (*conn)->Cancel();
        if (act == Act::kReply || act == Act::kMessage) (void)(*conn)->Send(reply);
      }
      // Until the client hangs up.
      while ((*conn)->Receive(ctx_)) {
      }
    });
  }
  // The body runs before the members are destroyed, so the context is cancelled and the listener
  // closed before the jthread joins. The jthread is declared last and so is destroyed first.
  ~ScriptedServer() {
    if (cancel_) cancel_();
    if (listener_) listener_->Close();
  }

  // What the client sent, once it has hung up.
  std::optional<std::string> Received() {
    // Joining waits for the thread to end, which after a connection means after the client has
    // hung up.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::unique_ptr<platform::IpcListener> listener_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::optional<std::string> received_;
  std::jthread thread_;
};

// The reply shape the client reads is the bytes as data under "response"; the connection cases
// vary both the type and the key.
IpcMessage ResponseMessage(std::string bytes) {
  IpcMessage m;
  m.emplace("response", IpcValue::Data(std::move(bytes)));
  return m;
}

class DarwinClientSocketTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory and socket path, plus a fake signing that presents
  // kService as the peer.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-darwin-client");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    path_ = base::JoinPath(dir_, "agent.sock");
    signing_ = std::make_shared<platform::fake::FakeCodeSigning>();
    signing_->SetDefaultPeer(kService);
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::shared_ptr<platform::IpcClient> Client(
      std::shared_ptr<platform::CodeSigning> signing = nullptr) {
    // Uses the fixture's signing unless another is given.
    return std::make_shared<platform::linux_os::UnixIpcClient>(signing ? signing : signing_, path_);
  }

  std::string dir_, path_;
  std::shared_ptr<platform::fake::FakeCodeSigning> signing_;
};

TEST_F(DarwinClientSocketTest, AnswerOverTheSocket) {
  ScriptedServer server(path_, ScriptedServer::Act::kReply, ResponseMessage(kOK));
  auto got = CallThrough(Client());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->payload, R"({"ok":true})");
  auto received = server.Received();
  ASSERT_TRUE(received);
  EXPECT_NE(received->find(R"("request_id":"outcome-reporter")"), std::string::npos) << *received;
}

TEST_F(DarwinClientSocketTest, FailuresOfTheConnection) {
  const std::string head = R"({"protocol_version":1,"request_id":"outcome-reporter","payload":")";
  // Sized to exactly 65,537 bytes: the head, the A's and the two closing characters, which is one
  // byte over the response cap.
  const std::string too_large = head + std::string(65537 - head.size() - 2, 'A') + "\"}";
  ASSERT_EQ(too_large.size(), 65537u);
  IpcMessage string_response;
  string_response.emplace("response", IpcValue::String(kOK));
  IpcMessage other_key;
  other_key.emplace("reply", IpcValue::Data(kOK));
  struct Case {
    std::string name;
    ScriptedServer::Act act;
    IpcMessage reply;
    std::string want;
  };
  const Case cases[] = {
      {"early close", ScriptedServer::Act::kClose, {}, "native XPC unavailable (4)"},
      {"reply of 65,537 bytes", ScriptedServer::Act::kReply, ResponseMessage(too_large),
       "native XPC unavailable (2)"},
      {"response as text", ScriptedServer::Act::kMessage, string_response,
       "native XPC unavailable (2)"},
      {"no response", ScriptedServer::Act::kMessage, other_key, "native XPC unavailable (2)"},
      {"unknown member", ScriptedServer::Act::kReply,
       ResponseMessage(R"({"protocol_version":1,"request_id":"outcome-reporter","x":1})"),
       "invalid native response"},
      {"second value", ScriptedServer::Act::kReply, ResponseMessage(kOK + kOK),
       "invalid native response"},
      {"other request id", ScriptedServer::Act::kReply,
       ResponseMessage(R"({"protocol_version":1,"request_id":"e2e","payload":"e30="})"),
       "invalid native response"},
      {"empty recovery", ScriptedServer::Act::kReply,
       ResponseMessage(R"({"protocol_version":1,"request_id":"outcome-reporter",)"
                       R"("error":{"code":"network_unavailable","recovery":""}})"),
       "invalid native response"},
      {"empty reply", ScriptedServer::Act::kReply, ResponseMessage(""), "invalid native response"},
  };
  // Each case gets a new server, and each server must have received the request before the client
  // failed.
  for (const auto& c : cases) {
    ScriptedServer server(path_, c.act, c.reply);
    EXPECT_EQ(ErrorText(CallThrough(Client())), c.want) << c.name;
    EXPECT_TRUE(server.Received()) << c.name;
  }
}

TEST_F(DarwinClientSocketTest, SilenceEndsWithTheContext) {
  ScriptedServer server(path_, ScriptedServer::Act::kSilence);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  // The server never answers, so only the 300 ms deadline ends the call, and the error is the
  // context's own rather than a status number.
  auto got = CallThrough(Client(), ctx);
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().Text();
  EXPECT_EQ(got.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(server.Received());
}

TEST_F(DarwinClientSocketTest, NoServiceAndStrangers) {
  // No server is listening at all.
  EXPECT_EQ(ErrorText(CallThrough(Client())), "native XPC unavailable (4)");

  // The client checks the peer before sending, so a refused server never receives a request.
  auto stranger = [&](std::shared_ptr<platform::CodeSigning> signing, const std::string& name) {
    ScriptedServer server(path_, ScriptedServer::Act::kReply, ResponseMessage(kOK));
    EXPECT_EQ(ErrorText(CallThrough(Client(std::move(signing)))), "native XPC unavailable (4)")
        << name;
    EXPECT_FALSE(server.Received()) << name << ": the stranger received a request";
  };
  // The product's app, and a look-alike of another team.
  auto app = std::make_shared<platform::fake::FakeCodeSigning>();
  app->SetDefaultPeer({"com.parvel.app", "7QJ2LXK9VD", true});
  stranger(app, "app");
  auto other_team = std::make_shared<platform::fake::FakeCodeSigning>();
  other_team->SetDefaultPeer({"com.parvel.app.agent", "OTHERTEAM1", true});
  stranger(other_team, "other team");
  auto unanchored = std::make_shared<platform::fake::FakeCodeSigning>();
  unanchored->SetDefaultPeer({"com.parvel.app.agent", "7QJ2LXK9VD", false});
  stranger(unanchored, "not anchored");
  // A fake with no default peer set stands for unsigned code.
  stranger(std::make_shared<platform::fake::FakeCodeSigning>(), "unsigned");
  // The real check: this test program is not signed code at all.
  auto real =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE);
  ASSERT_TRUE(real) << real.error().Text();
  stranger(std::move(*real), "unsigned, checked for real");
}

TEST_F(DarwinClientSocketTest, UnusableSetUpAndEndpoint) {
  ScriptedServer server(path_, ScriptedServer::Act::kReply, ResponseMessage(kOK));
  // Without any code signing, the requirement is unusable, which gives status 6.
  auto no_signing = std::make_shared<platform::linux_os::UnixIpcClient>(nullptr, path_);
  EXPECT_EQ(ErrorText(CallThrough(no_signing)), "native XPC unavailable (6)");
  auto too_long =
      std::make_shared<platform::linux_os::UnixIpcClient>(signing_, "/" + std::string(200, 'p'));
  EXPECT_EQ(ErrorText(CallThrough(too_long)), "native XPC unavailable (3)");
}

}  // namespace
}  // namespace parvel::nativeipc
