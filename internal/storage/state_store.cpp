/*
 * Implements the state store over the state_store table: every operation first refuses a null
 * database or an empty key with ErrStateStoreUnavailable, then runs one statement on a connection
 * taken for the given context.
 */
#include "internal/storage/state_store.h"

#include "internal/base/time_text.h"

namespace parvel::storage {

base::Status StateStore::Put(const base::Context& ctx, std::string_view key, std::string_view value) {
  if (!db_ || key.empty()) return base::Fail(ErrStateStoreUnavailable);
  base::Status result;
  {
    PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
    result = conn.Exec(
        "INSERT INTO state_store (state_key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT (state_key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        key, Blob{value}, base::FormatRecordTime(base::Now()));
  }
  (void)db_->SecureFiles();
  return result;
}

base::Result<std::string> StateStore::Get(const base::Context& ctx, std::string_view key) {
  if (!db_ || key.empty()) return base::Fail(ErrStateStoreUnavailable);
  PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
  PARVEL_ASSIGN_OR_RETURN(Stmt stmt, conn.Query("SELECT value FROM state_store WHERE state_key = ?", key));
  PARVEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return base::Fail(ErrNotFound);
  // Read back as bytes, matching the Blob bound in Put, so embedded zero bytes and non-text bytes
  // survive.
  return stmt.Bytes(0);
}

base::Status StateStore::Delete(const base::Context& ctx, std::string_view key) {
  if (!db_ || key.empty()) return base::Fail(ErrStateStoreUnavailable);
  base::Status result;
  {
    PARVEL_ASSIGN_OR_RETURN(Conn conn, db_->DB(ctx));
    result = conn.Exec("DELETE FROM state_store WHERE state_key = ?", key);
  }
  (void)db_->SecureFiles();
  return result;
}

}  // namespace parvel::storage
