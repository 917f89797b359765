// The schema migrations compiled into the program (internal to storage).
#ifndef PARVEL_INTERNAL_STORAGE_MIGRATIONS_H_
#define PARVEL_INTERNAL_STORAGE_MIGRATIONS_H_

#include <span>
#include <string_view>

namespace parvel::storage::detail {

struct Migration {
  int version;
  std::string_view name;      // "initial"
  std::string_view resource;  // "migrations/001_initial.sql"
  std::string_view sql;       // every statement of the script
};

// The embedded scripts, in ascending version order.
std::span<const Migration> EmbeddedMigrations();

}  // namespace parvel::storage::detail

#endif  // PARVEL_INTERNAL_STORAGE_MIGRATIONS_H_
