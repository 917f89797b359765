// The service's SQLite databases: locating, opening, migrating, and the one
// connection that every statement runs on.
//
// A Database holds exactly one SQLite connection. Callers lease it with DB()
// (single statements) or Begin() (a transaction, held from begin to commit
// or rollback); a lease waits for the connection only as long as the
// caller's context allows, and a statement still running when that context
// ends is interrupted and fails with the context's error. All members of
// Database are thread-safe; a Conn or Tx lease, and every Stmt prepared on
// it, belong to the one thread that holds the lease.
//
// Errors: SQLite failures carry SQLite's own message ("database or disk is
// full", "UNIQUE constraint failed: ..."); ErrNotFound marks an absent row
// or key.
#ifndef PARVEL_INTERNAL_STORAGE_DATABASE_H_
#define PARVEL_INTERNAL_STORAGE_DATABASE_H_

#include <array>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace parvel::storage {

// An absent row or key, where one is required.
inline const base::Error ErrNotFound("not found");
// The database was closed before the call.
inline const base::Error ErrDatabaseClosed("database is closed");

class Database;
class Conn;

namespace detail {
struct Migration;
// Count and size of the outbox rows, kept beside the connection so that an
// enqueue need not sum every row again (see Conn::TakeOutboxTotals).
struct OutboxTotals {
  int64_t count = 0;
  int64_t bytes = 0;
};
}  // namespace detail

// Parameter markers for Stmt::Bind: text binds as TEXT, Blob as BLOB.
struct Blob {
  std::string_view bytes;
};
struct Null {};

// A prepared statement leased from the connection's cache; reset (and its
// bindings cleared) when destroyed. Must not outlive its Conn.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Binds parameter index (1-based). A binding failure surfaces from Step.
  Stmt& Bind(int index, std::integral auto value) { return BindInt64(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, Blob blob);
  Stmt& Bind(int index, Null);
  template <typename... A>
  Stmt& BindAll(const A&... args) {
    int index = 0;
    (Bind(++index, args), ...);
    return *this;
  }

  // True when a row is ready, false when the statement is done.
  base::Result<bool> Step();
  // Steps to the end, ignoring rows.
  base::Status Run();

  bool IsNull(int col) const;
  int64_t Int64(int col) const;
  std::string Text(int col) const;   // TEXT or BLOB bytes; NULL gives ""
  std::string Bytes(int col) const;  // same, for BLOB columns

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, bool* in_use) : conn_(conn), stmt_(stmt), in_use_(in_use) {}
  Stmt& BindInt64(int index, int64_t value);
  void NoteBind(int rc);

  Conn* conn_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache entry's flag, or null for a statement of its own
  int bind_rc_ = 0;
};

// An exclusive lease of the database's connection. Released (and any open
// transaction rolled back) when destroyed.
class Conn {
 public:
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  Conn(const Conn&) = delete;
  ~Conn();

  // A statement from the connection's cache (prepared on first use).
  base::Result<Stmt> Prepare(std::string_view sql);
  // Prepares, binds and runs one statement.
  template <typename... A>
  base::Status Exec(std::string_view sql, const A&... args) {
    PARVEL_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql));
    stmt.BindAll(args...);
    return stmt.Run();
  }
  // Prepares and binds one statement for the caller to step.
  template <typename... A>
  base::Result<Stmt> Query(std::string_view sql, const A&... args) {
    PARVEL_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql));
    stmt.BindAll(args...);
    return stmt;
  }
  // Runs a script of several statements (not cached).
  base::Status ExecScript(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // The rowid of the row the last successful INSERT on the connection added.
  int64_t LastInsertRowid() const;
  const base::Context& context() const { return ctx_; }
  Database& database() const { return *db_; }

  // The cached outbox totals, when still valid for what this connection
  // sees (no other connection has committed since they were kept). Taking
  // clears the cache, so a failure before KeepOutboxTotals leaves it empty
  // and the next caller sums the rows again.
  base::Result<std::optional<detail::OutboxTotals>> TakeOutboxTotals();
  // Keeps totals for the next caller: at once outside a transaction, at a
  // successful commit inside one. Only after TakeOutboxTotals.
  void KeepOutboxTotals(detail::OutboxTotals totals);

  // Makes the outbox rows an earlier run left in flight pending again, when
  // that has not yet succeeded: opening the database tries it, and a
  // failure there (a full disk has no room for the write) leaves them in
  // flight for the next claim to do in its own transaction. Takes effect at
  // once outside a transaction, at a successful commit inside one.
  base::Status ReleaseStaleClaims();

 protected:
  friend class Database;
  friend class Stmt;
  Conn(Database* db, base::Context ctx);
  base::Error StepError(int rc) const;
  void Release();

  Database* db_;
  base::Context ctx_;
  base::DoneRegistration interrupt_registration_;
  std::optional<int64_t> totals_version_;
  std::optional<detail::OutboxTotals> pending_totals_;
  bool releasing_stale_claims_ = false;  // ReleaseStaleClaims ran in this transaction
};

// A transaction (BEGIN IMMEDIATE) on a leased connection; rolled back when
// destroyed without a successful Commit.
class Tx : public Conn {
 public:
  Tx(Tx&&) noexcept = default;
  ~Tx() = default;
  // Commits; when the context has ended the transaction is rolled back
  // instead and the context's error returned.
  base::Status Commit();

 private:
  friend class Database;
  explicit Tx(Conn&& conn) : Conn(std::move(conn)) {}
};

class Database {
 public:
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // The file's path, or ":memory:".
  const std::string& path() const { return path_; }

  // Leases the connection, waiting while another caller holds it.
  base::Result<Conn> DB(const base::Context& ctx);
  // Leases the connection and begins a write transaction on it.
  base::Result<Tx> Begin(const base::Context& ctx);

  // Waits for the connection to be free, then closes it. Closing twice is
  // no error; later leases fail with ErrDatabaseClosed.
  base::Status Close();

  // Sets mode 0600 on the database file and its "-wal" and "-shm" files,
  // skipping those that do not exist.
  base::Status SecureFiles() const;

 private:
  friend class Conn;
  friend class Stmt;
  friend class Tx;
  friend base::Result<std::shared_ptr<Database>> OpenDatabase(std::string_view path,
                                                              std::span<const detail::Migration>);
  struct CachedStmt {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Database(std::string path, sqlite3* handle);
  static int OnProgress(void* self);
  void ReleaseConnection();
  base::Status ExecUninterruptible(const char* sql);

  const std::string path_;
  std::mutex mu_;
  std::condition_variable free_;
  bool busy_ = false;            // guarded by mu_
  sqlite3* handle_ = nullptr;    // null once closed; used only by the lease holder

  // Owned by the lease holder:
  std::atomic<bool> interrupt_{false};  // set when the holder's context ends
  bool shield_ = false;                 // rollback and commit are not interrupted
  std::unordered_map<std::string, CachedStmt, Hash, std::equal_to<>> stmts_;
  std::optional<detail::OutboxTotals> outbox_totals_;
  int64_t outbox_totals_version_ = 0;
  // Rows in flight are an earlier run's until this is cleared: no claim of
  // this one precedes it (see Conn::ReleaseStaleClaims).
  bool stale_claims_ = true;

  // The database file, "-wal" and "-shm", each held from the first time
  // SecureFiles finds it, so that the check after every commit is one fstat
  // of the very file SQLite has open rather than a lookup of its path. The
  // descriptors are O_PATH ones: closing them never drops SQLite's locks.
  mutable std::mutex files_mu_;
  mutable std::array<base::UniqueFd, 3> files_;  // guarded by files_mu_
};

// Opens (creating when absent) the database at path: private folder and file
// modes, the connection settings, the schema migrations, in-flight items
// back to pending, and the file modes secured. ":memory:" opens an
// in-memory database and touches no file.
base::Result<std::shared_ptr<Database>> Open(std::string_view path);

// The main database's path: PARVEL_STATE_DB (lexically cleaned) when set,
// else "Parvel/state.db" in the user's configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config).
base::Result<std::string> DefaultDatabasePath();

// Open with an explicit list of migrations (tests build older schemas with
// it); Open uses the embedded ones.
base::Result<std::shared_ptr<Database>> OpenDatabase(std::string_view path,
                                                     std::span<const detail::Migration> migrations);

}  // namespace parvel::storage

#endif  // PARVEL_INTERNAL_STORAGE_DATABASE_H_
