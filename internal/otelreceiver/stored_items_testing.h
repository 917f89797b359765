// Reading back what intake stored, for the tests: the outbox rows as the
// database holds them, and a row's envelope read the strict way the upload
// side reads it, with the export request it carries.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_STORED_ITEMS_TESTING_H_
#define PARVEL_INTERNAL_OTELRECEIVER_STORED_ITEMS_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/identity/enrollment.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/storage/database.h"

namespace parvel::otelreceiver::testing {

// A state database in a scratch folder of its own, closed and removed at
// the end.
class ScratchDatabase {
 public:
  ScratchDatabase() {
    auto dir = base::MakeTempDir("parvel-otelreceiver");
    EXPECT_TRUE(dir);
    dir_ = dir.value_or("/nonexistent");
    auto db = storage::Open(dir_ + "/state.db");
    EXPECT_TRUE(db) << db.error().Text();
    if (db) db_ = *db;
  }
  ~ScratchDatabase() {
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
    EXPECT_TRUE(base::RemoveAll(dir_));
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::shared_ptr<storage::Database>& db() const { return db_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::shared_ptr<storage::Database> db_;
};

struct StoredRow {
  std::string event_id, kind, destination, next_attempt_at, created_at, payload, status;
  int64_t priority = 0, attempt = 0, batch_seq = 0;
};

// Every outbox row, oldest first.
inline std::vector<StoredRow> StoredRows(storage::Database& db) {
  std::vector<StoredRow> rows;
  auto conn = db.DB(base::Context::Background());
  EXPECT_TRUE(conn) << conn.error().Text();
  if (!conn) return rows;
  auto stmt = conn->Query(
      "SELECT event_id, kind, destination, priority, attempt, next_attempt_at, created_at, "
      "payload, status, coalesce(batch_seq, 0) FROM outbox ORDER BY rowid");
  EXPECT_TRUE(stmt) << stmt.error().Text();
  if (!stmt) return rows;
  for (;;) {
    auto row = stmt->Step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    rows.push_back(StoredRow{stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Text(5),
                             stmt->Text(6), stmt->Bytes(7), stmt->Text(8), stmt->Int64(3),
                             stmt->Int64(4), stmt->Int64(9)});
  }
  return rows;
}

// The envelope of a stored payload, read as the upload side reads it.
inline std::optional<rawOTLPEnvelope> ReadEnvelope(const std::string& payload) {
  static constexpr auto kKeys = rawOTLPEnvelope::JsonMembers().Keys();
  auto doc = identity::DecodeExactJSON(payload, kKeys);
  EXPECT_TRUE(doc) << payload;
  if (!doc) return std::nullopt;
  rawOTLPEnvelope envelope;
  auto read = base::ReadStrictJson(*doc, envelope);
  EXPECT_TRUE(read) << payload;
  if (!read) return std::nullopt;
  return envelope;
}

// The export request an envelope carries.
template <typename Request>
Request CarriedRequest(const rawOTLPEnvelope& envelope) {
  Request request;
  auto bytes = base::Base64Decode(envelope.PayloadBase64);
  EXPECT_TRUE(bytes);
  EXPECT_TRUE(bytes && request.ParseFromString(*bytes));
  return request;
}

}  // namespace parvel::otelreceiver::testing

#endif  // PARVEL_INTERNAL_OTELRECEIVER_STORED_ITEMS_TESTING_H_
