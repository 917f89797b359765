// Telemetry admission sits on every OTLP request, so it must cost far less
// than the fsync of the outbox write behind it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/identity/device_authorization.h"

namespace parvel::identity {
namespace {

using namespace std::chrono_literals;

// A map behind one mutex, so the eight-thread runs can share the store. Get of an absent key
// yields an empty optional rather than an error, and Delete of an absent key still returns Ok.
class MemoryValueStore : public ValueStore {
 public:
  base::Result<std::optional<std::string>> Get(const base::Context&,
                                               std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  base::Status Put(const base::Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return base::Ok();
  }
  base::Status Delete(const base::Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// A signed-in, confirmed device whose telemetry is admitted.
struct ConnectedDevice {
  // Members are built in declaration order and destroyed in reverse, so state exists before da is
  // made from it and outlives da.
  MemoryValueStore state;
  std::unique_ptr<DeviceAuthorization> da;

  ConnectedDevice() {
    DeviceBindingStore store(&state);
    ActiveBinding b;
    b.InstallationID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    b.DeviceID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
    b.OrganizationName = "Example Org";
    b.Auth0OrganizationID = "org_123";
    b.Auth0UserID = "auth0|user";
    b.KeyFingerprint = "sha256:" + std::string(64, 'a');
    b.Status = "active";
    b.EnrolledAt = "2026-01-02T03:04:05Z";
    b.Revision = 1;
    const base::Context bg = base::Context::Background();
    // Each setup step aborts on failure, so no benchmark ever runs against a device that is only
    // half set up.
    if (!store.save(bg, BindingState{2, b, 1})) std::abort();
    // The record's installation_id is spliced in from b, so the local-login record and the saved
    // binding name the same installation.
    if (!state.Put(bg, "identity/local-login/v1",
                   R"({"version":1,"intent":"enabled","generation":1,"installation_id":")" +
                       b.InstallationID + R"("})")) {
      std::abort();
    }
    auto made = NewDeviceAuthorization(bg, store);
    if (!made) std::abort();
    da = std::move(*made);
    // RuntimeRequest gives the request to answer and whether one may be made now; Apply then takes
    // the authorization against that same request.
    auto [request, allowed] = da->RuntimeRequest();
    const base::Time now = base::Now();
    // The two record times are now and sixty seconds after it.
    Authorization a{b.InstallationID,
                    b.DeviceID,
                    "active",
                    "authorized",
                    2,
                    base::FormatRecordTime(now),
                    base::FormatRecordTime(now + 60s),
                    10,
                    false};
    if (!allowed || !da->Apply(bg, request, a)) std::abort();
  }
};

// A function-local static is built once, on the first call, and C++ makes that first build
// thread-safe. Every benchmark here, and every thread of the eight-thread runs, shares this one
// device.
ConnectedDevice& Device() {
  static ConnectedDevice device;
  return device;
}

void BM_AdmitAndRelease(benchmark::State& state) {
  DeviceAuthorization& da = *Device().da;
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    // Each admission is released in the same iteration, so one iteration times exactly one admit
    // and release pair.
    TelemetryAdmission admission = da.AdmitTelemetry(ctx);
    if (!admission.admitted) state.SkipWithError("not admitted");
    admission.release();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdmitAndRelease);
// Eight threads admit against the one shared device. With UseRealTime the wall-clock time is
// reported, so contention between the threads shows in the result.
BENCHMARK(BM_AdmitAndRelease)->Threads(8)->UseRealTime();

void BM_EnqueueNoopWriter(benchmark::State& state) {
  DeviceAuthorization& da = *Device().da;
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    // The writer does nothing and returns Ok, so the measured time is Enqueue's own cost around
    // the writer call.
    auto stored = da.Enqueue(ctx, [](const ActiveBinding&) { return base::Ok(); });
    benchmark::DoNotOptimize(stored);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueNoopWriter);
BENCHMARK(BM_EnqueueNoopWriter)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace parvel::identity

BENCHMARK_MAIN();
