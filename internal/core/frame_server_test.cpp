/*
 * Tests the length-prefixed frames and the local frame server end to end. Each Dial makes a UNIX
 * socket pair, pushes one end into the listener that ServeWithHandler accepts from, and keeps the
 * other end for the client. A FixedAuthenticator issues numbered challenges and accepts "proof:"
 * plus the challenge. The Server fixture runs the serve loop on its own thread, and tests end it
 * through the daemon or the context.
 */
#include "internal/core/frame_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

namespace parvel::core {
namespace {

using namespace std::chrono_literals;

// A stream over one end of a socket pair, with a deadline enforced by poll.
class SocketConnection : public LocalConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  // Owns fd from construction; the destructor closes it if Close has not.
  ~SocketConnection() override { Close(); }

  // Waits for readability within the deadline, then does one read; a result of 0 is passed on as
  // the end of the stream.
  base::Result<size_t> Read(std::span<char> buf) override {
    PARVEL_RETURN_IF_ERROR(Wait(POLLIN));
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::SysError("read", errno));
    return static_cast<size_t>(n);
  }
  base::Result<size_t> Write(std::string_view bytes) override {
    PARVEL_RETURN_IF_ERROR(Wait(POLLOUT));
    // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) return base::Fail(base::SysError("write", errno));
    return static_cast<size_t>(n);
  }
  base::Status SetDeadline(std::chrono::steady_clock::time_point deadline) override {
    deadline_ = deadline;
    return base::Ok();
  }
  void Close() override {
    // The exchange lets only the first caller, the destructor included, shut down and close the
    // descriptor.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR), ::close(fd_);
  }

 private:
  // Polls in a loop until the descriptor is ready; without a deadline it waits forever, with one
  // it waits the remaining milliseconds.
  base::Status Wait(short events) {
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ -
                                                                          std::chrono::steady_clock::now());
        // A poll that timed out loops back here and fails now. Example: 150ms left polls for 150,
        // then finds 0ms or less.
        if (left <= 0ms) return base::Fail("i/o timeout");
        timeout = static_cast<int>(left.count());
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return base::Ok();
      // EINTR retries with the remaining time recomputed; a timeout (r == 0) also loops.
      if (r < 0 && errno != EINTR) return base::Fail(base::SysError("poll", errno));
    }
  }
  int fd_;
  std::atomic<bool> closed_{false};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class PairListener : public LocalListener {
 public:
  // Blocks until a pushed descriptor or Close; once closed it fails even if descriptors are
  // queued.
  base::Result<std::unique_ptr<LocalConnection>> Accept() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return base::Fail(ErrListenerClosed);
    int fd = pending_.front();
    pending_.pop_front();
    return std::make_unique<SocketConnection>(fd);
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Descriptors that were never accepted have no owner, so they are closed here.
    for (int fd : pending_) ::close(fd);
    pending_.clear();
    cv_.notify_all();
  }
  void Push(int fd) {
    std::lock_guard lock(mu_);
    pending_.push_back(fd);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> pending_;
  bool closed_ = false;
};

// The test transport: Dial makes a socket pair and hands one end to the
// listener.
class PairTransport : public LocalTransport {
 public:
  base::Status Cleanup() override {
    ++cleanups;
    return base::Ok();
  }
  base::Result<std::unique_ptr<LocalConnection>> Dial(const base::Context&) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Fail(base::SysError("socketpair", errno));
    }
    // Blocks until Listen has run on the server thread, so listener is set before Push uses it.
    listener_ready.wait();
    // The server gets fds[0] through Accept; the client keeps fds[1].
    listener->Push(fds[0]);
    return std::make_unique<SocketConnection>(fds[1]);
  }
  std::string Endpoint() const override { return "pair"; }
  base::Result<std::unique_ptr<LocalListener>> Listen() override {
    auto l = std::make_unique<PairListener>();
    listener = l.get();
    listener_ready.count_down();
    return l;
  }
  PairListener* listener = nullptr;
  std::latch listener_ready{1};
  std::atomic<int> cleanups{0};
};

class FixedAuthenticator : public LocalAuthenticator {
 public:
  base::Result<LocalChallenge> IssueChallenge() override {
    // Challenges run "c-1", "c-2", … and each expires kDefaultChallengeTTL from now.
    return LocalChallenge{"c-" + std::to_string(++issued), base::Now() + kDefaultChallengeTTL};
  }
  base::Result<std::string> Sign(std::string_view challenge) override {
    return "proof:" + std::string(challenge);
  }
  base::Status Verify(std::string_view challenge, std::string_view proof) override {
    // Accepts exactly "proof:" followed by the challenge.
    if (proof != "proof:" + std::string(challenge)) return base::Fail("bad proof");
    return base::Ok();
  }
  std::atomic<int> issued{0};
};

// In-memory stream for the frame functions.
class Buffer : public StreamReader, public StreamWriter {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    // Reads from pos onward; at the end it copies nothing and returns 0, which the frame code
    // reads as the end of the stream.
    size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view bytes) override {
    // max_write caps each write; 0 makes every write move no bytes.
    size_t n = std::min(bytes.size(), max_write);
    data.append(bytes.substr(0, n));
    return n;
  }
  std::string data;
  size_t pos = 0;
  size_t max_write = SIZE_MAX;
};

// Big-endian length prefix, e.g. Prefix(1) is bytes 00 00 00 01 and Prefix(65537) is 00 01 00 01.
std::string Prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A JSON string value of exactly n bytes in all.
std::string JsonOfSize(size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

TEST(Frames, Sizes) {
  Buffer b;
  EXPECT_TRUE(WriteFrame(b, std::string_view("1")));
  // A body of exactly kMaxFrameSize is accepted; one byte more is not.
  EXPECT_TRUE(WriteFrame(b, std::string_view(JsonOfSize(kMaxFrameSize))));
  EXPECT_TRUE(
      base::Is(WriteFrame(b, std::string_view(JsonOfSize(kMaxFrameSize + 1))).error(), ErrFrameTooLarge));
  EXPECT_TRUE(base::Is(WriteFrame(b, std::string_view("")).error(), ErrFrameTooLarge));
  EXPECT_EQ(b.data.substr(0, 5), Prefix(1) + "1");
  auto one = ReadFrameBody(b);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "1");
  auto big = ReadFrameBody(b);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxFrameSize);

  Buffer over;
  // The prefix announces kMaxFrameSize + 1, so the reader must refuse before reading the body.
  over.data = Prefix(kMaxFrameSize + 1) + JsonOfSize(kMaxFrameSize + 1);
  EXPECT_TRUE(base::Is(ReadFrameBody(over).error(), ErrFrameTooLarge));
  EXPECT_EQ(over.pos, 4u);  // nothing read past the prefix
  Buffer zero;
  zero.data = Prefix(0);
  EXPECT_TRUE(base::Is(ReadFrameBody(zero).error(), ErrFrameTooLarge));
  Buffer cut;
  cut.data = Prefix(10) + "{}";
  // Ten bytes announced but two present: the reader hits the end of the stream mid-body.
  EXPECT_TRUE(base::Is(ReadFrameBody(cut).error(), ErrUnexpectedEOF));
  Buffer stuck;
  // A writer that moves no bytes and reports no error must not loop forever.
  stuck.max_write = 0;
  EXPECT_TRUE(base::Is(WriteFrame(stuck, std::string_view("1")).error(), ErrShortWrite));
}

TEST(Frames, StrictRecords) {
  // In order: a second value after the first, an unknown member, truncated JSON, and a number too
  // large for a double; each must give ErrInvalidFrame.
  for (std::string body : {R"({"schema_version":1,"request_id":"a","operation":"status.get"} {})",
                           R"({"schema_version":1,"request_id":"a","operation":"status.get","x":1})", "{",
                           // no JSON text could carry this payload on
                           R"({"schema_version":1,"request_id":"a","operation":"status.get","payload":{"x":1e400}})"}) {
    Buffer b;
    b.data = Prefix(static_cast<uint32_t>(body.size())) + body;
    contracts::IpcRequest request;
    EXPECT_TRUE(base::Is(ReadFrame(b, request).error(), ErrInvalidFrame)) << body;
  }
  Buffer b;
  // A round trip through the record form of WriteFrame and ReadFrame.
  ASSERT_TRUE(WriteFrame(b, contracts::IpcRequest{1, "a", "status.get", "{}"}));
  contracts::IpcRequest request;
  ASSERT_TRUE(ReadFrame(b, request));
  EXPECT_EQ(request.operation, "status.get");
  EXPECT_EQ(request.payload, "{}");
}

struct Server {
  // timeout becomes the daemon's request_timeout; log output is discarded.
  explicit Server(std::chrono::nanoseconds timeout = 5s) {
    DaemonConfig config;
    config.version = "1.0.5";
    config.request_timeout = timeout;
    config.log_writer = [](std::string_view) {};
    daemon = NewDaemon(config);
    (void)daemon->Start();
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
  }
  // A null handler leaves requests to the daemon's dispatcher.
  void Run(FrameHandler handler = nullptr) {
    thread =
        std::thread([this, handler] { result = ServeWithHandler(ctx, *daemon, transport, auth, handler); });
  }
  // Cancelling the context ends the serve loop so the join returns even when a test did not stop
  // it.
  ~Server() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<Daemon> daemon;
  PairTransport transport;
  FixedAuthenticator auth;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::thread thread;
  base::Status result;
};

struct ChallengeRead {
  std::string challenge, expires_at, kind;
};
// ReadFrame refuses unknown members, so a challenge frame with any member beyond these three fails
// to read.
base::Status ReadJson(const boost::json::value& in, ChallengeRead& out, base::UnknownMembers unknown) {
  return base::ReadJsonObject(in,
                              {{"challenge", base::JsonString(out.challenge)},
                               {"expires_at", base::JsonString(out.expires_at)},
                               {"kind", base::JsonString(out.kind)}},
                              unknown);
}

// Runs the client side of one exchange; answer_kind and echo let a test
// misbehave.
base::Result<contracts::IpcResponse> Exchange(LocalConnection& c, std::string answer_kind = "auth.response",
                                              std::string echo = {}) {
  ChallengeRead challenge;
  PARVEL_RETURN_IF_ERROR(ReadFrame(c, challenge));
  EXPECT_EQ(challenge.kind, "auth.challenge");
  EXPECT_TRUE(base::ParseRFC3339(challenge.expires_at));
  // Without echo the real challenge is returned; with echo a different text is sent back instead.
  std::string echoed = echo.empty() ? challenge.challenge : echo;
  // The proof is built from the echoed text, so the echo case differs from a good answer only in
  // the echoed challenge.
  PARVEL_RETURN_IF_ERROR(WriteFrame(c, AuthResponse{answer_kind, echoed, "proof:" + echoed}));
  PARVEL_RETURN_IF_ERROR(WriteFrame(c, contracts::IpcRequest{1, "r1", "status.get", ""}));
  contracts::IpcResponse response;
  PARVEL_RETURN_IF_ERROR(ReadFrame(c, response));
  return response;
}

TEST(FrameServer, ServesOneAuthenticatedRequest) {
  Server s;
  s.Run();
  auto c = s.transport.Dial(base::Context::Background());
  ASSERT_TRUE(c);
  auto response = Exchange(**c);
  ASSERT_TRUE(response) << response.error().Text();
  // The daemon's status record carries the version set in the fixture, "1.0.5".
  EXPECT_TRUE(response->payload.starts_with(R"({"schema_version":1,"state":"running","version":"1.0.5")"));
  (void)s.daemon->Stop();
  s.thread.join();
  EXPECT_TRUE(s.result);
  // Cleanup runs once after a successful Listen.
  EXPECT_EQ(s.transport.cleanups.load(), 1);
}

TEST(FrameServer, BadAnswersAreDisconnectedBeforeTheRequest) {
  Server s;
  std::atomic<int> handled{0};
  s.Run([&](const RequestContext&, const contracts::IpcRequest& r) {
    ++handled;
    return payloadResponse(r.request_id, "{}");
  });
  auto c1 = s.transport.Dial(base::Context::Background());
  // Wrong echoed challenge: the client's later read fails because the connection is closed.
  EXPECT_FALSE(Exchange(**c1, "auth.response", "other-challenge"));
  auto c2 = s.transport.Dial(base::Context::Background());
  // Wrong kind in the answer: also closed before any request is handled.
  EXPECT_FALSE(Exchange(**c2, "auth.challenge"));
  auto c3 = s.transport.Dial(base::Context::Background());
  auto ok = Exchange(**c3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload, "{}");
  // Only the third, well-behaved connection reached the handler.
  EXPECT_EQ(handled.load(), 1);
  s.cancel();
  s.thread.join();
  EXPECT_TRUE(s.result);
}

TEST(FrameServer, SeventeenthConnectionIsClosedAtOnce) {
  Server s;
  // entered counts handler entries; release holds every handler until the extra dial has been
  // checked.
  std::latch entered(kFrameServerSlots);
  std::latch release(1);
  s.Run([&](const RequestContext&, const contracts::IpcRequest& r) {
    entered.count_down();
    release.wait();
    return payloadResponse(r.request_id, "{}");
  });
  // Sixteen clients reach the handler and wait there.
  std::vector<std::unique_ptr<LocalConnection>> held;
  for (int i = 0; i < kFrameServerSlots; ++i) {
    auto c = s.transport.Dial(base::Context::Background());
    ChallengeRead ch;
    ASSERT_TRUE(ReadFrame(**c, ch));
    ASSERT_TRUE(WriteFrame(**c, AuthResponse{"auth.response", ch.challenge, "proof:" + ch.challenge}));
    ASSERT_TRUE(WriteFrame(**c, contracts::IpcRequest{1, "r", "status.get", ""}));
    // Keeping the connections open keeps their slots taken.
    held.push_back(*std::move(c));
  }
  // All sixteen are inside the handler, so every slot is in use.
  entered.wait();
  auto extra = s.transport.Dial(base::Context::Background());
  ChallengeRead ch;
  EXPECT_FALSE(ReadFrame(**extra, ch));  // closed without a frame
  // Frees the handlers; each held client must then receive its response.
  release.count_down();
  for (auto& c : held) {
    contracts::IpcResponse r;
    EXPECT_TRUE(ReadFrame(*c, r));
  }
  s.cancel();
  s.thread.join();
  EXPECT_TRUE(s.result);
}

TEST(FrameServer, SilentClientIsDroppedAtTheDeadline) {
  // A 200ms request timeout becomes the connection's deadline, keeping the test short.
  Server s(200ms);
  s.Run();
  auto idle = s.transport.Dial(base::Context::Background());
  ChallengeRead ch;
  ASSERT_TRUE(ReadFrame(**idle, ch));
  contracts::IpcResponse none;
  // The client sends nothing after the challenge; the server drops it and the read sees the end of
  // the stream.
  EXPECT_TRUE(base::Is(ReadFrame(**idle, none).error(), ErrUnexpectedEOF));
  s.cancel();
  s.thread.join();
  EXPECT_TRUE(s.result);
  EXPECT_EQ(s.transport.cleanups.load(), 1);
}

}  // namespace
}  // namespace parvel::core
