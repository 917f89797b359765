// What a fake cloud service saw: each request with the outcome of its
// checks and the reply it got, in arrival order, for tests to read back and
// wait for. Thread-safe.
#ifndef PARVEL_TESTS_FAKES_REQUEST_LOG_H_
#define PARVEL_TESTS_FAKES_REQUEST_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpserver/server.h"

namespace parvel::fakes {

// One request as a fake saw it, with the outcome of its checks.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<httpserver::Header> headers;
  std::string body;
  // Empty when every check passed; else why not.
  std::string refusal;
  int status = 0;                            // the status answered
  std::string reply;                         // the body answered
  std::chrono::steady_clock::time_point at;  // when it arrived
  // The first value of a header, its name compared without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// A reply a fake sends (or a test injects).
struct FakeReply {
  int status = 200;
  std::string body{};
  std::vector<httpserver::Header> headers{};
};

// The request as it arrived, its body read (at most max_body bytes); its
// refusal is "unreadable body" when the body could not be read.
LoggedRequest Arrived(httpserver::Request& request, size_t max_body = 1 << 20);
// The reply as an HTTP response; a body goes out as JSON.
httpserver::Response Answer(FakeReply reply);

class RequestLog {
 public:
  void Add(LoggedRequest request);
  // Every request of path (every request when empty), in arrival order.
  std::vector<LoggedRequest> Requests(std::string_view path = {}) const;
  // Blocks until count requests of path have arrived or timeout passes;
  // true when they have.
  bool Await(std::string_view path, size_t count, std::chrono::milliseconds timeout) const;

 private:
  size_t CountLocked(std::string_view path) const;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<LoggedRequest> requests_;
};

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_REQUEST_LOG_H_
