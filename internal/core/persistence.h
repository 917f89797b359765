// The service's durable local state as one bundle: the main SQLite database
// and the outbox and state store that share its connection.
#ifndef PARVEL_INTERNAL_CORE_PERSISTENCE_H_
#define PARVEL_INTERNAL_CORE_PERSISTENCE_H_

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/storage/database.h"
#include "internal/storage/outbox.h"
#include "internal/storage/state_store.h"

namespace parvel::core {

// Owns the database; the outbox and the state store use it.
struct RuntimePersistence {
  std::shared_ptr<storage::Database> Database;
  std::optional<storage::Outbox> Outbox;
  std::optional<storage::StateStore> State;

  // Closes the database connection; nothing to do for an empty bundle.
  base::Status Close();
};

// Opens (creating and migrating when needed) the database at path and
// builds the outbox with limits on it. A storage failure is returned and
// nothing stays open.
base::Result<RuntimePersistence> OpenRuntimePersistence(std::string_view path, storage::Limits limits);

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_PERSISTENCE_H_
