/*
 * Adapts the storage state store to identity::ValueStore, forwarding each call and turning a
 * not-found read into an empty optional.
 */
#include "internal/serviceapp/state_values.h"

#include "internal/storage/database.h"

namespace parvel::serviceapp {

base::Result<std::optional<std::string>> StateStoreValues::Get(const base::Context& ctx,
                                                               std::string_view key) {
  auto value = store_.Get(ctx, key);
  if (!value) {
    // storage::ErrNotFound becomes an empty optional, so callers can tell an absent key from a
    // failed read; any other error is passed on.
    if (base::Is(value.error(), storage::ErrNotFound)) return std::optional<std::string>();
    return base::Fail(value.error());
  }
  return std::optional<std::string>(std::move(*value));
}

base::Status StateStoreValues::Put(const base::Context& ctx, std::string_view key,
                                   std::string_view value) {
  return store_.Put(ctx, key, value);
}

base::Status StateStoreValues::Delete(const base::Context& ctx, std::string_view key) {
  return store_.Delete(ctx, key);
}

}  // namespace parvel::serviceapp
