/*
 * Exercises the XPC server over real Unix sockets, first with a fake code signing source whose
 * reported peer a test can switch at any moment, then with copies of a test client signed by a
 * real signing tool. The fixture's Start builds a server around a handler that echoes
 * "<role>:<request>", makes responses of a chosen size, reports its remaining deadline, or blocks
 * at a Gate the test controls. RawClient writes length-prefixed frames straight to the socket so
 * that requests larger than IpcConnection allows can be sent. Each test then checks replies, the
 * absence of replies, closed connections and exact standard error output.
 */
#include "internal/nativeipc/xpc_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/test_process.h"
#include "internal/platform/linux/unix_ipc.h"

namespace parvel::nativeipc {
namespace {

using platform::IpcMessage;
using platform::IpcValue;
namespace testing_process = platform::linux_os::testing;

// The peer most tests present: the app identifier under the same team as kSigningTeam, with the
// third field true. That flag is the one the "not anchored" case turns false, and this peer maps
// to the role "ui".
const platform::SigningInfo kApp{"com.parvel.app", "7QJ2LXK9VD", true, {}};

// A client on a plain socket, for frames larger than IpcConnection sends.
class RawClient {
 public:
  // The socket is created close-on-exec. A failed connect is only an EXPECT, so later Send calls
  // then fail their own ASSERTs instead of hanging.
  explicit RawClient(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating NUL too; the path must fit in sun_path, which the short temp-dir path
    // does.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void Send(const IpcMessage& m) {
    const std::string body = platform::EncodeIpcMessage(m);
    const auto n = static_cast<uint32_t>(body.size());
    // Frames carry a 4-byte big-endian length before the body. For example, a 300-byte body gets
    // the prefix 0, 0, 1, 44.
    const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                          static_cast<char>(n >> 8), static_cast<char>(n)} + body;
    // MSG_NOSIGNAL turns a write to a peer that has already closed into an error instead of
    // SIGPIPE, so the test fails rather than being killed.
    ASSERT_EQ(send(fd_.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
  }
  std::string Reply() {
    unsigned char head[4];
    if (!ReadFull(reinterpret_cast<char*>(head), 4)) return "closed";
    // Rebuilds the big-endian length from the 4 header bytes and allocates a body of exactly that
    // size to read into.
    std::string body(uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3], '\0');
    // "closed" covers both end of stream and a receive error mid-frame, matching what ReadFull
    // reports.
    if (!ReadFull(body.data(), body.size())) return "closed";
    auto m = platform::DecodeIpcMessage(body);
    return m ? m->at("response").bytes : "malformed";
  }

 private:
  // Loops because a stream socket may deliver a frame in pieces. A return of 0 (peer closed) or an
  // error ends the read as a failure.
  bool ReadFull(char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = recv(fd_.get(), p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  base::UniqueFd fd_;
};

// A handler that can be held inside until the test releases it.
class Gate {
 public:
  // Must be called before the requests that should block are sent; Enter only blocks while
  // holding_ is set.
  void Hold(size_t expected_inside) {
    std::lock_guard lock(mu_);
    holding_ = true;
    expected_ = expected_inside;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    // Notifying outside the lock wakes every thread parked in Enter. Each one rechecks holding_
    // and leaves.
    cv_.notify_all();
  }
  void WaitInside() {
    std::unique_lock lock(mu_);
    // Returns once at least expected_inside handler calls are parked, so the test knows that many
    // slots or requests are occupied.
    cv_.wait(lock, [this] { return inside_ >= expected_; });
  }
  void Enter() {
    std::unique_lock lock(mu_);
    // Counts the caller as inside and wakes WaitInside before blocking. Without that notify,
    // WaitInside could sleep forever.
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !holding_; });
    // Decremented on the way out, so a later Hold/WaitInside pair counts only the calls that are
    // still held.
    --inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  size_t expected_ = 0;
  size_t inside_ = 0;
};

class XPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-xpc-test");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    socket_ = base::JoinPath(dir_, "agent.sock");
    signing_ = std::make_shared<platform::fake::FakeCodeSigning>();
    signing_->SetDefaultPeer(kApp);
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // The default handler answers "<role>:<request>", a response of the
  // size named by a request "size=N", and holds requests "slow" at the gate.
  std::unique_ptr<XPCServer> Start(Verifier verifier = nullptr,
                                   std::shared_ptr<platform::CodeSigning> signing = nullptr) {
    auto server = XPCServer::New(
        kXPCServiceName, std::move(verifier),
        [this](const base::Context& ctx, std::string_view role,
               std::string_view request) -> std::optional<std::string> {
          // Counted for every call that reaches the handler, so a test can prove that refused
          // peers never got this far.
          ++handled_;
          if (request == "slow") gate_.Enter();
          if (request == "deadline") {
            // Time left on the context the server made, in milliseconds; the first test expects it
            // to be above 4000 and at most 5000.
            auto left = *ctx.Deadline() - base::Context::Clock::now();
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
          }
          // "size=65536" yields 65536 bytes of 'r', which lets a test sit exactly at, or one byte
          // over, the response limit.
          if (request.starts_with("size=")) return std::string(std::stoul(std::string(request.substr(5))), 'r');
          // Only the first 32 request bytes are echoed, so a 128 KiB request still gets a short,
          // checkable reply.
          return std::string(role) + ":" + std::string(request.substr(0, 32));
        },
        {.socket_path = socket_, .code_signing = signing ? signing : signing_});
    EXPECT_TRUE(server.has_value()) << server.error().Text();
    return server ? std::move(*server) : nullptr;
  }

  std::unique_ptr<platform::IpcConnection> Connect() {
    auto conn = platform::linux_os::ConnectUnix(socket_);
    EXPECT_TRUE(conn.has_value());
    return std::move(*conn);
  }

  static IpcMessage RequestMessage(std::string bytes) {
    // The one well-formed request shape: a data value under the key "request".
    return {{"request", IpcValue::Data(std::move(bytes))}};
  }

  // The reply to the next message that gets one.
  static std::string NextReply(platform::IpcConnection& conn) {
    // Blocks without a deadline, so a server that never replies hangs the test; errors come back
    // as text for the EXPECT to show.
    auto m = conn.Receive(base::Context::Background());
    if (!m) return "error: " + m.error().Text();
    return m->at("response").bytes;
  }

  std::string dir_;
  std::string socket_;
  std::shared_ptr<platform::fake::FakeCodeSigning> signing_;
  Gate gate_;
  std::atomic<int> handled_{0};
};

TEST_F(XPCServerTest, AnswersWithTheRoleOfTheSignedPeer) {
  auto server = Start();
  auto conn = Connect();
  ASSERT_TRUE(conn->Send(RequestMessage("hello")).has_value());
  EXPECT_EQ(NextReply(*conn), "ui:hello");

  // The role is derived again from the peer's current identity for each message, so the same
  // connection now answers as the outcome reporter.
  signing_->SetDefaultPeer({"com.parvel.app.outcome-reporter", "7QJ2LXK9VD", true, {}});
  ASSERT_TRUE(conn->Send(RequestMessage("again")).has_value());
  EXPECT_EQ(NextReply(*conn), "outcome_reporter:again");

  // The handler's deadline is 5 s from a fresh context.
  ASSERT_TRUE(conn->Send(RequestMessage("deadline")).has_value());
  const int left_ms = std::stoi(NextReply(*conn));
  EXPECT_GT(left_ms, 4000);
  EXPECT_LE(left_ms, 5000);
}

TEST_F(XPCServerTest, RequestsOverTheLimitsGetNoReplyAndTheConnectionStays) {
  auto server = Start();
  // RawClient is used because the third case exceeds what IpcConnection would send.
  RawClient conn(socket_);
  // Replies come back in order, so a dropped request shows as the next
  // reply belonging to the marker request after it.
  const struct {
    std::string request;
    std::string want;  // empty: no reply
  } cases[] = {
      {std::string(kXPCMaxRequestBytes, 'q'), "ui:" + std::string(32, 'q')},
      {std::string(kXPCMaxRequestBytes + 1, 'q'), ""},
      {std::string(platform::kMaxIpcMessageBytes + 10, 'q'), ""},  // skipped unread
      {"size=65536", std::string(65536, 'r')},
      {"size=65537", ""},
  };
  // Each case is followed by a marker, and replies return in order. For the case "size=65537", the
  // next reply is therefore "ui:marker", proving both that the request was dropped and that the
  // connection is still usable.
  for (const auto& c : cases) {
    conn.Send(RequestMessage(c.request));
    conn.Send(RequestMessage("marker"));
    // Only cases that expect a reply read one before the marker's reply.
    if (!c.want.empty()) {
      EXPECT_EQ(conn.Reply(), c.want) << c.request.size();
    }
    EXPECT_EQ(conn.Reply(), "ui:marker") << c.request.substr(0, 12);
  }
}

TEST_F(XPCServerTest, PeersThatFailTheSigningCheckAreClosedWithoutAByte) {
  auto server = Start();
  const struct {
    const char* name;
    std::optional<platform::SigningInfo> peer;
    IpcMessage message;
  } cases[] = {
      {"unsigned", std::nullopt, RequestMessage("x")},
      {"other team", platform::SigningInfo{"com.parvel.app", "OTHERTEAM1", true, {}}, RequestMessage("x")},
      {"not anchored", platform::SigningInfo{"com.parvel.app", "7QJ2LXK9VD", false, {}}, RequestMessage("x")},
      {"other identifier", platform::SigningInfo{"com.parvel.other", "7QJ2LXK9VD", true, {}}, RequestMessage("x")},
      {"string request", kApp, {{"request", IpcValue::String("x")}}},
      {"no request", kApp, {{"other", IpcValue::Data("x")}}},
  };
  // Each case gets its own fake signing and a fresh server. The old server is destroyed before
  // Start so that only one server serves socket_ at a time.
  for (const auto& c : cases) {
    auto fake = std::make_shared<platform::fake::FakeCodeSigning>();
    // Leaving the fake with no default peer stands for an unsigned peer.
    if (c.peer) fake->SetDefaultPeer(*c.peer);
    signing_ = fake;
    server.reset();
    server = Start(nullptr, fake);
    auto conn = Connect();
    (void)conn->Send(c.message);
    // A refused peer sees the connection end (ErrIpcClosed) and never receives a reply frame.
    auto r = conn->Receive(base::Context::Background());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), platform::ErrIpcClosed)) << c.name;
  }
  // None of the six cases reached the handler, including the two from a valid app whose message
  // was malformed.
  EXPECT_EQ(handled_.load(), 0);
}

TEST_F(XPCServerTest, SignatureThatStopsMatchingMidConnectionClosesIt) {
  auto server = Start();
  auto conn = Connect();
  ASSERT_TRUE(conn->Send(RequestMessage("one")).has_value());
  EXPECT_EQ(NextReply(*conn), "ui:one");
  // Changing the peer's reported identifier after a successful exchange shows the signing check is
  // repeated for each message, not only when the connection is accepted.
  signing_->SetDefaultPeer({"com.parvel.other", "7QJ2LXK9VD", true, {}});
  ASSERT_TRUE(conn->Send(RequestMessage("two")).has_value());
  auto r = conn->Receive(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), platform::ErrIpcClosed));
}

TEST_F(XPCServerTest, ThirtyThirdRequestGetsNoReplyWhileAllSlotsAreHeld) {
  auto server = Start();
  // Holds exactly kXPCSlots calls, so every slot is taken before the extra request is made.
  gate_.Hold(kXPCSlots);
  std::vector<std::optional<std::string>> replies(kXPCSlots);
  std::vector<std::jthread> callers;
  for (size_t i = 0; i < kXPCSlots; ++i) {
    // Calls Request directly with kRoleUI, bypassing the socket and signing checks, to test the
    // request layer alone.
    callers.emplace_back([&, i] { replies[i] = server->Request(kRoleUI, "slow"); });
  }
  gate_.WaitInside();
  const auto start = std::chrono::steady_clock::now();
  // With no slot free, Request gives up only after kXPCSlotWait, which the elapsed-time check
  // below confirms.
  EXPECT_EQ(server->Request(kRoleUI, "fast"), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kXPCSlotWait);
  gate_.Release();
  // Destroying the jthreads joins them, so replies is complete before it is read.
  callers.clear();
  for (const auto& r : replies) EXPECT_EQ(r, "ui:slow");
  // Slots were all given back.
  EXPECT_EQ(server->Request(kRoleUI, "fast"), "ui:fast");
}

TEST_F(XPCServerTest, VerifierRefusalGetsNoReply) {
  // The verifier sees the role derived for the request; refusing "ui" must not affect the memory
  // hook role.
  auto server = Start([](const base::Context&, std::string_view role) { return role != kRoleUI; });
  EXPECT_EQ(server->Request(kRoleUI, "x"), std::nullopt);
  EXPECT_EQ(server->Request(kRoleMemoryHook, "x"), "memory_hook:x");
}

TEST_F(XPCServerTest, CloseWaitsForRequestsInFlightAndRefusesNewOnes) {
  auto server = Start();
  auto conn = Connect();
  // Gate set up so one request over the socket occupies the handler while Close runs.
  gate_.Hold(1);
  ASSERT_TRUE(conn->Send(RequestMessage("slow")).has_value());
  gate_.WaitInside();

  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    server->Close();
    closed = true;
  });
  // Close has begun once a new request is refused.
  while (server->Request(kRoleUI, "probe").has_value()) std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  struct stat st{};
  // After Close has begun, the socket path no longer exists, so no new client can connect.
  EXPECT_NE(stat(socket_.c_str(), &st), 0) << "no new connections";

  gate_.Release();
  // Close could only return after Release let the held request finish.
  closer.join();
  EXPECT_TRUE(closed.load());
  // The request in flight was answered on its open connection...
  EXPECT_EQ(NextReply(*conn), "ui:slow");
  // ...and a message after Close gets no reply: the next thing the client
  // sees is the end of the connection when the server is destroyed.
  ASSERT_TRUE(conn->Send(RequestMessage("late")).has_value());
  // Destroying the server closes connections that are still open; this end of connection is the
  // only answer the "late" message receives.
  server.reset();
  auto late = conn->Receive(base::Context::Background());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(base::Is(late.error(), platform::ErrIpcClosed));
}

TEST_F(XPCServerTest, ListenerThatCannotStartIsUnavailable) {
  // A regular file already at the socket path makes listening fail, which New must report as
  // unavailable.
  ASSERT_TRUE(base::WriteFileAtomic(socket_, "not a socket").has_value());
  auto server = XPCServer::New(kXPCServiceName, nullptr, nullptr,
                               {.socket_path = socket_, .code_signing = signing_});
  ASSERT_FALSE(server.has_value());
  EXPECT_TRUE(base::Is(server.error(), ErrXPCUnavailable));
  // rfind at position 0 is a prefix check: the error text begins with ErrXPCUnavailable's message,
  // with the cause wrapped after it.
  EXPECT_EQ(server.error().Text().rfind("native XPC server unavailable", 0), 0u);
}

// A listener whose first accepts fail the way a kernel can refuse one.
class FailingListener final : public platform::IpcListener {
 public:
  FailingListener(std::unique_ptr<platform::IpcListener> inner, int failures)
      : inner_(std::move(inner)), failures_(failures) {}
  base::Result<std::unique_ptr<platform::IpcConnection>> Accept(const base::Context& ctx) override {
    // fetch_sub returns the old value. With failures set to 3 it returns 3, 2 and 1, so the first
    // three accepts fail with EPROTO; from the fourth call on, the inner listener accepts.
    if (failures_.fetch_sub(1) > 0) return base::Fail(base::SysError("accept", EPROTO));
    return inner_->Accept(ctx);
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<platform::IpcListener> inner_;
  std::atomic<int> failures_;
};

TEST_F(XPCServerTest, AcceptFailuresAreReportedAndRetried) {
  auto inner = platform::linux_os::ListenUnix(socket_);
  ASSERT_TRUE(inner.has_value());
  ::testing::internal::CaptureStderr();
  auto server = XPCServer::New(
      kXPCServiceName, nullptr,
      [](const base::Context&, std::string_view, std::string_view request) {
        return std::optional<std::string>(request);
      },
      {.socket_path = socket_, .code_signing = signing_,
       .listener = std::make_unique<FailingListener>(std::move(*inner), 3)});
  ASSERT_TRUE(server.has_value());
  // The connection waits in the backlog while the accepts fail.
  auto conn = Connect();
  ASSERT_TRUE(conn->Send(RequestMessage("hello")).has_value());
  // Reaching the reply proves the accept loop kept retrying past the failures.
  EXPECT_EQ(NextReply(*conn), "hello");
  // The server is destroyed before stderr is read, so the accept loop has written everything it
  // will write.
  server->reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Three failures produce a single report and one recovery line, not one report per failure.
  EXPECT_EQ(err,
            "parvel-daemon: IPC listener cannot accept connections: accept: protocol error; retrying\n"
            "parvel-daemon: IPC listener accepting again\n");
}

TEST_F(XPCServerTest, ConnectionsBeyondTheBoundAreClosed) {
  ::testing::internal::CaptureStderr();
  auto server = XPCServer::New(
      kXPCServiceName, nullptr,
      [](const base::Context&, std::string_view, std::string_view request) {
        return std::optional<std::string>(request);
      },
      {.socket_path = socket_, .code_signing = signing_, .max_connections = 2});
  ASSERT_TRUE(server.has_value());
  std::vector<std::unique_ptr<platform::IpcConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect());
    // Waiting for each reply ensures the server has admitted both held connections before the
    // extra ones arrive.
    ASSERT_TRUE(held.back()->Send(RequestMessage("held")).has_value());
    EXPECT_EQ(NextReply(*held.back()), "held");
  }
  for (int i = 0; i < 2; ++i) {
    auto extra = Connect();
    (void)extra->Send(RequestMessage("extra"));
    auto r = extra->Receive(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), platform::ErrIpcClosed));
  }
  // A freed place is taken again once the server has seen the close.
  held.front()->Cancel();
  std::string reply;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reply != "again" && std::chrono::steady_clock::now() < give_up) {
    auto conn = Connect();
    if (conn->Send(RequestMessage("again"))) {
      auto m = conn->Receive(base::Context::Background());
      if (m) reply = m->at("response").bytes;
    }
  }
  EXPECT_EQ(reply, "again");
  server->reset();
  // Two refused connections and the failed retries still print one line: the report is made once
  // per stretch at the bound.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "parvel-daemon: IPC connection limit of 2 reached; refusing new connections\n");
}

// Real peers: copies of the test client, signed in different ways, talking
// to a server that checks real signatures.
class XPCServerSignedPeerTest : public XPCServerTest {
 protected:
  void SetUp() override {
    XPCServerTest::SetUp();
    keys_ = base::JoinPath(dir_, "keys");
    // The keys the server trusts.
    ASSERT_EQ(Tool({"keygen", "--out", keys_}), 0);
    // A certificate for another team under the same root key.
    ASSERT_EQ(Tool({"certify", "--root-key", keys_ + "/root.key", "--team", "OTHERTEAM1", "--out",
                    base::JoinPath(dir_, "other-team")}),
              0);
    // A second, unrelated root that the server does not trust.
    ASSERT_EQ(Tool({"keygen", "--out", base::JoinPath(dir_, "other-root")}), 0);
  }

  static int Tool(std::vector<std::string> args) {
    args.insert(args.begin(), PARVEL_CODESIGN_TOOL);
    return testing_process::Run(args).exit_code;
  }

  // A copy of the test client, signed with key_dir as identifier (unsigned
  // when key_dir is empty).
  std::string Peer(const std::string& name, const std::string& key_dir, const std::string& identifier) {
    const std::string folder = base::JoinPath(dir_, name);
    EXPECT_TRUE(base::MakeDirs(folder, 0700).has_value());
    const std::string exe = base::JoinPath(folder, "parvel-ipc-test-peer");
    EXPECT_EQ(testing_process::Run({"/bin/cp", PARVEL_TEST_PEER, exe}).exit_code, 0);
    if (!key_dir.empty()) {
      // An empty key_dir skips signing and leaves the copy unsigned.
      EXPECT_EQ(Tool({"sign", "--key-dir", key_dir, "--identifier", identifier, exe}), 0);
    }
    return exe;
  }

  testing_process::ProcessResult Ask(const std::string& exe, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {exe, "--socket", socket_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Runs the copied client against this fixture's socket and captures its exit code and output.
    return testing_process::Run(argv);
  }

  std::string keys_;
};

TEST_F(XPCServerSignedPeerTest, OnlyTheTeamsThreeIdentifiersAreServed) {
  auto signing = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(keys_ + "/root.pub");
  ASSERT_TRUE(signing.has_value());
  auto server = Start(nullptr, std::move(*signing));
  const struct {
    const char* name;
    std::string key_dir;
    std::string identifier;
    std::vector<std::string> args;
    int want_exit;
    std::string want_output;
  } cases[] = {
      {"app", keys_, "com.parvel.app", {}, 0, "reply ui:ping\n"},
      {"reporter", keys_, "com.parvel.app.outcome-reporter", {"--count", "2"}, 0,
       "reply outcome_reporter:ping\nreply outcome_reporter:ping\n"},
      {"hook", keys_, "com.parvel.memory-hook", {}, 0, "reply memory_hook:ping\n"},
      {"other-id", keys_, "com.parvel.other", {}, 4, "connection closed\n"},
      {"other-team", base::JoinPath(dir_, "other-team"), "com.parvel.app", {}, 4, "connection closed\n"},
      {"other-root", base::JoinPath(dir_, "other-root"), "com.parvel.app", {}, 4, "connection closed\n"},
      {"unsigned", "", "", {}, 4, "connection closed\n"},
      {"string", keys_, "com.parvel.app", {"--string"}, 4, "connection closed\n"},
  };
  for (const auto& c : cases) {
    auto r = Ask(Peer(c.name, c.key_dir, c.identifier), c.args);
    EXPECT_EQ(r.exit_code, c.want_exit) << c.name;
    EXPECT_EQ(r.output, c.want_output) << c.name;
  }
}

TEST_F(XPCServerSignedPeerTest, TheBuildSignsItsTestClientWithItsOwnRoot) {
  // Trusts the root the build itself uses, and expects the build-signed test client to be served
  // with the "ui" role.
  auto signing = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE);
  ASSERT_TRUE(signing.has_value()) << signing.error().Text();
  auto server = Start(nullptr, std::move(*signing));
  auto r = Ask(PARVEL_TEST_PEER);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "reply ui:ping\n");
}

}  // namespace
}  // namespace parvel::nativeipc
