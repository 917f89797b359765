/*
 * Tests for opening and migrating the storage database and for leasing its connection, checked
 * through what SQLite and the file system then show. Most tests call Open or OpenDatabase, then
 * inspect the result with the QueryInt, QueryText and ExecSql helpers, or write through Outbox and
 * StateStore. The process environment, umask and working directory are shared by the whole
 * process, so tests that change them set them back before any assertion can return early. The
 * migration tests build a database at version three from a prefix of the embedded scripts and then
 * let a later opening migrate it.
 */
#include "internal/storage/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/scoped_env.h"
#include "internal/storage/migrations.h"
#include "internal/storage/outbox.h"
#include "internal/storage/state_store.h"
#include "internal/storage/test_util.h"

namespace parvel::storage {
namespace {

using testing::Bg;
using testing::ExecSql;
using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;

// Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits, so a private file compares equal to exactly 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using base::ScopedEnv;

TEST(DefaultDatabasePath, FromEnvironment) {
  using Env = std::optional<std::string>;
  struct Case {
    Env state_db, xdg, home;
    std::string want;  // a path, or "error: <text>"
  };
  // Traced from the rows: an explicit PARVEL_STATE_DB path is cleaned, so "/tmp//x/../state.db"
  // becomes "/tmp/state.db". An empty one counts as unset. An absolute XDG_CONFIG_HOME gets
  // "Parvel/state.db" appended. A relative one is ignored in favour of "$HOME/.config", and "/" is
  // refused outright.
  const Case cases[] = {
      {"/tmp//x/../state.db", "/xdg", "/home/u", "/tmp/state.db"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/Parvel/state.db"},
      {"", std::nullopt, "/home/u", "/home/u/.config/Parvel/state.db"},
      {std::nullopt, "relative/cfg", "/home/u", "/home/u/.config/Parvel/state.db"},
      {std::nullopt, "/", "/home/u", "error: user config directory is unsafe"},
      {std::nullopt, std::nullopt, std::nullopt, "error: neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const Case& c : cases) {
    // The ScopedEnv objects live for one iteration only, so each case sees exactly its own three
    // values; nullopt stands for an unset variable.
    ScopedEnv a("PARVEL_STATE_DB", c.state_db), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto got = DefaultDatabasePath();
    // A failure is turned into "error: <text>", so a single string comparison covers both outcomes
    // in the table.
    std::string text = got ? *got : "error: " + got.error().Text();
    EXPECT_EQ(text, c.want) << c.state_db.value_or("-") << " " << c.xdg.value_or("-");
  }
}

TEST(Open, EmptyPathIsRefused) {
  auto db = Open("");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "storage path is required");
}

// A regular file named "file" sits where a folder must be created. Creating "file/sub" must then
// fail, and the test expects that system errno, ENOTDIR, to come through rather than a message of
// the storage layer's own.
TEST(Open, UncreatableFolderFailsWithTheSystemError) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.File("file"), "x"));
  auto db = Open(dir.File("file/sub/state.db"));
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::IsErrno(db.error(), ENOTDIR)) << db.error().Text();
}

TEST(Open, MemoryDatabaseIsMigratedAndTouchesNoFile) {
  TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The test switches into the temporary directory, so a ":memory:" name taken as a file name
  // would leave a file there. The old directory is restored before the first assertion on db.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto db = Open(":memory:");
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_TRUE(db) << db.error().Text();
  // Five migrations are applied and the outbox table has 13 columns.
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM schema_migrations"), 5);
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM pragma_table_info('outbox')"), 13);
  // value_or(true) makes a failed existence check count as a failure as well.
  EXPECT_EQ(base::Exists(dir.File(":memory:")).value_or(true), false);
}

TEST(Open, NewFolderAndFilesArePrivateUnderOpenUmask) {
  TempDir dir;
  // With umask 0, a file or folder created with the default modes would come out world-readable.
  // The expected 0700 and 0600 therefore show that Open sets the modes itself and does not rely on
  // the umask.
  mode_t old = ::umask(0);
  std::string path = dir.File("a/b/state.db");
  auto db = Open(path);
  ::umask(old);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
}

TEST(Open, ExistingFolderKeepsModeAndFilesBecomePrivate) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string path = dir.File("state.db");
  auto first = Open(path);
  ASSERT_TRUE(first) << first.error().Text();
  // The files are widened after the first opening; the second connection must narrow them again
  // while leaving the folder's 0755 as it is.
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  auto second = Open(path);  // a second connection to the same files
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(ModeOf(dir.path()), 0755u);
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) EXPECT_EQ(ModeOf(f), 0600u) << f;
}

// The database holds its files from Open on: a mode widened behind its back
// is narrowed again by the next write, whichever writer it is.
TEST(SecureFiles, EveryWriteMakesWidenedFilesPrivateAgain) {
  // Each write path takes a fresh database whose three files have been widened to 0644, so every
  // writer is checked on its own.
  struct Case {
    const char* name;
    std::function<base::Status(std::shared_ptr<Database>, const std::string& id)> write;
  };
  const std::vector<Case> cases = {
      {"enqueue",
       [](std::shared_ptr<Database> db, const std::string& id) {
         return Outbox(db, DefaultLimits())
             .Enqueue(Bg(), {.event_id = id, .kind = "k", .destination = "observer", .payload = "{}"});
       }},
      {"state put",
       [](std::shared_ptr<Database> db, const std::string& id) { return StateStore(db).Put(Bg(), id, "v"); }},
      {"state delete",
       [](std::shared_ptr<Database> db, const std::string& id) { return StateStore(db).Delete(Bg(), id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("state.db");
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    const std::vector<std::string> files = {path, path + "-wal", path + "-shm"};
    for (const std::string& f : files) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    ASSERT_TRUE(c.write(*db, "e1"));
    for (const std::string& f : files) EXPECT_EQ(ModeOf(f), 0600u) << f;
    // Still private on the next write, and nothing to change then.
    ASSERT_TRUE(c.write(*db, "e2"));
    for (const std::string& f : files) EXPECT_EQ(ModeOf(f), 0600u) << f;
  }
}

TEST(Open, ReopenKeepsSchemaAndAppliedAtAndRecoversInflight) {
  TempDir dir;
  std::string path = dir.File("state.db");
  std::string schema, applied;
  {
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    Outbox outbox(*db, DefaultLimits());
    ASSERT_TRUE(outbox.Enqueue(Bg(), {.event_id = "e1", .kind = "k", .destination = "observer", .payload = "{}"}));
    // The claim leaves e1 in flight when this first connection goes away, much as a run killed
    // mid-delivery would.
    auto claimed = outbox.Claim(Bg(), base::Now(), 10, 1000);
    ASSERT_TRUE(claimed && claimed->size() == 1);
    // The schema text and the applied_at times are captured here, so the reopening can show that
    // nothing was rewritten or applied again.
    schema = QueryText(**db, "SELECT group_concat(sql, ';') FROM sqlite_schema");
    applied = QueryText(**db, "SELECT group_concat(applied_at, ',') FROM schema_migrations");
    EXPECT_EQ(QueryText(**db, "SELECT status FROM outbox"), "in_flight");
  }
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(QueryText(**db, "SELECT group_concat(sql, ';') FROM sqlite_schema"), schema);
  EXPECT_EQ(QueryText(**db, "SELECT group_concat(applied_at, ',') FROM schema_migrations"), applied);
  // The reopening put the row back to pending and cleared claimed_at. The attempt stays at 1, the
  // count its earlier claim stored.
  EXPECT_EQ(QueryText(**db, "SELECT status || ' ' || attempt || ' ' || IFNULL(claimed_at, 'null') FROM outbox"),
            "pending 1 null");
}

// Rows a killed run left in flight whose release at open cannot be
// written (here a trigger refuses it, as a full disk would): the database
// still opens, the rows stay in flight until a claim can write, and that
// claim takes them once.
TEST(Open, ReleasesStaleClaimsOnTheFirstClaimThatCanWrite) {
  TempDir dir;
  std::string path = dir.File("state.db");
  {
    auto db = Open(path);
    ASSERT_TRUE(db);
    Outbox outbox(*db, DefaultLimits());
    for (const char* id : {"e1", "e2"}) {
      ASSERT_TRUE(outbox.Enqueue(Bg(), {.event_id = id, .kind = "k", .destination = "observer", .payload = "{}"}));
    }
    // A max_count of 1 claims only e1, the older of two rows of equal priority; e2 stays pending.
    auto claimed = outbox.Claim(Bg(), base::Now(), 1, 1000);
    ASSERT_TRUE(claimed && claimed->size() == 1);
    // The trigger refuses any update that moves a row out of in_flight. This blocks both the
    // release at opening and the release that Claim runs first.
    ExecSql(**db,
            "CREATE TRIGGER no_room BEFORE UPDATE OF status ON outbox WHEN OLD.status = 'in_flight' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  Outbox outbox(*db, DefaultLimits());
  auto status = [&] { return QueryText(**db, "SELECT group_concat(event_id || ' ' || status, ', ') FROM outbox"); };
  EXPECT_EQ(status(), "e1 in_flight, e2 pending");
  // Claim releases stale claims in its own transaction before it selects anything, so the trigger
  // makes the whole claim fail.
  auto refused = outbox.Claim(Bg(), base::Now(), 10, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "database or disk is full");
  // The failed claim left both rows as they were.
  EXPECT_EQ(status(), "e1 in_flight, e2 pending");

  ExecSql(**db, "DROP TRIGGER no_room");
  auto claimed = outbox.Claim(Bg(), base::Now(), 10, 1000);
  ASSERT_TRUE(claimed) << claimed.error().Text();
  std::vector<std::string> ids;
  for (const OutboxItem& item : *claimed) ids.push_back(item.event_id + " " + std::to_string(item.attempt));
  // e1 shows attempt 2 because its first claim stored 1 and the release kept that count; e2 is on
  // its first attempt. They come out in created_at order, since both have the default priority.
  EXPECT_EQ(ids, (std::vector<std::string>{"e1 2", "e2 1"}));
  // Released once: this run's own claims are not taken again.
  auto again = outbox.Claim(Bg(), base::Now(), 10, 1000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(status(), "e1 in_flight, e2 in_flight");
}

// What a user inspecting the file with the sqlite3 tool sees.
TEST(Open, SchemaAsSqliteToolShowsIt) {
  TempDir dir;
  std::string path = dir.File("state.db");
  ASSERT_TRUE(Open(path));
  // Runs the sqlite3 tool through the shell, with the path in single quotes and the SQL in double
  // quotes. It joins every output line and requires a zero exit status from pclose.
  auto run = [&](const std::string& sql) {
    std::string cmd = "sqlite3 '" + path + "' \"" + sql + "\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(p != nullptr ? ::pclose(p) : -1, 0) << cmd;
    return out;
  };
  EXPECT_EQ(run("SELECT group_concat(version) FROM schema_migrations"), "1,2,3,4,5\n");
  // The escaped quotes reach the shell as \" inside a double-quoted argument, so sqlite3 receives
  // "notnull" as a quoted identifier.
  EXPECT_EQ(run("SELECT group_concat(name || ':' || type || ':' || \\\"notnull\\\" || ':' || "
                "IFNULL(dflt_value, '') || ':' || pk, ' ') FROM pragma_table_info('outbox')"),
            "event_id:TEXT:0::1 kind:TEXT:1::0 priority:INTEGER:1::0 attempt:INTEGER:1:0:0 "
            "next_attempt_at:TEXT:1::0 created_at:TEXT:1::0 payload:BLOB:1::0 status:TEXT:1:'pending':0 "
            "claimed_at:TEXT:0::0 quarantine_reason:TEXT:0::0 destination:TEXT:1::0 batch_seq:INTEGER:0::0 "
            "request_body:BLOB:0::0\n");
  EXPECT_EQ(run("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type IN "
                "('table', 'index') AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "idx_outbox_claim idx_outbox_destination_claim ingest_sequences outbox policy_cache "
            "schema_migrations state_store\n");
  // Lists only the key columns of the index, marking ascending columns with + and descending ones
  // with -.
  EXPECT_EQ(run("SELECT group_concat(name || (CASE desc WHEN 1 THEN '-' ELSE '+' END), ' ') "
                "FROM pragma_index_xinfo('idx_outbox_destination_claim') WHERE key"),
            "destination+ status+ next_attempt_at+ priority- created_at+\n");
  EXPECT_EQ(run("PRAGMA journal_mode"), "wal\n");
}

// Takes the first n embedded migrations in version order; n must not exceed their count.
std::vector<detail::Migration> FirstMigrations(size_t n) {
  auto all = detail::EmbeddedMigrations();
  return {all.begin(), all.begin() + static_cast<long>(n)};
}

// A database at version 3 holding one row per kind of destination.
std::string VersionThreeDatabase(const TempDir& dir) {
  std::string path = dir.File("v3.db");
  auto db = OpenDatabase(path, FirstMigrations(3));
  EXPECT_TRUE(db) << db.error().Text();
  // One row each for the observer, plain ingest and per-installation ingest destinations, so the
  // test of migration four can see which kind it keeps.
  ExecSql(**db,
          "INSERT INTO outbox (event_id, kind, priority, next_attempt_at, created_at, payload, destination) VALUES "
          "('a', 'k', 10, 't', 't', x'7b7d', 'observer'),"
          "('b', 'k', 10, 't', 't', x'7b7d', 'ingest'),"
          "('c', 'k', 10, 't', 't', x'7b7d', 'ingest/install-1')");
  return path;
}

// Open applies migrations four and five to the version-three file; only the plain ingest row
// remains.
TEST(Migrate, FourKeepsOnlyPlainIngestRows) {
  TempDir dir;
  std::string path = VersionThreeDatabase(dir);
  auto db = Open(path);
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(QueryText(**db, "SELECT group_concat(event_id || ':' || destination) FROM outbox"), "b:ingest");
  EXPECT_EQ(QueryInt(**db, "SELECT MAX(version) FROM schema_migrations"), 5);
}

TEST(Migrate, FailureRollsBackEveryMigrationOfTheOpening) {
  TempDir dir;
  std::string path = VersionThreeDatabase(dir);
  std::vector<detail::Migration> broken = FirstMigrations(5);
  // The fifth migration's first statement succeeds and its second fails. The expectations below
  // show that the whole opening was undone, migration four included.
  broken[4].sql = "ALTER TABLE outbox ADD COLUMN request_body BLOB; SELECT * FROM no_such_table;";
  auto failed = OpenDatabase(path, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no such table: no_such_table");

  // Reopening with only three scripts applies nothing further, so the file is read as the failed
  // opening left it.
  auto db = OpenDatabase(path, FirstMigrations(3));
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(QueryInt(**db, "SELECT MAX(version) FROM schema_migrations"), 3);
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM outbox"), 3);  // migration 4 undone
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM pragma_table_info('outbox') WHERE name = 'request_body'"), 0);
}

TEST(Connection, WaiterGivesUpWhenItsContextEnds) {
  auto db = Open(":memory:");
  ASSERT_TRUE(db);
  // This lease stays held for the whole test, so the next caller has to wait for it.
  auto held = (*db)->DB(Bg());
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::Context::WithTimeout(Bg(), std::chrono::milliseconds(20));
  // The second lease waits until the 20 ms deadline passes and then fails with ErrDeadlineExceeded
  // instead of blocking.
  auto waited = (*db)->DB(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded));
  cancel();
}

TEST(Connection, RunningStatementStopsWhenContextIsCancelled) {
  auto db = Open(":memory:");
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::Context::WithCancel(Bg());
  std::latch started(1);
  base::Status result;
  std::thread worker([&, ctx = ctx] {
    auto conn = (*db)->DB(ctx);
    ASSERT_TRUE(conn);
    // The recursive query never yields a row with i = 0, so it runs until something interrupts it.
    auto stmt = conn->Query(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n WHERE i = 0");
    ASSERT_TRUE(stmt);
    started.count_down();
    result = stmt->Run();
  });
  // Waiting on the latch makes the cancellation come after the worker holds its lease and has
  // prepared the statement.
  started.wait();
  cancel();
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled)) << result.error().Text();
  // The connection serves the next caller.
  EXPECT_EQ(QueryInt(**db, "SELECT 7"), 7);
}

TEST(Connection, OneCallerAtATime) {
  auto db = Open(":memory:");
  ASSERT_TRUE(db);
  ExecSql(**db, "CREATE TABLE c (n INTEGER); INSERT INTO c VALUES (0)");
  // Four threads of 200 transactions each must leave the counter at exactly 800 if no two
  // transactions overlapped.
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write back in one transaction: a lost update would
        // show that two transactions overlapped.
        auto tx = (*db)->Begin(Bg());
        ASSERT_TRUE(tx);
        int64_t n = 0;
        {
          auto read = tx->Query("SELECT n FROM c");
          ASSERT_TRUE(read && read->Step().value_or(false));
          n = read->Int64(0);
        }
        ASSERT_TRUE(tx->Exec("UPDATE c SET n = ?", n + 1));
        ASSERT_TRUE(tx->Commit());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(QueryInt(**db, "SELECT n FROM c"), kThreads * kRounds);
}

TEST(Connection, ClosedDatabaseRefusesLeases) {
  auto db = Open(":memory:");
  ASSERT_TRUE(db);
  // Closing twice succeeds both times; after that, every lease fails with ErrDatabaseClosed.
  EXPECT_TRUE((*db)->Close());
  EXPECT_TRUE((*db)->Close());
  auto conn = (*db)->DB(Bg());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrDatabaseClosed));
}

TEST(PromptDatabase, OpensBesideTheMainOne) {
  TempDir dir;
  auto main = Open(dir.File("state.db"));
  ASSERT_TRUE(main);
  auto prompts = Outbox(*main, DefaultLimits()).OpenPromptDatabase();
  ASSERT_TRUE(prompts) << prompts.error().Text();
  // The prompt database is the main path with ".prompts.db" appended; the next two checks read
  // back settings that OpenPromptDatabase applied.
  EXPECT_EQ((*prompts)->path(), dir.File("state.db.prompts.db"));
  EXPECT_EQ(QueryInt(**prompts, "SELECT COUNT(*) FROM schema_migrations"), 5);
  EXPECT_EQ(QueryInt(**prompts, "PRAGMA max_page_count"), 4096);
  EXPECT_EQ(QueryInt(**prompts, "PRAGMA journal_size_limit"), 524288);

  auto memory = Open(":memory:");
  ASSERT_TRUE(memory);
  auto memory_prompts = Outbox(*memory, DefaultLimits()).OpenPromptDatabase();
  ASSERT_TRUE(memory_prompts);
  // An in-memory main database gets an in-memory prompt database of its own, not a file.
  EXPECT_EQ((*memory_prompts)->path(), ":memory:");

  auto missing = Outbox(nullptr, DefaultLimits()).OpenPromptDatabase();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrOutboxUnavailable));
}

TEST(PromptDatabase, RefusesWritesAtItsPageLimit) {
  TempDir dir;
  auto main = Open(dir.File("state.db"));
  ASSERT_TRUE(main);
  auto prompts = Outbox(*main, DefaultLimits()).OpenPromptDatabase();
  ASSERT_TRUE(prompts);
  // Limits{} leaves every count and byte limit at zero, which the outbox treats as unbounded.
  Outbox unbounded(*prompts, Limits{});  // only the page limit applies
  // A payload of just over 512 KiB fills the 4096-page cap within the 64 attempts; the loop stops
  // at the first refusal.
  const std::string payload = "{\"d\":\"" + std::string(512 * 1024, 'p') + "\"}";
  int stored = 0;
  base::Status last;
  for (int i = 0; i < 64 && last; ++i) {
    last = unbounded.Enqueue(Bg(), {.event_id = "p" + std::to_string(i), .kind = "prompt.content",
                                    .destination = "observer", .payload = payload});
    if (last) ++stored;
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(), "database or disk is full");
  EXPECT_GT(stored, 16);
  auto stats = unbounded.Stats(Bg());
  ASSERT_TRUE(stats);
  // The pending count equals the number of successful enqueues, so the refused enqueue rolled back
  // its own insert.
  EXPECT_EQ(stats->pending, stored);  // the refused item left nothing behind
}

}  // namespace
}  // namespace parvel::storage
