// The one HTTP/1.1 server of the product: the loopback servers of the
// service and the app, and every fake cloud service of the tests.
//
// A Server serves a listening TCP socket (Listener). Connections are driven
// by a small fixed set of I/O threads, so slow or idle clients cost memory,
// never threads. Handlers run on a bounded pool of workers and may block (a
// secure-store read, a wait for a lock, a database commit); a request whose
// handler finds no free worker waits its turn, its connection open. The
// handler sees the raw request line and headers and reads the body when it
// wants it, under a limit of its choosing (Request::ReadBody). A body that
// needs no "100 Continue" and fits the read-ahead is read before the
// handler is called, so that a slow sender never holds a worker.
//
// Deadlines: a connection has idle_timeout to begin each request (the
// first one included); the request head must be whole within
// header_timeout of its first byte, however slowly it trickles in (else the
// connection is closed without a reply); the whole request, body included,
// within request_timeout of that byte (else "408 Request Timeout"); each
// reply is written within write_timeout. A POST with neither Content-Length
// nor chunked encoding gets "411 Length Required".
//
// Connections: at most max_connections are open. At the limit a new
// connection sheds the one that has waited longest for a request head
// (idle between requests, or trickling a head in), never one whose head
// has arrived, and is served once that one has closed; so a flood of slow
// clients cannot keep out one that sends its request at once. With every
// open connection's request complete or being answered the next client
// waits in the listen queue until one ends. Shedding costs O(1): the
// connections waiting for a head are kept in the order they began to.
//
// Replies: Content-Length is always set. A request whose body was not read
// whole is answered with "Connection: close", and "100 Continue" goes out
// only when the handler reads the body. Whenever the server closes a
// connection after a reply it shuts the write side first and discards what
// the client still sends for about 0.5 s, so the client reads the reply
// instead of a reset.
//
// Stopping: Shutdown stops accepting, closes idle connections at once,
// lets requests in flight finish until its context ends, and then closes
// whatever is left and cancels the contexts of requests still running.
//
// Thread-safety: Serve, Shutdown and Close may be called from any thread
// but a handler's; a handler runs on a worker, on many connections at once.
#ifndef PARVEL_INTERNAL_HTTPSERVER_SERVER_H_
#define PARVEL_INTERNAL_HTTPSERVER_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

namespace parvel::httpserver {

// Serve's answer once Shutdown or Close has stopped it.
inline const base::Error ErrServerClosed("http: Server closed");
// The body, declared or read, is longer than the handler's limit.
inline const base::Error ErrBodyTooLarge("http: request body too large");
// The body did not arrive within the request's deadline; the server answers
// 408 whatever the handler replies.
inline const base::Error ErrRequestTimeout("http: request body read timed out");

// A bound, listening IPv4 TCP socket.
class Listener {
 public:
  Listener() = default;
  // Binds host (dotted IPv4 text) and port with SO_REUSEADDR, so a restart
  // binds at once while old connections linger, and listens. Port 0 takes
  // a port of the system's choosing. A failure keeps the system's errno
  // ("listen tcp4 127.0.0.1:43180: address already in use", EADDRINUSE).
  static base::Result<Listener> ListenTCP4(std::string_view host, uint16_t port);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  uint16_t Port() const { return port_; }
  int fd() const { return fd_.get(); }
  base::UniqueFd Release() { return std::move(fd_); }
  void Close() { fd_.reset(); }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

struct Header {
  std::string name;
  std::string value;
};

class Session;
namespace detail {
class BodySource;
}

// One request as it arrived. Valid only during the handler call.
class Request {
 public:
  // A request that did not come over a connection: its body is given here.
  // For benchmarks and tests of a handler without a socket.
  static Request Make(std::string method, std::string target, std::vector<Header> headers,
                      std::string body, base::Context ctx = base::Context::Background());
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  // The method exactly as sent ("POST", "post", ...).
  const std::string& Method() const { return method_; }
  // The request target exactly as sent ("/v1/logs?x=1").
  const std::string& Target() const { return target_; }
  // The target's path, percent-decoded ("/v1/logs").
  const std::string& Path() const { return path_; }
  // The target's query without "?", as sent.
  const std::string& RawQuery() const { return query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned Version() const { return version_; }
  // Every header line in arrival order.
  const std::vector<Header>& Headers() const { return headers_; }
  // The value of the first header of that name (letter case ignored).
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
  // The declared Content-Length; none for a chunked body or none declared.
  std::optional<uint64_t> ContentLength() const { return content_length_; }
  bool Chunked() const { return chunked_; }
  // Ends when the server gives up on the request (a forced stop, the
  // connection closed by the server).
  const base::Context& Context() const { return ctx_; }

  // Reads the whole body, at most limit bytes. ErrBodyTooLarge without
  // reading a byte when the declared length is above limit, and as soon as
  // a chunked body passes it; another error when the body cannot be read
  // (malformed chunks, the client gone, the request deadline). Answers
  // "Expect: 100-continue" first. Later calls return the same outcome.
  // The view stays valid for the handler call.
  base::Result<std::string_view> ReadBody(size_t limit);
  // Whether the request has a body that has not been read whole.
  bool BodyUnread() const;

 private:
  friend class Session;
  Request();

  std::string method_, target_, path_, query_;
  unsigned version_ = 11;
  std::vector<Header> headers_;
  std::optional<uint64_t> content_length_;
  bool chunked_ = false;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<detail::BodySource> body_;
};

struct Response {
  int status = 200;
  // Written in this order after the status line; Content-Length is the
  // server's. Lines holding CR, LF or NUL are left out.
  std::vector<Header> headers;
  std::string body;
  // The status line's phrase; StatusText(status) when empty.
  std::string reason;
  // Kept until the reply has been written (or its writing failed): a lock
  // or lease of the handler that must cover the write.
  std::shared_ptr<void> hold;
  // Close the connection without writing any reply (a fake's dead peer).
  bool drop = false;

  // A reply with a "text/plain; charset=utf-8" body.
  static Response Text(int status, std::string body);
};

// The standard phrase of a status ("Not Found", "Request Entity Too
// Large"), or "" for a status without one.
std::string_view StatusText(int status);

using Handler = std::function<Response(Request&)>;

struct Options {
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds idle_timeout{5000};
  // Request line and headers together; a larger header gets 431.
  size_t max_header_bytes = 64 * 1024;
  // Connections open at once; each holds a descriptor.
  size_t max_connections = 1024;
  // I/O threads; 0 takes two, or one on a machine with a single core.
  size_t io_threads = 0;
  // Handlers running at once.
  size_t max_workers = 8;
  // A body of at most this many bytes is read before its handler runs;
  // all bodies read ahead together hold at most the total.
  size_t body_read_ahead = 1024 * 1024;
  size_t body_read_ahead_total = 64 * 1024 * 1024;
  // Parent of every request's context.
  base::Context base_context = base::Context::Background();
  // Serve TLS with this certificate chain and key (PEM files); the
  // handshake must end within header_timeout of the accept. Unreadable
  // files make Serve fail.
  struct TlsFiles {
    std::string certificate_chain;
    std::string private_key;
  };
  std::optional<TlsFiles> tls;
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Close.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections on listener until Shutdown or Close,
  // then returns ErrServerClosed at once (Shutdown waits for the requests);
  // returns another error when accepting fails for good. A second Serve, or
  // one after Shutdown, returns ErrServerClosed.
  base::Status Serve(Listener listener);

  // Graceful stop; see the file comment. Returns once every connection has
  // ended: success when they ended by themselves, ctx's error when ctx
  // ended first and the rest were closed.
  base::Status Shutdown(const base::Context& ctx);

  // Stops at once: closes the listener and every connection, cancels the
  // requests' contexts and waits for the handlers to return.
  void Close();

  class Impl;

 private:
  friend class LoopbackServer;
  std::shared_ptr<Impl> impl_;
};

// A server on 127.0.0.1 at a port of the system's choosing, served on a
// thread of its own: for fakes and tests. Start fails when the TLS files
// cannot be used.
class LoopbackServer {
 public:
  static base::Result<std::unique_ptr<LoopbackServer>> Start(Handler handler, Options options = {});
  // Shutdown with 5 s of grace, then joins the serving thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://..." when it serves TLS.
  std::string URL() const;
  Server& server() { return *server_; }

 private:
  LoopbackServer() = default;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::jthread thread_;
};

}  // namespace parvel::httpserver

#endif  // PARVEL_INTERNAL_HTTPSERVER_SERVER_H_
