// An upload pass moves stored items to the ingest service one signed POST
// at a time; everything else it does (the claim, reading the stored
// envelope back, freezing the body, signing, the acknowledgement) should
// cost little beside the request itself. BM_UploadPass runs passes of 50
// stored items through the real dispatcher and transport to a loopback
// fake that acknowledges; BM_BarePost posts the same bodies with a bare
// libcurl loop to the same fake. The database lives in a RAM-backed folder
// (/dev/shm) so the pass is measured, not the disk; BM_UploadPass/disk
// gives the figure with the database on disk.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/uuid.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/device_key.h"
#include "internal/identity/identity_testing.h"
#include "internal/identity/ingest_grant.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/storage/database.h"
#include "internal/storage/outbox.h"
#include "internal/sync/dispatcher.h"
#include "internal/sync/ingest_batch.h"
#include "internal/sync/transport.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/fakes/device_requests.h"
#include "tests/fakes/ingest.h"

namespace parvel::sync {
namespace {

using namespace std::chrono_literals;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

constexpr int kItemsPerPass = 50;
constexpr char kInstallationID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The device id is kept in upper case; the grant claims and each envelope's identity use its
// lower-cased form, while each item's sequence key uses it as written.
constexpr char kDeviceID[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
constexpr char kOrganizationID[] = "org_123";
constexpr char kUserID[] = "auth0|user";

// Setup runs outside any benchmark state, so a failure there aborts the whole binary, and every
// benchmark after it, instead of skipping one.
[[noreturn]] void Die(std::string_view what) {
  fmt::print(stderr, "upload bench: {}\n", what);
  std::abort();
}

// A Claude Code request of a few records, as the sink stores them.
ExportLogsServiceRequest Request(int n) {
  // The four records of request n carry times 1700000000000000000 plus n*10+i, so request 3 spans
  // ...030 to ...033, and session and request ids differ per n, keeping each stored body distinct.
  ExportLogsServiceRequest r;
  auto* rl = r.add_resource_logs();
  auto add = [](auto* attributes, const std::string& key, const std::string& value) {
    auto* kv = attributes->Add();
    kv->set_key(key);
    kv->mutable_value()->set_string_value(value);
  };
  add(rl->mutable_resource()->mutable_attributes(), "service.name", "claude-code");
  add(rl->mutable_resource()->mutable_attributes(), "parvel.safe.product", "claude_code");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("com.anthropic.claude_code.events");
  for (int i = 0; i < 4; ++i) {
    auto* record = sl->add_log_records();
    record->set_time_unix_nano(1700000000000000000 + static_cast<uint64_t>(n * 10 + i));
    add(record->mutable_attributes(), "event.name", "api_request");
    add(record->mutable_attributes(), "session.id", fmt::format("sess_{}", n));
    add(record->mutable_attributes(), "request_id", fmt::format("req_{}_{}", n, i));
    add(record->mutable_attributes(), "model", "claude-sonnet-4-5");
    add(record->mutable_attributes(), "output_tokens", "350");
    add(record->mutable_attributes(), "input_tokens", "1200");
  }
  return r;
}

// A paired device with a grant, its outbox in folder, and a fake ingest.
class Uploads {
 public:
  // libsodium must be initialized before any key is made, and the fake ingest starts first because
  // the transport config takes its endpoint.
  explicit Uploads(const std::string& folder) : folder_(folder) {
    if (sodium_init() < 0) Die("libsodium");
    auto started = fakes::FakeIngest::Start({.verify = false});
    if (!started) Die(started.error().Text());
    ingest_ = std::move(*started);

    key_ = base::SecretBytes(crypto_sign_SECRETKEYBYTES);
    // The public half is kept only to be placed in the grant claims; the secret half in key_ signs
    // uploads and gives the binding's fingerprint.
    std::string public_key(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()), key_.data());
    identity::ActiveBinding b;
    b.InstallationID = kInstallationID;
    b.DeviceID = kDeviceID;
    b.OrganizationName = "Example Org";
    b.Auth0OrganizationID = kOrganizationID;
    b.Auth0UserID = kUserID;
    b.KeyFingerprint = identity::DeviceKeyFingerprint(key_);
    b.Status = "active";
    b.EnrolledAt = "2026-01-02T03:04:05Z";
    b.Revision = 1;
    // A fixed clock: the authorization and the grant never lapse here.
    const base::Time now = base::Now();
    b.LastConfirmedAt = base::FormatRecordTime(now - 60s);
    const base::Context bg = base::Context::Background();
    identity::DeviceBindingStore store(&state_);
    if (!store.save(bg, identity::BindingState{2, b, 1})) Die("binding");
    if (!state_.Put(bg, "identity/local-login/v1",
                    R"({"version":1,"intent":"enabled","generation":1,"installation_id":")" +
                        std::string(kInstallationID) + R"("})")) {
      Die("login");
    }
    // The authorization reads time only through this clock, frozen at construction, so the binding
    // confirmed 60 s earlier and the grant valid until now+60s stay current however long the run
    // lasts.
    identity::DeviceAuthorizationOptions options;
    options.clock = [now] { return now; };
    options.ingest_grant_parser = identity::ParseIngestGrant;
    auto made = identity::NewDeviceAuthorization(bg, store, std::move(options));
    if (!made) Die(made.error().Text());
    auth_ = std::move(*made);
    // RuntimeRequest yields the request to answer and whether one is allowed; the flag is only
    // checked together with ApplyPolicy below.
    auto [request, allowed] = auth_->RuntimeRequest();
    identity::PolicySync sync;
    sync.Authorization = {kInstallationID,
                          kDeviceID,
                          "active",
                          "authorized",
                          2,
                          base::FormatRecordTime(now),
                          base::FormatRecordTime(now + 60s),
                          10,
                          false};
    // The grant gets a key pair of its own, separate from the device key.
    std::string grant_key(crypto_sign_SECRETKEYBYTES, '\0');
    std::string grant_public(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(grant_public.data()),
                        reinterpret_cast<unsigned char*>(grant_key.data()));
    fakes::GrantClaims claims{kInstallationID,
                              identity::ASCIILower(kDeviceID),
                              kOrganizationID,
                              kUserID,
                              2,
                              public_key,
                              b.KeyFingerprint,
                              now,
                              now + 60s};
    sync.IngestAdmissionGrant = fakes::MintIngestGrant(claims, grant_key);
    if (!allowed || !auth_->ApplyPolicy(bg, request, sync)) Die("policy");

    // The outbox lives in folder_, so the RAM or disk choice of the benchmark decides where every
    // commit of a pass goes.
    auto db = storage::Open(folder_ + "/state.db");
    if (!db) Die(db.error().Text());
    outbox_.emplace(*db, storage::DefaultLimits());
    IngestTransportConfig config;
    config.Endpoint = ingest_->Endpoint();
    config.DaemonVersion = "1.0.5";
    config.PrivateKey = &key_;
    config.Binding = b;
    config.Authorization = auth_.get();
    // The transport and the uploader are both handed outbox_, so the outbox must outlive the
    // dispatcher that drives them.
    config.Outbox = outbox_;
    auto transport = NewIngestBatchTransport(std::move(config));
    if (!transport) Die(transport.error().Text());
    auto uploader = std::make_shared<BatchUploader>(outbox_, *transport,
                                                    std::string("ingest/") + kInstallationID);
    // A pass claims at most kItemsPerPass items within 8 << 20 bytes, which is 8 MiB.
    dispatcher_ = std::make_unique<Dispatcher>(uploader, 1s, kItemsPerPass, 8 << 20);
    for (int i = 0; i < kItemsPerPass; ++i) payloads_.push_back(Request(i).SerializeAsString());
  }
  // The dispatcher goes before the outbox it uses, and both before their folder is removed.
  ~Uploads() {
    dispatcher_.reset();
    outbox_.reset();
    (void)base::RemoveAll(folder_);
  }

  // Stores one pass's worth of items as the sink does.
  void Store() {
    // Each item gets a fresh random batch id, so event ids never repeat across passes even though
    // the payloads do.
    for (const std::string& payload : payloads_) {
      otelreceiver::rawOTLPEnvelope e;
      e.BatchID = *base::RandomUUID();
      e.Identity = {kOrganizationID, kUserID, identity::ASCIILower(kDeviceID)};
      e.Signal = "logs";
      e.PayloadBase64 = base::Base64Encode(payload);
      storage::OutboxItem item;
      item.event_id = "ingest-" + e.BatchID;
      item.sequence_key = kDeviceID;
      item.kind = "otel.logs";
      item.destination = std::string("ingest/") + kInstallationID;
      item.payload = otelreceiver::MarshalEnvelope(e);
      if (!outbox_->Enqueue(base::Context::Background(), std::move(item))) Die("enqueue");
    }
  }

  // One upload pass.
  void Pass(benchmark::State& state) {
    // A failed pass marks the benchmark as skipped but does not stop the loop.
    if (auto st = dispatcher_->Retry(base::Context::Background()); !st) {
      state.SkipWithError(st.error().Text().c_str());
    }
  }

  // The bodies of one pass, as the transport sends them.
  std::vector<std::string> Bodies() {
    // Runs one real pass and collects what the fake ingest received, keeping the first
    // kItemsPerPass bodies; fewer requests than that aborts.
    Store();
    if (!dispatcher_->Retry(base::Context::Background())) Die("first pass");
    std::vector<std::string> bodies;
    for (const auto& r : ingest_->Requests()) bodies.push_back(r.body);
    if (bodies.size() < kItemsPerPass) Die("bodies");
    bodies.resize(kItemsPerPass);
    return bodies;
  }

  std::string Endpoint() const { return ingest_->Endpoint(); }

 private:
  std::string folder_;
  std::unique_ptr<fakes::FakeIngest> ingest_;
  identity::testing::MemoryValueStore state_;
  base::SecretBytes key_;
  std::unique_ptr<identity::DeviceAuthorization> auth_;
  std::optional<storage::Outbox> outbox_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::vector<std::string> payloads_;
};

// mkdtemp replaces the XXXXXX in place; without /dev/shm it falls back to an ordinary temporary
// folder, which means disk:0 then measures the disk too.
std::string RamFolder() {
  std::string pattern = "/dev/shm/parvel-upload-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  auto dir = base::MakeTempDir("parvel-upload-bench");
  if (!dir) Die(dir.error().Text());
  return *dir;
}

std::string DiskFolder() {
  auto dir = base::MakeTempDir("parvel-upload-bench");
  if (!dir) Die(dir.error().Text());
  return *dir;
}

void BM_UploadPass(benchmark::State& state) {
  // The argument named "disk" gives the names BM_UploadPass/disk:0 and /disk:1 that main looks up.
  Uploads uploads(state.range(0) == 0 ? RamFolder() : DiskFolder());
  for (auto _ : state) {
    // Storing is paused out of the timing, so only the pass is measured; each iteration counts as
    // kItemsPerPass items.
    state.PauseTiming();
    uploads.Store();
    state.ResumeTiming();
    uploads.Pass(state);
  }
  state.SetItemsProcessed(state.iterations() * kItemsPerPass);
}
BENCHMARK(BM_UploadPass)
    ->ArgName("disk")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Returning size*n tells libcurl every reply byte was taken; a smaller count would make the
// transfer fail.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_BarePost(benchmark::State& state) {
  // Uses Uploads only for real transport bodies and the same fake endpoint; the pass that captures
  // them runs before timing starts.
  Uploads uploads(RamFolder());
  const std::vector<std::string> bodies = uploads.Bodies();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string url = uploads.Endpoint();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // Bypasses any proxy set in the environment so the posts stay on loopback; only Content-Type is
  // sent, with none of the other headers the transport attaches.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  for (auto _ : state) {
    for (const std::string& body : bodies) {
      // libcurl reads the body from this pointer without copying it, and the explicit size means
      // bytes are not counted up to a NUL; bodies outlives every perform.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // Reusing one easy handle lets libcurl keep the loopback connection open between posts.
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("post failed");
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetItemsProcessed(state.iterations() * kItemsPerPass);
}
BENCHMARK(BM_BarePost)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints the upload pass's throughput as a share of the bare loop's.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  // Records each run's items per second by its full name before the console prints it, for
  // PrintShare afterwards.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rates_[run.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // For example, 800 items/s against a bare 1000 gives 80%, which meets a 0.8 target; a missing
  // run or a bare rate of zero or less prints nothing, and a target of 0 prints no verdict.
  void PrintShare(const std::string& pass, const std::string& bare, double target) const {
    auto x = rates_.find(pass), y = rates_.find(bare);
    if (x == rates_.end() || y == rates_.end() || y->second <= 0) return;
    const double share = x->second / y->second;
    fmt::print("{} / {} = {:.0f}% of the bare loop's items per second{}\n", pass, bare, share * 100,
               target > 0 ? fmt::format(" (target at least {:.0f}%: {})", target * 100,
                                        share >= target ? "met" : "missed")
                          : "");
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace parvel::sync

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Sets up libcurl globally before any benchmark creates an easy handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  parvel::sync::ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names carry "/real_time" because both benchmarks use real time; only the RAM-backed pass
  // is held to 80% of the bare loop.
  reporter.PrintShare("BM_UploadPass/disk:0/real_time", "BM_BarePost/real_time", 0.8);
  reporter.PrintShare("BM_UploadPass/disk:1/real_time", "BM_BarePost/real_time", 0);
  benchmark::Shutdown();
  return 0;
}
