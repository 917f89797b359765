// The durable key-value store for small records that are not secret
// (settings, binding and login records, migration status, ...), in the
// state_store table of the main database.
//
// Each operation is one statement on the database's single connection, so a
// Put is atomic and a Get sees the old value or the new one whole. Callers
// that read, change and write back one key serialise that themselves.
// Thread-safe.
#ifndef PARVEL_INTERNAL_STORAGE_STATE_STORE_H_
#define PARVEL_INTERNAL_STORAGE_STATE_STORE_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/storage/database.h"

namespace parvel::storage {

inline const base::Error ErrStateStoreUnavailable("state store is unavailable");

// What a record kept by key needs of its store (the settings, the upgrade
// record); the state store is one, a test brings its own.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // The stored value; ErrNotFound when the key holds none.
  virtual base::Result<std::string> Get(const base::Context& ctx, std::string_view key) = 0;
  // Stores value under key, replacing any earlier one.
  virtual base::Status Put(const base::Context& ctx, std::string_view key,
                           std::string_view value) = 0;
};

class StateStore final : public KeyValueStore {
 public:
  explicit StateStore(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // Stores value under key, replacing any earlier one; updated_at is now.
  base::Status Put(const base::Context& ctx, std::string_view key,
                   std::string_view value) override;
  // The stored value; ErrNotFound when the key holds none.
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override;
  // Removes the key; an absent key is no error.
  base::Status Delete(const base::Context& ctx, std::string_view key);

 private:
  std::shared_ptr<Database> db_;
};

inline StateStore NewStateStore(std::shared_ptr<Database> db) { return StateStore(std::move(db)); }

}  // namespace parvel::storage

#endif  // PARVEL_INTERNAL_STORAGE_STATE_STORE_H_
