/*
 * Fakes the memory API. Impl owns the loopback server, the request log, a standing reply per path
 * and a queue of injected replies per path; mu guards the replies and the queues. Handle picks
 * each request's reply, logs the request with the status and body actually sent, and answers it.
 * Start installs the default replies, and the destructor stops the server before the rest of Impl
 * is destroyed.
 */
#include "tests/fakes/memory_service.h"

#include <deque>
#include <map>
#include <mutex>

namespace parvel::fakes {

struct FakeMemoryService::Impl {
  std::unique_ptr<httpserver::LoopbackServer> server;
  RequestLog log;
  std::mutex mu;
  std::map<std::string, FakeReply, std::less<>> replies;
  std::map<std::string, std::deque<FakeReply>, std::less<>> injected;

  httpserver::Response Handle(httpserver::Request& request) {
    LoggedRequest r = Arrived(request);
    FakeReply reply;
    {
      std::lock_guard lock(mu);
      // Checked in order: a refusal already set on the logged request gets 400, a method other
      // than POST gets 405, a configured path gets its reply, and any other path gets 404.
      if (!r.refusal.empty()) {
        reply = {400, R"({"error":"invalid_request"})"};
      } else if (r.method != "POST") {
        r.refusal = "method " + r.method;
        reply = {405, R"({"error":"method_not_allowed"})"};
      } else if (auto it = replies.find(r.path); it != replies.end()) {
        reply = it->second;
      } else {
        r.refusal = "unknown path";
        reply = {404, R"({"error":"not_found"})"};
      }
      // A queued injection overrides any of those outcomes, refusals included. Each request
      // consumes one.
      if (auto it = injected.find(r.path); it != injected.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    // Recorded after injection, so the log shows the reply that was really sent.
    r.status = reply.status;
    r.reply = reply.body;
    log.Add(std::move(r));
    return Answer(std::move(reply));
  }
};

base::Result<std::unique_ptr<FakeMemoryService>> FakeMemoryService::Start() {
  auto impl = std::make_unique<Impl>();
  impl->replies[std::string(kMemoryStatusPath)] = {
      200, R"({"sessionBindingVersion":1,"items":[],"captureAllowed":true,"spaces":[]})"};
  impl->replies[std::string(kMemoryQueryPath)] = {
      200, R"({"sessionBindingVersion":1,"context":"","assetIds":[]})"};
  impl->replies[std::string(kMemoryTurnsPath)] = {200, R"({"status":"accepted"})"};
  // The handler holds a raw pointer. Impl stays at one heap address after the unique_ptr moves
  // into the FakeMemoryService, and the destructor stops the server first.
  Impl* raw = impl.get();
  PARVEL_ASSIGN_OR_RETURN(
      impl->server,
      httpserver::LoopbackServer::Start([raw](httpserver::Request& r) { return raw->Handle(r); }));
  return std::unique_ptr<FakeMemoryService>(new FakeMemoryService(std::move(impl)));
}

FakeMemoryService::FakeMemoryService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeMemoryService::~FakeMemoryService() {
  // The server's threads call into the rest of impl_: they end first.
  impl_->server.reset();
}

std::string FakeMemoryService::URL() const { return impl_->server->URL(); }

void FakeMemoryService::Reply(std::string_view path, FakeReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[std::string(path)] = std::move(reply);
}

void FakeMemoryService::Inject(std::string_view path, FakeReply reply, int times) {
  std::lock_guard lock(impl_->mu);
  // Each repetition queues its own copy. A times of zero or less queues nothing.
  for (int i = 0; i < times; ++i) impl_->injected[std::string(path)].push_back(reply);
}

std::vector<LoggedRequest> FakeMemoryService::Requests(std::string_view path) const {
  return impl_->log.Requests(path);
}

bool FakeMemoryService::AwaitRequests(std::string_view path, size_t count,
                                      std::chrono::milliseconds timeout) const {
  return impl_->log.Await(path, count, timeout);
}

}  // namespace parvel::fakes
