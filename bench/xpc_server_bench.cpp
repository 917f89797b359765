// Latency of the service's IPC endpoint: one round trip, and the round trip
// of a 33rd client while 32 slow requests hold every slot in turn, through a
// bare handler and through the real router.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/contracts/handler.h"
#include "internal/nativeipc/envelope.h"
#include "internal/nativeipc/router.h"
#include "internal/nativeipc/xpc_server.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/unix_ipc.h"

namespace parvel::nativeipc {
namespace {

using platform::IpcMessage;
using platform::IpcValue;

constexpr auto kSlowRequest = std::chrono::milliseconds(50);

struct Fixture {
  explicit Fixture(std::shared_ptr<platform::CodeSigning> signing) {
    dir = *base::MakeTempDir("parvel-xpc-bench");
    auto s = XPCServer::New(
        kXPCServiceName, nullptr,
        [](const base::Context& ctx, std::string_view role,
           std::string_view request) -> std::optional<std::string> {
          if (request == "slow") (void)ctx.Sleep(kSlowRequest);
          return std::string(role) + ":" + std::string(request);
        },
        {.socket_path = base::JoinPath(dir, "agent.sock"), .code_signing = std::move(signing)});
    if (!s) std::abort();
    server = std::move(*s);
  }
  ~Fixture() {
    server.reset();
    (void)base::RemoveAll(dir);
  }
  std::unique_ptr<platform::IpcConnection> Connect() const {
    return std::move(*platform::linux_os::ConnectUnix(server->SocketPath()));
  }
  std::string dir;
  std::unique_ptr<XPCServer> server;
};

std::shared_ptr<platform::CodeSigning> FakeSigning() {
  auto fake = std::make_shared<platform::fake::FakeCodeSigning>();
  fake->SetDefaultPeer({"com.parvel.app", std::string(kSigningTeam), true, {}});
  return fake;
}

// This benchmark is signed by the build, so the real check of its own
// executable runs on every message (answered from the cache after the first).
std::shared_ptr<platform::CodeSigning> RealSigning() {
  auto s = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE);
  if (!s) std::abort();
  return std::move(*s);
}

bool RoundTrip(platform::IpcConnection& conn, const std::string& request) {
  if (!conn.Send({{"request", IpcValue::Data(request)}})) return false;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto reply = conn.Receive(ctx);
  cancel();
  return reply.has_value();
}

void BM_RoundTrip(benchmark::State& state) {
  Fixture f(state.range(0) == 0 ? FakeSigning() : RealSigning());
  auto conn = f.Connect();
  const std::string request(256, 'x');
  for (auto _ : state) {
    if (!RoundTrip(*conn, request)) state.SkipWithError("no reply");
  }
  state.SetLabel(state.range(0) == 0 ? "fake signing" : "real signing");
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseRealTime();

void BM_ThirtyThirdClientUnderSlowLoad(benchmark::State& state) {
  Fixture f(RealSigning());
  std::atomic<bool> stop{false};
  std::vector<std::jthread> slow;
  for (size_t i = 0; i < kXPCSlots; ++i) {
    slow.emplace_back([&f, &stop] {
      auto conn = f.Connect();
      while (!stop.load()) RoundTrip(*conn, "slow");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the load settle
  auto conn = f.Connect();
  int64_t no_reply = 0;
  for (auto _ : state) {
    if (!RoundTrip(*conn, "status.get")) ++no_reply;
  }
  stop = true;
  slow.clear();
  state.counters["no_reply"] = static_cast<double>(no_reply);
}
BENCHMARK(BM_ThirtyThirdClientUnderSlowLoad)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// A core whose "sync.retry" takes as long as the benchmark says and whose
// "status.get" answers at once.
class TimedDaemon : public contracts::ContractHandler {
 public:
  explicit TimedDaemon(std::chrono::milliseconds slow) : slow_(slow) {}
  contracts::IpcResponse HandleContext(const base::Context& ctx, const contracts::IpcRequest& r) override {
    if (r.operation == "sync.retry") (void)ctx.Sleep(slow_);
    return {.schema_version = 1, .request_id = r.request_id, .payload = R"({"state":"running"})",
            .error = std::nullopt};
  }

 private:
  const std::chrono::milliseconds slow_;
};

std::string Envelope(std::string_view operation, std::string_view id) {
  return *EncodeRequest(Request{kProtocolVersion, std::string(id), std::string(operation), "{}"});
}

// status.get from a 33rd client through the router and the server while 32
// clients keep a slow operation running in every slot. Argument: how long
// the slow operation takes, in ms. A status.get that finds no free slot
// within the server's 1 s wait gets no reply and is counted apart.
void BM_RouterStatusGetUnderSlowLoad(benchmark::State& state) {
  const std::chrono::milliseconds slow(state.range(0));
  TimedDaemon daemon(slow);
  RouterConfig config;
  config.daemon = &daemon;
  config.service_version = "1.2.3";
  Router router(std::move(config));
  const std::string dir = *base::MakeTempDir("parvel-xpc-bench");
  auto server = NewXPCServer(kXPCServiceName, nullptr, router,
                             {.socket_path = base::JoinPath(dir, "agent.sock"), .code_signing = RealSigning()});
  if (!server) std::abort();
  auto connect = [&] { return std::move(*platform::linux_os::ConnectUnix((*server)->SocketPath())); };

  std::atomic<bool> stop{false};
  std::vector<std::jthread> slow_clients;
  for (size_t i = 0; i < kXPCSlots; ++i) {
    slow_clients.emplace_back([&, i] {
      auto conn = connect();
      const std::string request = Envelope("sync.retry", "slow-" + std::to_string(i));
      while (!stop.load()) RoundTrip(*conn, request);
    });
  }
  std::this_thread::sleep_for(slow + std::chrono::milliseconds(200));  // every slot taken
  auto conn = connect();
  const std::string request = Envelope("status.get", "probe");
  int64_t no_reply = 0;
  for (auto _ : state) {
    if (!RoundTrip(*conn, request)) ++no_reply;
  }
  stop = true;
  slow_clients.clear();
  server->reset();
  (void)base::RemoveAll(dir);
  state.counters["no_reply"] = static_cast<double>(no_reply);
}
BENCHMARK(BM_RouterStatusGetUnderSlowLoad)
    ->Arg(50)
    ->Arg(500)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
// The slow operation outlasts the 1 s slot wait.
BENCHMARK(BM_RouterStatusGetUnderSlowLoad)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
}  // namespace parvel::nativeipc

BENCHMARK_MAIN();
