// A plain TCP client for tests of HTTP servers: it sends bytes exactly as
// given (partial headers, chunked bodies, pipelined requests) and reads
// replies back, each read bounded in time; and a crowd of clients that
// trickle their heads in. Header-only; for tests and benchmarks.
#ifndef PARVEL_INTERNAL_HTTPSERVER_RAW_CLIENT_TESTING_H_
#define PARVEL_INTERNAL_HTTPSERVER_RAW_CLIENT_TESTING_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/unique_fd.h"

namespace parvel::httpserver {

// A plain TCP client that sends bytes exactly as given and reads replies.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the text holds one whole reply (status line, headers and a
  // Content-Length body), the peer closes, or the time is up.
  std::string ReadReply(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto reply = TakeReply()) return *reply;
      if (!ReadMore(deadline)) return std::exchange(pending_, {});
    }
  }

  // Reads until the peer closes; the error of the last read (0 for an
  // orderly end, -1 when the time ran out first).
  int ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadMore(deadline)) {
    }
    return last_error_;
  }
  const std::string& pending() const { return pending_; }

 private:
  bool ReadMore(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      last_error_ = -1;
      return false;
    }
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      last_error_ = n == 0 ? 0 : errno;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::optional<std::string> TakeReply() {
    const size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    size_t length = 0;
    const std::string head = pending_.substr(0, end);
    if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    if (pending_.size() < end + 4 + length) return std::nullopt;
    std::string reply = pending_.substr(0, end + 4 + length);
    pending_.erase(0, reply.size());
    return reply;
  }

  base::UniqueFd fd_;
  bool connected_ = false;
  std::string pending_;
  int last_error_ = 0;
};

// One reply split into its parts.
struct ParsedReply {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;

  // The value of the first header line of that name (exact case).
  std::optional<std::string> Header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

inline ParsedReply ParseReply(const std::string& reply) {
  ParsedReply parsed;
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos || !reply.starts_with("HTTP/1.1 ")) return parsed;
  parsed.status = std::stoi(reply.substr(9, 3));
  parsed.head = reply.substr(0, end + 2);
  parsed.body = reply.substr(end + 4);
  return parsed;
}

// Connections that trickle a request head in, a byte to each a second, as a
// slow or hostile local client does. One that the server closes is opened
// again at the next byte, so the crowd stays as large as it began.
class TricklingClients {
 public:
  static constexpr std::string_view kHead =
      "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

  // Opens count connections, each sent the first byte; then trickles on a
  // thread of its own until destroyed.
  TricklingClients(uint16_t port, size_t count) : port_(port) {
    clients_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      clients_.push_back(Open());
      if (clients_.back().client->connected()) ++connected_;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      for (;;) {
        wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        if (stop.stop_requested()) return;
        Tick();
      }
    });
  }
  TricklingClients(const TricklingClients&) = delete;
  TricklingClients& operator=(const TricklingClients&) = delete;

  // How many of the first connections were made.
  size_t Connected() const { return connected_; }
  // How many were opened again after the server had closed them.
  size_t Reopened() const { return reopened_.load(); }

 private:
  struct Slow {
    std::unique_ptr<RawClient> client;
    size_t sent = 0;
  };

  Slow Open() {
    Slow s{std::make_unique<RawClient>(port_), 1};
    (void)s.client->Send(kHead.substr(0, 1));
    return s;
  }

  void Tick() {
    std::vector<pollfd> fds;
    fds.reserve(clients_.size());
    for (const Slow& s : clients_) fds.push_back({s.client->fd(), POLLIN, 0});
    // Readable: closed by the server (it never answers an unfinished head).
    (void)::poll(fds.data(), fds.size(), 0);
    for (size_t i = 0; i < clients_.size(); ++i) {
      Slow& s = clients_[i];
      if (fds[i].revents != 0 || !s.client->connected()) {
        s = Open();
        reopened_.fetch_add(1);
        continue;
      }
      const char byte = s.sent < kHead.size() ? kHead[s.sent] : 'a';
      ++s.sent;
      (void)s.client->Send(std::string_view(&byte, 1));
    }
  }

  const uint16_t port_;
  std::vector<Slow> clients_;  // the thread's once it runs
  size_t connected_ = 0;
  std::atomic<size_t> reopened_{0};
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stops first
};

// A loopback port that is bound but never listens, so a connection to it is
// refused for as long as this lives (nobody else can take the port).
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  // 0 when no port could be bound.
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace parvel::httpserver

#endif  // PARVEL_INTERNAL_HTTPSERVER_RAW_CLIENT_TESTING_H_
