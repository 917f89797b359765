// The durable upload queue.
//
// Every operation is one statement or one transaction on the database's
// single connection, so operations of different threads never interleave
// inside one another: an enqueue's limit check, eviction, sequence number,
// insert and trim are atomic, and a claim hands an item to one claimer only.
// Outbox holds no state of its own and is safe to share between threads.
#ifndef PARVEL_INTERNAL_STORAGE_OUTBOX_H_
#define PARVEL_INTERNAL_STORAGE_OUTBOX_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/storage/database.h"

namespace parvel::storage {

inline const base::Error ErrOutboxUnavailable("outbox database is unavailable");
inline const base::Error ErrForbiddenPayload("forbidden payload");
inline const base::Error ErrHardLimit("outbox hard limit");
inline const base::Error ErrDuplicateEvent("duplicate event");

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInFlight = "in_flight";
inline constexpr std::string_view kStatusQuarantined = "quarantined";

// The largest request body FreezeIngestBody keeps (8 MiB).
inline constexpr int64_t kMaxFrozenBodyBytes = 8 << 20;

struct OutboxItem {
  std::string event_id{};
  // 0 or less on enqueue: none given (an ingest item then draws the next
  // number of its sequence). On a claimed item the stored number, or the
  // row's SQLite rowid when none is stored.
  int64_t batch_seq = 0;
  // The device whose sequence an ingest item draws from; not stored.
  std::string sequence_key{};
  std::string kind{};
  std::string destination{};
  int priority = 0;  // 0 on enqueue means 10; higher is claimed first
  int attempt = 0;   // claims so far
  base::Time next_attempt_at{};  // zero on enqueue means created_at
  base::Time created_at{};       // zero on enqueue means now
  std::string payload{};  // a JSON document
  std::string status{};   // empty on enqueue means "pending"
  std::string quarantine_reason{};
};

// A bound of 0 or less is switched off.
struct Limits {
  int64_t soft_count = 0;
  int64_t hard_count = 0;
  int64_t soft_bytes = 0;
  int64_t hard_bytes = 0;
  std::chrono::nanoseconds retention{0};
};

// The main outbox: 1,000/2,000 items, 16/32 MiB, 7 days.
Limits DefaultLimits();
// The prompt outbox: 256/512 items, 4/8 MiB, 1 day.
Limits PromptLimits();

struct OutboxStats {
  int64_t pending = 0;
  int64_t in_flight = 0;
  int64_t quarantined = 0;
  int64_t bytes = 0;
};

class Outbox {
 public:
  // db may be null: every operation then fails with ErrOutboxUnavailable.
  Outbox(std::shared_ptr<Database> db, Limits limits) : db_(std::move(db)), limits_(limits) {}

  const std::shared_ptr<Database>& database() const { return db_; }
  const Limits& limits() const { return limits_; }

  // Stores a new item under the limits and the privacy check. Errors:
  // ErrOutboxUnavailable, "outbox item is incomplete", "outbox destination
  // is required", ErrForbiddenPayload, "invalid initial outbox status",
  // ErrHardLimit, "ingest sequence key is required", ErrDuplicateEvent, or
  // the storage error; a failed enqueue stores nothing.
  base::Status Enqueue(const base::Context& ctx, OutboxItem item);

  // Keeps body as the request body of a pending or in-flight ingest item,
  // once: later calls return the body kept first, whatever they pass.
  base::Result<std::string> FreezeIngestBody(const base::Context& ctx, std::string_view event_id,
                                             std::string_view body);

  // Claims due pending items (all destinations, or one): at most max_count,
  // and at most max_bytes of payload except that the first item is always
  // taken. Highest priority first, then oldest.
  base::Result<std::vector<OutboxItem>> Claim(const base::Context& ctx, base::Time now, int64_t max_count,
                                              int64_t max_bytes);
  base::Result<std::vector<OutboxItem>> ClaimDestination(const base::Context& ctx,
                                                         std::string_view destination, base::Time now,
                                                         int64_t max_count, int64_t max_bytes);

  // Deletes the listed items unless quarantined.
  base::Status Ack(const base::Context& ctx, const std::vector<std::string>& event_ids);
  // An in-flight item becomes pending again, due at next_attempt_at.
  base::Status Retry(const base::Context& ctx, std::string_view event_id, base::Time next_attempt_at);
  // A pending or in-flight item is parked for good.
  base::Status Quarantine(const base::Context& ctx, std::string_view event_id, std::string_view reason);
  base::Status QuarantineDestination(const base::Context& ctx, std::string_view destination,
                                     std::string_view reason);
  // Parks the items of every ingest destination but current (and its
  // "/prompts" companion) as "installation_inactive".
  base::Status QuarantineOtherInstallations(const base::Context& ctx, std::string_view current);
  // Parks prompt items that no longer match the destination, project and
  // policy revision as "prompt_policy_closed".
  base::Status ReconcilePrompts(const base::Context& ctx, std::string_view destination,
                                std::string_view project_id, int64_t revision);
  // Deletes low-priority pending and quarantined items older than the
  // retention.
  base::Status Retain(const base::Context& ctx, base::Time now);

  // Raises a device's next batch sequence number to at least next_value.
  base::Status EnsureIngestSequence(const base::Context& ctx, std::string_view device_id, int64_t next_value);
  // Hands out the device's next batch sequence number.
  base::Result<int64_t> ReserveIngestSequence(const base::Context& ctx, std::string_view device_id);

  base::Result<OutboxStats> Stats(const base::Context& ctx);

  // Opens the prompt database that belongs to this outbox's database: the
  // path followed by ".prompts.db", migrated like the main one and limited
  // to 4,096 pages.
  base::Result<std::shared_ptr<Database>> OpenPromptDatabase();

 private:
  base::Result<std::vector<OutboxItem>> ClaimWhere(const base::Context& ctx, const std::string* destination,
                                                   base::Time now, int64_t max_count, int64_t max_bytes);

  std::shared_ptr<Database> db_;
  Limits limits_;
};

inline Outbox NewOutbox(std::shared_ptr<Database> db, Limits limits) { return Outbox(std::move(db), limits); }

// True when payload is not JSON or holds a forbidden key at any depth.
bool ContainsForbiddenPayload(std::string_view payload);

namespace detail {
// The statements that store an ingest item, in their order inside the
// enqueue's transaction; the storage benchmarks measure them bare.
//
// Draws the next number of a device's sequence, starting it at 1: the row is
// created holding 2 or moved on by one. Binds the device identifier.
inline constexpr std::string_view kSequenceUpsert =
    "INSERT INTO ingest_sequences (device_id, next_value) VALUES (?, 2) "
    "ON CONFLICT (device_id) DO UPDATE SET next_value = next_value + 1";
// The number just drawn: the one before what the row now holds.
inline constexpr std::string_view kSequenceRead =
    "SELECT next_value - 1 FROM ingest_sequences WHERE device_id = ?";
// event_id, kind, destination, priority, attempt, next_attempt_at,
// created_at, payload, status, batch_seq, quarantine_reason.
inline constexpr std::string_view kInsertItem =
    "INSERT INTO outbox (event_id, kind, destination, priority, attempt, next_attempt_at, "
    "created_at, payload, status, batch_seq, quarantine_reason) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace detail

}  // namespace parvel::storage

#endif  // PARVEL_INTERNAL_STORAGE_OUTBOX_H_
