// "status.get" to the staged ParvelService, in one run: the bare call of the
// platform's IPC client, and the same through the app's ServiceClient (its
// envelope, the bridge's checks and request thread, and the reply's
// decoding); and the composed service's start: from spawning it with a new
// HOME to its first answer, and its resident memory once idle. This
// benchmark is signed as the app, so the service serves it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/service-client/app_bridge.h"
#include "app/service-client/service_client.h"
#include "internal/base/files.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/unix_ipc_client.h"

extern char** environ;

namespace parvel::app::service_client {
namespace {

// The staged service, run with a HOME of its own for as long as the
// benchmarks run.
class StagedService {
 public:
  StagedService() {
    if (std::string(PARVEL_INSTALL_PARENT) != PARVEL_STAGE_DIR) return;
    auto dir = base::MakeTempDir("parvel-client-bench");
    if (!dir) return;
    dir_ = *dir;
    const std::string home = dir_ + "/home";
    if (!base::MakeDirs(home, 0700)) return;
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = PARVEL_STAGED_SERVICE;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~StagedService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  bool Started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// "status.get" through the platform's IPC client alone: the envelope made
// once, any build of the service accepted.
class BareCall {
 public:
  BareCall() {
    auto signing =
        platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
    if (signing) client_.emplace(std::move(*signing));
  }
  bool operator()() {
    if (!client_) return false;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kStatusTimeLimit);
    const bool answered = client_->Call(ctx, options_, request_).has_value();
    cancel();
    return answered;
  }

 private:
  std::optional<platform::linux_os::UnixIpcClient> client_;
  const platform::IpcCallOptions options_{.service_name = std::string(kServiceName),
                                          .requirement = std::string(kServiceRequirement),
                                          .max_request_bytes = kMaxEnvelopeBytes,
                                          .max_response_bytes = kMaxEnvelopeBytes};
  const std::string request_ = EncodeServiceRequest(*NewServiceRequest("status.get", "{}"));
};

bool AwaitService(std::chrono::milliseconds poll = std::chrono::milliseconds(50));

// The service the call benchmarks share, started by the first of them (the
// start benchmark runs before, with no service up).
std::unique_ptr<StagedService>& SharedService() {
  static std::unique_ptr<StagedService> service;
  return service;
}

bool SharedServiceUp() {
  if (!SharedService()) {
    SharedService() = std::make_unique<StagedService>();
    if (!SharedService()->Started() || !AwaitService()) SharedService().reset();
  }
  return SharedService() != nullptr;
}

void BM_BareCall(benchmark::State& state) {
  if (!SharedServiceUp()) {
    state.SkipWithError(
        "the staged service did not start (is the build staged at its install parent?)");
    return;
  }
  BareCall call;
  // The first call checks the service's code; the others find it checked.
  if (!call()) state.SkipWithError("no reply");
  for (auto _ : state) {
    if (!call()) state.SkipWithError("no reply");
  }
}

void BM_ServiceClient(benchmark::State& state) {
  if (!SharedServiceUp()) {
    state.SkipWithError("the staged service did not start");
    return;
  }
  const ServiceClient client(NewServiceBridge(PARVEL_STAGED_APP, PARVEL_STAGE_DIR));
  const ServiceRequest request = *NewServiceRequest("status.get", "{}");
  if (!client.Send(request, false)) state.SkipWithError("no reply");
  for (auto _ : state) {
    if (!client.Send(request, false)) state.SkipWithError("no reply");
  }
}

// Waits until the service answers a bare call, asking every poll.
bool AwaitService(std::chrono::milliseconds poll) {
  BareCall call;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (call()) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

// VmRSS of a process in KiB, or 0.
double ResidentKiB(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// From spawning the service with a HOME of its own to its first answer
// (the first start creates the database, the port and the credential);
// then its resident memory after a second of idling.
void BM_StartToFirstAnswer(benchmark::State& state) {
  double rss = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    StagedService staged;
    if (!staged.Started() || !AwaitService(std::chrono::milliseconds(2))) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss = ResidentKiB(staged.pid());
    state.ResumeTiming();
  }
  state.counters["idle_rss_kib"] = rss;
}

BENCHMARK(BM_StartToFirstAnswer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace parvel::app::service_client

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  parvel::app::service_client::SharedService().reset();
  benchmark::Shutdown();
  return 0;
}
