// What the receiver's bearer check costs a request, through its handler and
// against the file secure store the service uses: BM_RefusedBearer for a
// token that matches no credential (answered 401, the sender guessed from
// the body for the failure report), BM_AcceptedBearer for the right one on
// a device that is not paired (answered an empty 200 at once), so that
// neither pays for decoding or storing. The CPU time per iteration is the
// figure; the service keeps the credentials with their file stamps and reads
// them again only on a change.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/sqlite_floor.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/credentials.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/receiver.h"
#include "internal/platform/linux/file_secure_store.h"

namespace parvel::otelreceiver {
namespace {

const base::Context kCtx = base::Context::Background();

// The service's failure sink records into its lifecycle service; a counter
// stands in for it here.
class CountingFailures : public AuthFailureSink {
 public:
  void ObserveAuthFailure(const base::Context&, const AuthFailure&) override { ++seen; }
  int64_t seen = 0;
};

class NoSink : public RawSink {
 public:
  explicit NoSink(identity::DeviceAuthorization* da) : da_(da) {}
  base::Result<Acceptance> AcceptFiltered(const identity::TelemetryContext&, std::string_view,
                                          std::string_view,
                                          const google::protobuf::Message&) override {
    return Acceptance::kStored;
  }
  identity::DeviceAuthorization* Authorization() const override { return da_; }

 private:
  identity::DeviceAuthorization* da_;
};

struct Door {
  bench::Scratch dir{"parvel-bearer-bench"};
  identity::DeviceEnv device;
  std::unique_ptr<identity::DeviceAuthorization> unpaired = device.Make();
  std::shared_ptr<CountingFailures> failures = std::make_shared<CountingFailures>();
  std::unique_ptr<Receiver> receiver;
  const std::string body =
      testing::ServiceExport(&LogsRequest::add_resource_logs, "claude-code").SerializeAsString();

  Door() {
    auto store = std::make_shared<platform::linux_os::FileSecureStore>(
        dir.File("secure-store"), "com.parvel.app.agent.secure-store");
    (void)store->InitializeForeground(kCtx);
    (void)store->Put(kCtx, "parvel/otel/codex/bearer", "codex-bench-bearer-0123456789abcdefghijk");
    (void)store->Put(kCtx, "parvel/otel/claude_code/bearer",
                     "claude-bench-bearer-0123456789abcdefghij");
    (void)store->Put(kCtx, "parvel/otel/github_copilot/bearer",
                     "copilot-bench-bearer-0123456789abcdefghi");
    Config config;
    config.verifier = NewSecureTokenVerifier(store);
    config.privacy_filter = std::make_shared<OTLPPrivacyFilter>();
    config.raw_sink = std::make_shared<NoSink>(unpaired.get());
    config.auth_failure_sink = failures;
    receiver = New(std::move(config));
  }

  int Post(const std::string& bearer) {
    auto request = httpserver::Request::Make(
        "POST", "/v1/logs",
        {{"Content-Type", "application/x-protobuf"}, {"Authorization", "Bearer " + bearer}}, body);
    return receiver->serveHTTP(request).status;
  }
};

void Run(benchmark::State& state, const std::string& bearer, int want) {
  Door door;
  for (auto _ : state) {
    if (const int status = door.Post(bearer); status != want) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
  }
}

void BM_RefusedBearer(benchmark::State& state) {
  Run(state, "claude-bench-bearer-0123456789abcdefghiX", 401);
}
BENCHMARK(BM_RefusedBearer)->Unit(benchmark::kMicrosecond);

void BM_AcceptedBearer(benchmark::State& state) {
  Run(state, "claude-bench-bearer-0123456789abcdefghij", 200);
}
BENCHMARK(BM_AcceptedBearer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parvel::otelreceiver

BENCHMARK_MAIN();
