#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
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

namespace {

// Runs the handlers, which may block. Threads start as work arrives, up to
// a fixed number, and end after a while without work; work beyond that
// number waits its turn.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_(std::max<size_t>(max_threads, 1)) {}
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended = std::exchange(ended_, {});
      jobs_.push_back(std::move(job));
      if (jobs_.size() > idle_ && threads_.size() < max_ && !stopping_) {
        threads_.emplace_back([this] { Run(); });
      } else {
        cv_.notify_one();
      }
    }
    for (std::thread& t : ended) t.join();
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    std::list<std::thread> threads;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads = std::move(threads_);
      threads_.clear();
      ended = std::exchange(ended_, {});
    }
    cv_.notify_all();
    for (std::thread& t : threads) t.join();
    for (std::thread& t : ended) t.join();
  }

 private:
  static constexpr std::chrono::seconds kIdleEnd{2};

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, kIdleEnd, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (!woken && !stopping_) {
          // Idle too long: hand this thread to the next caller to join.
          const auto self = std::this_thread::get_id();
          for (auto it = threads_.begin(); it != threads_.end(); ++it) {
            if (it->get_id() != self) continue;
            ended_.push_back(std::move(*it));
            threads_.erase(it);
            break;
          }
        }
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::list<std::thread> threads_;          // guarded by mu_
  std::vector<std::thread> ended_;          // guarded by mu_: returned, not yet joined
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
};

}  // namespace

class Session;

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(Handler handler, Options options)
      : handler(std::move(handler)),
        options(options),
        workers(options.max_workers),
        acceptor_(asio::make_strand(ioc_)),
        accept_retry_(acceptor_.get_executor()) {
    auto [ctx, cancel] = base::Context::WithCancel(options.base_context);
    requests_ctx = ctx;
    cancel_requests = cancel;
    if (options.tls) {
      try {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        tls->use_certificate_chain_file(options.tls->certificate_chain);
        tls->use_private_key_file(options.tls->private_key, asio::ssl::context::pem);
      } catch (const boost::system::system_error& e) {
        tls.reset();
        tls_error_ = base::Error(fmt::format("tls: {}", e.code().message()));
      }
    }
  }

  base::Status Serve(Listener listener);
  base::Status Shutdown(const base::Context& ctx);
  void Close();
  // Blocks until Serve has started its threads, or the server is stopping.
  void WaitUntilServing();

  bool Stopping() const { return stopping_flag.load(std::memory_order_acquire); }
  // Why the TLS certificate or key could not be used, if so.
  const std::optional<base::Error>& TlsError() const { return tls_error_; }

  // Registry of open connections; a session leaves it from its destructor.
  // A registered session waits for its first request head.
  std::list<Session*>::iterator Register(Session* s);
  void Deregister(Session* s, std::list<Session*>::iterator it);
  // A session begins, or ends, waiting for a request head: while it waits
  // it may be shed to make room for a new connection.
  void AwaitingHead(Session* s);
  void HeadArrived(Session* s);
  // A session picked to be shed had its head by then: the parked
  // connection looks for room again.
  void RetryRoom();
  // Lets a parked connection look for room again.
  void ResumeLocked();

  // Bytes of bodies read ahead of their handlers, over all connections.
  bool ReserveBody(size_t n);
  void ReleaseBody(size_t n) { prefetched_.fetch_sub(n, std::memory_order_relaxed); }

  const Handler handler;
  const Options options;
  std::unique_ptr<asio::ssl::context> tls;  // set when serving TLS
  WorkerPool workers;
  base::Context requests_ctx = base::Context::Background();
  base::CancelFunc cancel_requests;
  std::atomic<bool> stopping_flag{false};

 private:
  // On the acceptor's strand.
  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void Admit(tcp::socket socket);
  void Resume();
  // Whether there is room for one more connection. At the limit it sheds
  // the connection that has waited longest for a request head and pauses
  // accepting until a connection has ended; with none waiting for a head
  // (all requests complete or being answered) the new client waits in the
  // listen queue.
  bool RoomForOneMore();
  void BeginStopLocked();
  std::vector<std::shared_ptr<Session>> SessionsLocked();
  void StopThreads();

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_retry_;
  std::chrono::milliseconds backoff_{0};
  std::optional<tcp::socket> parked_;  // accepted, waiting for room
  std::atomic<size_t> prefetched_{0};
  std::optional<base::Error> tls_error_;  // the certificate or key could not be loaded

  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;                 // guarded by mu_
  bool started_ = false;                 // guarded by mu_: the threads run
  bool stopping_ = false;                // guarded by mu_
  bool accept_paused_ = false;           // guarded by mu_
  // Guarded by mu_: the parked connection waits for a connection it picked
  // to shed, which has yet to end.
  bool shed_pending_ = false;
  std::optional<base::Error> failed_;    // guarded by mu_: accepting failed for good
  std::list<Session*> sessions_;         // guarded by mu_
  // The sessions waiting for a request head, in the order they began to:
  // the front has waited longest. Kept in order by appending only.
  std::list<Session*> waiting_for_head_;  // guarded by mu_
  std::mutex threads_mu_;
  std::vector<std::thread> io_threads_;  // guarded by threads_mu_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

using TlsStream = asio::ssl::stream<beast::tcp_stream&>;

// A read's or a write's handler, erased. It runs on the executor it came
// with: the connection's strand.
class IoHandler {
 public:
  using executor_type = asio::any_io_executor;

  template <typename Handler>
  IoHandler(Handler&& handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        call_(std::forward<Handler>(handler)) {}

  executor_type get_executor() const noexcept { return executor_; }
  void operator()(error_code ec, size_t n) { call_(ec, n); }

 private:
  executor_type executor_;
  std::move_only_function<void(error_code, size_t)> call_;
};

// The stream a connection's requests travel on, its TLS layer when it has
// one, else the connection itself, as one type whose reads and writes take
// one kind of handler: Beast's reads and writes of requests and replies
// are then compiled once, not for each stream type and each call.
class SessionStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  SessionStream(beast::tcp_stream& tcp, std::optional<TlsStream>& tls) : tcp_(tcp), tls_(tls) {}

  executor_type get_executor() { return tcp_.get_executor(); }

  // Reads into the first buffer only, as a read may.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    auto first = asio::buffer_sequence_begin(buffers);
    asio::mutable_buffer buffer =
        first == asio::buffer_sequence_end(buffers) ? asio::mutable_buffer() : *first;
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto&& handler, asio::mutable_buffer b) {
          ReadSome(b, IoHandler(std::forward<decltype(handler)>(handler), get_executor()));
        },
        token, buffer);
  }

  // Writes from the first kMaxGather buffers at most, as a write may stop
  // short.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Gathered gathered;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && gathered.size() < kMaxGather; ++it) {
      asio::const_buffer b = *it;
      if (b.size() != 0) gathered.push_back(b);
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto&& handler, const Gathered& g) {
          WriteSome(g, IoHandler(std::forward<decltype(handler)>(handler), get_executor()));
        },
        token, gathered);
  }

 private:
  static constexpr size_t kMaxGather = 16;
  using Gathered = boost::container::static_vector<asio::const_buffer, kMaxGather>;

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) {
    if (tls_) {
      tls_->async_read_some(buffer, std::move(handler));
    } else {
      tcp_.async_read_some(buffer, std::move(handler));
    }
  }
  void WriteSome(const Gathered& buffers, IoHandler handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::move(handler));
    } else {
      tcp_.async_write_some(buffers, std::move(handler));
    }
  }

  beast::tcp_stream& tcp_;
  std::optional<TlsStream>& tls_;
};

// One connection. Its I/O runs on a strand of the server's I/O threads;
// its handler runs on a worker, which reaches the connection only through
// posted closures (a body read) and the atomics below.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        stream_(std::move(socket)),
        io_(stream_, tls_),
        body_timer_(stream_.get_executor()),
        accepted_(Clock::now()) {
    if (server_->tls) tls_.emplace(stream_, *server_->tls);
    entry_ = server_->Register(this);
  }
  ~Session() {
    if (reserved_ != 0) server_->ReleaseBody(reserved_);
    server_->Deregister(this, entry_);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->stream_.socket().set_option(tcp::no_delay(true), ignored);
      if (!self->tls_) {
        self->WaitForRequest(true);
        return;
      }
      self->stream_.expires_at(self->accepted_ + self->server_->options.header_timeout);
      self->tls_->async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
        if (!ec && !self->forced_) self->WaitForRequest(true);
      });
    });
  }

  // Closes the connection when it waits between requests.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_.load()) self->stream_.socket().close();
    });
  }
  // Closes it whatever it does and ends the running request's context.
  void ForceClose() {
    forced_.store(true);
    {
      std::lock_guard lock(cancel_mu_);
      if (cancel_request_) cancel_request_();
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->body_timer_.cancel();
      self->stream_.socket().close();
    });
  }
  // Closes the connection if it still waits for a request head; else lets
  // the server look for room again.
  void Shed() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->awaiting_head_) {
        self->server_->RetryRoom();
        return;
      }
      self->shed_ = true;
      error_code ignored;
      self->stream_.socket().close(ignored);
    });
  }

  // The server's bookkeeping of sessions waiting for a head; guarded by
  // the server's mutex.
  std::list<Session*>::iterator awaiting_entry;
  bool in_awaiting = false;

  // From the handler's worker.
  base::Result<std::string_view> ReadBody(size_t limit);
  bool BodyUnread() const { return !body_result_ && !body_empty_; }

 private:
  using Parser = http::request_parser<http::string_body>;

  void WaitForRequest(bool first);
  void ReadHead(Clock::time_point first_byte);
  void OnHead(error_code ec);
  // Reads body bytes until the body is whole or holds more than cap bytes;
  // done gets the error of the read, if any.
  void ReadBodyUpTo(size_t cap, std::function<void(error_code)> done);
  void ArmBodyTimer();
  void Dispatch();
  void Respond(std::shared_ptr<Response> response);
  void ReplyAndClose(int status);
  void LingerClose();

  std::shared_ptr<Server::Impl> server_;
  beast::tcp_stream stream_;
  std::optional<TlsStream> tls_;
  SessionStream io_;  // what requests and replies travel on
  asio::steady_timer body_timer_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::list<Session*>::iterator entry_;
  const Clock::time_point accepted_;
  Clock::time_point request_deadline_{};
  size_t reserved_ = 0;  // body bytes reserved with the server for a read-ahead
  // Set on the strand before the handler runs, read by its worker; the
  // worker's own reads hand over through a future.
  bool continue_sent_ = false;
  bool body_empty_ = false;
  bool body_timed_out_ = false;
  std::optional<error_code> prefetch_error_;
  std::optional<base::Result<std::string_view>> body_result_;  // the worker's
  std::shared_ptr<http::response<http::string_body>> out_;
  // On the strand: from the accept, or the end of a reply, until a whole
  // request head has arrived.
  bool awaiting_head_ = true;
  bool shed_ = false;  // closed to make room for another connection
  std::atomic<bool> idle_{false};
  std::atomic<bool> forced_{false};
  std::mutex cancel_mu_;
  base::CancelFunc cancel_request_;  // guarded by cancel_mu_
};

namespace {

class ConnectionBody : public detail::BodySource {
 public:
  explicit ConnectionBody(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  base::Result<std::string_view> Read(size_t limit) override { return session_->ReadBody(limit); }
  bool Unread() const override { return session_->BodyUnread(); }

 private:
  std::shared_ptr<Session> session_;
};

bool IsHttpError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

}  // namespace

void Session::WaitForRequest(bool first) {
  const Options& opts = server_->options;
  if (server_->Stopping() || forced_) return;  // the session ends with its last handler
  if (!first) {
    awaiting_head_ = true;
    server_->AwaitingHead(this);
  }
  if (!first && buffer_.size() > 0) {
    ReadHead(Clock::now());  // a pipelined request
    return;
  }
  idle_.store(true);
  // A new connection has as long to start its request as a kept one.
  stream_.expires_at((first ? accepted_ : Clock::now()) + opts.idle_timeout);
  auto on_read = [self = shared_from_this()](error_code ec, size_t n) {
    self->idle_.store(false);
    self->buffer_.commit(n);
    if (ec || self->forced_) return;
    self->ReadHead(Clock::now());
  };
  io_.async_read_some(buffer_.prepare(kReadChunk), std::move(on_read));
}

void Session::ReadHead(Clock::time_point first_byte) {
  const Options& opts = server_->options;
  request_deadline_ = first_byte + opts.request_timeout;
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
  // Bodies are measured against the handler's limit as they are read.
  parser_->body_limit(boost::none);
  continue_sent_ = false;
  body_timed_out_ = false;
  prefetch_error_.reset();
  body_result_.reset();
  stream_.expires_at(std::min(first_byte + opts.header_timeout, request_deadline_));
  auto on_head = [self = shared_from_this()](error_code ec, size_t) { self->OnHead(ec); };
  http::async_read_header(io_, buffer_, *parser_, std::move(on_head));
}

void Session::OnHead(error_code ec) {
  // A head that completed as the connection was being shed is dropped
  // with it: its client saw the connection close and sends it again.
  if (shed_) return;
  awaiting_head_ = false;
  server_->HeadArrived(this);
  if (ec) {
    if (ec == http::error::header_limit) {
      ReplyAndClose(431);
    } else if (IsHttpError(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      ReplyAndClose(400);
    }
    return;
  }
  const auto& msg = parser_->get();
  // A body must say how long it is; a request without either length reads
  // as bodiless, which would silently lose what the sender meant to post.
  if (msg.method() == http::verb::post && !parser_->chunked() && !parser_->content_length()) {
    ReplyAndClose(411);
    return;
  }
  body_empty_ = parser_->is_done();
  const bool expects_continue = [&] {
    auto expect = msg.find(http::field::expect);
    return msg.version() == 11 && expect != msg.end() && IEquals(expect->value(), "100-continue");
  }();
  // Read the body ahead while the request waits for no worker, so that a
  // slow sender holds a connection, never a worker. A sender that waits for
  // "100 Continue" is read by the handler, which decides whether to ask.
  const size_t cap = server_->options.body_read_ahead;
  const auto declared = parser_->content_length();
  const size_t want = declared ? static_cast<size_t>(*declared) : cap;
  if (body_empty_ || expects_continue || want > cap || !server_->ReserveBody(want)) {
    Dispatch();
    return;
  }
  reserved_ = want;
  ReadBodyUpTo(cap, [self = shared_from_this()](error_code e) {
    if (e) self->prefetch_error_ = e;
    self->Dispatch();
  });
}

void Session::ArmBodyTimer() {
  body_timer_.expires_at(request_deadline_);
  body_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    // The socket stays open, so that the 408 can still go out.
    self->body_timed_out_ = true;
    error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

void Session::ReadBodyUpTo(size_t cap, std::function<void(error_code)> done) {
  if (parser_->is_done() || parser_->get().body().size() > cap) {
    body_timer_.cancel();
    done({});
    return;
  }
  if (Clock::now() >= request_deadline_) {
    body_timed_out_ = true;
    done(beast::error::timeout);
    return;
  }
  ArmBodyTimer();
  // The timer answers first; the stream's own expiry only backs it up.
  stream_.expires_at(request_deadline_ + kLingerTime);
  auto on_body = [self = shared_from_this(), cap, done = std::move(done)](error_code ec,
                                                                         size_t) mutable {
    self->body_timer_.cancel();
    if (self->body_timed_out_) ec = beast::error::timeout;
    if (ec) {
      done(ec);
      return;
    }
    self->ReadBodyUpTo(cap, std::move(done));
  };
  http::async_read_some(io_, buffer_, *parser_, std::move(on_body));
}

base::Result<std::string_view> Session::ReadBody(size_t limit) {
  if (body_result_) return *body_result_;
  auto finish = [&](base::Result<std::string_view> r) {
    body_result_ = r;
    return r;
  };
  auto outcome = [&](const error_code& ec) -> base::Result<std::string_view> {
    if (ec == beast::error::timeout || body_timed_out_) return base::Fail(ErrRequestTimeout);
    if (ec) return base::Fail(FromErrorCode("read request body", ec));
    if (parser_->get().body().size() > limit) return base::Fail(ErrBodyTooLarge);
    return std::string_view(parser_->get().body());
  };
  if (!parser_->chunked()) {
    if (auto declared = parser_->content_length(); declared && *declared > limit) {
      return finish(base::Fail(ErrBodyTooLarge));
    }
  }
  if (prefetch_error_) return finish(outcome(*prefetch_error_));
  if (parser_->is_done() || parser_->get().body().size() > limit) return finish(outcome({}));

  // The rest is read on the connection's strand; this worker waits for it.
  std::promise<error_code> read;
  asio::post(stream_.get_executor(), [self = shared_from_this(), limit, &read] {
    auto body = [self, limit, &read] {
      self->ReadBodyUpTo(limit, [&read](error_code ec) { read.set_value(ec); });
    };
    const auto& msg = self->parser_->get();
    auto expect = msg.find(http::field::expect);
    if (self->continue_sent_ || msg.version() != 11 || expect == msg.end() ||
        !IEquals(expect->value(), "100-continue")) {
      body();
      return;
    }
    self->continue_sent_ = true;
    self->stream_.expires_after(self->server_->options.write_timeout);
    auto on_continue = [self, body, &read](error_code ec, size_t) {
      if (ec) {
        read.set_value(ec);
        return;
      }
      body();
    };
    asio::async_write(self->io_, asio::buffer(kContinue, sizeof kContinue - 1),
                      std::move(on_continue));
  });
  return finish(outcome(read.get_future().get()));
}

void Session::Dispatch() {
  const auto& msg = parser_->get();
  std::shared_ptr<Request> request(new Request());
  request->target_ = std::string(msg.target());
  if (!SplitTarget(request->target_, &request->path_, &request->query_)) {
    ReplyAndClose(400);
    return;
  }
  request->method_ = std::string(msg.method_string());
  request->version_ = msg.version();
  request->headers_.reserve(std::distance(msg.begin(), msg.end()));
  for (const auto& field : msg) {
    request->headers_.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request->chunked_ = parser_->chunked();
  if (!request->chunked_) {
    if (auto n = parser_->content_length()) request->content_length_ = *n;
  }
  auto [request_ctx, cancel] = base::Context::WithCancel(server_->requests_ctx);
  {
    std::lock_guard lock(cancel_mu_);
    cancel_request_ = cancel;
  }
  if (forced_) cancel();
  request->ctx_ = request_ctx;
  request->body_ = std::make_unique<ConnectionBody>(shared_from_this());

  server_->workers.Submit([self = shared_from_this(), request, cancel = cancel] {
    auto response = std::make_shared<Response>();
    if (!self->forced_) {
      try {
        *response = self->server_->handler ? self->server_->handler(*request)
                                           : Response::Text(404, "");
      } catch (const std::exception&) {
        *response = Response::Text(500, "500 Internal Server Error");
      }
    }
    {
      std::lock_guard lock(self->cancel_mu_);
      self->cancel_request_ = nullptr;
    }
    cancel();
    request->body_.reset();  // drops its hold on the session
    asio::post(self->stream_.get_executor(),
               [self, response = std::move(response)]() mutable {
                 self->Respond(std::move(response));
               });
  });
}

void Session::Respond(std::shared_ptr<Response> response) {
  if (reserved_ != 0) server_->ReleaseBody(std::exchange(reserved_, 0));
  if (forced_ || response->drop) return;
  if (body_timed_out_) {
    // Whatever the handler made of it, the body did not arrive in time.
    ReplyAndClose(408);
    return;
  }
  const auto& msg = parser_->get();
  const bool unread = !parser_->is_done() || prefetch_error_.has_value();
  bool close = !msg.keep_alive() || msg.version() < 11 || unread || server_->Stopping();
  for (const Header& h : response->headers) {
    if (IEquals(h.name, "Connection") && IEquals(h.value, "close")) close = true;
  }
  const bool head = msg.method() == http::verb::head;

  out_ = std::make_shared<http::response<http::string_body>>();
  auto& out = *out_;
  out.version(11);
  const int status = response->status >= 100 && response->status <= 999 ? response->status : 500;
  out.result(static_cast<unsigned>(status));
  std::string_view reason = response->reason.empty() ? StatusText(status) : response->reason;
  if (!HeaderLineAllowed(reason)) reason = StatusText(status);
  out.reason(reason);
  for (const Header& h : response->headers) {
    if (h.name.empty() || !HeaderLineAllowed(h.name) || !HeaderLineAllowed(h.value)) continue;
    if (IEquals(h.name, "Content-Length") || IEquals(h.name, "Transfer-Encoding") ||
        IEquals(h.name, "Connection")) {
      continue;
    }
    out.insert(h.name, h.value);
  }
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    out.set(http::field::content_length, std::to_string(response->body.size()));
    if (!head) out.body() = std::move(response->body);
  }
  if (close) out.set(http::field::connection, "close");
  stream_.expires_after(server_->options.write_timeout);
  auto on_written = [self = shared_from_this(), response, close](error_code ec, size_t) {
    self->out_.reset();
    response->hold.reset();
    if (ec) return;
    if (close) {
      self->LingerClose();
      return;
    }
    self->parser_.reset();
    self->WaitForRequest(false);
  };
  http::async_write(io_, out, std::move(on_written));
}

void Session::ReplyAndClose(int status) {
  out_ = std::make_shared<http::response<http::string_body>>();
  out_->version(11);
  out_->result(static_cast<unsigned>(status));
  out_->reason(StatusText(status));
  out_->set(http::field::content_type, "text/plain; charset=utf-8");
  out_->set(http::field::connection, "close");
  out_->body() = fmt::format("{} {}", status, StatusText(status));
  out_->prepare_payload();
  stream_.expires_after(server_->options.write_timeout);
  auto on_written = [self = shared_from_this()](error_code ec, size_t) {
    self->out_.reset();
    if (!ec) self->LingerClose();
  };
  http::async_write(io_, *out_, std::move(on_written));
}

// Shuts the write side and discards what the client still sends for a
// moment, so that it reads the reply instead of a reset.
void Session::LingerClose() {
  if (tls_) {
    // close_notify ends the stream; the client's own goes unawaited
    // beyond the linger time.
    stream_.expires_after(kLingerTime);
    tls_->async_shutdown([self = shared_from_this()](error_code) { self->stream_.close(); });
    return;
  }
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  struct Drain {
    std::shared_ptr<Session> self;
    void operator()(error_code ec, size_t) {
      if (ec) {
        self->stream_.close();
        return;
      }
      // What is read is dropped; the request's buffer has served.
      Session& s = *self;
      s.buffer_.clear();
      s.stream_.async_read_some(s.buffer_.prepare(kReadChunk), std::move(*this));
    }
  };
  Drain{shared_from_this()}({}, 0);
}

// --- Server ---------------------------------------------------------------

std::list<Session*>::iterator Server::Impl::Register(Session* s) {
  std::lock_guard lock(mu_);
  s->awaiting_entry = waiting_for_head_.insert(waiting_for_head_.end(), s);
  s->in_awaiting = true;
  return sessions_.insert(sessions_.end(), s);
}

void Server::Impl::Deregister(Session* s, std::list<Session*>::iterator it) {
  std::lock_guard lock(mu_);
  sessions_.erase(it);
  if (s->in_awaiting) waiting_for_head_.erase(s->awaiting_entry);
  shed_pending_ = false;
  ResumeLocked();
  cv_.notify_all();
}

void Server::Impl::AwaitingHead(Session* s) {
  std::lock_guard lock(mu_);
  if (s->in_awaiting) return;
  s->awaiting_entry = waiting_for_head_.insert(waiting_for_head_.end(), s);
  s->in_awaiting = true;
  // A client waiting for room may shed this one now, unless it already
  // sheds another: a second would close two connections for one.
  if (!shed_pending_) ResumeLocked();
}

void Server::Impl::HeadArrived(Session* s) {
  std::lock_guard lock(mu_);
  if (!s->in_awaiting) return;
  waiting_for_head_.erase(s->awaiting_entry);
  s->in_awaiting = false;
}

void Server::Impl::RetryRoom() {
  std::lock_guard lock(mu_);
  shed_pending_ = false;
  ResumeLocked();
}

void Server::Impl::ResumeLocked() {
  if (!accept_paused_ || stopping_) return;
  accept_paused_ = false;
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Resume(); });
}

bool Server::Impl::ReserveBody(size_t n) {
  size_t used = prefetched_.load(std::memory_order_relaxed);
  do {
    if (used + n > options.body_read_ahead_total) return false;
  } while (!prefetched_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

std::vector<std::shared_ptr<Session>> Server::Impl::SessionsLocked() {
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (Session* s : sessions_) {
    // A session whose destructor has begun is on its way out of the list.
    if (auto p = s->weak_from_this().lock()) out.push_back(std::move(p));
  }
  return out;
}

bool Server::Impl::RoomForOneMore() {
  std::shared_ptr<Session> shed;  // released outside the lock: it may be the last owner
  {
    std::lock_guard lock(mu_);
    if (sessions_.size() < options.max_connections) return true;
    // The new connection waits until the shed one has ended, so that open
    // connections, and so descriptors, never pass the limit.
    accept_paused_ = true;
    while (!shed && !waiting_for_head_.empty()) {
      Session* s = waiting_for_head_.front();
      waiting_for_head_.pop_front();
      s->in_awaiting = false;
      // One whose destructor has begun is ending by itself.
      shed = s->weak_from_this().lock();
    }
    shed_pending_ = static_cast<bool>(shed);
  }
  if (shed) shed->Shed();
  return false;
}

void Server::Impl::Accept() {
  if (Stopping()) return;
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [self = shared_from_this()](error_code ec, tcp::socket socket) {
                           self->OnAccept(ec, std::move(socket));
                         });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (Stopping()) return;  // the socket closes with it
  if (ec) {
    if (!TemporaryAcceptError(ec)) {
      std::lock_guard lock(mu_);
      failed_ = FromErrorCode("accept", ec);
      cv_.notify_all();
      return;
    }
    backoff_ =
        backoff_.count() == 0 ? kFirstAcceptBackoff : std::min(backoff_ * 2, kMaxAcceptBackoff);
    accept_retry_.expires_after(backoff_);
    accept_retry_.async_wait([self = shared_from_this()](error_code e) {
      if (!e) self->Accept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds{0};
  Admit(std::move(socket));
}

void Server::Impl::Admit(tcp::socket socket) {
  if (Stopping()) return;
  if (!RoomForOneMore()) {
    // Served once a connection ends; accepting waits till then.
    parked_.emplace(std::move(socket));
    return;
  }
  std::make_shared<Session>(shared_from_this(), std::move(socket))->Start();
  Accept();
}

void Server::Impl::Resume() {
  if (!parked_) return;
  tcp::socket socket = std::move(*parked_);
  parked_.reset();
  Admit(std::move(socket));
}

base::Status Server::Impl::Serve(Listener listener) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || serving_) return base::Fail(ErrServerClosed);
    serving_ = true;
    if (tls_error_) {
      started_ = true;
      cv_.notify_all();
      return base::Fail(*tls_error_);
    }
    error_code ec;
    acceptor_.assign(tcp::v4(), listener.Release().release(), ec);
    if (ec) {
      started_ = true;  // nothing to wait for
      cv_.notify_all();
      return base::Fail(FromErrorCode("serve", ec));
    }
  }
  {
    std::lock_guard lock(threads_mu_);
    work_.emplace(ioc_.get_executor());
    size_t n = options.io_threads;
    if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 2);
    for (size_t i = 0; i < n; ++i) io_threads_.emplace_back([this] { ioc_.run(); });
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
  std::unique_lock lock(mu_);
  started_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopping_ || failed_; });
  if (failed_ && !stopping_) return base::Fail(*failed_);
  return base::Fail(ErrServerClosed);
}

void Server::Impl::WaitUntilServing() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return started_ || stopping_; });
}

void Server::Impl::BeginStopLocked() {
  if (stopping_) return;
  stopping_ = true;
  stopping_flag.store(true, std::memory_order_release);
  if (serving_) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->accept_retry_.cancel();
      self->parked_.reset();
    });
  }
  cv_.notify_all();
}

base::Status Server::Impl::Shutdown(const base::Context& ctx) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    BeginStopLocked();
    sessions = SessionsLocked();
  }
  for (auto& s : sessions) s->CloseIfIdle();
  sessions.clear();
  base::DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sessions_.empty() || ctx.Done(); });
    if (sessions_.empty()) return base::Ok();
  }
  Close();
  return ctx.Err();
}

void Server::Impl::StopThreads() {
  std::lock_guard lock(threads_mu_);
  // With every connection gone, the I/O threads end once the acceptor's
  // last operations have completed.
  work_.reset();
  for (std::thread& t : io_threads_) t.join();
  io_threads_.clear();
  workers.Stop();
}

void Server::Impl::Close() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    BeginStopLocked();
    sessions = SessionsLocked();
  }
  for (auto& s : sessions) s->ForceClose();
  sessions.clear();
  cancel_requests();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sessions_.empty(); });
  }
  StopThreads();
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
  s->tls_ = options.tls.has_value();
  s->server_ = std::make_unique<Server>(std::move(handler), options);
  if (const auto& err = s->server_->impl_->TlsError()) return base::Fail(*err);
  s->thread_ = std::jthread([server = s->server_.get(), l = std::move(listener)]() mutable {
    (void)server->Serve(std::move(l));
  });
  // Serving when this returns: its threads are counted from here on.
  s->server_->impl_->WaitUntilServing();
  return s;
}

LoopbackServer::~LoopbackServer() {
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)server_->Shutdown(ctx);
  cancel();
  thread_ = {};
}

std::string LoopbackServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

}  // namespace parvel::httpserver
