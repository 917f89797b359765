#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/raw_client_testing.h"
#include "internal/base/files.h"
#include "internal/httpclient/client.h"
#include "tests/fakes/latch.h"
#include "tests/fakes/release_server.h"
#include "tests/fakes/time_scale.h"

namespace parvel::httpserver {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, target, path, query, first_header;
  std::optional<uint64_t> content_length;
  bool chunked = false;
};

// Whether count reaches want within a deadline at this run's pace: a
// handler on the server's threads has got that far.
bool Reaches(const std::atomic<int>& count, int want) {
  return fakes::Await([&] { return count.load() >= want; }, 10s);
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, Options options = {}) {
    auto s = LoopbackServer::Start(std::move(handler), options);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  uint16_t Port() const { return server_->Port(); }

  // The gate opens before the server stops, so a test that failed with
  // handlers held ends rather than waiting for them for ever.
  void TearDown() override {
    gate_.Open();
    server_.reset();
  }

  // What the handlers of tests that hold them touch, kept until the server
  // has stopped.
  fakes::Latch gate_;
  std::atomic<int> blocked_{0};
  std::unique_ptr<LoopbackServer> server_;
};

// Echoes what it saw; reads the body under a 16-byte limit on "/read".
Response Echo(Request& r, Seen* seen, std::mutex* mu) {
  {
    std::lock_guard lock(*mu);
    *seen = {r.Method(),
             r.Target(),
             r.Path(),
             r.RawQuery(),
             r.Headers().empty() ? "" : r.Headers()[0].name + "=" + r.Headers()[0].value,
             r.ContentLength(),
             r.Chunked()};
  }
  if (r.Path() != "/read") return Response::Text(200, "seen");
  auto body = r.ReadBody(16);
  if (!body) {
    return Response::Text(base::Is(body.error(), ErrBodyTooLarge) ? 413 : 400, body.error().Text());
  }
  return Response::Text(200, "body=" + std::string(*body));
}

TEST_F(ServerTest, RequestAsSentAndTwoRequestsOnOneConnection) {
  Seen seen;
  std::mutex mu;
  Start([&](Request& r) { return Echo(r, &seen, &mu); });
  RawClient c(Port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("post /v1/%6Cogs?a=%20b HTTP/1.1\r\nX-First: one\r\nHost: h\r\n\r\n"));
  std::string reply = c.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nseen")) << reply;
  EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, "post");
    EXPECT_EQ(seen.target, "/v1/%6Cogs?a=%20b");
    EXPECT_EQ(seen.path, "/v1/logs");
    EXPECT_EQ(seen.query, "a=%20b");
    EXPECT_EQ(seen.first_header, "X-First=one");
    EXPECT_FALSE(seen.content_length);
  }

  ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  reply = c.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("body=hello")) << reply;
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.content_length, 5u);
}

TEST_F(ServerTest, BodyLimitOnDeclaredAndChunkedBodies) {
  Seen seen;
  std::mutex mu;
  // The handler reads every body itself.
  Options options;
  options.body_read_ahead = 0;
  Start([&](Request& r) { return Echo(r, &seen, &mu); }, options);
  const struct {
    std::string request;
    std::string status;
    std::string body;
  } cases[] = {
      // Exactly at the limit.
      {"POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "200",
       "body=0123456789abcdef"},
      // Declared above it: refused before a byte of the body is sent.
      {"POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n", "413", ""},
      // Chunked, within and past the limit.
      {"POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n",
       "200", "body=0123456789abcdef"},
      {"POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n01234567\r\n9\r\n89abcdefg\r\n0\r\n\r\n",
       "413", ""},
      // A malformed chunk.
      {"POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400", ""},
  };
  for (const auto& c : cases) {
    RawClient client(Port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string reply = client.ReadReply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << c.request << "\n" << reply;
    if (!c.body.empty()) {
      EXPECT_TRUE(reply.ends_with(c.body)) << reply;
    }
    if (c.status != "200") {
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      EXPECT_EQ(client.ReadToEnd(), 0) << c.request;
    }
  }
}

TEST_F(ServerTest, ContinueOnlyWhenTheBodyIsRead) {
  Start([](Request& r) {
    if (r.Path() == "/skip") return Response::Text(401, "no");
    auto body = r.ReadBody(1024);
    return Response::Text(200, body ? std::string(*body) : "fail");
  });
  RawClient reader(Port());
  ASSERT_TRUE(reader.Send(
      "POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // The client waits for the interim reply before it sends the body.
  std::string interim = reader.ReadReply();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(reader.Send("abc"));
  std::string reply = reader.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with("abc")) << reply;

  RawClient skipper(Port());
  ASSERT_TRUE(skipper.Send(
      "POST /skip HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  reply = skipper.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_EQ(skipper.ReadToEnd(), 0);
}

TEST_F(ServerTest, EarlyReplyIsReadNotReset) {
  Options options;
  options.body_read_ahead = 0;
  Start([](Request&) { return Response::Text(401, "Unauthorized\n"); }, options);
  RawClient c(Port());
  // The whole body is on its way before the reply: closing with unread input
  // would reset the connection and lose the reply.
  const std::string body(512 * 1024, 'x');
  ASSERT_TRUE(c.Send("POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string reply = c.ReadReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("Unauthorized\n"));
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(ServerTest, MalformedAndOversizedHeaders) {
  Options options;
  options.max_header_bytes = 1024;
  Start([](Request&) { return Response::Text(200, "ok"); }, options);
  const struct {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET / HTTX/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(Port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string reply = client.ReadReply();
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.request.substr(0, 60) << "\n" << reply;
    EXPECT_EQ(client.ReadToEnd(), 0);
  }
}

TEST_F(ServerTest, DeadlinesCutSlowAndIdleClients) {
  Options options;
  options.header_timeout = 300ms;
  options.request_timeout = 600ms;
  options.idle_timeout = 300ms;
  Start(
      [](Request& r) {
        auto body = r.ReadBody(1024);
        return Response::Text(body ? 200 : 400, "");
      },
      options);
  using Clock = std::chrono::steady_clock;
  {
    // A header that never ends.
    RawClient c(Port());
    const auto start = Clock::now();
    ASSERT_TRUE(c.Send("POST /v1/logs HTTP/1.1\r\nHost: h\r\n"));
    EXPECT_EQ(c.ReadToEnd(), 0);
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_TRUE(c.pending().empty()) << c.pending();
  }
  {
    // A body that never ends: the whole-request deadline, then 408.
    RawClient c(Port());
    const auto start = Clock::now();
    ASSERT_TRUE(c.Send("POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
    EXPECT_TRUE(c.ReadReply().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_EQ(c.ReadToEnd(), 0);
    EXPECT_GE(Clock::now() - start, 550ms);
  }
  {
    // A head trickled in a byte at a time: its deadline counts from the
    // first byte, however steady the trickle.
    RawClient c(Port());
    const auto start = Clock::now();
    const std::string head = "POST /v1/logs HTTP/1.1\r\nHost: h\r\nX-Slow: ";
    for (size_t i = 0; Clock::now() - start < 2s; ++i) {
      if (!c.Send(std::string(1, i < head.size() ? head[i] : 'a'))) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(c.ReadToEnd(1s), 0);
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_TRUE(c.pending().empty()) << c.pending();
  }
  {
    // Idle after one request.
    RawClient c(Port());
    ASSERT_TRUE(c.Send("POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(c.ReadReply().starts_with("HTTP/1.1 200 OK"));
    const auto start = Clock::now();
    EXPECT_EQ(c.ReadToEnd(), 0);
    EXPECT_GE(Clock::now() - start, 250ms);
  }
}

// What a request without its length, or with a body that falls short of
// it, is answered; the handler reads every body it gets.
TEST_F(ServerTest, LengthRules) {
  Options options;
  options.request_timeout = 500ms;
  Start(
      [](Request& r) {
        auto body = r.ReadBody(1024);
        return Response::Text(body ? 200 : 400, body ? std::string(*body) : body.error().Text());
      },
      options);
  const struct {
    std::string name, request;
    bool close_write;  // the sender shuts its side after sending
    std::string status_line;
  } cases[] = {
      {"HTTP/1.0 POST without a length", "POST /x HTTP/1.0\r\nHost: h\r\n\r\nabc", false,
       "HTTP/1.1 411 Length Required\r\n"},
      {"HTTP/1.1 POST without a length", "POST /x HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "HTTP/1.1 411 Length Required\r\n"},
      {"HTTP/1.0 POST with its length", "POST /x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
       false, "HTTP/1.1 200 OK\r\n"},
      {"a GET needs no length", "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\n"},
      {"short body, connection held", "POST /x HTTP/1.1\r\nContent-Length: 1003\r\n\r\nabc",
       false, "HTTP/1.1 408 Request Timeout\r\n"},
      {"short body, sender done", "POST /x HTTP/1.1\r\nContent-Length: 1003\r\n\r\nabc", true,
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(Port());
    ASSERT_TRUE(client.Send(c.request));
    if (c.close_write) ::shutdown(client.fd(), SHUT_WR);
    const std::string reply = client.ReadReply(5s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
  }
}

// Clients that trickle their heads or bodies hold connections, not workers:
// with a single worker, a whole request is still answered at once.
TEST_F(ServerTest, SlowClientsHoldNoWorker) {
  Options options;
  options.max_workers = 1;
  Start(
      [](Request& r) {
        auto body = r.ReadBody(1024);
        return Response::Text(200, body ? std::string(*body) : "");
      },
      options);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(slow.back()->Send(i % 2 == 0 ? "POST /x HTTP/1.1\r\nHost: h\r\nConte"
                                             : "POST /x HTTP/1.1\r\nContent-Length: 9\r\n\r\nab"));
  }
  RawClient quick(Port());
  ASSERT_TRUE(quick.Send("POST /x HTTP/1.1\r\nContent-Length: 4\r\n\r\nquck"));
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = quick.ReadReply(5s);
  EXPECT_TRUE(reply.ends_with("\r\n\r\nquck")) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// At the connection limit a new connection sheds the one that has waited
// longest for a request head, idle or trickling, never one whose request is
// being answered; with every request being answered, a new client waits in
// the queue and is served once one ends.
TEST_F(ServerTest, ConnectionLimitShedsTheLongestWaitingForAHead) {
  Options options;
  options.max_connections = 3;
  // Only shedding closes a connection here.
  options.idle_timeout = 60s;
  Start(
      [&](Request& r) {
        if (r.Path() == "/block") {
          ++blocked_;
          gate_.Wait();
        }
        return Response::Text(200, "ok");
      },
      options);
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string block = "GET /block HTTP/1.1\r\nHost: h\r\n\r\n";
  RawClient busy(Port());
  ASSERT_TRUE(busy.Send(block));
  ASSERT_TRUE(Reaches(blocked_, 1));
  RawClient trickling(Port());
  ASSERT_TRUE(trickling.Send("GET / HTTP/1.1\r\nHo"));
  // Served after the trickling one was accepted, so it waits for its next
  // head since later.
  RawClient idle(Port());
  ASSERT_TRUE(idle.Send(get));
  ASSERT_TRUE(idle.ReadReply(5s).ends_with("ok"));

  RawClient first(Port());
  ASSERT_TRUE(first.Send(get));
  EXPECT_TRUE(first.ReadReply(5s).ends_with("ok"));
  EXPECT_NE(trickling.ReadToEnd(5s), -1);  // closed, with a reset if its bytes were unread
  // Now idle and first wait for their next heads. Idle's wait began when
  // the server had written its reply, which under load may come after
  // first's: the client cannot tell which of the two began first, only
  // that one of them, and never busy, makes room.
  RawClient second(Port());
  ASSERT_TRUE(second.Send(get));
  EXPECT_TRUE(second.ReadReply(5s).ends_with("ok"));
  RawClient* kept = nullptr;
  ASSERT_TRUE(fakes::Await([&] {
    if (idle.ReadToEnd(10ms) != -1) kept = &first;
    if (!kept && first.ReadToEnd(10ms) != -1) kept = &idle;
    return kept != nullptr;
  }, 5s));

  // Every open connection's request being answered: the next client waits.
  ASSERT_TRUE(kept->Send(block));
  ASSERT_TRUE(second.Send(block));
  ASSERT_TRUE(Reaches(blocked_, 3));
  RawClient waiting(Port());
  ASSERT_TRUE(waiting.Send(get));
  EXPECT_EQ(waiting.ReadReply(300ms), "");
  gate_.Open();
  for (RawClient* c : {&busy, kept, &second, &waiting}) {
    EXPECT_TRUE(c->ReadReply(5s).ends_with("ok"));
  }
}

// A flood of connections trickling their heads, many more than the limit,
// does not keep out a client that sends its request at once.
TEST_F(ServerTest, TricklingFloodDoesNotKeepOutAWholeRequest) {
  Options options;
  options.max_connections = 16;
  options.header_timeout = 60s;
  options.request_timeout = 60s;
  options.idle_timeout = 60s;
  Start([](Request&) { return Response::Text(200, "ok"); }, options);
  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 64; ++i) {
    trickling.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(trickling.back()->Send("POST /x HTTP/1.1\r\nHost: h\r\nConte"));
  }
  for (int round = 0; round < 3; ++round) {
    RawClient quick(Port());
    ASSERT_TRUE(quick.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(quick.ReadReply(5s).ends_with("ok")) << "round " << round;
  }
  // The oldest were shed; the newest still wait for their heads.
  EXPECT_NE(trickling.front()->ReadToEnd(5s), -1);
  EXPECT_EQ(trickling.back()->ReadToEnd(200ms), -1);
}

TEST_F(ServerTest, BlockedHandlerHoldsUpNoOtherConnection) {
  Start([&](Request& r) {
    if (r.Path() == "/block") {
      ++blocked_;
      gate_.Wait();
    }
    return Response::Text(200, "done");
  });
  RawClient slow(Port());
  ASSERT_TRUE(slow.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(Reaches(blocked_, 1));
  RawClient fast(Port());
  ASSERT_TRUE(fast.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(fast.ReadReply().ends_with("done"));
  gate_.Open();
  EXPECT_TRUE(slow.ReadReply().ends_with("done"));
}

TEST_F(ServerTest, GracefulShutdownFinishesRequestsInFlight) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  auto listener = Listener::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().Text();
  const uint16_t port = listener->Port();
  Server server([&](Request&) {
    ++entered;
    released.wait();
    return Response::Text(200, "finished");
  });
  std::jthread serving(
      [&] { EXPECT_TRUE(base::Is(server.Serve(std::move(*listener)).error(), ErrServerClosed)); });

  RawClient idle(port);
  RawClient busy(port);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(Reaches(entered, 1));

  std::jthread stopping([&] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
    EXPECT_TRUE(server.Shutdown(ctx));
  });
  // The idle connection is closed at once; the busy one gets its reply.
  EXPECT_EQ(idle.ReadToEnd(), 0);
  release.set_value();
  const std::string reply = busy.ReadReply();
  EXPECT_TRUE(reply.ends_with("finished")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  stopping.join();
  // No new connections.
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownDeadlineCancelsRequestsStillRunning) {
  std::atomic<int> entered{0};
  std::atomic<bool> saw_cancel{false};
  auto listener = Listener::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const uint16_t port = listener->Port();
  Server server([&](Request& r) {
    ++entered;
    r.Context().Wait();
    saw_cancel = true;
    return Response::Text(200, "late");
  });
  std::jthread serving([&] { (void)server.Serve(std::move(*listener)); });
  RawClient busy(port);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(Reaches(entered, 1));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto stopped = server.Shutdown(ctx);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::ErrDeadlineExceeded));
  EXPECT_TRUE(saw_cancel.load());
  busy.ReadToEnd();
  EXPECT_EQ(busy.pending().find("late"), std::string::npos);
}

TEST(ListenerTest, PortTakenKeepsItsErrnoAndReuseAddr) {
  auto first = Listener::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(first->Port(), 0);
  auto second = Listener::ListenTCP4("127.0.0.1", first->Port());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::IsErrno(second.error(), EADDRINUSE)) << second.error().Text();
  EXPECT_EQ(second.error().Text(), "listen tcp4 127.0.0.1:" + std::to_string(first->Port()) +
                                       ": bind: address already in use");
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(first->fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 1);
  EXPECT_FALSE(Listener::ListenTCP4("localhost", 0));
}

TEST(StatusTextTest, Phrases) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(415), "Unsupported Media Type");
  EXPECT_EQ(StatusText(799), "");
}

TEST(RequestTest, MadeWithoutASocket) {
  Request r =
      Request::Make("POST", "/v1/logs?q", {{"Content-Type", "application/x-protobuf"}}, "abc");
  EXPECT_EQ(r.Path(), "/v1/logs");
  EXPECT_EQ(r.HeaderValue("content-type"), "application/x-protobuf");
  EXPECT_EQ(r.ContentLength(), 3u);
  EXPECT_TRUE(r.BodyUnread());
  EXPECT_TRUE(base::Is(r.ReadBody(2).error(), ErrBodyTooLarge));
  EXPECT_EQ(*r.ReadBody(3), "abc");
}

// TLS with the certificate of a test CA: a client that trusts the CA gets
// its replies on one kept connection, one that does not fails the
// handshake, plain HTTP gets no reply, and unusable files fail the start.
TEST(TlsServerTest, ServesWhoTrustsItsCA) {
  auto dir = base::MakeTempDir("parvel-tls");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(fakes::MakeTestCA(*dir + "/ca"));
  Options options;
  options.tls = Options::TlsFiles{*dir + "/ca/server.pem", *dir + "/ca/server.key"};
  auto server = LoopbackServer::Start(
      [](Request& r) { return Response::Text(200, "hello " + r.Target()); }, options);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ((*server)->URL(), "https://127.0.0.1:" + std::to_string((*server)->Port()));

  httpclient::ClientOptions trusting;
  trusting.ca_file = *dir + "/ca/ca.pem";
  const httpclient::Client client(trusting);
  for (const char* path : {"/a", "/b"}) {
    httpclient::Request request;
    request.url = (*server)->URL() + path;
    auto reply = client.Do(base::Context::Background(), request);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, std::string("hello ") + path);
  }
  httpclient::Request request;
  request.url = (*server)->URL() + "/c";
  EXPECT_FALSE(httpclient::Client().Do(base::Context::Background(), request));

  RawClient plain((*server)->Port());
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  plain.ReadToEnd();
  EXPECT_FALSE(plain.pending().starts_with("HTTP/")) << plain.pending();

  options.tls->private_key = *dir + "/missing.key";
  EXPECT_FALSE(LoopbackServer::Start([](Request&) { return Response::Text(200, ""); }, options));
  ASSERT_TRUE(base::RemoveAll(*dir));
}

}  // namespace
}  // namespace parvel::httpserver
