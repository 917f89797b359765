// What the outbox benchmarks compare against: a scratch folder; the floor
// of any durable write, one autocommitted INSERT of a blob into a bare table
// (WAL, synchronous FULL); and the floor of the outbox's schema, its own
// statements for one ingest item and nothing else.
#ifndef PARVEL_BENCH_SQLITE_FLOOR_H_
#define PARVEL_BENCH_SQLITE_FLOOR_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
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

// The outbox's own statements for one ingest item, and nothing else: the
// sequence upsert and read, then the insert of the item, one transaction per
// item, on a database that storage::Open set up. No limits, no privacy check,
// no file modes.
class SchemaFloor {
 public:
  explicit SchemaFloor(std::string path) : db_(storage::Open(path)) {}
  ~SchemaFloor() {
    if (db_) (void)(*db_)->Close();
  }
  SchemaFloor(const SchemaFloor&) = delete;
  SchemaFloor& operator=(const SchemaFloor&) = delete;

  base::Status Store(const std::string& payload) {
    if (!db_) return base::Fail(db_.error());
    constexpr char kDevice[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    constexpr char kDestination[] = "ingest/0f8fad5b-d9cb-469f-a165-70867728950e";
    // Event ids as long and as scattered as random UUIDs, without a system
    // call each.
    char event_id[64];
    const uint64_t hi = random_(), lo = random_();
    std::snprintf(event_id, sizeof event_id, "ingest-%08x-%04x-4%03x-%04x-%012llx",
                  static_cast<unsigned>(hi >> 32), static_cast<unsigned>(hi >> 16) & 0xffff,
                  static_cast<unsigned>(hi) & 0xfff, static_cast<unsigned>(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    const std::string now = base::FormatOutboxTime(base::Now());
    PARVEL_ASSIGN_OR_RETURN(storage::Tx tx, (*db_)->Begin(ctx_));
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
  }

 private:
  const base::Context ctx_ = base::Context::Background();
  base::Result<std::shared_ptr<storage::Database>> db_;
  std::mt19937_64 random_{1};
};

// Runs the benchmark's iterations as SchemaFloor items of payload in dir.
inline void SchemaFloorCommits(benchmark::State& state, const Scratch& dir,
                               const std::string& payload) {
  SchemaFloor floor(dir.File("floor.db"));
  for (auto _ : state) {
    if (auto st = floor.Store(payload); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace parvel::bench

#endif  // PARVEL_BENCH_SQLITE_FLOOR_H_
