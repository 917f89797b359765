#include "app/updates/in_app_update_loopback.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <list>

#include "internal/base/utf8.h"
#include "internal/base/uuid.h"
#include "internal/httpserver/server.h"

namespace parvel::app::updates {
namespace {

using Clock = std::chrono::steady_clock;

// One accepted socket and its progress: head bytes gather in in until file is set; then out holds
// the bytes being sent, out_sent counts those gone, and remaining counts archive bytes not yet
// read into out; end is the deadline after which the connection is dropped whatever its state.
struct Connection {
  base::UniqueFd fd;
  Clock::time_point end;
  std::string in{};
  // Set once the archive is being sent.
  base::UniqueFd file{};
  int64_t remaining = 0;
  std::string out{};
  size_t out_sent = 0;
  bool finished = false;  // the write side is shut
};

}  // namespace

base::Result<std::shared_ptr<InAppUpdateLoopback>> InAppUpdateLoopback::Create(
    std::shared_ptr<VerifiedInAppUpdate> update) {
  PARVEL_ASSIGN_OR_RETURN(std::string uuid, base::RandomUUID());
  // The UUID is upper-cased, so a request naming it in lower case fails the exact request-line
  // match in Serve.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::shared_ptr<InAppUpdateLoopback>(
      new InAppUpdateLoopback(std::move(update), "/" + uuid + "/" + std::string(kArchiveName)));
}

InAppUpdateLoopback::InAppUpdateLoopback(std::shared_ptr<VerifiedInAppUpdate> update,
                                         std::string path)
    : update_(std::move(update)), path_(std::move(path)) {}

InAppUpdateLoopback::~InAppUpdateLoopback() { Stop(); }

base::Result<std::string> InAppUpdateLoopback::Start() {
  std::lock_guard lock(mu_);
  // started_ is set before any step can fail, so a failed Start cannot be retried, and a second
  // call fails even after Stop.
  if (started_) return base::Fail(ErrInstaller);
  started_ = true;
  auto listener = httpserver::Listener::ListenTCP4("127.0.0.1", 0);
  // Port 0 asks the system for a free port; a reported port of 0 is treated as failure.
  if (!listener || listener->Port() == 0) return base::Fail(ErrInstaller);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return base::Fail(ErrInstaller);
  const uint16_t port = listener->Port();
  // The listener's descriptor moves into the thread, which owns it from here; the stop token comes
  // from thread_.
  thread_ = std::jthread([this, fd = listener->Release()](std::stop_token stop) mutable {
    Serve(std::move(fd), stop);
  });
  return "http://127.0.0.1:" + std::to_string(port) + path_;
}

void InAppUpdateLoopback::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    // The eventfd write is what wakes a poll that may be waiting with no timeout; setting the
    // token alone would not end that wait.
    thread_.request_stop();
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // The thread is moved out under mu_ and joined after the lock is released, so a later Stop
    // finds thread_ not joinable and returns, as Stop before Start does.
    thread = std::move(thread_);
  }
  thread.join();
}

void InAppUpdateLoopback::Serve(base::UniqueFd listener, std::stop_token stop) {
  std::list<Connection> connections;
  bool consumed = false;
  // Method, path and version must match byte for byte, so HTTP/1.0, a trailing slash or a query
  // fails.
  const std::string request_line = "GET " + path_ + " HTTP/1.1";

  // Reads what arrived; false when the connection is to be closed.
  auto read_head = [&](Connection& c) {
    char buf[kLoopbackHeadLimit];
    // The read is capped at the space left under kLoopbackHeadLimit, so in never grows past it;
    // with 8,000 bytes held, at most 192 more are read.
    const ssize_t n = ::recv(c.fd.get(), buf, kLoopbackHeadLimit - c.in.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    c.in.append(buf, static_cast<size_t>(n));
    const size_t end = c.in.find("\r\n\r\n");
    // No blank line yet: keep waiting while under the limit; a full 8,192 bytes without one closes
    // the connection.
    if (end == std::string::npos) return c.in.size() < kLoopbackHeadLimit;
    const std::string_view head(c.in.data(), end);
    // Once the archive has gone to one connection, every later complete head is closed unanswered.
    if (!base::ValidUtf8(head) || consumed) return false;
    if (head.substr(0, head.find("\r\n")) != request_line) return false;
    c.file.reset(::open(update_->archive().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!c.file) return false;
    consumed = true;
    // Content-Length is the asset's declared size, not the file's, and remaining counts down from
    // it.
    c.remaining = update_->asset().Size();
    c.out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.remaining) +
            "\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\n";
    return true;
  };
  // Sends what it can; false when the connection is to be closed.
  auto send_more = [&](Connection& c) {
    for (;;) {
      // out holds the response head first; once that is fully sent, each refill replaces it with
      // the next chunk, e.g. 131,072, 131,072, then 37,856 bytes for a 300,000-byte archive.
      if (c.out_sent == c.out.size()) {
        if (c.remaining <= 0) {
          ::shutdown(c.fd.get(), SHUT_WR);
          c.finished = true;
          return true;
        }
        c.out.resize(static_cast<size_t>(std::min<int64_t>(c.remaining, kLoopbackChunk)));
        ssize_t n;
        do {
          n = ::read(c.file.get(), c.out.data(), c.out.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // the peer sees a short body
        c.out.resize(static_cast<size_t>(n));
        c.out_sent = 0;
        c.remaining -= n;
      }
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      // A full socket buffer hands control back to poll, which reports POLLOUT when more can go;
      // out_sent keeps the place.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (n <= 0) return false;
      c.out_sent += static_cast<size_t>(n);
    }
  };

  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    fds.push_back({listener.get(), POLLIN, 0});
    fds.push_back({wake_.get(), POLLIN, 0});
    auto now = Clock::now();
    // With no connections, poll waits with no timeout for the listener or the eventfd; otherwise
    // it waits until the nearest deadline, e.g. 2.3 s left gives 2300 ms, clamped at 0 once past.
    int wait_ms = -1;
    for (auto& c : connections) {
      // A finished connection asks for no events, yet poll still reports errors and hangups on it.
      short events = c.finished ? 0 : (c.file ? POLLOUT : POLLIN);
      fds.push_back({c.fd.get(), events, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.end - now).count();
      wait_ms = wait_ms < 0 ? static_cast<int>(std::max<int64_t>(left, 0))
                            : std::min(wait_ms, static_cast<int>(std::max<int64_t>(left, 0)));
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    // Any event on the eventfd ends Serve, and the listener and the connections list go out of
    // scope with it.
    if (fds[1].revents != 0) break;
    now = Clock::now();
    // Entries from index 2 follow the list's order, so i advances in step with the iterator,
    // erased entries included.
    size_t i = 2;
    for (auto it = connections.begin(); it != connections.end(); ++i) {
      const short revents = fds[i].revents;
      bool keep = now < it->end;
      // A finished connection stays until its peer hangs up or errs, or its lifetime ends.
      if (keep && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && it->finished) keep = false;
      if (keep && (revents & POLLIN) != 0 && !it->file) keep = read_head(*it);
      if (keep && it->file && !it->finished &&
          (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        keep = send_more(*it);
      }
      it = keep ? std::next(it) : connections.erase(it);
    }
    // Accepting after the pass means the new connection has no pollfd this round and is first
    // polled in the next one.
    if ((fds[0].revents & POLLIN) != 0) {
      base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn && connections.size() < kLoopbackMaxConnections) {
        connections.push_back({.fd = std::move(conn), .end = now + kLoopbackConnectionLifetime});
      }
      // A fifth connection is closed at once by conn going out of scope.
    }
  }
}

}  // namespace parvel::app::updates
