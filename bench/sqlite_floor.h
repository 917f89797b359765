// What the outbox benchmarks compare against: a scratch folder; the floor
// of any durable write, one autocommitted INSERT of a blob into a bare table
// (WAL, synchronous FULL); and the floor of the outbox's schema, its own
// statements for one ingest item and nothing else.
#ifndef PARVEL_BENCH_SQLITE_FLOOR_H_
#define PARVEL_BENCH_SQLITE_FLOOR_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <random>
#include <string>

#include "internal/base/files.h"
#include "internal/base/time_text.h"
#include "internal/storage/database.h"
#include "internal/storage/outbox.h"

namespace parvel::bench {

// A scratch folder in TMPDIR (else /tmp), removed at the end.
class Scratch {
 public:
  explicit Scratch(const char* prefix) : path_(base::MakeTempDir(prefix).value()) {}
  ~Scratch() { (void)base::RemoveAll(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs the benchmark's iterations as bare commits of payload in dir.
inline void BareInsertCommits(benchmark::State& state, const Scratch& dir,
                              const std::string& payload) {
  sqlite3* db = nullptr;
  sqlite3_open(dir.File("bare.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
               "CREATE TABLE t (id INTEGER PRIMARY KEY, payload BLOB NOT NULL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (payload) VALUES (?)", -1, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_bind_blob(insert, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Runs the benchmark's iterations as the outbox's own statements for one
// ingest item, on a database that storage::Open set up in dir: the sequence
// upsert and read, then the insert of the item with payload, one
// transaction per item. No limits, no privacy check, no file modes.
inline void SchemaFloorCommits(benchmark::State& state, const Scratch& dir,
                               const std::string& payload) {
  const base::Context ctx = base::Context::Background();
  auto db = storage::Open(dir.File("floor.db"));
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  constexpr char kDevice[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  constexpr char kDestination[] = "ingest/0f8fad5b-d9cb-469f-a165-70867728950e";
  // Event ids as long and as scattered as random UUIDs, without a system
  // call each.
  std::mt19937_64 random(1);
  auto store = [&]() -> base::Status {
    char event_id[64];
    const uint64_t hi = random(), lo = random();
    std::snprintf(event_id, sizeof event_id, "ingest-%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(hi >> 32), static_cast<unsigned>(hi >> 16) & 0xffff,
                  static_cast<unsigned>(hi) & 0xfff, static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    const std::string now = base::FormatOutboxTime(base::Now());
    PARVEL_ASSIGN_OR_RETURN(storage::Tx tx, (*db)->Begin(ctx));
    PARVEL_RETURN_IF_ERROR(tx.Exec(storage::detail::kSequenceUpsert, kDevice));
    int64_t seq = 0;
    {
      PARVEL_ASSIGN_OR_RETURN(storage::Stmt read, tx.Query(storage::detail::kSequenceRead, kDevice));
      PARVEL_ASSIGN_OR_RETURN(bool row, read.Step());
      if (row) seq = read.Int64(0);
    }
    PARVEL_RETURN_IF_ERROR(tx.Exec(storage::detail::kInsertItem, std::string_view(event_id),
                                   "otel.logs", kDestination, 10, 0, now, now,
                                   storage::Blob{payload}, "pending", seq, ""));
    return tx.Commit();
  };
  for (auto _ : state) {
    if (auto st = store(); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  (void)(*db)->Close();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace parvel::bench

#endif  // PARVEL_BENCH_SQLITE_FLOOR_H_
