// One OTLP request from its bytes to a committed outbox item, beside two
// floors in the same folder, for a payload as large as the item: the one
// that any durable intake pays, a bare autocommitted SQLite INSERT of a blob
// (WAL, synchronous FULL); and the one that the outbox's schema adds, its
// own statements for the item in one transaction (BM_SchemaFloor). Each runs
// three times; the run ends with the ratios of the medians. The commits wait
// on the disk, so on a busy machine the ratios are only as steady as its
// other writers: --benchmark_enable_random_interleaving=true spreads the
// repetitions of all three over the run.
//
// BM_Intake runs the receiver's handler without a socket: the bearer check
// against a file secure store, admission by a collecting device
// authorization, decoding, routing, the privacy filter, the raw sink and the
// commit to a real outbox (its default limits, so a long run also evicts).
// BM_IntakeBesideFloor alternates a floor item and a request in one loop.
// BM_Filter is the privacy filter alone; BM_Decode the decoding alone, and
// BM_CountDecodedObjects the count of what it would make that comes first.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "bench/sqlite_floor.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/credentials.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/receiver.h"
#include "internal/otelreceiver/wire_objects.h"
#include "internal/platform/linux/file_secure_store.h"
#include "internal/storage/database.h"

namespace parvel::otelreceiver {
namespace {

using namespace testing;  // NOLINT: the message builders

const base::Context kCtx = base::Context::Background();
constexpr char kBearer[] = "claude-bench-bearer";

using bench::Scratch;

// Claude Code's report of Bash calls, as it exports them: n log records.
ExportLogsServiceRequest ClaudeCodeBashCalls(int n) {
  ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* resource = rl->mutable_resource()->mutable_attributes();
  AddString(resource, "service.name", "claude-code");
  AddString(resource, "service.version", "2.0.14");
  AddString(resource, "os.type", "darwin");
  AddString(resource, "host.arch", "arm64");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("com.anthropic.claude_code.events");
  sl->mutable_scope()->set_version("2.0.14");
  for (int i = 0; i < n; ++i) {
    auto* r = sl->add_log_records();
    r->set_time_unix_nano(1760000000000000000 + i);
    r->set_observed_time_unix_nano(1760000000000000000 + i);
    r->mutable_body()->set_string_value("claude_code.tool_result");
    auto* a = r->mutable_attributes();
    AddString(a, "user.id", std::string(64, 'a'));
    AddString(a, "session.id", "6f1c1a0e-2b4e-4c2f-9d1a-8e3b5c7d9f10");
    AddString(a, "organization.id", "0c9e6f1a-5b3d-4e2f-8a1b-7c6d5e4f3a2b");
    AddString(a, "user.email", "dev@example.com");
    AddString(a, "user.account_uuid", "1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a");
    AddString(a, "terminal.type", "iTerm.app");
    AddString(a, "event.name", "tool_result");
    AddString(a, "event.timestamp", "2025-10-09T08:53:20.123Z");
    AddString(a, "event.sequence", std::to_string(i));
    AddString(a, "prompt.id", "a4b5c6d7-e8f9-4a0b-9c1d-2e3f4a5b6c7d");
    AddString(a, "tool_name", "Bash");
    AddString(a, "success", "true");
    AddString(a, "duration_ms", "412");
    AddString(a, "decision", "accept");
    AddString(a, "source", "config");
    AddString(a, "tool_parameters",
              R"({"bash_command":"git commit -m \"Fix the login redirect\"",)"
              R"("full_command":"git commit -m \"Fix the login redirect\"",)"
              R"("description":"Commit the fix"})");
    AddString(a, "tool_result_size_bytes", "58");
  }
  return req;
}

// The receiver as the service builds it, over one outbox in a scratch
// folder.
struct Intake {
  Scratch dir{"parvel-intake-bench"};
  std::shared_ptr<storage::Database> db;
  identity::DeviceEnv device;
  std::unique_ptr<identity::DeviceAuthorization> authorization;
  std::unique_ptr<Receiver> receiver;

  Intake() {
    db = storage::Open(dir.File("state.db")).value();
    authorization = device.MakeConnected();
    auto store = std::make_shared<platform::linux_os::FileSecureStore>(
        dir.File("secure-store"), "com.parvel.app.agent.secure-store");
    (void)store->InitializeForeground(kCtx);
    (void)store->Put(kCtx, "parvel/otel/claude_code/bearer", kBearer);
    auto sink = NewRawOTLPSink(storage::Outbox(db, storage::DefaultLimits()));
    sink->SetAuthorization(authorization.get());
    Config config;
    config.verifier = NewSecureTokenVerifier(store);
    config.privacy_filter = std::make_shared<OTLPPrivacyFilter>();
    config.raw_sink = std::move(sink);
    receiver = New(std::move(config));
  }
  ~Intake() { (void)db->Close(); }

  // Takes every item out, as the uploader does after a pass.
  void Drain() {
    storage::Outbox outbox(db, storage::DefaultLimits());
    auto items = outbox
                     .ClaimDestination(kCtx, "ingest/0f8fad5b-d9cb-469f-a165-70867728950e",
                                       base::Now() + std::chrono::hours(1), 1000, 1 << 30)
                     .value();
    std::vector<std::string> ids;
    for (auto& item : items) ids.push_back(std::move(item.event_id));
    (void)outbox.Ack(kCtx, ids);
  }

  int Post(const std::string& body) {
    auto request = httpserver::Request::Make("POST", "/v1/logs",
                                             {{"Content-Type", "application/x-protobuf"},
                                              {"Authorization", std::string("Bearer ") + kBearer}},
                                             body);
    return receiver->serveHTTP(request).status;
  }
};

void BM_Intake(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string body = ClaudeCodeBashCalls(records).SerializeAsString();
  Intake intake;
  int64_t posted = 0;
  for (auto _ : state) {
    if (int status = intake.Post(body); status != 200) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
    // The uploader keeps the outbox short; a full one would make every
    // enqueue also evict.
    if (++posted % 200 == 0) {
      state.PauseTiming();
      intake.Drain();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

// The size of the stored item of a one-record request.
size_t OneRecordItemBytes() {
  OTLPPrivacyFilter filter;
  ExportLogsServiceRequest filtered;
  (void)filter.Logs("claude_code", ClaudeCodeBashCalls(1), filtered);
  auto prepared = prepareIngestPayload("claude_code", filtered).value();
  rawOTLPEnvelope envelope;
  envelope.BatchID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  envelope.Identity = {"org_123", "auth0|user", "7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  envelope.Signal = "logs";
  envelope.PayloadBase64 = base::Base64Encode(prepared->SerializeAsString());
  return MarshalEnvelope(envelope).size();
}

void BM_BareCommit(benchmark::State& state) {
  Scratch dir("parvel-intake-bench");
  const std::string payload(OneRecordItemBytes(), 'A');
  bench::BareInsertCommits(state, dir, payload);
  state.counters["item_bytes"] = static_cast<double>(payload.size());
}

void BM_SchemaFloor(benchmark::State& state) {
  Scratch dir("parvel-intake-bench");
  const std::string payload(OneRecordItemBytes(), 'A');
  bench::SchemaFloorCommits(state, dir, payload);
  state.counters["item_bytes"] = static_cast<double>(payload.size());
}

// Real and CPU time of this thread, in microseconds.
struct Clocks {
  double real = 0, cpu = 0;

  static Clocks Now() {
    timespec real_now, cpu_now;
    clock_gettime(CLOCK_MONOTONIC, &real_now);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_now);
    return {real_now.tv_sec * 1e6 + real_now.tv_nsec / 1e3,
            cpu_now.tv_sec * 1e6 + cpu_now.tv_nsec / 1e3};
  }
  Clocks& operator+=(const Clocks& other) {
    real += other.real;
    cpu += other.cpu;
    return *this;
  }
  Clocks operator-(const Clocks& other) const { return {real - other.real, cpu - other.cpu}; }
};

// One SchemaFloor item and one one-record request in turn, each timed on
// its own, so that both wait on the disk under the same conditions: separate
// runs do not promise that, for on a virtual disk a commit's wait also
// depends on what ran before it. Reports the mean real and CPU microseconds
// of each and floor_per_intake, the ratio of their real times.
void BM_IntakeBesideFloor(benchmark::State& state) {
  const std::string body = ClaudeCodeBashCalls(1).SerializeAsString();
  const std::string payload(OneRecordItemBytes(), 'A');
  Intake intake;
  bench::SchemaFloor floor(intake.dir.File("floor.db"));
  Clocks floor_spent, intake_spent;
  int64_t posted = 0;
  for (auto _ : state) {
    const Clocks start = Clocks::Now();
    if (auto st = floor.Store(payload); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    const Clocks stored = Clocks::Now();
    if (int status = intake.Post(body); status != 200) {
      state.SkipWithError(("status " + std::to_string(status)).c_str());
      break;
    }
    floor_spent += stored - start;
    intake_spent += Clocks::Now() - stored;
    if (++posted % 200 == 0) {
      state.PauseTiming();
      intake.Drain();
      state.ResumeTiming();
    }
  }
  if (posted == 0) return;
  const auto n = static_cast<double>(posted);
  state.counters["floor_real_us"] = floor_spent.real / n;
  state.counters["floor_cpu_us"] = floor_spent.cpu / n;
  state.counters["intake_real_us"] = intake_spent.real / n;
  state.counters["intake_cpu_us"] = intake_spent.cpu / n;
  state.counters["floor_per_intake"] = floor_spent.real / intake_spent.real;
}

// The two floors and the one-record request side by side, so that a load
// that drifts during the run weighs on the three alike.
BENCHMARK(BM_BareCommit)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SchemaFloor)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_Intake)->Arg(1)->Arg(100)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_IntakeBesideFloor)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void BM_Filter(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const ExportLogsServiceRequest request = ClaudeCodeBashCalls(records);
  OTLPPrivacyFilter filter;
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* filtered = google::protobuf::Arena::CreateMessage<ExportLogsServiceRequest>(&arena);
    (void)filter.Logs("claude_code", request, *filtered);
    benchmark::DoNotOptimize(filtered);
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_Filter)->Arg(100)->Repetitions(3)->ReportAggregatesOnly(true);

// The count of the objects a body would decode into, which the receiver
// takes before decoding it, beside the decoding.
void BM_CountDecodedObjects(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string body = ClaudeCodeBashCalls(records).SerializeAsString();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        countDecodedObjects(*ExportLogsServiceRequest::descriptor(), body, kMaxDecodedObjects));
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_CountDecodedObjects)->Arg(100)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_Decode(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const std::string body = ClaudeCodeBashCalls(records).SerializeAsString();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* request = google::protobuf::Arena::CreateMessage<ExportLogsServiceRequest>(&arena);
    benchmark::DoNotOptimize(request->ParseFromString(body));
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_Decode)->Arg(100)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace parvel::otelreceiver

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  parvel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  using Bound = parvel::bench::RatioReporter::Bound;
  reporter.PrintRatio("BM_BareCommit", "BM_Intake/1", Bound{0.72, true});
  reporter.PrintRatio("BM_BareCommit", "BM_SchemaFloor");
  reporter.PrintRatio("BM_SchemaFloor", "BM_Intake/1", Bound{0.9, true});
  if (auto batch = reporter.Of("BM_Intake/100"); batch && batch->cpu > 0) {
    const double rate = 100 / batch->cpu;
    std::printf("BM_Intake/100: %.0f records per CPU-second (target at least 100000): %s\n", rate,
                rate >= 100000 ? "met" : "missed");
  }
  benchmark::Shutdown();
  return 0;
}
