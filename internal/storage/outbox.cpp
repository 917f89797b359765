/*
 * A durable outbox kept in SQLite rows. Enqueue validates an item and inserts it, evicting the
 * oldest evictable rows in the same transaction: first to stay under the hard limits before the
 * insert, then to trim toward the soft limits afterwards. Claim releases stale claims, picks due
 * pending rows by priority and size, and moves them to in_flight with the attempt raised by one.
 * Ack deletes them, Retry returns them to pending, and the quarantine calls set them aside. The
 * outbox's row count and byte total are cached on the connection. A transaction takes them (or
 * sums the rows when there is no cache), adjusts them for every row it adds or deletes, and hands
 * them back with KeepOutboxTotals before committing. Retain drops the cache, so the next enqueue
 * counts afresh. Ingest items draw batch numbers from per-device sequences in ingest_sequences.
 */
#include "internal/storage/outbox.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace parvel::storage {

namespace {

using std::chrono::hours;

// Priority 0 on enqueue becomes this value. Eviction and retention only touch rows with priority
// 10 or less, so default items can be evicted.
constexpr int kDefaultPriority = 10;
// Largest batch number handed out: it must stay exact in a JSON double.
constexpr int64_t kMaxIngestSequence = (int64_t{1} << 53) - 2;

// Statements here avoid RETURNING: SQLite builds a temporary table with a
// page cache of its own for every such statement, which costs more than a
// second plain statement.

constexpr const char* kSumTotals =
    "SELECT COUNT(*), IFNULL(SUM(length(payload) + IFNULL(length(request_body), 0)), 0) "
    "FROM outbox WHERE status IN ('pending', 'in_flight', 'quarantined')";

// The one evictable row with the oldest created_at, other than the one bound:
// priority 10 or less, and pending, or quarantined prompt content. Split in
// two so that the pending rows are found in idx_outbox_claim alone, without
// reading their payloads.
constexpr const char* kOldestEvictable =
    "SELECT id FROM ("
    "SELECT rowid AS id, created_at FROM outbox WHERE status = 'pending' AND priority <= 10 "
    "UNION ALL "
    "SELECT rowid, created_at FROM outbox WHERE status = 'quarantined' AND kind = 'prompt.content' "
    "AND priority <= 10) "
    "WHERE id != ? ORDER BY created_at ASC LIMIT 1";

// The size a row adds to the outbox; NULL for a row in none of the three
// statuses, which the outbox does not count.
constexpr const char* kRowSize =
    "SELECT CASE WHEN status IN ('pending', 'in_flight', 'quarantined') "
    "THEN length(payload) + IFNULL(length(request_body), 0) END FROM outbox WHERE rowid = ?";

// Matches "ingest" and anything under "ingest/", but not a name such as "ingestion".
bool IsIngestDestination(std::string_view destination) {
  return destination == "ingest" || destination.starts_with("ingest/");
}

std::string Lowered(std::string_view text) {
  std::string out(text);
  // Each char is converted through unsigned char so that bytes above 127 are a valid tolower
  // argument; only ASCII letters change.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The outbox's count and size: the cached totals, or a sum over the rows.
base::Result<detail::OutboxTotals> LoadTotals(Conn& conn) {
  // Taking the cache empties it, so a caller that changes rows has to hand the adjusted totals
  // back, or the next call sums the rows again.
  PARVEL_ASSIGN_OR_RETURN(std::optional<detail::OutboxTotals> cached, conn.TakeOutboxTotals());
  if (cached) return *cached;
  PARVEL_ASSIGN_OR_RETURN(Stmt stmt, conn.Query(kSumTotals));
  PARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  detail::OutboxTotals totals;
  // The aggregate always yields a row; without one, the totals stay at zero.
  if (row) totals = {stmt.Int64(0), stmt.Int64(1)};
  return totals;
}

// Deletes one row by rowid, taking it off totals when it counted.
base::Status DeleteRow(Conn& conn, int64_t rowid, detail::OutboxTotals& totals) {
  {
    // The size is read before the delete. A NULL size, for a row outside the three counted
    // statuses, and a missing row both leave the totals untouched.
    PARVEL_ASSIGN_OR_RETURN(Stmt size, conn.Query(kRowSize, rowid));
    PARVEL_ASSIGN_OR_RETURN(bool row, size.Step());
    if (row && !size.IsNull(0)) {
      totals.count -= 1;
      totals.bytes -= size.Int64(0);
    }
  }
  return conn.Exec("DELETE FROM outbox WHERE rowid = ?", rowid);
}

bool WithinBounds(const detail::OutboxTotals& t, int64_t max_count, int64_t max_bytes) {
  // A bound of zero or less means no bound. For example, max_count 1000 with a count of 1001 is
  // out of bounds, while max_count 0 never is.
  return (max_count <= 0 || t.count <= max_count) && (max_bytes <= 0 || t.bytes <= max_bytes);
}

// Deletes the oldest evictable rows but the row keep, one at a time, until
// the outbox is within the bounds or nothing evictable is left.
base::Status Evict(Conn& conn, detail::OutboxTotals& totals, int64_t max_count, int64_t max_bytes,
                   int64_t keep = 0) {
  // Each pass deletes one row and DeleteRow lowers the totals, so the loop ends either within
  // bounds or when the query finds no candidate. In-flight rows, rows of priority above 10 and
  // quarantined rows other than prompt content are never candidates.
  while (!WithinBounds(totals, max_count, max_bytes)) {
    int64_t rowid = 0;
    {
      PARVEL_ASSIGN_OR_RETURN(Stmt oldest, conn.Query(kOldestEvictable, keep));
      PARVEL_ASSIGN_OR_RETURN(bool row, oldest.Step());
      if (!row) return base::Ok();  // nothing evictable is left
      rowid = oldest.Int64(0);
    }
    PARVEL_RETURN_IF_ERROR(DeleteRow(conn, rowid, totals));
  }
  return base::Ok();
}

// Asks whether adding one more row of the given length would break a hard limit; a limit of zero
// or less is ignored.
bool WouldExceed(const Limits& limits, const detail::OutboxTotals& t, int64_t length) {
  return (limits.hard_count > 0 && t.count + 1 > limits.hard_count) ||
         (limits.hard_bytes > 0 && t.bytes + length > limits.hard_bytes);
}

base::Status MakeRoom(Conn& conn, const Limits& limits, detail::OutboxTotals& totals, int64_t length) {
  bool exceeds = WouldExceed(limits, totals, length);
  // An item larger than the whole byte limit is refused before anything is evicted for it.
  if (limits.hard_bytes > 0 && length > limits.hard_bytes) return base::Fail(ErrHardLimit);
  if (!exceeds) return base::Ok();
  // The targets leave exactly one row and length bytes of room. For example, with hard_count 2000
  // and a count of 2000, the evictions stop at 1999. A limit that is turned off gives a target of
  // zero or less, which Evict ignores.
  PARVEL_RETURN_IF_ERROR(Evict(conn, totals, limits.hard_count - 1, limits.hard_bytes - length));
  if (WouldExceed(limits, totals, length)) return base::Fail(ErrHardLimit);
  return base::Ok();
}

// Draws the next number of the device's sequence.
base::Result<int64_t> NextSequence(Conn& conn, std::string_view key) {
  // The upsert and the read run inside the caller's transaction, so the number drawn and the row
  // inserted commit together; a missing row yields ErrNotFound.
  PARVEL_RETURN_IF_ERROR(conn.Exec(detail::kSequenceUpsert, key));
  PARVEL_ASSIGN_OR_RETURN(Stmt read, conn.Query(detail::kSequenceRead, key));
  PARVEL_ASSIGN_OR_RETURN(bool row, read.Step());
  if (!row) return base::Fail(ErrNotFound);
  return read.Int64(0);
}

}  // namespace

// Soft and hard limits of 1000 and 2000 rows and 16 and 32 MiB, with rows kept for seven days.
Limits DefaultLimits() {
  return Limits{.soft_count = 1000,
                .hard_count = 2000,
                .soft_bytes = 16 << 20,
                .hard_bytes = 32 << 20,
                .retention = hours(24 * 7)};
}

// Prompt content gets a quarter of the row limits and of the byte limits, and a retention of one
// day.
Limits PromptLimits() {
  return Limits{.soft_count = 256,
                .hard_count = 512,
                .soft_bytes = 4 << 20,
                .hard_bytes = 8 << 20,
                .retention = hours(24)};
}

base::Status Outbox::Enqueue(const base::Context& ctx, OutboxItem item) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  if (item.event_id.empty() || item.kind.empty() || item.payload.empty()) {
    return base::Fail("outbox item is incomplete");
  }
  if (item.destination.empty()) return base::Fail("outbox destination is required");
  if (ContainsForbiddenPayload(item.payload)) return base::Fail(ErrForbiddenPayload);
  // A zero created_at becomes now, and a zero next_attempt_at becomes created_at, so a new item is
  // due at once unless it says otherwise.
  if (base::IsZero(item.created_at)) item.created_at = base::Now();
  if (base::IsZero(item.next_attempt_at)) item.next_attempt_at = item.created_at;
  if (item.status.empty()) item.status = kStatusPending;
  if (item.status != kStatusPending && item.status != kStatusQuarantined) {
    return base::Fail("invalid initial outbox status");
  }
  if (item.priority == 0) item.priority = kDefaultPriority;
  // Only the payload counts here; a request body frozen later adds its own size in
  // FreezeIngestBody.
  const auto length = static_cast<int64_t>(item.payload.size());

  PARVEL_ASSIGN_OR_RETURN(Tx tx, db_->Begin(ctx));
  PARVEL_ASSIGN_OR_RETURN(detail::OutboxTotals totals, LoadTotals(tx));
  // Room is made inside the insert's transaction, so evictions are committed only together with
  // the insert.
  PARVEL_RETURN_IF_ERROR(MakeRoom(tx, limits_, totals, length));

  // Ingest items without a batch number draw the next one from their sequence key; other
  // destinations keep batch_seq as given.
  if (IsIngestDestination(item.destination) && item.batch_seq < 1) {
    if (item.sequence_key.empty()) return base::Fail("ingest sequence key is required");
    PARVEL_ASSIGN_OR_RETURN(item.batch_seq, NextSequence(tx, item.sequence_key));
  }

  {
    // A new item is usually due at once: one text serves both times.
    const std::string created_at = base::FormatOutboxTime(item.created_at);
    const std::string next_attempt_at =
        item.next_attempt_at == item.created_at ? created_at : base::FormatOutboxTime(item.next_attempt_at);
    PARVEL_ASSIGN_OR_RETURN(Stmt insert, tx.Prepare(detail::kInsertItem));
    // BindAll fills parameters 1 to 9 in this order; 10 is the batch number, or NULL when it is
    // not positive, and 11 is the quarantine reason.
    insert.BindAll(item.event_id, item.kind, item.destination, item.priority, item.attempt, next_attempt_at,
                   created_at, Blob{item.payload}, item.status);
    if (item.batch_seq > 0) {
      insert.Bind(10, item.batch_seq);
    } else {
      insert.Bind(10, Null{});
    }
    insert.Bind(11, item.quarantine_reason);
    if (auto st = insert.Run(); !st) {
      // A unique-constraint failure is recognised by its text, compared in lower case, and
      // reported as ErrDuplicateEvent; any other failure is returned as it is.
      if (Lowered(st.error().Text()).find("unique") != std::string::npos) return base::Fail(ErrDuplicateEvent);
      return st;
    }
  }
  // The new rowid is passed to Evict as the one row it must keep.
  const int64_t stored = tx.LastInsertRowid();
  totals.count += 1;
  totals.bytes += length;

  // Trim to the soft limits. The new row counts but is never evicted: its
  // sender is told it is kept. Were it the only evictable row, the outbox
  // stays above the soft limits, up to the hard ones.
  PARVEL_RETURN_IF_ERROR(Evict(tx, totals, limits_.soft_count, limits_.soft_bytes, stored));
  // The totals are handed back before the commit, so the next transaction on this connection
  // starts from them.
  tx.KeepOutboxTotals(totals);
  PARVEL_RETURN_IF_ERROR(tx.Commit());
  (void)db_->SecureFiles();
  return base::Ok();
}

// Stores an ingest request body once per row. The update applies only while request_body is NULL,
// so a later call returns the body frozen first, not the one it was given. Rows under plain
// "ingest" never match "ingest/%".
base::Result<std::string> Outbox::FreezeIngestBody(const base::Context& ctx, std::string_view event_id,
                                                   std::string_view body) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  if (body.empty() || static_cast<int64_t>(body.size()) > kMaxFrozenBodyBytes || ContainsForbiddenPayload(body)) {
    return base::Fail(ErrForbiddenPayload);
  }
  PARVEL_ASSIGN_OR_RETURN(Tx tx, db_->Begin(ctx));
  PARVEL_ASSIGN_OR_RETURN(detail::OutboxTotals totals, LoadTotals(tx));
  PARVEL_RETURN_IF_ERROR(
      tx.Exec("UPDATE outbox SET request_body = ? WHERE event_id = ? AND destination LIKE 'ingest/%' "
              "AND status IN ('pending', 'in_flight') AND request_body IS NULL",
              Blob{body}, event_id));
  std::string stored;
  if (tx.Changes() > 0) {
    // Just stored: the body is the one given, no need to read it back.
    totals.bytes += static_cast<int64_t>(body.size());
    stored = body;
  } else {
    PARVEL_ASSIGN_OR_RETURN(Stmt read, tx.Query("SELECT request_body FROM outbox WHERE event_id = ? AND "
                                                "destination LIKE 'ingest/%' AND status IN ('pending', 'in_flight')",
                                                event_id));
    PARVEL_ASSIGN_OR_RETURN(bool row, read.Step());
    // No pending or in-flight row under "ingest/" with that event_id yields ErrNotFound.
    if (!row) return base::Fail(ErrNotFound);
    stored = read.Bytes(0);
  }
  // The byte check follows the update and returns before the commit, so a body that would break
  // the hard limit is not kept.
  if (limits_.hard_bytes > 0 && totals.bytes > limits_.hard_bytes) return base::Fail(ErrHardLimit);
  tx.KeepOutboxTotals(totals);
  PARVEL_RETURN_IF_ERROR(tx.Commit());
  return stored;
}

base::Result<std::vector<OutboxItem>> Outbox::Claim(const base::Context& ctx, base::Time now, int64_t max_count,
                                                    int64_t max_bytes) {
  return ClaimWhere(ctx, nullptr, now, max_count, max_bytes);
}

base::Result<std::vector<OutboxItem>> Outbox::ClaimDestination(const base::Context& ctx,
                                                               std::string_view destination, base::Time now,
                                                               int64_t max_count, int64_t max_bytes) {
  if (destination.empty()) return std::vector<OutboxItem>{};
  std::string dest(destination);
  return ClaimWhere(ctx, &dest, now, max_count, max_bytes);
}

base::Result<std::vector<OutboxItem>> Outbox::ClaimWhere(const base::Context& ctx, const std::string* destination,
                                                         base::Time now, int64_t max_count, int64_t max_bytes) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  std::vector<OutboxItem> items;
  // A budget of zero or less returns no items without opening a transaction.
  if (max_count <= 0 || max_bytes <= 0) return items;
  const std::string now_text = base::FormatOutboxTime(now);

  PARVEL_ASSIGN_OR_RETURN(Tx tx, db_->Begin(ctx));
  // Stale in-flight rows go back to pending first, inside this transaction, so they are claimable
  // below; if that write fails, the claim fails.
  PARVEL_RETURN_IF_ERROR(tx.ReleaseStaleClaims());
  // Pick by size first, so payloads past the byte budget are never read.
  std::vector<int64_t> rowids;
  {
    PARVEL_ASSIGN_OR_RETURN(
        Stmt select,
        destination == nullptr
            ? tx.Query("SELECT rowid, length(payload) FROM outbox WHERE status = 'pending' AND next_attempt_at <= ? "
                       "ORDER BY priority DESC, created_at ASC LIMIT ?",
                       now_text, max_count)
            : tx.Query("SELECT rowid, length(payload) FROM outbox WHERE destination = ? AND status = 'pending' "
                       "AND next_attempt_at <= ? ORDER BY priority DESC, created_at ASC LIMIT ?",
                       *destination, now_text, max_count));
    int64_t total = 0;
    while (true) {
      PARVEL_ASSIGN_OR_RETURN(bool row, select.Step());
      if (!row) break;
      int64_t size = select.Int64(1);
      // The first row is taken even when it alone exceeds max_bytes, so an oversize item is still
      // delivered. The scan stops at the first row that does not fit. With max_bytes 100 and sizes
      // 40, 50 and 30, two rows are taken.
      if (!rowids.empty() && total + size > max_bytes) break;
      total += size;
      rowids.push_back(select.Int64(0));
    }
  }

  items.reserve(rowids.size());
  for (int64_t rowid : rowids) {
    OutboxItem item;
    {
      PARVEL_ASSIGN_OR_RETURN(
          Stmt read, tx.Query("SELECT event_id, IFNULL(batch_seq, rowid), kind, destination, priority, attempt, "
                              "next_attempt_at, created_at, payload, status, quarantine_reason "
                              "FROM outbox WHERE rowid = ?",
                              rowid));
      PARVEL_ASSIGN_OR_RETURN(bool row, read.Step());
      // A row missing by the time it is read is skipped.
      if (!row) continue;
      item.event_id = read.Text(0);
      // Rows without a batch number report their rowid in its place.
      item.batch_seq = read.Int64(1);
      item.kind = read.Text(2);
      item.destination = read.Text(3);
      item.priority = static_cast<int>(read.Int64(4));
      // The attempt handed out is already the new one and is written back below; the item's status
      // stays as it was read.
      item.attempt = static_cast<int>(read.Int64(5)) + 1;
      PARVEL_ASSIGN_OR_RETURN(item.next_attempt_at, base::ParseRFC3339(read.Text(6)));
      PARVEL_ASSIGN_OR_RETURN(item.created_at, base::ParseRFC3339(read.Text(7)));
      item.payload = read.Bytes(8);
      item.status = read.Text(9);  // as read: only the attempt moves on
      item.quarantine_reason = read.Text(10);
    }
    // Only a row that is still pending is moved, with claimed_at set to now.
    PARVEL_RETURN_IF_ERROR(tx.Exec("UPDATE outbox SET status = 'in_flight', attempt = ?, claimed_at = ? "
                                   "WHERE rowid = ? AND status = 'pending'",
                                   item.attempt, now_text, rowid));
    items.push_back(std::move(item));
  }
  PARVEL_RETURN_IF_ERROR(tx.Commit());
  return items;
}

base::Status Outbox::Ack(const base::Context& ctx, const std::vector<std::string>& event_ids) {
  if (event_ids.empty()) return base::Ok();
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Tx tx, db_->Begin(ctx));
  // Deletions lower the cached totals when there were any; without a cache, the tracked values are
  // thrown away and the next enqueue sums the rows.
  PARVEL_ASSIGN_OR_RETURN(std::optional<detail::OutboxTotals> totals, tx.TakeOutboxTotals());
  detail::OutboxTotals tracked = totals.value_or(detail::OutboxTotals{});
  for (const std::string& id : event_ids) {
    int64_t rowid = 0;
    {
      PARVEL_ASSIGN_OR_RETURN(
          Stmt find, tx.Query("SELECT rowid FROM outbox WHERE event_id = ? AND status <> 'quarantined'", id));
      PARVEL_ASSIGN_OR_RETURN(bool row, find.Step());
      if (!row) continue;
      rowid = find.Int64(0);
    }
    PARVEL_RETURN_IF_ERROR(DeleteRow(tx, rowid, tracked));
  }
  if (totals) tx.KeepOutboxTotals(tracked);
  return tx.Commit();
}

base::Status Outbox::Retry(const base::Context& ctx, std::string_view event_id, base::Time next_attempt_at) {
  if (event_id.empty()) return base::Ok();
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Tx tx, db_->Begin(ctx));
  // Only an in-flight row changes; the totals are untouched, since pending still counts.
  PARVEL_RETURN_IF_ERROR(tx.Exec("UPDATE outbox SET status = 'pending', next_attempt_at = ?, claimed_at = NULL "
                                 "WHERE event_id = ? AND status = 'in_flight'",
                                 base::FormatOutboxTime(next_attempt_at), event_id));
  return tx.Commit();
}

base::Status Outbox::Quarantine(const base::Context& ctx, std::string_view event_id, std::string_view reason) {
  if (event_id.empty()) return base::Ok();
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Tx tx, db_->Begin(ctx));
  // Pending and in-flight rows both move; quarantined rows still count towards the totals, so the
  // cache stays valid.
  PARVEL_RETURN_IF_ERROR(tx.Exec("UPDATE outbox SET status = 'quarantined', quarantine_reason = ?, claimed_at = NULL "
                                 "WHERE event_id = ? AND status IN ('pending', 'in_flight')",
                                 reason, event_id));
  return tx.Commit();
}

base::Status Outbox::QuarantineDestination(const base::Context& ctx, std::string_view destination,
                                           std::string_view reason) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
  return conn.Exec("UPDATE outbox SET status = 'quarantined', quarantine_reason = ?, claimed_at = NULL "
                   "WHERE destination = ? AND status IN ('pending', 'in_flight')",
                   reason, destination);
}

base::Status Outbox::QuarantineOtherInstallations(const base::Context& ctx, std::string_view current) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
  // ?1 is used twice. With current "ingest/install-1", rows for "ingest/install-1" and
  // "ingest/install-1/prompts" stay, while rows for "ingest" and "ingest/install-2" are
  // quarantined.
  return conn.Exec(
      "UPDATE outbox SET status = 'quarantined', quarantine_reason = 'installation_inactive', claimed_at = NULL "
      "WHERE status IN ('pending', 'in_flight') AND (destination = 'ingest' OR destination LIKE 'ingest/%') "
      "AND destination <> ?1 AND destination <> ?1 || '/prompts'",
      current);
}

base::Status Outbox::ReconcilePrompts(const base::Context& ctx, std::string_view destination,
                                      std::string_view project_id, int64_t revision) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
  // A payload that SQLite cannot read as JSON counts as one without the two
  // members, rather than failing the whole statement.
  return conn.Exec(
      "UPDATE outbox SET status = 'quarantined', quarantine_reason = 'prompt_policy_closed', claimed_at = NULL "
      "WHERE status IN ('pending', 'in_flight') AND kind = 'prompt.content' AND ("
      "destination <> ?1 OR "
      "(CASE WHEN json_valid(CAST(payload AS TEXT)) "
      "THEN IFNULL(json_extract(CAST(payload AS TEXT), '$.projectId'), '') ELSE '' END) <> ?2 OR "
      "(CASE WHEN json_valid(CAST(payload AS TEXT)) "
      "THEN IFNULL(json_extract(CAST(payload AS TEXT), '$.revision'), -1) ELSE -1 END) <> ?3)",
      destination, project_id, revision);
}

base::Status Outbox::Retain(const base::Context& ctx, base::Time now) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  // A retention of zero or less turns retention off.
  if (limits_.retention <= std::chrono::nanoseconds::zero()) return base::Ok();
  PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
  // Rare and possibly wide: drop the cached totals rather than count what
  // goes; the next enqueue sums the rows again.
  PARVEL_RETURN_IF_ERROR(conn.TakeOutboxTotals());
  // Only pending and quarantined rows of priority 10 or less older than now minus the retention
  // are deleted; in-flight rows stay.
  return conn.Exec("DELETE FROM outbox WHERE priority <= 10 AND status IN ('pending', 'quarantined') "
                   "AND created_at < ?",
                   base::FormatOutboxTime(now - limits_.retention));
}

base::Status Outbox::EnsureIngestSequence(const base::Context& ctx, std::string_view device_id,
                                          int64_t next_value) {
  // A missing database, an empty device id or a next_value below 1 are all refused with
  // ErrOutboxUnavailable.
  if (!db_ || device_id.empty() || next_value <= 0) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
  // MAX keeps an existing sequence from moving backwards. A missing row starts at next_value.
  return conn.Exec(
      "INSERT INTO ingest_sequences (device_id, next_value) VALUES (?, ?) "
      "ON CONFLICT (device_id) DO UPDATE SET next_value = MAX(next_value, excluded.next_value)",
      device_id, next_value);
}

base::Result<int64_t> Outbox::ReserveIngestSequence(const base::Context& ctx, std::string_view device_id) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Tx tx, db_->Begin(ctx));
  int64_t value = 0;
  {
    PARVEL_ASSIGN_OR_RETURN(Stmt read,
                            tx.Query("SELECT next_value FROM ingest_sequences WHERE device_id = ?", device_id));
    PARVEL_ASSIGN_OR_RETURN(bool row, read.Step());
    if (!row) return base::Fail(ErrNotFound);
    value = read.Int64(0);
  }
  // The value read is handed out and the stored one moves on by one. For example, a stored 5
  // returns 5 and leaves 6. Values outside 1 to kMaxIngestSequence are refused without changing
  // anything.
  if (value < 1 || value > kMaxIngestSequence) return base::Fail(ErrOutboxUnavailable);
  PARVEL_RETURN_IF_ERROR(
      tx.Exec("UPDATE ingest_sequences SET next_value = next_value + 1 WHERE device_id = ?", device_id));
  PARVEL_RETURN_IF_ERROR(tx.Commit());
  return value;
}

base::Result<OutboxStats> Outbox::Stats(const base::Context& ctx) {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
  PARVEL_ASSIGN_OR_RETURN(Stmt stmt, conn.Query("SELECT status, COUNT(*), "
                                                "IFNULL(SUM(length(payload) + IFNULL(length(request_body), 0)), 0) "
                                                "FROM outbox GROUP BY status"));
  OutboxStats stats;
  while (true) {
    PARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    std::string status = stmt.Text(0);
    int64_t count = stmt.Int64(1);
    if (status == kStatusPending) {
      stats.pending = count;
    } else if (status == kStatusInFlight) {
      stats.in_flight = count;
    } else if (status == kStatusQuarantined) {
      stats.quarantined = count;
    } else {
      // Rows with any other status are left out of both the counts and the byte total.
      continue;
    }
    stats.bytes += stmt.Int64(2);
  }
  return stats;
}

base::Result<std::shared_ptr<Database>> Outbox::OpenPromptDatabase() {
  if (!db_) return base::Fail(ErrOutboxUnavailable);
  const std::string& main_path = db_->path();
  // An in-memory main database keeps ":memory:"; a file gets a sibling named after it.
  std::string path = main_path == ":memory:" ? main_path : main_path + ".prompts.db";
  PARVEL_ASSIGN_OR_RETURN(std::shared_ptr<Database> prompts, Open(path));
  {
    // The settings are applied on a leased connection of the new database.
    PARVEL_ASSIGN_OR_RETURN(Conn conn, prompts->DB(base::Context::Background()));
    for (const char* setting : {"PRAGMA busy_timeout = 50", "PRAGMA max_page_count = 4096",
                                "PRAGMA wal_autocheckpoint = 128", "PRAGMA journal_size_limit = 524288"}) {
      PARVEL_RETURN_IF_ERROR(conn.Exec(setting));  // prompts closes as it goes out of scope
    }
  }
  return prompts;
}

}  // namespace parvel::storage
