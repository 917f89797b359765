// A fake of the cloud memory service on 127.0.0.1, for tests.
//
// It answers the three paths of the memory API ("/integrations/status",
// "/integrations/context/query", "/integrations/turns") to POST requests
// with the reply a test set for the path (a plain default otherwise),
// records every request with its headers and exact body, and lets a test
// inject replies (401, 503, redirects, oversize bodies) for the next
// requests of a path. It does not check signatures itself: tests verify
// the recorded ones with openssl, independently of the service's code.
//
// Thread-safe: the server runs on its own threads; every member may be
// called from any thread.
#ifndef PARVEL_TESTS_FAKES_MEMORY_SERVICE_H_
#define PARVEL_TESTS_FAKES_MEMORY_SERVICE_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tests/fakes/request_log.h"

namespace parvel::fakes {

inline constexpr std::string_view kMemoryStatusPath = "/integrations/status";
inline constexpr std::string_view kMemoryQueryPath = "/integrations/context/query";
inline constexpr std::string_view kMemoryTurnsPath = "/integrations/turns";

class FakeMemoryService {
 public:
  static base::Result<std::unique_ptr<FakeMemoryService>> Start();
  ~FakeMemoryService();

  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // The reply of every later request of path that no injection answers.
  void Reply(std::string_view path, FakeReply reply);
  // The next times requests of path get reply instead.
  void Inject(std::string_view path, FakeReply reply, int times = 1);

  std::vector<LoggedRequest> Requests(std::string_view path = {}) const;
  bool AwaitRequests(std::string_view path, size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  explicit FakeMemoryService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_MEMORY_SERVICE_H_
