/*
 * Gives one SQLite connection out one lease at a time. DB() marks the Database busy under mu_ and
 * returns a Conn; Begin() wraps that lease in BEGIN IMMEDIATE as a Tx; and Stmt objects borrow
 * prepared statements from the shared cache, flagged in use while alive. When the holder's context
 * ends, its callback sets interrupt_, and the progress handler turns that into SQLITE_INTERRUPT,
 * except while ExecUninterruptible shields COMMIT and ROLLBACK. Releasing a Conn rolls back any
 * open transaction, clears the interrupt and wakes waiters. OpenDatabase prepares private file
 * modes, opens and configures the handle, migrates in one transaction, releases stale claims and
 * secures the files.
 */
#include "internal/storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/time_text.h"
#include "internal/base/unique_fd.h"
#include "internal/storage/migrations.h"

namespace parvel::storage {

namespace {

// The in-memory path: PrepareFile and SecureHeldFiles skip it because there is no file.
constexpr std::string_view kMemoryPath = ":memory:";
// Virtual-machine steps between checks of the holder's context.
constexpr int kProgressSteps = 100;

}  // namespace

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)), in_use_(o.in_use_), bind_rc_(o.bind_rc_) {}

// A cached statement (in_use_ set) is reset, its bindings cleared and its flag dropped, so the
// next Prepare of the same SQL starts clean; a statement of its own, made for nested use, is
// finalized.
Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Keeps only the first failing bind code, so a chain of Bind calls needs no checks and Step
// reports the earliest failure.
void Stmt::NoteBind(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Stmt& Stmt::BindInt64(int index, int64_t value) {
  NoteBind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so text may be destroyed once Bind returns.
Stmt& Stmt::Bind(int index, std::string_view text) {
  // A null pointer would bind NULL; empty text must stay text.
  NoteBind(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                               SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::Bind(int index, Blob blob) {
  // Zero-length data is bound as an empty blob rather than NULL, matching the text case.
  if (blob.bytes.empty()) {
    NoteBind(sqlite3_bind_zeroblob(stmt_, index, 0));
  } else {
    NoteBind(sqlite3_bind_blob64(stmt_, index, blob.bytes.data(), blob.bytes.size(), SQLITE_TRANSIENT));
  }
  return *this;
}

Stmt& Stmt::Bind(int index, Null) {
  NoteBind(sqlite3_bind_null(stmt_, index));
  return *this;
}

// Fails before stepping on a bind error or an ended context. On a step error the message is taken
// first, then the statement is reset for its next user.
base::Result<bool> Stmt::Step() {
  if (bind_rc_ != SQLITE_OK) return base::Fail(base::Error(sqlite3_errstr(bind_rc_)));
  PARVEL_RETURN_IF_ERROR(conn_->ctx_.Err());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error err = conn_->StepError(rc);
  sqlite3_reset(stmt_);
  return base::Fail(std::move(err));
}

// Steps until SQLITE_DONE, discarding rows; the first error ends the loop.
base::Status Stmt::Run() {
  while (true) {
    PARVEL_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return base::Ok();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }

// Reads through column_blob so TEXT and BLOB both come back as raw bytes, embedded zero bytes
// included; NULL or empty gives "".
std::string Stmt::Text(int col) const {
  const void* data = sqlite3_column_blob(stmt_, col);
  int size = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string Stmt::Bytes(int col) const { return Text(col); }

// ---------------------------------------------------------------- Conn

Conn::Conn(Database* db, base::Context ctx) : db_(db), ctx_(std::move(ctx)) {
  // Captures the Database rather than this: a Conn is moved (Begin moves it into a Tx), and a
  // captured this would dangle after the move.
  Database* d = db_;
  interrupt_registration_ = ctx_.OnDone([d] { d->interrupt_.store(true, std::memory_order_relaxed); });
}

// The source's db_ becomes null, so its destructor's Release does nothing; pending totals and the
// stale-claims mark travel with the lease.
Conn::Conn(Conn&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      ctx_(o.ctx_),
      interrupt_registration_(std::move(o.interrupt_registration_)),
      totals_version_(std::exchange(o.totals_version_, std::nullopt)),
      pending_totals_(std::exchange(o.pending_totals_, std::nullopt)),
      releasing_stale_claims_(std::exchange(o.releasing_stale_claims_, false)) {}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (db_ == nullptr) return;
  // No callback of this holder's context may touch the next holder's flag.
  interrupt_registration_.Reset();
  // A transaction still open (autocommit off) is rolled back uninterruptibly, so the next holder
  // never inherits it.
  if (db_->handle_ != nullptr && sqlite3_get_autocommit(db_->handle_) == 0) {
    (void)db_->ExecUninterruptible("ROLLBACK");
  }
  // Cleared before the lease is freed so the next holder does not start out interrupted.
  db_->interrupt_.store(false, std::memory_order_relaxed);
  db_->ReleaseConnection();
  db_ = nullptr;
}

// Compares the primary code (low byte) of an extended one. An interrupt caused by the ended
// context reports the context's error; any other failure reports SQLite's message.
base::Error Conn::StepError(int rc) const {
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto err = ctx_.Err(); !err) return err.error();
  }
  return base::Error(sqlite3_errmsg(db_->handle_));
}

// A free cached statement is reused. A cached one still in use, such as a second live Stmt of the
// same SQL, gets a fresh uncached statement. Unseen SQL is prepared persistent and cached already
// marked in use.
base::Result<Stmt> Conn::Prepare(std::string_view sql) {
  auto it = db_->stmts_.find(sql);
  if (it != db_->stmts_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Stmt(this, it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  bool cache = it == db_->stmts_.end();
  int rc = sqlite3_prepare_v3(db_->handle_, sql.data(), static_cast<int>(sql.size()),
                              cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(base::Error(sqlite3_errmsg(db_->handle_)));
  }
  if (!cache) return Stmt(this, stmt, nullptr);  // the cached one is busy (nested use)
  // unordered_map keeps element addresses across inserts and rehashes, so the Stmt may hold a
  // pointer to in_use.
  auto [slot, _] = db_->stmts_.emplace(std::string(sql), Database::CachedStmt{stmt, true});
  return Stmt(this, stmt, &slot->second.in_use);
}

// Copies the SQL to get a terminator; sqlite3_exec runs every statement in the script, and its
// message must be freed with sqlite3_free.
base::Status Conn::ExecScript(std::string_view sql) {
  PARVEL_RETURN_IF_ERROR(ctx_.Err());
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_->handle_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return base::Ok();
  std::string why = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (auto err = ctx_.Err(); !err) return err;
  }
  return base::Fail(base::Error(why));
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_->handle_); }
int64_t Conn::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_->handle_); }

// Records the version it saw for KeepOutboxTotals, and hands out the cached totals only if they
// were kept at that same version.
base::Result<std::optional<detail::OutboxTotals>> Conn::TakeOutboxTotals() {
  // data_version moves only when another connection commits, so cached
  // totals stay exact for as long as it holds still.
  PARVEL_ASSIGN_OR_RETURN(Stmt stmt, Prepare("PRAGMA data_version"));
  PARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return base::Fail("PRAGMA data_version returned no row");
  int64_t version = stmt.Int64(0);
  totals_version_ = version;
  std::optional<detail::OutboxTotals> totals = std::exchange(db_->outbox_totals_, std::nullopt);
  // A different version means another connection committed since the totals were kept, so the
  // caller must count the rows again.
  if (totals && db_->outbox_totals_version_ != version) totals.reset();
  return totals;
}

// Without a prior Take there is no version, and nothing is kept. Inside a transaction the totals
// wait in pending_totals_ so a rollback never publishes them.
void Conn::KeepOutboxTotals(detail::OutboxTotals totals) {
  if (!totals_version_) return;
  if (sqlite3_get_autocommit(db_->handle_) != 0) {
    db_->outbox_totals_ = totals;
    db_->outbox_totals_version_ = *totals_version_;
  } else {
    pending_totals_ = totals;
  }
}

// A no-op once stale_claims_ is cleared; inside a transaction the clear waits for Commit, so a
// rollback leaves the release to be retried.
base::Status Conn::ReleaseStaleClaims() {
  if (!db_->stale_claims_) return base::Ok();
  PARVEL_RETURN_IF_ERROR(
      Exec("UPDATE outbox SET status = 'pending', claimed_at = NULL WHERE status = 'in_flight'"));
  if (sqlite3_get_autocommit(db_->handle_) != 0) {
    db_->stale_claims_ = false;
  } else {
    releasing_stale_claims_ = true;
  }
  return base::Ok();
}

// ---------------------------------------------------------------- Tx

base::Status Tx::Commit() {
  // Err() fails once the context has ended; the transaction is then rolled back and that error
  // returned.
  if (auto err = ctx_.Err(); !err) {
    (void)db_->ExecUninterruptible("ROLLBACK");
    return err;
  }
  // A failed COMMIT can leave the transaction open; it is rolled back here, so the caller gets the
  // commit error with nothing left pending.
  if (auto st = db_->ExecUninterruptible("COMMIT"); !st) {
    if (sqlite3_get_autocommit(db_->handle_) == 0) (void)db_->ExecUninterruptible("ROLLBACK");
    return st;
  }
  // Shared state changes only after the commit succeeded.
  if (pending_totals_ && totals_version_) {
    db_->outbox_totals_ = *pending_totals_;
    db_->outbox_totals_version_ = *totals_version_;
  }
  pending_totals_.reset();
  if (std::exchange(releasing_stale_claims_, false)) db_->stale_claims_ = false;
  return base::Ok();
}

// ---------------------------------------------------------------- Database

Database::Database(std::string path, sqlite3* handle) : path_(std::move(path)), handle_(handle) {
  // SQLite calls OnProgress every kProgressSteps virtual-machine steps, and a nonzero return
  // aborts the statement with SQLITE_INTERRUPT.
  sqlite3_progress_handler(handle_, kProgressSteps, &Database::OnProgress, this);
}

Database::~Database() { (void)Close(); }

// Interrupts only when the holder's context has ended and no commit or rollback is shielded.
int Database::OnProgress(void* self) {
  auto* db = static_cast<Database*>(self);
  return db->interrupt_.load(std::memory_order_relaxed) && !db->shield_ ? 1 : 0;
}

// Cached with in_use false, so the statement is shared and never finalized until Close.
base::Status Database::ExecUninterruptible(const char* sql) {
  // COMMIT and ROLLBACK run on every transaction: keep them prepared.
  auto it = stmts_.find(std::string_view(sql));
  if (it == stmts_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(handle_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return base::Fail(base::Error(sqlite3_errmsg(handle_)));
    }
    it = stmts_.emplace(sql, CachedStmt{stmt, false}).first;
  }
  sqlite3_stmt* stmt = it->second.stmt;
  // shield_ keeps OnProgress from cutting off this step even when interrupt_ is set.
  shield_ = true;
  int rc = sqlite3_step(stmt);
  shield_ = false;
  base::Status result = base::Ok();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) result = base::Fail(base::Error(sqlite3_errmsg(handle_)));
  sqlite3_reset(stmt);
  return result;
}

// Fails at once on an ended context. Otherwise it takes the lease or waits until it is free or the
// context ends.
base::Result<Conn> Database::DB(const base::Context& ctx) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  std::unique_lock lock(mu_);
  if (busy_) {
    // Wake this waiter when its context ends; the callback takes mu_, so it
    // is registered and unregistered with mu_ released.
    lock.unlock();
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard guard(mu_);
      free_.notify_all();
    });
    lock.lock();
    free_.wait(lock, [&] { return !busy_ || ctx.Done(); });
    // Taken only if free and the context is still live; a waiter woken by its own context's end
    // leaves busy_ alone.
    bool take = !busy_ && !ctx.Done();
    if (take) busy_ = true;
    lock.unlock();
    wake.Reset();
    if (!take) return base::Fail(ctx.Err().error());
    lock.lock();
  } else {
    busy_ = true;
  }
  // Closed: the lease just taken is handed back and every waiter woken, so each of them also sees
  // the closed state.
  if (handle_ == nullptr) {
    busy_ = false;
    free_.notify_all();
    return base::Fail(ErrDatabaseClosed);
  }
  lock.unlock();
  return Conn(this, ctx);
}

base::Result<Tx> Database::Begin(const base::Context& ctx) {
  PARVEL_ASSIGN_OR_RETURN(Conn conn, DB(ctx));
  // IMMEDIATE takes the write lock at BEGIN; if BEGIN fails, conn's destructor frees the lease.
  PARVEL_RETURN_IF_ERROR(conn.Exec("BEGIN IMMEDIATE"));
  return Tx(std::move(conn));
}

void Database::ReleaseConnection() {
  std::lock_guard lock(mu_);
  busy_ = false;
  free_.notify_all();
}

// Waits until no lease is held, and keeps mu_ to the end so no DB call can lease meanwhile.
// Statements are finalized first because sqlite3_close refuses a handle with live statements.
base::Status Database::Close() {
  std::unique_lock lock(mu_);
  free_.wait(lock, [&] { return !busy_; });
  if (handle_ == nullptr) return base::Ok();
  for (auto& [sql, cached] : stmts_) sqlite3_finalize(cached.stmt);
  stmts_.clear();
  outbox_totals_.reset();
  int rc = sqlite3_close(handle_);
  {
    std::lock_guard files(files_mu_);
    for (base::UniqueFd& fd : files_) fd.reset();
  }
  if (rc != SQLITE_OK) {
    base::Error err(sqlite3_errmsg(handle_));
    // close_v2 frees the handle once whatever still holds it is gone, so handle_ can be dropped
    // now.
    sqlite3_close_v2(handle_);  // frees it once whatever still holds it is gone
    handle_ = nullptr;
    return base::Fail(std::move(err));
  }
  handle_ = nullptr;
  return base::Ok();
}

namespace {

// Mode 0600 on path and its side files; nothing for "" or ":memory:". A file
// with a descriptor in held is checked through it; one without is looked up
// by path and, when it exists, its descriptor kept in held.
base::Status SecureHeldFiles(const std::string& path, std::array<base::UniqueFd, 3>& held) {
  // For "/d/state.db" it checks "/d/state.db", "/d/state.db-wal" and "/d/state.db-shm"; a file
  // missing now (ENOENT) is skipped and looked up again on the next call.
  if (path.empty() || path == kMemoryPath) return base::Ok();
  static constexpr std::array<std::string_view, 3> kSuffixes = {"", "-wal", "-shm"};
  for (size_t i = 0; i < held.size(); ++i) {
    auto file = [&] { return path + std::string(kSuffixes[i]); };
    if (!held[i]) {
      // Follows a link, as a lookup of the path would.
      base::UniqueFd fd(::open(file().c_str(), O_PATH | O_CLOEXEC));
      if (!fd) {
        if (errno == ENOENT) continue;
        return base::Fail(base::SysError("stat", file(), errno));
      }
      held[i] = std::move(fd);
    }
    struct stat st;
    if (::fstat(held[i].get(), &st) != 0) return base::Fail(base::SysError("stat", file(), errno));
    // Already private: setting the mode again would only dirty the inode,
    // which the next commit's sync then has to write.
    if ((st.st_mode & 07777) == 0600) continue;
    // An O_PATH descriptor takes no fchmod; its /proc link names the same
    // file even when the path no longer does.
    const std::string link = "/proc/self/fd/" + std::to_string(held[i].get());
    if (::chmod(link.c_str(), 0600) != 0) return base::Fail(base::SysError("chmod", file(), errno));
  }
  return base::Ok();
}

}  // namespace

// files_mu_ serializes callers, so two of them never look up and store the same descriptor at
// once.
base::Status Database::SecureFiles() const {
  std::lock_guard lock(files_mu_);
  return SecureHeldFiles(path_, files_);
}

// ---------------------------------------------------------------- Open

namespace {

// The folder (0700 when this call creates it) and the file (0600), before
// SQLite sees the path, so that no umask can widen them.
base::Status PrepareFile(const std::string& path) {
  PARVEL_RETURN_IF_ERROR(base::EnsurePrivateDir(base::ParentDir(path)));
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  // fchmod follows the open because an existing file keeps its old mode, and the mode passed to
  // open only applies at creation.
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::SysError("chmod", path, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::SysError("close", path, errno));
  return base::Ok();
}

// WAL journal, full sync, foreign keys and a 5000 ms busy timeout, applied in that order; the
// first failure stops the rest.
base::Status Configure(Conn& conn) {
  for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                              "PRAGMA foreign_keys = ON", "PRAGMA busy_timeout = 5000"}) {
    if (auto st = conn.Exec(setting); !st) return base::Fail(base::Wrap(st.error(), "configure sqlite"));
  }
  return base::Ok();
}

// One transaction covers the whole run: a version already in schema_migrations is skipped, and
// each new script commits with its row, so any failure rolls back everything (Tx destructor).
base::Status Migrate(Database& db, std::span<const detail::Migration> migrations) {
  PARVEL_ASSIGN_OR_RETURN(Tx tx, db.Begin(base::Context::Background()));
  PARVEL_RETURN_IF_ERROR(tx.ExecScript(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)"));
  for (const detail::Migration& m : migrations) {
    int64_t applied = 0;
    {
      PARVEL_ASSIGN_OR_RETURN(Stmt count,
                              tx.Query("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", m.version));
      PARVEL_ASSIGN_OR_RETURN(bool row, count.Step());
      if (row) applied = count.Int64(0);
    }
    if (applied > 0) continue;
    PARVEL_RETURN_IF_ERROR(tx.ExecScript(m.sql));
    PARVEL_RETURN_IF_ERROR(tx.Exec("INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                                   m.version, base::FormatRecordTime(base::Now())));
  }
  return tx.Commit();
}


}  // namespace

// An empty path is refused. NOMUTEX leaves serialization to the single lease rather than to
// SQLite.
base::Result<std::shared_ptr<Database>> OpenDatabase(std::string_view path_view,
                                                     std::span<const detail::Migration> migrations) {
  if (path_view.empty()) return base::Fail("storage path is required");
  std::string path(path_view);
  if (path != kMemoryPath) PARVEL_RETURN_IF_ERROR(PrepareFile(path));

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can fail yet return a handle carrying the message; it is closed either way.
    base::Error err(handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    sqlite3_close(handle);
    return base::Fail(std::move(err));
  }
  std::shared_ptr<Database> db(new Database(path, handle));
  // Any failure from here on closes the handle (db's destructor).
  {
    PARVEL_ASSIGN_OR_RETURN(Conn conn, db->DB(base::Context::Background()));
    PARVEL_RETURN_IF_ERROR(Configure(conn));
  }
  // Runs with the Configure lease already released, since Begin takes its own.
  PARVEL_RETURN_IF_ERROR(Migrate(*db, migrations));
  {
    // Best effort: on a full disk the rows stay in flight, and the first
    // claim that can write releases them.
    PARVEL_ASSIGN_OR_RETURN(Conn conn, db->DB(base::Context::Background()));
    (void)conn.ReleaseStaleClaims();
  }
  // Last, so the "-wal" and "-shm" files made by WAL mode and migrations are covered too.
  PARVEL_RETURN_IF_ERROR(db->SecureFiles());
  return db;
}

base::Result<std::shared_ptr<Database>> Open(std::string_view path) {
  return OpenDatabase(path, detail::EmbeddedMigrations());
}

// Example: PARVEL_STATE_DB unset, XDG_CONFIG_HOME unset, HOME=/home/u gives
// "/home/u/.config/Parvel/state.db".
base::Result<std::string> DefaultDatabasePath() {
  const char* override_path = std::getenv("PARVEL_STATE_DB");
  if (override_path != nullptr && *override_path != '\0') return base::CleanPath(override_path);

  // The user configuration folder: $XDG_CONFIG_HOME when it is an absolute
  // path (a relative one is ignored, as the XDG rules ask), else
  // $HOME/.config.
  std::string config_dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config_dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    }
    config_dir = std::string(home) + "/.config";
  }
  // A config folder of "/" is refused rather than writing under the root.
  if (config_dir.empty() || config_dir == "/") return base::Fail("user config directory is unsafe");
  return base::JoinPath(base::JoinPath(config_dir, "Parvel"), "state.db");
}

}  // namespace parvel::storage
