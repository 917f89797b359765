// "status.get" to the staged ParvelService, in one run: the bare call of the
// platform's IPC client, and the same through the app's ServiceClient (its
// envelope, the bridge's checks and request thread, and the reply's
// decoding). This benchmark is signed as the app, so the service serves it.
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

void BM_BareCall(benchmark::State& state) {
  BareCall call;
  // The first call checks the service's code; the others find it checked.
  if (!call()) state.SkipWithError("no reply");
  for (auto _ : state) {
    if (!call()) state.SkipWithError("no reply");
  }
}

void BM_ServiceClient(benchmark::State& state) {
  const ServiceClient client(NewServiceBridge(PARVEL_STAGED_APP, PARVEL_STAGE_DIR));
  const ServiceRequest request = *NewServiceRequest("status.get", "{}");
  if (!client.Send(request, false)) state.SkipWithError("no reply");
  for (auto _ : state) {
    if (!client.Send(request, false)) state.SkipWithError("no reply");
  }
}

BENCHMARK(BM_BareCall)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServiceClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Waits until the service answers a bare call.
bool AwaitService() {
  BareCall call;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (call()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace
}  // namespace parvel::app::service_client

int main(int argc, char** argv) {
  using namespace parvel::app::service_client;
  StagedService staged;
  if (!staged.Started() || !AwaitService()) {
    std::fputs("the staged service did not start (is the build staged at its install parent?)\n",
               stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
