#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <utility>

namespace parvel::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// How long a closing connection keeps reading what the client still sends.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr size_t kReadChunk = 4096;
// Pauses after accept failures that may pass (out of descriptors, memory).
constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
constexpr std::chrono::milliseconds kMaxAcceptBackoff{1000};

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool IEquals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

bool HeaderLineAllowed(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool TemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

base::Error FromErrorCode(std::string_view op, const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return base::SysError(op, ec.value());
  return base::Error(fmt::format("{}: {}", op, ec.message()));
}

// Splits a request target into its decoded path and raw query; false for a
// target that is no URI reference a server can route.
bool SplitTarget(std::string_view target, std::string* path, std::string* query) {
  if (target == "*") {
    *path = "*";
    return true;
  }
  auto parsed = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                        : boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  *path = parsed->path();
  if (path->empty()) *path = "/";
  *query = std::string(parsed->encoded_query());
  return true;
}

}  // namespace

namespace detail {

class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual base::Result<std::string_view> Read(size_t limit) = 0;
  virtual bool Unread() const = 0;
};

}  // namespace detail

namespace {

class MemoryBody : public detail::BodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  base::Result<std::string_view> Read(size_t limit) override {
    read_ = true;
    if (body_.size() > limit) return base::Fail(ErrBodyTooLarge);
    return std::string_view(body_);
  }
  bool Unread() const override { return !read_ && !body_.empty(); }

 private:
  std::string body_;
  bool read_ = false;
};

}  // namespace

// --- Request --------------------------------------------------------------

Request::Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Request Request::Make(std::string method, std::string target, std::vector<Header> headers,
                      std::string body, base::Context ctx) {
  Request r;
  r.method_ = std::move(method);
  r.target_ = std::move(target);
  if (!SplitTarget(r.target_, &r.path_, &r.query_)) r.path_ = r.target_;
  r.headers_ = std::move(headers);
  if (auto te = r.HeaderValue("Transfer-Encoding"); te && IEquals(*te, "chunked")) {
    r.chunked_ = true;
  } else if (auto cl = r.HeaderValue("Content-Length")) {
    uint64_t n = 0;
    if (std::from_chars(cl->data(), cl->data() + cl->size(), n).ec == std::errc()) {
      r.content_length_ = n;
    }
  } else if (!body.empty()) {
    r.content_length_ = body.size();
  }
  r.ctx_ = std::move(ctx);
  r.body_ = std::make_unique<MemoryBody>(std::move(body));
  return r;
}

std::optional<std::string_view> Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers_) {
    if (IEquals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

base::Result<std::string_view> Request::ReadBody(size_t limit) {
  if (!body_) return std::string_view();
  return body_->Read(limit);
}

bool Request::BodyUnread() const { return body_ && body_->Unread(); }

// --- Response -------------------------------------------------------------

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

std::string_view StatusText(int status) {
  // The older phrases that most HTTP stacks still send.
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    default:
      break;
  }
  if (status < 100 || status > 999) return "";
  const auto phrase = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (phrase == "<unknown-status>") return "";
  return std::string_view(phrase.data(), phrase.size());
}

// --- Listener -------------------------------------------------------------

base::Result<Listener> Listener::ListenTCP4(std::string_view host, uint16_t port) {
  const std::string where = fmt::format("{}:{}", host, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return base::Fail(fmt::format("listen tcp4 {}: invalid IPv4 address", where));
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysError("listen tcp4", where + ": socket", errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return base::Fail(base::SysError("listen tcp4", where + ": setsockopt", errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::SysError("listen tcp4", where + ": bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Fail(base::SysError("listen tcp4", where + ": listen", errno));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return base::Fail(base::SysError("listen tcp4", where + ": getsockname", errno));
  }
  Listener l;
  l.fd_ = std::move(fd);
  l.port_ = ntohs(bound.sin_port);
  return l;
}

// --- Server internals -----------------------------------------------------

class Server::Impl {
 public:
  Impl(Handler handler, Options options) : handler(std::move(handler)), options(options) {
    auto [ctx, cancel] = base::Context::WithCancel(options.base_context);
    requests_ctx = ctx;
    cancel_requests = cancel;
  }

  base::Status Serve(Listener listener);
  base::Status Shutdown(const base::Context& ctx);
  void Close();

  bool Stopping() const { return stopping_flag.load(std::memory_order_acquire); }
  void ConnectionEnded();

  const Handler handler;
  const Options options;
  base::Context requests_ctx = base::Context::Background();
  base::CancelFunc cancel_requests;

 private:
  struct Slot {
    std::unique_ptr<Connection> conn;
    std::jthread thread;
  };

  // Joins and drops the connections that have ended.
  void Reap();
  // Stops accepting and marks the server as stopping; under mu_.
  void BeginStopLocked();
  void WaitForConnections();

  std::atomic<bool> stopping_flag{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;                    // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  asio::io_context* accept_ioc_ = nullptr;  // guarded by mu_; set while Serve accepts
  tcp::acceptor* acceptor_ = nullptr;       // guarded by mu_
  std::list<Slot> conns_;                   // guarded by mu_
};

// One connection, served on its own thread by Run. All I/O runs on the
// connection's own io_context, driven by that thread; other threads reach
// the connection only through posted closures (CloseIfIdle, ForceClose).
class Connection {
 public:
  explicit Connection(Server::Impl& server) : server_(server) {}

  asio::io_context& io() { return ioc_; }
  void Run(tcp::socket socket);

  // Closes the connection when it waits between requests.
  void CloseIfIdle() {
    asio::post(ioc_, [this] {
      if (idle_ && stream_) stream_->socket().close();
    });
  }
  // Closes it whatever it does and ends the running request's context.
  void ForceClose() {
    forced_.store(true);
    {
      std::lock_guard lock(cancel_mu_);
      if (cancel_request_) cancel_request_();
    }
    asio::post(ioc_, [this] {
      if (stream_) stream_->socket().close();
    });
  }
  bool Done() const { return done_.load(); }
  void MarkDone() { done_.store(true); }

  base::Result<std::string_view> ReadBody(size_t limit);
  bool BodyUnread() const { return parser_ && !parser_->is_done(); }

 private:
  using Parser = http::request_parser<http::string_body>;

  // Starts an asynchronous operation with a completion handler that stores
  // its error, and drives the io_context until it has completed.
  template <typename Initiate>
  error_code RunOp(Initiate&& initiate) {
    std::optional<error_code> result;
    initiate([&result](error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    while (!result && ioc_.run_one() > 0) {
    }
    return result.value_or(asio::error::operation_aborted);
  }

  error_code ReadSome(Clock::time_point deadline);
  error_code Write(const Response& response, bool head, bool close);
  void LingerClose();
  bool Exchange(bool first, Clock::time_point started);
  void ReplyAndClose(int status);

  Server::Impl& server_;
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Clock::time_point request_deadline_{};
  bool idle_ = false;
  bool continue_sent_ = false;
  std::optional<base::Result<std::string_view>> body_result_;
  std::atomic<bool> forced_{false};
  std::atomic<bool> done_{false};
  std::mutex cancel_mu_;
  base::CancelFunc cancel_request_;  // guarded by cancel_mu_
};

namespace {

class ConnectionBody : public detail::BodySource {
 public:
  explicit ConnectionBody(Connection& conn) : conn_(conn) {}
  base::Result<std::string_view> Read(size_t limit) override { return conn_.ReadBody(limit); }
  bool Unread() const override { return conn_.BodyUnread(); }

 private:
  Connection& conn_;
};

}  // namespace

error_code Connection::ReadSome(Clock::time_point deadline) {
  stream_->expires_at(deadline);
  size_t got = 0;
  error_code ec = RunOp([&](auto handler) {
    stream_->async_read_some(buffer_.prepare(kReadChunk),
                             [&got, handler](error_code e, size_t n) mutable {
                               got = n;
                               handler(e);
                             });
  });
  buffer_.commit(got);
  return ec;
}

base::Result<std::string_view> Connection::ReadBody(size_t limit) {
  if (body_result_) return *body_result_;
  auto finish = [&](base::Result<std::string_view> r) {
    body_result_ = r;
    return r;
  };
  if (!parser_->chunked()) {
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
      return finish(base::Fail(ErrBodyTooLarge));
    }
  }
  if (parser_->is_done()) return finish(std::string_view(parser_->get().body()));

  const auto& msg = parser_->get();
  if (!continue_sent_ && msg.version() == 11) {
    if (auto expect = msg.find(http::field::expect);
        expect != msg.end() && IEquals(expect->value(), "100-continue")) {
      continue_sent_ = true;
      stream_->expires_after(server_.options.write_timeout);
      error_code ec = RunOp([&](auto handler) {
        asio::async_write(*stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                          [handler](error_code e, size_t) mutable { handler(e); });
      });
      if (ec) return finish(base::Fail(FromErrorCode("write 100 Continue", ec)));
    }
  }

  parser_->body_limit(limit);
  stream_->expires_at(request_deadline_);
  error_code ec = RunOp([&](auto handler) {
    http::async_read(*stream_, buffer_, *parser_,
                     [handler](error_code e, size_t) mutable { handler(e); });
  });
  if (ec == http::error::body_limit) return finish(base::Fail(ErrBodyTooLarge));
  if (ec) return finish(base::Fail(FromErrorCode("read request body", ec)));
  if (parser_->get().body().size() > limit) return finish(base::Fail(ErrBodyTooLarge));
  return finish(std::string_view(parser_->get().body()));
}

error_code Connection::Write(const Response& response, bool head, bool close) {
  http::response<http::string_body> out;
  out.version(11);
  const int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  out.result(static_cast<unsigned>(status));
  std::string_view reason = response.reason.empty() ? StatusText(status) : response.reason;
  if (!HeaderLineAllowed(reason)) reason = StatusText(status);
  out.reason(reason);
  for (const Header& h : response.headers) {
    if (h.name.empty() || !HeaderLineAllowed(h.name) || !HeaderLineAllowed(h.value)) continue;
    if (IEquals(h.name, "Content-Length") || IEquals(h.name, "Transfer-Encoding") ||
        IEquals(h.name, "Connection")) {
      continue;
    }
    out.insert(h.name, h.value);
  }
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    out.set(http::field::content_length, std::to_string(response.body.size()));
    if (!head) out.body() = response.body;
  }
  if (close) out.set(http::field::connection, "close");
  stream_->expires_after(server_.options.write_timeout);
  return RunOp([&](auto handler) {
    http::async_write(*stream_, out, [handler](error_code e, size_t) mutable { handler(e); });
  });
}

void Connection::LingerClose() {
  error_code ignored;
  stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_->expires_after(kLingerTime);
  char scratch[kReadChunk];
  for (;;) {
    error_code ec = RunOp([&](auto handler) {
      stream_->async_read_some(asio::buffer(scratch),
                               [handler](error_code e, size_t) mutable { handler(e); });
    });
    if (ec) break;
  }
  stream_->close();
}

void Connection::ReplyAndClose(int status) {
  if (!Write(Response::Text(status, fmt::format("{} {}", status, StatusText(status))), false,
             true)) {
    LingerClose();
  }
}

// Reads one request, has it answered and writes the reply; false when the
// connection is to end.
bool Connection::Exchange(bool first, Clock::time_point accepted) {
  const Options& opts = server_.options;
  Clock::time_point started = accepted;
  if (buffer_.size() == 0) {
    // Between requests the connection is idle; a new one waits for its first
    // request under the header deadline.
    idle_ = true;
    const Clock::time_point deadline =
        first ? accepted + opts.header_timeout : Clock::now() + opts.idle_timeout;
    const error_code ec = ReadSome(deadline);
    idle_ = false;
    if (ec || forced_) return false;
    if (!first) started = Clock::now();
  } else if (!first) {
    started = Clock::now();
  }
  request_deadline_ = started + opts.request_timeout;

  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  body_result_.reset();
  continue_sent_ = false;
  stream_->expires_at(std::min(started + opts.header_timeout, request_deadline_));
  error_code ec = RunOp([&](auto handler) {
    http::async_read_header(*stream_, buffer_, *parser_,
                            [handler](error_code e, size_t) mutable { handler(e); });
  });
  if (ec) {
    if (ec == http::error::header_limit) {
      ReplyAndClose(431);
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      ReplyAndClose(400);
    }
    return false;
  }

  const auto& msg = parser_->get();
  Request request;
  request.target_ = std::string(msg.target());
  if (!SplitTarget(request.target_, &request.path_, &request.query_)) {
    ReplyAndClose(400);
    return false;
  }
  request.method_ = std::string(msg.method_string());
  request.version_ = msg.version();
  request.headers_.reserve(std::distance(msg.begin(), msg.end()));
  for (const auto& field : msg) {
    request.headers_.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.chunked_ = parser_->chunked();
  if (!request.chunked_) {
    if (auto n = parser_->content_length()) request.content_length_ = *n;
  }
  auto [request_ctx, cancel] = base::Context::WithCancel(server_.requests_ctx);
  {
    std::lock_guard lock(cancel_mu_);
    cancel_request_ = cancel;
  }
  if (forced_) cancel();
  request.ctx_ = request_ctx;
  request.body_ = std::make_unique<ConnectionBody>(*this);

  Response response;
  try {
    response = server_.handler ? server_.handler(request) : Response::Text(404, "");
  } catch (const std::exception&) {
    response = Response::Text(500, "500 Internal Server Error");
  }
  {
    std::lock_guard lock(cancel_mu_);
    cancel_request_ = nullptr;
  }
  cancel();
  if (forced_ || response.drop) return false;

  bool close = !msg.keep_alive() || msg.version() < 11 || BodyUnread() || server_.Stopping();
  for (const Header& h : response.headers) {
    if (IEquals(h.name, "Connection") && IEquals(h.value, "close")) close = true;
  }
  const bool head = msg.method() == http::verb::head;
  const error_code written = Write(response, head, close);
  response.hold.reset();
  if (written) return false;
  if (close) {
    LingerClose();
    return false;
  }
  parser_.reset();
  return !server_.Stopping() && !forced_;
}

void Connection::Run(tcp::socket socket) {
  const Clock::time_point accepted = Clock::now();
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  stream_.emplace(std::move(socket));
  for (bool first = true; !server_.Stopping() && !forced_; first = false) {
    if (!Exchange(first, accepted)) break;
  }
  stream_->close();
}

// --- Server ---------------------------------------------------------------

void Server::Impl::ConnectionEnded() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Server::Impl::Reap() {
  std::vector<Slot> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->conn->Done()) {
        ended.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Slot& s : ended) s.thread.join();
}

base::Status Server::Impl::Serve(Listener listener) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  {
    std::lock_guard lock(mu_);
    if (stopping_ || serving_) return base::Fail(ErrServerClosed);
    serving_ = true;
    error_code ec;
    acceptor.assign(tcp::v4(), listener.Release().release(), ec);
    if (ec) return base::Fail(FromErrorCode("serve", ec));
    accept_ioc_ = &ioc;
    acceptor_ = &acceptor;
  }
  auto stop_accepting = [&] {
    std::lock_guard lock(mu_);
    accept_ioc_ = nullptr;
    acceptor_ = nullptr;
  };

  std::chrono::milliseconds backoff{0};
  for (;;) {
    Reap();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || conns_.size() < options.max_connections; });
      if (stopping_) break;
    }
    auto conn = std::make_unique<Connection>(*this);
    std::optional<tcp::socket> accepted;
    error_code ec;
    bool completed = false;
    acceptor.async_accept(conn->io().get_executor(), [&](error_code e, tcp::socket s) {
      ec = e;
      if (!e) accepted.emplace(std::move(s));
      completed = true;
    });
    ioc.restart();
    while (!completed && ioc.run_one() > 0) {
    }
    if (!completed) ec = asio::error::operation_aborted;
    if (ec) {
      std::unique_lock lock(mu_);
      if (stopping_) break;
      if (!TemporaryAcceptError(ec)) {
        lock.unlock();
        stop_accepting();
        return base::Fail(FromErrorCode("accept", ec));
      }
      backoff =
          backoff.count() == 0 ? kFirstAcceptBackoff : std::min(backoff * 2, kMaxAcceptBackoff);
      cv_.wait_for(lock, backoff, [&] { return stopping_; });
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    std::lock_guard lock(mu_);
    if (stopping_) break;  // the socket closes with it
    Connection* c = conn.get();
    Slot& slot = conns_.emplace_back(Slot{std::move(conn), {}});
    slot.thread = std::jthread([this, c, socket = std::move(*accepted)]() mutable {
      c->Run(std::move(socket));
      c->MarkDone();
      ConnectionEnded();
    });
  }
  stop_accepting();
  return base::Fail(ErrServerClosed);
}

void Server::Impl::BeginStopLocked() {
  stopping_ = true;
  stopping_flag.store(true, std::memory_order_release);
  if (accept_ioc_ != nullptr) {
    tcp::acceptor* acceptor = acceptor_;
    asio::post(*accept_ioc_, [acceptor] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  cv_.notify_all();
}

void Server::Impl::WaitForConnections() {
  for (;;) {
    Reap();
    std::unique_lock lock(mu_);
    if (conns_.empty()) return;
    cv_.wait(lock, [&] {
      return std::any_of(conns_.begin(), conns_.end(),
                         [](const Slot& s) { return s.conn->Done(); });
    });
  }
}

base::Status Server::Impl::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    BeginStopLocked();
    for (Slot& s : conns_) s.conn->CloseIfIdle();
  }
  base::DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    Reap();
    std::unique_lock lock(mu_);
    if (conns_.empty()) return base::Ok();
    if (ctx.Done()) break;
    cv_.wait(lock, [&] {
      return ctx.Done() || std::any_of(conns_.begin(), conns_.end(),
                                       [](const Slot& s) { return s.conn->Done(); });
    });
  }
  Close();
  return ctx.Err();
}

void Server::Impl::Close() {
  {
    std::lock_guard lock(mu_);
    BeginStopLocked();
    for (Slot& s : conns_) s.conn->ForceClose();
  }
  cancel_requests();
  WaitForConnections();
}

Server::Server(Handler handler, Options options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() { Close(); }

base::Status Server::Serve(Listener listener) { return impl_->Serve(std::move(listener)); }

base::Status Server::Shutdown(const base::Context& ctx) { return impl_->Shutdown(ctx); }

void Server::Close() { impl_->Close(); }

// --- LoopbackServer -------------------------------------------------------

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Handler handler,
                                                                    Options options) {
  PARVEL_ASSIGN_OR_RETURN(Listener listener, Listener::ListenTCP4("127.0.0.1", 0));
  std::unique_ptr<LoopbackServer> s(new LoopbackServer());
  s->port_ = listener.Port();
  s->server_ = std::make_unique<Server>(std::move(handler), options);
  s->thread_ = std::jthread([server = s->server_.get(), l = std::move(listener)]() mutable {
    (void)server->Serve(std::move(l));
  });
  return s;
}

LoopbackServer::~LoopbackServer() {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)server_->Shutdown(ctx);
  cancel();
  thread_ = {};
}

std::string LoopbackServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

}  // namespace parvel::httpserver
