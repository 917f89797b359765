// The outbox against SQLite's own floor: a durable enqueue of a 2 KiB item
// beside a bare one-row INSERT commit (WAL, synchronous FULL) on the same
// disk, and claim+ack throughput.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "bench/sqlite_floor.h"
#include "internal/storage/outbox.h"

namespace parvel::storage {
namespace {

using bench::Scratch;

// A 2 KiB JSON payload.
std::string Payload() {
  std::string body = "{\"schema_version\":2,\"data\":\"";
  body.append(2048 - body.size() - 2, 'A');
  return body + "\"}";
}

// Inserts n pending items in one transaction (setup, not measured).
void Fill(Database& db, int n, const std::string& prefix, const std::string& payload) {
  auto tx = db.Begin(base::Context::Background()).value();
  std::string now = base::FormatOutboxTime(base::Now());
  for (int i = 0; i < n; ++i) {
    (void)tx.Exec("INSERT INTO outbox (event_id, kind, priority, next_attempt_at, created_at, payload, "
                  "destination, batch_seq) VALUES (?, 'otel.logs', 10, ?, ?, ?, 'ingest/inst', ?)",
                  fmt::format("{}{}", prefix, i), now, now, Blob{payload}, i + 1);
  }
  (void)tx.Commit();
}

// arg 0: from an empty outbox; arg 1000: at the soft count limit, so every
// enqueue also evicts the oldest item.
void BM_Enqueue2KiB(benchmark::State& state) {
  Scratch dir("parvel-storage-bench");
  auto db = Open(dir.File("state.db")).value();
  Outbox outbox(db, DefaultLimits());
  const std::string payload = Payload();
  Fill(*db, static_cast<int>(state.range(0)), "seed", payload);
  auto ctx = base::Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    OutboxItem item{.event_id = fmt::format("e{}", i++),
                    .sequence_key = "device-1",
                    .kind = "otel.logs",
                    .destination = "ingest/inst",
                    .payload = payload};
    if (auto st = outbox.Enqueue(ctx, std::move(item)); !st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue2KiB)->Arg(0)->Arg(1000)->UseRealTime();

// The floor: one autocommitted INSERT of a 2 KiB blob, WAL, synchronous FULL.
void BM_BareSqliteInsertCommit(benchmark::State& state) {
  Scratch dir("parvel-storage-bench");
  bench::BareInsertCommits(state, dir, Payload());
}
BENCHMARK(BM_BareSqliteInsertCommit)->UseRealTime();

// One dispatcher pass: claim up to 50 items (8 MiB budget), then
// acknowledge them all. Items per second counts claimed-and-acked items.
void BM_ClaimAck50(benchmark::State& state) {
  Scratch dir("parvel-storage-bench");
  auto db = Open(dir.File("state.db")).value();
  Outbox outbox(db, DefaultLimits());
  const std::string payload = Payload();
  auto ctx = base::Context::Background();
  int64_t items = 0;
  int refill = 0;
  for (auto _ : state) {
    auto claimed = outbox.ClaimDestination(ctx, "ingest/inst", base::Now(), 50, 8 << 20);
    if (!claimed) {
      state.SkipWithError(claimed.error().Text().c_str());
      break;
    }
    if (claimed->empty()) {
      state.PauseTiming();
      Fill(*db, 1000, fmt::format("r{}-", refill++), payload);
      state.ResumeTiming();
      continue;
    }
    std::vector<std::string> ids;
    ids.reserve(claimed->size());
    for (auto& item : *claimed) ids.push_back(std::move(item.event_id));
    if (auto st = outbox.Ack(ctx, ids); !st) state.SkipWithError(st.error().Text().c_str());
    items += static_cast<int64_t>(ids.size());
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_ClaimAck50)->UseRealTime();

}  // namespace
}  // namespace parvel::storage
