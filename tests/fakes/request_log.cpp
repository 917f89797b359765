/*
 * Helps fake services record and answer requests. Arrived turns an incoming request into a
 * LoggedRequest, and Answer turns a FakeReply into a response. RequestLog keeps the records in
 * arrival order: Add appends under mu_ and wakes every Await, which counts matching requests again
 * under the same lock.
 */
#include "tests/fakes/request_log.h"

#include <algorithm>

#include "tests/fakes/time_scale.h"

namespace parvel::fakes {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // The casts to unsigned char keep std::tolower away from negative values, which would be
    // undefined.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::string_view> LoggedRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    // The first header that matches wins, even when later headers have the same name.
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

LoggedRequest Arrived(httpserver::Request& request, size_t max_body) {
  LoggedRequest r;
  r.at = std::chrono::steady_clock::now();
  r.method = request.Method();
  r.path = request.Target();
  r.headers = request.Headers();
  // When the read fails, body stays empty and refusal is set, so callers can still log the request
  // and turn it down.
  if (auto body = request.ReadBody(max_body)) {
    r.body = std::string(*body);
  } else {
    r.refusal = "unreadable body";
  }
  return r;
}

httpserver::Response Answer(FakeReply reply) {
  httpserver::Response response;
  response.status = reply.status;
  response.headers = std::move(reply.headers);
  // The JSON type is added after the caller's headers, and only when there is a body.
  if (!reply.body.empty()) response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(reply.body);
  return response;
}

void RequestLog::Add(LoggedRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so woken waiters can take mu_ at once.
  arrived_.notify_all();
}

std::vector<LoggedRequest> RequestLog::Requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : requests_) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

size_t RequestLog::CountLocked(std::string_view path) const {
  return static_cast<size_t>(std::ranges::count_if(
      requests_, [&](const LoggedRequest& r) { return path.empty() || r.path == path; }));
}

bool RequestLog::Await(std::string_view path, size_t count,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate covers requests that arrived before the wait began and spurious wakeups; at
  // timeout it is checked once more, and its result is returned.
  return arrived_.wait_for(lock, Scaled(timeout), [&] { return CountLocked(path) >= count; });
}

}  // namespace parvel::fakes
