/*
 * Exercises the outbox against a fresh in-memory database per test. Items are built with Item,
 * stored through an Outbox that shares the fixture's database, and then checked both through the
 * Outbox API and by reading rows with direct SQL. The cases cover the privacy check, enqueue
 * validation and defaults, per-device ingest sequence numbers, soft and hard limits with eviction,
 * claim order and byte budgets, transitions between pending, in flight and quarantined, retention,
 * frozen request bodies, and concurrent producers and claimers. Several tests seed rows directly
 * in one transaction so they can reach a limit quickly or hold states, such as in_flight, that
 * Enqueue refuses as an initial status.
 */
#include "internal/storage/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "internal/storage/test_util.h"

namespace parvel::storage {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::Bg;
using testing::ExecSql;
using testing::QueryInt;
using testing::QueryText;

// Builds the smallest item Enqueue accepts for a non-ingest destination. Priority, status and
// times stay zero or empty, so Enqueue's defaults apply: priority 10, pending, and created now.
OutboxItem Item(std::string id, std::string destination = "observer", std::string payload = "{\"n\":1}") {
  return OutboxItem{.event_id = std::move(id),
                    .kind = "otel.logs",
                    .destination = std::move(destination),
                    .payload = std::move(payload)};
}

// Each test gets its own in-memory database from Open, so rows and ingest sequences never carry
// over between tests.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(":memory:");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
  }
  // An Outbox is only a view over db_ with its own bounds. A test can therefore build several over
  // the same rows with different limits, as HardLimits does.
  Outbox Make(Limits limits = DefaultLimits()) { return Outbox(db_, limits); }
  OutboxStats StatsOf(Outbox& outbox) {
    auto stats = outbox.Stats(Bg());
    EXPECT_TRUE(stats);
    return stats.value_or(OutboxStats{});
  }
  // The generous defaults of 100 items and 1 GiB leave due time, status and order to decide the
  // result. A failed claim records a test failure and yields an empty list.
  std::vector<std::string> ClaimIds(Outbox& outbox, base::Time now, int64_t count = 100, int64_t bytes = 1 << 30) {
    auto items = outbox.Claim(Bg(), now, count, bytes);
    EXPECT_TRUE(items) << items.error().Text();
    std::vector<std::string> ids;
    for (const auto& item : items.value_or(std::vector<OutboxItem>{})) ids.push_back(item.event_id);
    return ids;
  }
  // Reads one SQL expression from one row. The id is pasted into the SQL between quotes, so it
  // must contain no quote, which holds for every id here. Expressions such as status || ' ' ||
  // priority pack several columns into one text so a single comparison checks them all.
  std::string Column(const std::string& id, const std::string& column) {
    return QueryText(*db_, "SELECT " + column + " FROM outbox WHERE event_id = '" + id + "'");
  }

  std::shared_ptr<Database> db_;
};

// Only keys are judged, and only as whole keys: prompt_id and file_path_hint pass while Prompt and
// FILE_PATH are refused. Any text that does not read as exactly one JSON document counts as
// forbidden.
TEST(PrivacyCheck, Payloads) {
  struct Case {
    std::string payload;
    bool forbidden;
  };
  // The last two cases bracket the nesting depth: 9,000 nested arrays still parse, while 10,001
  // are refused as unreadable.
  const Case cases[] = {
      {"not json", true},
      {"", true},
      {"{\"a\":1} trailing", true},
      {"{\"a\":[1,{\"Prompt\":\"x\"}]}", true},
      {"{\"prompt_id\":\"x\"}", false},
      {"{\"file_path_hint\":1}", false},
      {"{\"FILE_PATH\":1}", true},
      {"{\"x\":{\"y\":{\"tool_output\":null}}}", true},
      {"{\"\\u0053ecret\":1}", true},               // escaped letters decode first
      {"{\"a\":{\"secret\":1},\"a\":2}", true},     // a repeated key hides nothing
      {"{\"CREDENT\xC4\xB0" "AL\":1}", true},      // U+0130 lowers to "i"
      // Letters that JSON readers fold into ASCII ones: the long s (a
      // fuzzing finding) and the dotless i.
      {"{\"\xC5\xBF" "ecret\":1}", true},
      {"{\"re\xC5\xBF" "ponse\":1}", true},
      {"{\"\xC5\xBF" "ource_path\":1}", true},
      {"{\"tool_argument\xC5\xBF\":1}", true},
      {"{\"\\u017Fecret\":1}", true},
      {"{\"credent\xC4\xB1" "al\":1}", true},
      {"{\"value\":\"prompt\"}", false},            // values are never checked
      {"[\"response\",true,null,1.5]", false},
      {"  {\"environment_value\":\"\"}  ", true},
      {"{\"a\":\"\xFF\"}", true},                   // not UTF-8: not JSON
      {std::string(9000, '[') + std::string(9000, ']'), false},
      {std::string(10001, '[') + std::string(10001, ']'), true},  // deeper than any document we build
  };
  for (const Case& c : cases) EXPECT_EQ(ContainsForbiddenPayload(c.payload), c.forbidden) << c.payload;
}

// Each bad item is tried against an outbox that already holds dup. Afterwards only dup remains and
// no ingest sequence row exists, so no refusal leaves a trace.
TEST_F(OutboxTest, EnqueueRefusesBadItemsAndStoresNothing) {
  Outbox outbox = Make();
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("dup")));
  struct Case {
    const char* name;
    OutboxItem item;
    std::string want;
  };
  // Every case starts from a valid item and changes exactly one field, so each fails for the
  // reason named.
  auto with = [](auto change) {
    OutboxItem item = Item("x");
    change(item);
    return item;
  };
  // Error texts are compared exactly. The forbidden-payload text covers both unreadable JSON and a
  // forbidden key.
  const Case cases[] = {
      {"no id", with([](auto& i) { i.event_id = ""; }), "outbox item is incomplete"},
      {"no kind", with([](auto& i) { i.kind = ""; }), "outbox item is incomplete"},
      {"no payload", with([](auto& i) { i.payload = ""; }), "outbox item is incomplete"},
      {"no destination", with([](auto& i) { i.destination = ""; }), "outbox destination is required"},
      {"not json", with([](auto& i) { i.payload = "{"; }), "forbidden payload"},
      {"forbidden key", with([](auto& i) { i.payload = "{\"a\":[{\"Prompt\":1}]}"; }), "forbidden payload"},
      {"in flight", with([](auto& i) { i.status = "in_flight"; }), "invalid initial outbox status"},
      {"no sequence key", with([](auto& i) { i.destination = "ingest/inst"; }), "ingest sequence key is required"},
      {"duplicate", Item("dup"), "duplicate event"},
  };
  for (const Case& c : cases) {
    auto st = outbox.Enqueue(Bg(), c.item);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM ingest_sequences"), 0);

  // Duplicates are detected in the database rather than in the Outbox object, so a fresh Outbox
  // over the same db_ still refuses dup.
  EXPECT_TRUE(base::Is(Make().Enqueue(Bg(), Item("dup")).error(), ErrDuplicateEvent));
  EXPECT_TRUE(base::Is(Outbox(nullptr, {}).Enqueue(Bg(), Item("a")).error(), ErrOutboxUnavailable));
  EXPECT_TRUE(base::Is(outbox.Enqueue(Bg(), with([](auto& i) { i.payload = "{\"secret\":1}"; })).error(),
                       ErrForbiddenPayload));
}

// For observer the stored row reads "pending 10  1 null". The double space is the empty quarantine
// reason, 1 means next_attempt_at equals created_at, and batch_seq is NULL because observer is not
// an ingest destination.
TEST_F(OutboxTest, EnqueueDefaultsAndInitialStatus) {
  Outbox outbox = Make();
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("a")));
  EXPECT_EQ(Column("a", "status || ' ' || priority || ' ' || quarantine_reason || ' ' || (next_attempt_at = "
                        "created_at) || ' ' || typeof(batch_seq)"),
            "pending 10  1 null");

  // Quarantined is an accepted initial status and keeps the reason given. A claim an hour ahead
  // then returns only a, because a quarantined item is never claimed.
  OutboxItem parked = Item("q");
  parked.status = "quarantined";
  parked.quarantine_reason = "why";
  ASSERT_TRUE(outbox.Enqueue(Bg(), parked));
  EXPECT_EQ(Column("q", "status || ':' || quarantine_reason"), "quarantined:why");
  EXPECT_EQ(ClaimIds(outbox, base::Now() + 1h), std::vector<std::string>{"a"});
}

// One device's sequence starts at 1 and moves on by one per enqueue. EnsureIngestSequence only
// ever raises it: raising to 500 makes the next draw 500, and a later request for 100 leaves the
// next draw at 501.
TEST_F(OutboxTest, IngestSequences) {
  Outbox outbox = Make();
  auto ingest = [&](const std::string& id) {
    OutboxItem item = Item(id, "ingest/inst");
    item.sequence_key = "dev";
    EXPECT_TRUE(outbox.Enqueue(Bg(), item));
    return std::stoll(Column(id, "batch_seq"));
  };
  EXPECT_EQ(ingest("a"), 1);
  EXPECT_EQ(ingest("b"), 2);
  ASSERT_TRUE(outbox.EnsureIngestSequence(Bg(), "dev", 500));
  EXPECT_EQ(ingest("c"), 500);
  ASSERT_TRUE(outbox.EnsureIngestSequence(Bg(), "dev", 100));
  EXPECT_EQ(ingest("d"), 501);

  // With batch_seq above zero, the destination ingest needs no sequence key, because nothing is
  // drawn.
  OutboxItem given = Item("given", "ingest");
  given.batch_seq = 42;  // a given number draws nothing
  ASSERT_TRUE(outbox.Enqueue(Bg(), given));
  EXPECT_EQ(Column("given", "batch_seq"), "42");

  // Not an ingest destination: no number stored, the rowid stands in.
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("obs", "observer")));
  EXPECT_EQ(Column("obs", "typeof(batch_seq)"), "null");
  auto claimed = outbox.ClaimDestination(Bg(), "observer", base::Now() + 1h, 10, 1 << 20);
  ASSERT_TRUE(claimed && claimed->size() == 1);
  EXPECT_EQ(std::to_string((*claimed)[0].batch_seq), Column("obs", "rowid"));

  // After d drew 501 the row holds 502, so reserving returns 502.
  auto reserved = outbox.ReserveIngestSequence(Bg(), "dev");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(*reserved, 502);
  // An unknown device is ErrNotFound rather than a new sequence starting at 1.
  EXPECT_TRUE(base::Is(outbox.ReserveIngestSequence(Bg(), "other").error(), ErrNotFound));
  ExecSql(*db_, "INSERT INTO ingest_sequences VALUES ('big', 9007199254740991)");
  EXPECT_TRUE(base::Is(outbox.ReserveIngestSequence(Bg(), "big").error(), ErrOutboxUnavailable));
  // An empty device identifier, or a value below 1, is refused with the same ErrOutboxUnavailable
  // sentinel used when there is no database.
  for (auto [device, value] : {std::pair{"", 5}, std::pair{"dev", 0}, std::pair{"dev", -1}}) {
    EXPECT_TRUE(base::Is(outbox.EnsureIngestSequence(Bg(), device, value).error(), ErrOutboxUnavailable));
  }
}

// The default soft count is 1,000, so seeding 1,000 rows puts the outbox exactly at the bound. The
// new item makes 1,001, so the oldest evictable row, old0 created at second 0, is dropped and new
// stays pending.
TEST_F(OutboxTest, SoftLimitEvictsOldestEvictable) {
  Outbox outbox = Make();
  {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1000; ++i) {
      // Seeded directly: a thousand separate durable commits would only slow the test.
      ASSERT_TRUE(tx->Exec("INSERT INTO outbox (event_id, kind, priority, next_attempt_at, created_at, payload, "
                           "destination) VALUES (?, 'k', 10, ?, ?, x'7b7d', 'observer')",
                           "old" + std::to_string(i), base::FormatOutboxTime(At(i * 1s)),
                           base::FormatOutboxTime(At(i * 1s))));
    }
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("new")));
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox"), 1000);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox WHERE event_id IN ('old0', 'new')"), 1);
  EXPECT_EQ(Column("new", "status"), "pending");
}

// Priority above 10 spares high. Among the quarantined items of priority 10, parked (kind k) is
// spared while the prompt.content item is evicted. The item just stored is never a candidate.
TEST_F(OutboxTest, EvictionSparesWhatIsNotEvictable) {
  Outbox outbox = Make(Limits{.soft_count = 3});
  auto add = [&](std::string id, int priority, std::string kind, std::string status, int offset_s) {
    OutboxItem item = Item(std::move(id));
    item.priority = priority;
    item.kind = std::move(kind);
    item.status = std::move(status);
    item.created_at = At(offset_s * 1s);
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  };
  add("high", 11, "k", "", 0);
  add("parked", 10, "k", "quarantined", 1);
  add("prompt", 10, "prompt.content", "quarantined", 2);
  add("pending", 10, "k", "", 3);
  // Four rows over a bound of three: the oldest evictable is the parked prompt.
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(event_id) FROM (SELECT event_id FROM outbox ORDER BY event_id)"),
            "high,parked,pending");
}

// Over the soft limit with nothing else evictable, the item just stored is
// kept (its sender was told so) until the hard limit refuses the next.
TEST_F(OutboxTest, TrimNeverEvictsTheItemJustStored) {
  // Trace: parked is quarantined and not evictable. first then stays even though it is over the
  // soft count, because it was just stored. second then evicts first, the older pending row.
  Outbox outbox = Make(Limits{.soft_count = 1, .hard_count = 3});
  OutboxItem parked = Item("parked");
  parked.status = "quarantined";
  ASSERT_TRUE(outbox.Enqueue(Bg(), parked));
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("first")));
  EXPECT_EQ(Column("first", "status"), "pending");
  // Now the older pending item is evicted for the newer one.
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("second")));
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(event_id) FROM (SELECT event_id FROM outbox ORDER BY event_id)"),
            "parked,second");
  // Once second is in flight it can no longer be evicted, so third raises the count to 3 with
  // nothing to drop.
  ExecSql(*db_, "UPDATE outbox SET status = 'in_flight' WHERE event_id = 'second'");
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("third")));
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox"), 3);
  // At the hard limit the oldest pending item makes room; with none left,
  // the next is refused.
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("fourth")));
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(event_id) FROM (SELECT event_id FROM outbox ORDER BY event_id)"),
            "fourth,parked,second");
  // With fourth in flight as well, parked is quarantined and second is in flight, so no row can
  // make room for fifth.
  ExecSql(*db_, "UPDATE outbox SET status = 'in_flight' WHERE event_id = 'fourth'");
  auto refused = outbox.Enqueue(Bg(), Item("fifth"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrHardLimit));
}

// 2,000 in-flight rows fill the default hard count with nothing evictable, so the next enqueue is
// refused and the count stays at 2,000.
TEST_F(OutboxTest, HardLimits) {
  Outbox outbox = Make();
  {
    auto tx = db_->Begin(Bg());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(tx->Exec("INSERT INTO outbox (event_id, kind, priority, next_attempt_at, created_at, payload, "
                           "destination, status) VALUES (?, 'k', 10, 't', 't', x'7b7d', 'observer', 'in_flight')",
                           "f" + std::to_string(i)));
    }
    ASSERT_TRUE(tx->Commit());
  }
  auto full = outbox.Enqueue(Bg(), Item("new"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrHardLimit));
  EXPECT_EQ(full.error().Text(), "outbox hard limit");
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox"), 2000);

  ExecSql(*db_, "DELETE FROM outbox");
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("small")));
  // The payload is 32 MiB plus two quote bytes, which alone passes the default 32 MiB hard bound.
  // It is refused, and small stays.
  auto huge = outbox.Enqueue(Bg(), Item("huge", "observer", "\"" + std::string(32 << 20, 'x') + "\""));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(base::Is(huge.error(), ErrHardLimit));
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox"), 1);  // nothing evicted for it

  // Bytes: room is made by evicting the oldest until the new item fits.
  Outbox bytes = Make(Limits{.hard_bytes = 100});
  ExecSql(*db_, "DELETE FROM outbox");
  // Each payload is 30 bytes, so three make 90. b3 would bring the total to 120, over the bound of
  // 100, so b0, created first, is evicted and 90 bytes remain.
  for (int i = 0; i < 3; ++i) {
    OutboxItem item = Item("b" + std::to_string(i), "observer", "\"" + std::string(28, 'x') + "\"");
    item.created_at = At(i * 1s);
    ASSERT_TRUE(bytes.Enqueue(Bg(), item));
  }
  ASSERT_TRUE(bytes.Enqueue(Bg(), Item("b3", "observer", "\"" + std::string(28, 'y') + "\"")));
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(event_id) FROM (SELECT event_id FROM outbox ORDER BY event_id)"),
            "b1,b2,b3");
}

// The outbox keeps its count and size beside the connection; these must
// follow every change, including one made by another connection.
TEST(OutboxTotals, FollowEveryChange) {
  testing::TempDir dir;
  std::string path = dir.File("state.db");
  auto db = Open(path);
  ASSERT_TRUE(db);
  Outbox outbox(*db, Limits{.soft_count = 10, .soft_bytes = 10'000});
  auto add = [&](const std::string& id, int offset_s, std::string destination = "observer") {
    OutboxItem item = Item(id, destination, "\"" + std::string(98, 'x') + "\"");  // 100 bytes
    item.sequence_key = "dev";
    item.created_at = At(offset_s * 1s);
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  };
  // Only e9 goes to an ingest destination, so it alone draws a sequence number and can later take
  // a frozen body.
  for (int i = 0; i < 10; ++i) add("e" + std::to_string(i), i, i == 9 ? "ingest/x" : "observer");
  // All items share one priority, so the three oldest, e0 to e2, are claimed and then
  // acknowledged.
  auto claimed = outbox.Claim(Bg(), At(1h), 3, 1 << 20);
  ASSERT_TRUE(claimed && claimed->size() == 3);
  ASSERT_TRUE(outbox.Ack(Bg(), {"e0", "e1", "e2"}));  // 7 left
  {
    auto other = Open(path);  // another connection deletes two rows
    ASSERT_TRUE(other);
    ExecSql(**other, "DELETE FROM outbox WHERE event_id IN ('e3', 'e4')");
  }
  for (int i = 10; i < 15; ++i) add("e" + std::to_string(i), i);  // back to 10
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM outbox"), 10);
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM outbox WHERE event_id = 'e5'"), 1);  // nothing evicted

  // 10 x 100 bytes; a frozen body of 9,000 bytes brings the size to 10,000.
  auto frozen = outbox.FreezeIngestBody(Bg(), "e9", "\"" + std::string(8998, 'b') + "\"");
  ASSERT_TRUE(frozen) << frozen.error().Text();
  // This outbox has no count bound, so only bytes decide. e15 brings the total to 10,100, and
  // evicting e5, the oldest row now that e3 and e4 are gone, brings it back to 10,000.
  Outbox bytes_only(*db, Limits{.soft_bytes = 10'000});
  OutboxItem item = Item("e15", "observer", "\"" + std::string(98, 'x') + "\"");
  item.created_at = At(15s);
  ASSERT_TRUE(bytes_only.Enqueue(Bg(), item));  // 100 bytes over: the oldest (e5) goes
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM outbox"), 10);
  EXPECT_EQ(QueryInt(**db, "SELECT COUNT(*) FROM outbox WHERE event_id = 'e5'"), 0);
  auto stats = outbox.Stats(Bg());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->bytes, 10'000);
}

TEST_F(OutboxTest, ClaimOrderDueAndByteBudget) {
  Outbox outbox = Make();
  // size includes the two quotes, so the default payload is 6 bytes and big is 5,000 bytes.
  auto add = [&](std::string id, int priority, int created_s, int due_s, size_t size = 6) {
    OutboxItem item = Item(std::move(id), "observer", "\"" + std::string(size - 2, 'x') + "\"");
    item.priority = priority;
    item.created_at = At(created_s * 1s);
    item.next_attempt_at = At(due_s * 1s);
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  };
  // At 50s every item except late is due. Priority decides first, so p20 leads, and creation time
  // then orders old10 before new10.
  add("late", 10, 0, 100);
  add("old10", 10, 1, 1);
  add("new10", 10, 2, 2);
  add("p20", 20, 3, 3);
  add("big", 5, 4, 4, 5000);
  OutboxItem parked = Item("parked");
  parked.status = "quarantined";
  ASSERT_TRUE(outbox.Enqueue(Bg(), parked));

  EXPECT_EQ(ClaimIds(outbox, At(50s), 100, 10), std::vector<std::string>{"p20"});  // 6 + 6 > 10
  EXPECT_EQ(ClaimIds(outbox, At(50s), 2), (std::vector<std::string>{"old10", "new10"}));
  EXPECT_EQ(ClaimIds(outbox, At(50s), 100, 10), std::vector<std::string>{"big"});  // the first is always taken
  EXPECT_TRUE(ClaimIds(outbox, At(50s)).empty());  // in flight, quarantined or not due
  EXPECT_EQ(ClaimIds(outbox, At(100s)), std::vector<std::string>{"late"});

  // A zero count and an empty destination each give an empty result rather than an error.
  auto claimed = outbox.Claim(Bg(), At(50s), 0, 10);
  EXPECT_TRUE(claimed && claimed->empty());
  claimed = outbox.ClaimDestination(Bg(), "", At(50s), 10, 10);
  EXPECT_TRUE(claimed && claimed->empty());
  // A claim marks the item in flight, counts the attempt, and records the now passed in as
  // claimed_at rather than the wall clock.
  EXPECT_EQ(Column("p20", "status || ' ' || attempt || ' ' || claimed_at"),
            "in_flight 1 " + base::FormatOutboxTime(At(50s)));
}

// The stored fields come back unchanged, except that attempt is one above the stored 2 and
// batch_seq is the drawn 1. sequence_key is empty because it is never stored.
TEST_F(OutboxTest, ClaimedItemCarriesItsFields) {
  Outbox outbox = Make();
  OutboxItem item = Item("a", "ingest/inst", "{\"k\":\"v\"}");
  item.sequence_key = "dev";
  item.priority = 7;
  item.attempt = 2;
  item.created_at = At(1s);
  item.next_attempt_at = At(2s);
  ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  auto claimed = outbox.ClaimDestination(Bg(), "ingest/inst", At(10s), 10, 100);
  ASSERT_TRUE(claimed && claimed->size() == 1);
  const OutboxItem& got = (*claimed)[0];
  EXPECT_EQ(got.event_id, "a");
  EXPECT_EQ(got.batch_seq, 1);
  EXPECT_EQ(got.sequence_key, "");
  EXPECT_EQ(got.kind, "otel.logs");
  EXPECT_EQ(got.destination, "ingest/inst");
  EXPECT_EQ(got.priority, 7);
  EXPECT_EQ(got.attempt, 3);
  EXPECT_EQ(got.created_at, At(1s));
  EXPECT_EQ(got.next_attempt_at, At(2s));
  EXPECT_EQ(got.payload, "{\"k\":\"v\"}");
}

// A row whose times cannot be read fails the whole claim, and no row is left in flight, not even
// the readable one.
TEST_F(OutboxTest, ClaimFailsWholeOnUnreadableTime) {
  Outbox outbox = Make();
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("good")));
  ExecSql(*db_,
          "INSERT INTO outbox (event_id, kind, priority, next_attempt_at, created_at, payload, destination) "
          "VALUES ('bad', 'k', 10, '0000', 'garbage', x'7b7d', 'observer')");
  auto claimed = outbox.Claim(Bg(), base::Now(), 10, 1 << 20);
  EXPECT_FALSE(claimed);
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox WHERE status = 'pending'"), 2);
}

TEST_F(OutboxTest, StateTransitions) {
  Outbox outbox = Make();
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(outbox.Enqueue(Bg(), Item(id)));
  ASSERT_EQ(ClaimIds(outbox, base::Now() + 1h, 2).size(), 2u);  // a, b in flight

  ASSERT_TRUE(outbox.Retry(Bg(), "c", At()));  // pending: unchanged
  EXPECT_EQ(Column("c", "status || ' ' || (next_attempt_at = created_at)"), "pending 1");
  // Retry keeps the attempt count from the claim, sets the new due time and clears claimed_at.
  ASSERT_TRUE(outbox.Retry(Bg(), "a", At(5s)));
  EXPECT_EQ(Column("a", "status || ' ' || attempt || ' ' || next_attempt_at || ' ' || IFNULL(claimed_at, 'null')"),
            "pending 1 " + base::FormatOutboxTime(At(5s)) + " null");

  // Quarantining an in-flight item clears its claimed_at. A second quarantine keeps the first
  // reason.
  ASSERT_TRUE(outbox.Quarantine(Bg(), "b", "batch_rejected"));
  EXPECT_EQ(Column("b", "status || ' ' || quarantine_reason || ' ' || IFNULL(claimed_at, 'null')"),
            "quarantined batch_rejected null");
  ASSERT_TRUE(outbox.Quarantine(Bg(), "b", "other"));  // already parked: unchanged
  EXPECT_EQ(Column("b", "quarantine_reason"), "batch_rejected");

  ASSERT_TRUE(outbox.Ack(Bg(), {"b", "c", "unknown"}));  // the quarantined one stays
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(event_id) FROM (SELECT event_id FROM outbox ORDER BY 1)"),
            "a,b,d");
  // An empty list and an empty id are accepted as no-ops rather than errors.
  EXPECT_TRUE(outbox.Ack(Bg(), {}));
  EXPECT_TRUE(outbox.Retry(Bg(), "", At()));

  auto stats = outbox.Stats(Bg());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->pending, 2);
  EXPECT_EQ(stats->in_flight, 0);
  EXPECT_EQ(stats->quarantined, 1);
  // Bytes count every stored payload, quarantined ones included: three rows of the 7-byte default
  // payload.
  EXPECT_EQ(stats->bytes, 3 * 7);
  EXPECT_TRUE(base::Is(Outbox(nullptr, {}).Stats(Bg()).error(), ErrOutboxUnavailable));
}

TEST_F(OutboxTest, QuarantineByDestination) {
  Outbox outbox = Make();
  // Giving batch_seq lets these ingest destinations be stored without a sequence key.
  for (auto [id, dest] : {std::pair{"cur", "ingest/cur"}, {"curp", "ingest/cur/prompts"}, {"old", "ingest/old"},
                          {"plain", "ingest"}, {"upper", "INGEST/x"}, {"obs", "observer"}}) {
    OutboxItem item = Item(id, dest);
    item.batch_seq = 1;
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  }
  // Destinations are treated as ingest destinations regardless of letter case, so INGEST/x is
  // parked, and plain ingest counts as another installation. Observer is left alone.
  ASSERT_TRUE(outbox.QuarantineOtherInstallations(Bg(), "ingest/cur"));
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(event_id || ':' || status || ':' || IFNULL(quarantine_reason, '')) "
                            "FROM (SELECT * FROM outbox ORDER BY event_id)"),
            "cur:pending:,curp:pending:,obs:pending:,old:quarantined:installation_inactive,"
            "plain:quarantined:installation_inactive,upper:quarantined:installation_inactive");
  // QuarantineDestination matches one destination exactly, so the /prompts companion stays
  // pending.
  ASSERT_TRUE(outbox.QuarantineDestination(Bg(), "ingest/cur", "installation_revoked"));
  EXPECT_EQ(Column("cur", "status || ':' || quarantine_reason"), "quarantined:installation_revoked");
  EXPECT_EQ(Column("curp", "status"), "pending");
}

// Only prompt.content items are judged. One is parked unless its destination and its payload's
// projectId and revision all match, so the non-prompt item at another destination stays pending.
TEST_F(OutboxTest, ReconcilePrompts) {
  Outbox outbox = Make();
  struct Case {
    std::string id, destination, payload, kind;
    bool parked;
  };
  const Case cases[] = {
      {"match", "ingest/i/prompts", "{\"projectId\":\"p\",\"revision\":3}", "prompt.content", false},
      {"other_dest", "ingest/j/prompts", "{\"projectId\":\"p\",\"revision\":3}", "prompt.content", true},
      {"other_project", "ingest/i/prompts", "{\"projectId\":\"q\",\"revision\":3}", "prompt.content", true},
      {"other_revision", "ingest/i/prompts", "{\"projectId\":\"p\",\"revision\":4}", "prompt.content", true},
      {"no_revision", "ingest/i/prompts", "{\"projectId\":\"p\"}", "prompt.content", true},
      {"not_prompt", "ingest/j/prompts", "{}", "otel.logs", false},
  };
  for (const Case& c : cases) {
    OutboxItem item = Item(c.id, c.destination, c.payload);
    item.kind = c.kind;
    item.batch_seq = 1;
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  }
  ASSERT_TRUE(outbox.ReconcilePrompts(Bg(), "ingest/i/prompts", "p", 3));
  for (const Case& c : cases) {
    EXPECT_EQ(Column(c.id, "status || ':' || quarantine_reason"),
              c.parked ? "quarantined:prompt_policy_closed" : "pending:")
        << c.id;
  }
  // Without a revision the item matches only revision -1.
  ExecSql(*db_, "DELETE FROM outbox");
  // The destination d is not an ingest one, so no batch number or sequence key is needed.
  OutboxItem item = Item("nr", "d", "{\"projectId\":\"p\"}");
  item.kind = "prompt.content";
  ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  ASSERT_TRUE(outbox.ReconcilePrompts(Bg(), "d", "p", -1));
  EXPECT_EQ(Column("nr", "status"), "pending");
  EXPECT_TRUE(base::Is(Outbox(nullptr, {}).ReconcilePrompts(Bg(), "d", "p", 1).error(), ErrOutboxUnavailable));
}

TEST_F(OutboxTest, Retain) {
  Outbox outbox = Make();
  const base::Time now = At(30 * 24h);
  auto add = [&](std::string id, int priority, std::string status, std::chrono::hours age) {
    OutboxItem item = Item(std::move(id));
    item.priority = priority;
    item.status = std::move(status);
    item.created_at = now - age;
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  };
  // Ages are measured back from now against the default retention of 7 days, so 8 days is past it
  // and 6 days is not.
  add("old_pending", 10, "", 8 * 24h);
  add("old_parked", 10, "quarantined", 8 * 24h);
  add("old_high", 11, "", 8 * 24h);
  add("young", 10, "", 6 * 24h);
  add("old_flight", 10, "", 8 * 24h);
  // Every pending item is claimed so that three can be retried back to pending while old_flight
  // stays in flight.
  ASSERT_EQ(ClaimIds(outbox, now, 100, 1 << 20).size(), 4u);  // everything pending is claimed
  ASSERT_TRUE(outbox.Retry(Bg(), "old_pending", now));
  ASSERT_TRUE(outbox.Retry(Bg(), "old_high", now));
  ASSERT_TRUE(outbox.Retry(Bg(), "young", now));

  ASSERT_TRUE(Make(Limits{}).Retain(Bg(), now));  // no retention: nothing happens
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox"), 5);
  // Only old_pending and old_parked go. old_high is spared by its priority, young by its age, and
  // old_flight by being in flight.
  ASSERT_TRUE(outbox.Retain(Bg(), now));
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(event_id) FROM (SELECT event_id FROM outbox ORDER BY 1)"),
            "old_flight,old_high,young");
}

// A body can be frozen only for a pending or in-flight ingest item. The first body frozen is
// returned to every later call.
TEST_F(OutboxTest, FreezeIngestBody) {
  Outbox outbox = Make();
  for (const char* id : {"a", "acked", "parked"}) {
    OutboxItem item = Item(id, "ingest/inst");
    item.batch_seq = 1;
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  }
  ASSERT_TRUE(outbox.Enqueue(Bg(), Item("obs", "observer")));
  ASSERT_TRUE(outbox.Ack(Bg(), {"acked"}));
  ASSERT_TRUE(outbox.Quarantine(Bg(), "parked", "r"));

  auto first = outbox.FreezeIngestBody(Bg(), "a", "{\"first\":1}");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "{\"first\":1}");
  auto second = outbox.FreezeIngestBody(Bg(), "a", "{\"second\":2}");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "{\"first\":1}");

  // An acknowledged row, a quarantined row, a non-ingest row and an unknown id all report
  // ErrNotFound alike.
  for (const char* id : {"acked", "parked", "obs", "unknown"}) {
    auto missing = outbox.FreezeIngestBody(Bg(), id, "{}");
    ASSERT_FALSE(missing) << id;
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << id;
  }
  // a is already frozen, yet these bad bodies are still refused instead of being answered with the
  // kept body, so the privacy check comes first.
  for (std::string bad : {std::string(), std::string("{\"tool_output\":1}"), std::string("nope")}) {
    EXPECT_TRUE(base::Is(outbox.FreezeIngestBody(Bg(), "a", bad).error(), ErrForbiddenPayload)) << bad;
  }
}

// The hard byte bound of 9 MiB leaves room for one 8 MiB body but not two.
TEST_F(OutboxTest, FreezeIngestBodySizeBounds) {
  Outbox outbox = Make(Limits{.hard_bytes = 9 << 20});
  for (const char* id : {"a", "b"}) {
    OutboxItem item = Item(id, "ingest/inst");
    item.batch_seq = 1;
    ASSERT_TRUE(outbox.Enqueue(Bg(), item));
  }
  const std::string exact = "\"" + std::string(kMaxFrozenBodyBytes - 2, 'z') + "\"";
  // A trailing space is still valid JSON, so this refusal comes only from the body being one byte
  // over kMaxFrozenBodyBytes, reported as a forbidden payload.
  auto over = outbox.FreezeIngestBody(Bg(), "a", exact + " ");
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrForbiddenPayload));
  auto ok = outbox.FreezeIngestBody(Bg(), "a", exact);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), static_cast<size_t>(kMaxFrozenBodyBytes));
  // A second 8 MiB body passes 9 MiB: refused, and left unfrozen.
  auto full = outbox.FreezeIngestBody(Bg(), "b", exact);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), ErrHardLimit));
  EXPECT_EQ(Column("b", "typeof(request_body)"), "null");
}

// Four producers and two claimers share one Outbox. Every item must be claimed exactly once and
// acknowledged, leaving the table empty.
TEST_F(OutboxTest, ConcurrentEnqueueAndClaimHandEachItemOnce) {
  // Limits{} turns every bound off, so no item is evicted while producers and claimers race.
  Outbox outbox = Make(Limits{});
  constexpr int kProducers = 4, kPerProducer = 100;
  std::mutex mu;
  std::multiset<std::string> claimed;
  std::atomic<int> produced_done{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(outbox.Enqueue(Bg(), Item(std::to_string(p) + "-" + std::to_string(i))));
      }
      produced_done.fetch_add(1);
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      while (true) {
        // This is read before claiming. If all producers had finished before the claim began and
        // the claim still came back empty, nothing more can arrive. Reading afterwards could stop
        // the loop while items enqueued just before it are still waiting.
        bool last_round = produced_done.load() == kProducers;
        auto items = outbox.Claim(Bg(), base::Now() + 1h, 7, 1 << 20);
        ASSERT_TRUE(items);
        std::vector<std::string> ids;
        for (auto& item : *items) ids.push_back(item.event_id);
        ASSERT_TRUE(outbox.Ack(Bg(), ids));
        {
          std::lock_guard lock(mu);
          claimed.insert(ids.begin(), ids.end());
        }
        if (last_round && items->empty()) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kProducers * kPerProducer));
  // The multiset keeps repeats, so an item handed to both claimers would make the distinct count
  // smaller than the total.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), claimed.size());
  EXPECT_EQ(QueryInt(*db_, "SELECT COUNT(*) FROM outbox"), 0);
}

}  // namespace
}  // namespace parvel::storage
