// A fake of the ingest API ("/v1/batches") on 127.0.0.1, for tests and
// benchmarks.
//
// It takes an upload as the ingest service must: the header
// "Parvel-Ingest-Grant" carries a grant in the control plane's form whose
// claims name the installation, the device, the organization, the user and
// the device's public key; the identity headers and the body's identity
// must match those claims; the request must carry a valid device signature
// by that key (body digest, 30 s window, a nonce not seen before) and the
// body must be one batch of one record. A batch of prompts must also carry
// "Parvel-Prompt-Policy", an enabled policy for the same identity that has
// not expired. An upload that passes is answered
// with exactly {"status":"stored","batch_id":<its batch_id>} and its body
// is kept; one that fails is answered 401 with the reason recorded.
//
// A test injects other answers (any status and body, a dropped connection,
// a late answer, an answer held until released) and reads back every
// request with the outcome of its checks.
//
// Thread-safe: the server runs on its own threads; every member may be
// called from any thread.
#ifndef PARVEL_TESTS_FAKES_INGEST_H_
#define PARVEL_TESTS_FAKES_INGEST_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/server.h"
#include "tests/fakes/request_log.h"

namespace parvel::fakes {

using IngestRequest = LoggedRequest;

struct IngestAnswer {
  int status = 200;
  // The body; an empty body of a 200 is the exact acknowledgement.
  std::string body{};
  // Close the connection without any reply.
  bool drop = false;
  // Answer only after this long (or when the fake stops).
  std::chrono::milliseconds delay{0};
  // Answer only once Release() is called (or the fake stops).
  bool hold = false;
  // Meant for the next upload of prompts; other uploads pass it by.
  bool prompts_only = false;
};

struct FakeIngestOptions {
  // Check grants, identities and signatures; without, every POST is
  // acknowledged (a benchmark's peer).
  bool verify = true;
};

class FakeIngest {
 public:
  static base::Result<std::unique_ptr<FakeIngest>> Start(FakeIngestOptions options = {});
  ~FakeIngest();

  // "http://127.0.0.1:<port>/v1/batches"
  std::string Endpoint() const;
  uint16_t Port() const;

  // The next times uploads (checked as usual) get answer instead.
  void Inject(IngestAnswer answer, int times = 1);
  // Drops the injected answers not yet given.
  void ClearInjected();
  // Lets the held uploads answer.
  void Release();

  // Every upload answered so far, in order.
  std::vector<IngestRequest> Requests();
  // Blocks until count uploads have arrived (answered or not) or timeout
  // passes; true when they have.
  bool AwaitArrivals(size_t count, std::chrono::milliseconds timeout);
  // Blocks until count uploads have been answered or timeout passes.
  bool AwaitRequests(size_t count, std::chrono::milliseconds timeout);
  // The uploads held so far (answer.hold), released or not.
  size_t Held();
  // Blocks until count uploads have been held or timeout passes; true when
  // they have.
  bool AwaitHeld(size_t count, std::chrono::milliseconds timeout);
  // The batch ids acknowledged, in order.
  std::vector<std::string> Stored();

 private:
  struct Impl;
  explicit FakeIngest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_INGEST_H_
