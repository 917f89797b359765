/*
 * Opens the database once and builds the outbox and state store on the same shared connection.
 */
#include "internal/core/persistence.h"

namespace parvel::core {

base::Result<RuntimePersistence> OpenRuntimePersistence(std::string_view path, storage::Limits limits) {
  PARVEL_ASSIGN_OR_RETURN(std::shared_ptr<storage::Database> db, storage::Open(path));
  RuntimePersistence bundle;
  bundle.Database = db;
  bundle.Outbox.emplace(db, limits);
  bundle.State.emplace(db);
  return bundle;
}

base::Status RuntimePersistence::Close() {
  // An empty bundle has no connection, so closing succeeds.
  if (!Database) return base::Ok();
  return Database->Close();
}

}  // namespace parvel::core
