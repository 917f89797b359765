// The staged ParvelService's resident memory, read from /proc/<pid>/status,
// once paired through a fake control plane on loopback. Reported as
// counters of one run; nothing is asserted.
//
// At rest: just started, paired, and after 10,000 requests stored in its
// outbox, with its threads.
//
// Under large bodies: bodies of 1 MiB that decode to hundreds of thousands
// of empty messages, and bodies at the receiver's bound of decoded objects,
// one and eight at once. For each: the peak resident size while they are
// answered (the kernel's high-water mark, reset before), the size 10 s
// later, and how the requests and a plain export sent during the eight
// were answered.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/port_testing.h"
#include "internal/otelreceiver/wire_objects.h"
#include "internal/platform/linux/file_secure_store.h"
#include "internal/storage/database.h"
#include "internal/storage/state_store.h"
#include "tests/e2e/child.h"
#include "tests/fakes/control_plane.h"

namespace parvel {
namespace {

using namespace std::chrono_literals;

constexpr char kBearer[] = "codex-memory-bench-bearer";

// A field of /proc/<pid>/status ("VmRSS", "VmHWM" in KiB, "Threads"), or 0.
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

// Sets the process's high-water mark of resident memory to what it holds
// now.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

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

// The staged service with a HOME of its own, its receiver's port and the
// Codex bearer seeded, started against a fake control plane.
class StagedService {
 public:
  StagedService() {
    auto control_plane = fakes::FakeControlPlane::Start();
    auto dir = base::MakeTempDir("parvel-memory-bench");
    if (!control_plane || !dir) return;
    control_plane_ = std::move(*control_plane);
    dir_ = *dir;
    const std::string home = dir_ + "/home";
    (void)base::MakeDirs(home + "/.config/Parvel", 0700);
    // The probe finds the service's socket through the same HOME.
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    port_ = otelreceiver::PickFreeReceiverPort();
    {
      auto db = storage::Open(home + "/.config/Parvel/state.db");
      if (db) {
        (void)storage::StateStore(*db).Put(base::Context::Background(), "otel.receiver.port",
                                           std::to_string(port_));
        (void)(*db)->Close();
      }
    }
    platform::linux_os::FileSecureStore store(home + "/.local/share/parvel/secure-store",
                                              "com.parvel.app.agent.secure-store");
    (void)store.InitializeForeground(base::Context::Background());
    (void)store.Put(base::Context::Background(), "parvel/otel/codex/bearer", kBearer);

    // Standard output and error in the scratch folder.
    (void)base::MakeDirs(dir_ + "/run", 0700);
    child_ = std::make_unique<e2e::Child>(
        PARVEL_STAGED_SERVICE, std::vector<std::string>{},
        std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin",
                                 "PARVEL_CONTROL_PLANE_URL=" + control_plane_->URL()},
        dir_ + "/run");
  }
  ~StagedService() {
    if (child_ && child_->Running()) {
      child_->Signal(SIGTERM);
      (void)child_->Wait(30s);
    }
    child_.reset();
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  StagedService(const StagedService&) = delete;
  StagedService& operator=(const StagedService&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  int port() const { return port_; }

  // An empty answer when the service answers; else what went wrong.
  std::string AwaitStarted() const {
    if (pid() <= 0 ||
        !Await([] { return Probe({"status.get"}).find("payload") != std::string::npos; }, 30s)) {
      return "the staged service did not answer";
    }
    return "";
  }

  // Pairs the service; an empty answer once it is connected.
  std::string Pair() const {
    (void)Probe({"onboarding.start", "{}"});
    auto pairing = control_plane_->LastPairing();
    if (!pairing || !control_plane_->Approve(pairing->id) ||
        !Await(
            [] {
              return Probe({"onboarding.status", "{}"}).find("\"connected\"") != std::string::npos;
            },
            40s)) {
      return "pairing did not complete";
    }
    return "";
  }

  // One request to the logs path on a connection of its own: the reply's
  // status, or 0 when there was none.
  int Post(const std::string& body) const {
    httpserver::RawClient client(static_cast<uint16_t>(port_));
    if (!client.Send("POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/x-protobuf\r\nAuthorization: Bearer " +
                     std::string(kBearer) + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body)) {
      return 0;
    }
    return httpserver::ParseReply(client.ReadReply(120s)).status;
  }

 private:
  std::unique_ptr<fakes::FakeControlPlane> control_plane_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<e2e::Child> child_;
};

std::string CodexRecord(uint64_t time) {
  auto request = otelreceiver::testing::CodexCommitRecord();
  request.mutable_resource_logs(0)
      ->mutable_scope_logs(0)
      ->mutable_log_records(0)
      ->set_time_unix_nano(time);
  return request.SerializeAsString();
}

void BM_ServiceMemoryAtRest(benchmark::State& state) {
  if (std::string(PARVEL_INSTALL_PARENT) != PARVEL_STAGE_DIR) {
    state.SkipWithError("the build is not staged at its install parent");
    return;
  }
  StagedService service;
  const pid_t pid = service.pid();
  // Read once the service has settled, past its idle workers' end.
  auto record = [&](const std::string& when) {
    std::this_thread::sleep_for(5s);
    state.counters[when + "_rss_kib"] = StatusField(pid, "VmRSS");
    state.counters[when + "_threads"] = StatusField(pid, "Threads");
  };
  for (auto _ : state) {
    if (std::string failed = service.AwaitStarted(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    record("started");
    if (std::string failed = service.Pair(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    record("paired");

    int stored = 0;
    for (uint64_t i = 0; i < 10000; ++i) {
      if (service.Post(CodexRecord(1700000000000000000 + i)) == 200) ++stored;
    }
    record("stored");
    state.counters["stored_requests"] = stored;
    state.counters["peak_rss_kib"] = StatusField(pid, "VmHWM");
  }
}
BENCHMARK(BM_ServiceMemoryAtRest)->Iterations(1)->Unit(benchmark::kSecond);

// The bodies sent, by name: 1 MiB of empty resource elements; 520,000
// empty records in one scope; as many empty records under a Codex resource
// as the bound allows, which the raw sink refuses; and 4,000 Codex records
// with empty attributes up to the bound, which is stored.
std::map<std::string, std::string> LargeBodies() {
  using namespace otelreceiver::testing;
  auto resource_with = [](const std::string& records) {
    return WireField(
        1, WireField(1, CodexCommitRecord().resource_logs(0).resource().SerializeAsString()) +
               WireField(2, records));
  };
  const size_t resource = *otelreceiver::countDecodedObjects(
      *ExportLogsServiceRequest::descriptor(), resource_with(""), SIZE_MAX);
  return {
      {"empty_resources", EmptyResourceLogsBody()},
      {"empty_records", EmptyLogRecordsBody()},
      {"empty_records_at_bound",
       resource_with(Repeated(WireField(2, ""), otelreceiver::kMaxDecodedObjects - resource))},
      {"stored_at_bound", CodexRecords(4000, otelreceiver::kMaxDecodedObjects).SerializeAsString()},
  };
}

void BM_ServiceMemoryUnderLargeBodies(benchmark::State& state, const char* name) {
  if (std::string(PARVEL_INSTALL_PARENT) != PARVEL_STAGE_DIR) {
    state.SkipWithError("the build is not staged at its install parent");
    return;
  }
  const std::string body = LargeBodies().at(name);
  StagedService service;
  const pid_t pid = service.pid();
  auto kib = [&](const char* field) { return StatusField(pid, field); };
  for (auto _ : state) {
    if (std::string failed = service.AwaitStarted(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    if (std::string failed = service.Pair(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    uint64_t mark = 1700000000000000000;
    (void)service.Post(CodexRecord(mark++));
    std::this_thread::sleep_for(5s);
    // One, then eight at once with a plain export among them; each time
    // the peak, and what is left 10 s later.
    for (int at_once : {1, 8}) {
      const std::string key = std::to_string(at_once) + "_";
      state.counters[key + "before_rss_kib"] = kib("VmRSS");
      ResetPeak(pid);
      std::vector<int> statuses(at_once);
      std::vector<std::jthread> senders;
      for (int i = 0; i < at_once; ++i) {
        senders.emplace_back([&, i] { statuses[i] = service.Post(body); });
      }
      if (at_once > 1) state.counters[key + "plain_status"] = service.Post(CodexRecord(mark++));
      senders.clear();
      state.counters[key + "peak_rss_kib"] = kib("VmHWM");
      // The status all of them got, or -1.
      state.counters[key + "status"] = statuses.front();
      for (int status : statuses) {
        if (status != statuses.front()) state.counters[key + "status"] = -1;
      }
      std::this_thread::sleep_for(10s);
      state.counters[key + "after_10s_rss_kib"] = kib("VmRSS");
    }
  }
}
BENCHMARK_CAPTURE(BM_ServiceMemoryUnderLargeBodies, empty_resources, "empty_resources")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServiceMemoryUnderLargeBodies, empty_records, "empty_records")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServiceMemoryUnderLargeBodies, empty_records_at_bound,
                  "empty_records_at_bound")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ServiceMemoryUnderLargeBodies, stored_at_bound, "stored_at_bound")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace parvel

BENCHMARK_MAIN();
