// What the outbox benchmarks compare against: a scratch folder, and the
// floor of any durable write, one autocommitted INSERT of a blob into a
// bare table (WAL, synchronous FULL).
#ifndef PARVEL_BENCH_SQLITE_FLOOR_H_
#define PARVEL_BENCH_SQLITE_FLOOR_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "internal/base/files.h"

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

}  // namespace parvel::bench

#endif  // PARVEL_BENCH_SQLITE_FLOOR_H_
