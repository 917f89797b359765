// The staged ParvelService's resident memory and threads at rest, read from
// /proc/<pid>/status: just started, once paired through a fake control plane
// on loopback, and after 10,000 requests stored in its outbox. Reported as
// counters of one run; nothing is asserted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/port_testing.h"
#include "internal/platform/linux/file_secure_store.h"
#include "internal/storage/database.h"
#include "internal/storage/state_store.h"
#include "tests/fakes/control_plane.h"

extern char** environ;

namespace parvel {
namespace {

using namespace std::chrono_literals;

constexpr char kBearer[] = "codex-memory-bench-bearer";

// A field of /proc/<pid>/status ("VmRSS" in KiB, "Threads"), or 0.
double StatusField(pid_t pid, const char* field) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  double value = 0;
  const std::string prefix = std::string(field) + ":";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string_view(line).starts_with(prefix)) {
      value = std::atof(line + prefix.size());
      break;
    }
  }
  std::fclose(f);
  return value;
}

std::string Probe(const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.timeout = 20s;
  auto run = base::RunProcess(base::Context::Background(), PARVEL_IPC_PROBE, args, options);
  return run && run->exit_status == 0 ? run->stdout_bytes : std::string();
}

bool Await(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

int Post(int port, const std::string& body) {
  httpserver::RawClient client(static_cast<uint16_t>(port));
  if (!client.Send("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/x-protobuf\r\nAuthorization: Bearer " +
                   std::string(kBearer) + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body)) {
    return 0;
  }
  return httpserver::ParseReply(client.ReadReply(10s)).status;
}

void BM_ServiceMemoryAtRest(benchmark::State& state) {
  if (std::string(PARVEL_INSTALL_PARENT) != PARVEL_STAGE_DIR) {
    state.SkipWithError("the build is not staged at its install parent");
    return;
  }
  auto control_plane = fakes::FakeControlPlane::Start();
  auto dir = base::MakeTempDir("parvel-memory-bench");
  if (!control_plane || !dir) {
    state.SkipWithError("no fake control plane or scratch folder");
    return;
  }
  const std::string home = *dir + "/home";
  (void)base::MakeDirs(home + "/.config/Parvel", 0700);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("PARVEL_CONTROL_PLANE_URL", (*control_plane)->URL().c_str(), 1);
  const int port = otelreceiver::PickFreeReceiverPort();
  {
    auto db = storage::Open(home + "/.config/Parvel/state.db");
    if (db) {
      (void)storage::StateStore(*db).Put(base::Context::Background(), "otel.receiver.port",
                                         std::to_string(port));
      (void)(*db)->Close();
    }
  }
  platform::linux_os::FileSecureStore store(home + "/.local/share/parvel/secure-store",
                                            "com.parvel.app.agent.secure-store");
  (void)store.InitializeForeground(base::Context::Background());
  (void)store.Put(base::Context::Background(), "parvel/otel/codex/bearer", kBearer);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = PARVEL_STAGED_SERVICE;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);

  // Read once the service has settled, past its idle workers' end.
  auto record = [&](const std::string& when) {
    std::this_thread::sleep_for(5s);
    state.counters[when + "_rss_kib"] = StatusField(pid, "VmRSS");
    state.counters[when + "_threads"] = StatusField(pid, "Threads");
  };
  for (auto _ : state) {
    if (pid <= 0 || !Await([] { return Probe({"status.get"}).find("payload") != std::string::npos; },
                           30s)) {
      state.SkipWithError("the staged service did not answer");
      break;
    }
    record("started");

    (void)Probe({"onboarding.start", "{}"});
    auto pairing = (*control_plane)->LastPairing();
    if (!pairing || !(*control_plane)->Approve(pairing->id) ||
        !Await([] { return Probe({"onboarding.status", "{}"}).find("\"connected\"") !=
                           std::string::npos; },
               40s)) {
      state.SkipWithError("pairing did not complete");
      break;
    }
    record("paired");

    int stored = 0;
    for (uint64_t i = 0; i < 10000; ++i) {
      auto request = otelreceiver::testing::CodexCommitRecord();
      request.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0)
          ->set_time_unix_nano(1700000000000000000 + i);
      if (Post(port, request.SerializeAsString()) == 200) ++stored;
    }
    record("stored");
    state.counters["stored_requests"] = stored;
    state.counters["peak_rss_kib"] = StatusField(pid, "VmHWM");
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  (void)base::RemoveAll(*dir);
}
BENCHMARK(BM_ServiceMemoryAtRest)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace parvel

BENCHMARK_MAIN();
