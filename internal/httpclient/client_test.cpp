/*
 * Tests the HTTP client against ScriptedPeer, a loopback server on threads that records each
 * request's raw bytes and answers with whatever bytes a test's script returns. A test builds a
 * peer with a script, points a Client at peer.URL(), calls Do, and then checks the reply and the
 * requests the peer saw. The peer's accept thread starts one serving thread per connection. These
 * threads share the request log and connection count under one mutex, and a condition variable
 * lets a test wait for a given number of requests. Destroying a peer signals an eventfd, which
 * ends every blocking wait, and then joins all threads.
 */
#include "internal/httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/unique_fd.h"
#include "internal/httpserver/raw_client_testing.h"

namespace parvel::httpclient {
namespace {

using namespace std::chrono_literals;

// What the peer does with one request.
struct Action {
  std::string bytes{};       // written as they are
  bool close_after = false;  // then the connection is closed
  bool stall = false;        // nothing more is written until the peer stops
};

// A scripted peer on a loopback socket. It reads each request raw (the head,
// then a Content-Length body) so that tests see the exact bytes the client
// sent, and answers with the bytes a test scripts, including replies that no
// well-behaved server sends: cut short, oversized, or never sent at all.
class ScriptedPeer {
 public:
  // Port zero in the bind address lets the kernel pick a free loopback port, which getsockname
  // reads back for URL(). The acceptor thread starts last, once listener_, port_ and stop_ are
  // set.
  explicit ScriptedPeer(std::function<Action(const std::string&)> script)
      : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The eventfd is never read, so once written it stays readable and every later Readable call
    // returns false at once.
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    acceptor_ = std::jthread([this] { Accept(); });
  }
  // Order matters here. The stop signal first unblocks the acceptor and every connection. The
  // acceptor is joined before the thread list is taken, so no thread is added afterwards. The
  // connection threads are joined when the local vector is destroyed, outside mu_, since a serving
  // thread may still need mu_ to finish.
  ~ScriptedPeer() {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    acceptor_.join();
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(connections_threads_);
    }
  }

  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy, so a test can inspect it while connections keep appending.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Woken by the notify after each request is recorded; returns at once if n requests are already
  // in.
  void AwaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }

 private:
  // Waits for fd to become readable; false when the peer stops first.
  bool Readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // Polls with no timeout; a failed call, such as one interrupted by a signal, is simply
    // retried.
    while (::poll(fds, 2, -1) < 0) {
    }
    // When both descriptors are ready the stop signal wins, so a stopping peer takes no more bytes
    // or connections.
    return (fds[1].revents & POLLIN) == 0;
  }

  void Accept() {
    while (Readable(listener_.get())) {
      // A failed accept is skipped, and the loop waits for the next readable event.
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      ++connections_;
      // Each connection is served on its own thread, which owns the descriptor through UniqueFd
      // and closes it when Serve returns.
      connections_threads_.emplace_back([this, fd] { Serve(base::UniqueFd(fd)); });
    }
  }

  // Loops once per request, so several requests sent on one kept connection are each recorded and
  // answered in turn. Any return closes the connection.
  void Serve(base::UniqueFd conn) {
    std::string buffer;
    for (;;) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(conn.get(), buffer)) return;
      }
      size_t length = 0;
      std::string head = buffer.substr(0, head_end);
      // Header names are matched regardless of case by lowercasing a copy of the head; buffer
      // keeps the exact bytes.
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading CRLF makes the match start at a header name. 18 is the length of the searched
      // text, so stoul reads the digits after it and stops at the next CRLF. Without the header
      // the request is taken to have no body.
      if (size_t at = head.find("\r\ncontent-length: "); at != std::string::npos) {
        length = std::stoul(head.substr(at + 18));
      }
      // A request ends four bytes past the head, after its CRLF CRLF, plus its body: a head ending
      // at 40 with Content-Length 7 takes 51 bytes.
      while (buffer.size() < head_end + 4 + length) {
        if (!ReadMore(conn.get(), buffer)) return;
      }
      std::string request = buffer.substr(0, head_end + 4 + length);
      // Bytes past this request stay in buffer as the start of the next one.
      buffer.erase(0, request.size());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      // Notified outside the lock, once the request is visible to Requests and AwaitRequests.
      cv_.notify_all();
      Action action = script_(request);
      for (size_t off = 0; off < action.bytes.size();) {
        ssize_t n =
            ::send(conn.get(), action.bytes.data() + off, action.bytes.size() - off, MSG_NOSIGNAL);
        // A failed or zero send ends the connection without running the stall or close steps.
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      if (action.stall) {
        // Until the client gives up and closes, or the peer stops.
        while (Readable(conn.get()) && ReadMore(conn.get(), buffer)) {
        }
        return;
      }
      if (action.close_after) return;
    }
  }

  bool ReadMore(int fd, std::string& buffer) {
    if (!Readable(fd)) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Runs on each connection's own thread without mu_, so one script may run on several threads at
  // once.
  std::function<Action(const std::string&)> script_;
  base::UniqueFd listener_, stop_;
  int port_ = 0;
  // Guards requests_, connections_ and connections_threads_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  std::vector<std::jthread> connections_threads_;
  std::jthread acceptor_;
};

// Builds a minimal HTTP/1.1 reply with reason phrase "X", an exact Content-Length and any extra
// header lines, each of which must end in CRLF. Reply(200, "{}") gives "HTTP/1.1 200
// X\r\nContent-Length: 2\r\n\r\n{}".
std::string Reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// Leaves the connection open for the next request.
Action Ok(std::string_view body) { return {Reply(200, body)}; }

TEST(HttpClient, SendsExactlyTheCallersHeaders) {
  ScriptedPeer peer([](const std::string&) { return Ok("{}"); });
  Client client;
  const std::string host = "Host: 127.0.0.1:" + peer.URL().substr(17, peer.URL().size() - 18);

  Request post{.method = "POST", .url = peer.URL("/v1/x"), .body = R"({"a":1})"};
  post.headers = {{"Content-Type", "application/json"}, {"Idempotency-Key", "k"}};
  auto reply = client.Do(base::Context::Background(), post);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{}");
  EXPECT_EQ(reply->Get("content-length"), "2");

  // A bodiless POST carries no form Content-Type; a GET no Accept.
  Request claim{.method = "POST", .url = peer.URL("/v1/x/claim")};
  claim.headers = {{"Authorization", "Pairing s"}};
  ASSERT_TRUE(client.Do(base::Context::Background(), claim));
  ASSERT_TRUE(client.Do(base::Context::Background(), Request{.url = peer.URL("/feed")}));

  auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // The peer must see exactly the caller's headers, in order, after Host, followed by a
  // Content-Length the client adds from the body size.
  EXPECT_EQ(seen[0], "POST /v1/x HTTP/1.1\r\n" + host +
                         "\r\nContent-Type: application/json\r\nIdempotency-Key: k\r\n"
                         "Content-Length: 7\r\n\r\n{\"a\":1}");
  // An empty POST body is still sent with Content-Length 0, while the bodiless GET below gets no
  // Content-Length at all.
  EXPECT_EQ(seen[1], "POST /v1/x/claim HTTP/1.1\r\n" + host +
                         "\r\nAuthorization: Pairing s\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(seen[2], "GET /feed HTTP/1.1\r\n" + host + "\r\n\r\n");
  // One connection served all three.
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(HttpClient, RefusesWhatItDoesNotSend) {
  Client client;
  const base::Context ctx = base::Context::Background();
  // Each is refused before any connection is made: a non-loopback host over plain http, another
  // scheme, a missing host, or text that is no URL.
  for (const char* url : {"http://example.com/", "ftp://127.0.0.1/", "file:///etc/passwd",
                          "http:///x", "not a url", "http://10.0.0.1/"}) {
    auto r = client.Do(ctx, Request{.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::Is(r.error(), ErrRequest)) << url;
  }
  const std::string local = "http://127.0.0.1:9/";
  // Each is a request error: a GET with a body, a method with a space, a header value that would
  // inject a second header line, a header name with a space, and a caller-set Content-Length.
  std::vector<Request> refused = {
      {.method = "GET", .url = local, .body = "x"},
      {.method = "PO ST", .url = local},
      {.method = "POST", .url = local, .headers = {{"X-A", "1\r\nX-B: 2"}}},
      {.method = "POST", .url = local, .headers = {{"Bad Name", "1"}}},
      {.method = "POST", .url = local, .headers = {{"Content-Length", "5"}}},
  };
  for (const Request& r : refused) {
    auto reply = client.Do(ctx, r);
    ASSERT_FALSE(reply) << r.method;
    EXPECT_TRUE(base::Is(reply.error(), ErrRequest)) << r.method;
  }
  // Loopback names and addresses are fine over plain http; a client that
  // allows it also reaches others (nothing listens on port 9 here).
  for (const char* url : {"http://localhost:9/", "http://127.1.2.3:9/", "http://[::1]:9/"}) {
    auto r = client.Do(ctx, Request{.url = url});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTransport)) << url << ": " << r.error().Text();
  }
  auto parsed = boost::urls::parse_absolute_uri("http://example.com/");
  EXPECT_TRUE(SendableURL(*parsed, true));
  EXPECT_FALSE(SendableURL(*parsed, false));
}

TEST(HttpClient, CanonicalHeaderKeys) {
  // Each hyphen-separated word gets an upper-case first letter and a lower-case rest; empty stays
  // empty.
  EXPECT_EQ(CanonicalHeaderKey("idempotency-key"), "Idempotency-Key");
  EXPECT_EQ(CanonicalHeaderKey("X-PARVEL-DEVICE-PROOF"), "X-Parvel-Device-Proof");
  EXPECT_EQ(CanonicalHeaderKey("accept"), "Accept");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  ScriptedPeer peer(
      [&](const std::string&) { return Action{Reply(302, "", "Location: /elsewhere\r\n")}; });
  Client client;
  auto reply = client.Do(base::Context::Background(), Request{.method = "POST", .url = peer.URL()});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->Get("Location"), "/elsewhere");
  // A single recorded request shows that the Location was not fetched.
  EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST(HttpClient, BodyCapIsEnforcedWhileReading) {
  const std::string exact(100, 'a');
  struct Case {
    std::string name;
    std::string reply;
    BodyState state;
  };
  // With a cap of 100, the chunked case sends two chunks of hex 40 = 64 bytes, 128 in all. It
  // passes the cap in its second chunk, though no length was declared up front.
  const std::vector<Case> cases = {
      {"exactly the cap", Reply(200, exact), BodyState::kComplete},
      {"one byte over", Reply(503, exact + "b"), BodyState::kOverCap},
      {"chunked over",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'x') +
           "\r\n40\r\n" + std::string(64, 'y') + "\r\n0\r\n\r\n",
       BodyState::kOverCap},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", BodyState::kFailed},
  };
  for (const Case& c : cases) {
    // The second Action field is close_after, so each reply ends its connection, and the cut-short
    // case leaves the client 97 bytes short.
    ScriptedPeer peer([&](const std::string&) { return Action{c.reply, true}; });
    Client client;
    auto reply = client.Do(base::Context::Background(),
                           Request{.method = "POST", .url = peer.URL(), .max_body_bytes = 100});
    // Body problems still give a successful reply; they show in body_state and body_error, not in
    // the reply's error.
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().Text();
    EXPECT_EQ(reply->body_state, c.state) << c.name;
    if (c.state == BodyState::kComplete) {
      EXPECT_EQ(reply->body, exact);
      EXPECT_FALSE(reply->body_error);
    }
    if (c.state == BodyState::kOverCap) {
      EXPECT_TRUE(reply->body_error && base::Is(*reply->body_error, ErrBodyOverCap)) << c.name;
    }
    if (c.state == BodyState::kFailed) {
      EXPECT_EQ(reply->status, 200);
      EXPECT_TRUE(reply->body_error && base::Is(*reply->body_error, ErrTransport)) << c.name;
    }
  }
  // The status of an over-cap reply is still known.
  ScriptedPeer peer([&](const std::string&) { return Action{Reply(503, exact + "b"), true}; });
  auto reply = Client().Do(base::Context::Background(),
                           Request{.method = "POST", .url = peer.URL(), .max_body_bytes = 100});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
}

TEST(HttpClient, BodyStreamsToASink) {
  ScriptedPeer peer([](const std::string&) { return Ok(std::string(10000, 'z')); });
  Client client;
  std::string got;
  Request r{.url = peer.URL()};
  r.sink = [&](std::string_view chunk) {
    got += chunk;
    return base::Ok();
  };
  auto reply = client.Do(base::Context::Background(), r);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body_state, BodyState::kComplete);
  // With a sink the body goes only to the sink, so the reply's own body stays empty.
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(got, std::string(10000, 'z'));

  const base::Error full("disk full");
  // A sink error stops the body and comes back as body_error itself, matched by base::Is.
  r.sink = [&](std::string_view) { return base::Status(base::Fail(full)); };
  reply = client.Do(base::Context::Background(), r);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body_state, BodyState::kFailed);
  EXPECT_TRUE(reply->body_error && base::Is(*reply->body_error, full));
}

// Each way of getting no reply is its own error.
TEST(HttpClient, NoReplyFailuresAreToldApart) {
  ScriptedPeer stall([](const std::string&) { return Action{.stall = true}; });

  // The stall peer never answers, so the client's 200 ms limit for the whole exchange ends it.
  auto timed = Client({.timeout = 200ms}).Do(base::Context::Background(), {.url = stall.URL()});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(base::Is(timed.error(), ErrTimeout)) << timed.error().Text();
  EXPECT_EQ(TransportCode(timed.error()), 28);

  // The head's own limit, well inside the whole exchange's.
  const auto head_started = std::chrono::steady_clock::now();
  auto headless = Client({.timeout = 60s})
                      .Do(base::Context::Background(), {.url = stall.URL(), .head_timeout = 300ms});
  ASSERT_FALSE(headless);
  EXPECT_TRUE(base::Is(headless.error(), ErrTimeout)) << headless.error().Text();
  // 30 s is a loose bound well under the 60 s client limit, so passing shows that the 300 ms head
  // limit fired.
  EXPECT_LT(std::chrono::steady_clock::now() - head_started, 30s);

  // The context's deadline, earlier than the client's limit.
  auto [deadline_ctx, cancel_deadline] =
      base::Context::WithTimeout(base::Context::Background(), 200ms);
  auto late = Client({.timeout = 60s}).Do(deadline_ctx, {.url = stall.URL()});
  cancel_deadline();
  ASSERT_FALSE(late);
  // A context deadline is reported as the context's own error, not as the client's ErrTimeout.
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().Text();

  // Cancelled while waiting for the reply: it returns well before the 60 s
  // limit, and the error says it was cancelled.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The stall peer has already recorded earlier requests, so the canceller waits for one more than
  // this count. That makes the cancel land after this request has reached the peer.
  const size_t before = stall.Requests().size();
  std::jthread canceller([&, cancel = cancel] {
    stall.AwaitRequests(before + 1);
    cancel();
  });
  auto cancelled = Client({.timeout = 60s}).Do(ctx, {.url = stall.URL()});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled)) << cancelled.error().Text();

  // An ended context sends nothing.
  auto again = Client().Do(ctx, {.url = stall.URL()});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrCanceled));

  // Nobody listening, or a connection closed before any reply.
  httpserver::RefusingPort unused;
  ASSERT_NE(unused.port(), 0);
  auto refused = Client().Do(base::Context::Background(), {.url = unused.url()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTransport)) << refused.error().Text();
  EXPECT_EQ(TransportCode(refused.error()), 7);  // could not connect

  // This peer sends zero bytes and closes, so the client sees the connection end with no status
  // line.
  ScriptedPeer hangup([](const std::string&) { return Action{.close_after = true}; });
  auto closed = Client().Do(base::Context::Background(), {.url = hangup.URL()});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrTransport)) << closed.error().Text();
}

// A body that stops arriving ends at the idle limit, long before the whole
// exchange's.
TEST(HttpClient, IdleBodyEndsAtTheIdleLimit) {
  ScriptedPeer trickle([](const std::string&) {
    // Only 10 of the 100 declared bytes arrive before the peer stalls.
    return Action{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                  .stall = true};
  });
  const auto started = std::chrono::steady_clock::now();
  auto reply = Client({.timeout = 60s, .idle_timeout = 1s})
                   .Do(base::Context::Background(), {.url = trickle.URL()});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body_state, BodyState::kFailed);
  ASSERT_TRUE(reply->body_error);
  EXPECT_TRUE(base::Is(*reply->body_error, ErrTimeout)) << reply->body_error->Text();
  // The bytes read before the idle limit stay in the body.
  EXPECT_EQ(reply->body, "0123456789");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The head check sees the final head before any body and can stop there.
TEST(HttpClient, HeadCheckStopsBeforeTheBody) {
  ScriptedPeer peer([](const std::string&) {
    return Action{Reply(302, "moved elsewhere", "Location: /next\r\n")};
  });
  int seen_status = 0;
  bool body_seen = false;
  const base::Error refused("refused");
  auto reply = Client().Do(
      base::Context::Background(),
      {.url = peer.URL(),
       .sink = [&](std::string_view) { body_seen = true; return base::Ok(); },
       .on_head = [&](int status, const std::vector<Header>& headers) -> base::Status {
         seen_status = status;
         // Reply puts Content-Length before the one extra Location line, hence two headers.
         EXPECT_EQ(headers.size(), 2u);
         return base::Fail(refused);
       }});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(seen_status, 302);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->Get("Location"), "/next");
  // Failing on_head means the sink never ran. Status and headers are still returned, and the
  // failure comes back as body_error.
  EXPECT_FALSE(body_seen);
  ASSERT_TRUE(reply->body_error);
  EXPECT_TRUE(base::Is(*reply->body_error, refused));
}

TEST(HttpClient, ConcurrentRequestsOnOneClient) {
  ScriptedPeer peer([](const std::string& request) {
    // Echo the request's path back.
    const size_t sp = request.find(' ');
    // The text between the first two spaces is the request target: "GET /t3/7 HTTP/1.1" gives
    // "/t3/7".
    return Ok(request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1));
  });
  Client client({.max_idle_connections = 2});
  // derived keeps the 10 s timeout it was given, which is checked after the threads end.
  auto derived = client.WithOptions({.timeout = 10s});
  std::atomic<int> good{0};
  {
    // The threads are joined when this vector leaves its scope, before good is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          // Even iterations use the base client and odd ones the derived one, so both send to the
          // same peer at once.
          const Client& c = (i % 2 == 0) ? client : *derived;
          auto reply = c.Do(base::Context::Background(), {.url = peer.URL(path)});
          if (reply && reply->status == 200 && reply->body == path) ++good;
        }
      });
    }
  }
  // 8 threads times 20 requests, each echoed with its own path.
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(derived->options().timeout, 10s);
  // Kept connections were reused rather than one opened per request.
  EXPECT_LT(peer.Connections(), 160);
}

}  // namespace
}  // namespace parvel::httpclient
