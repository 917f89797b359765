// The service's state store as the value store of the identity records.
#ifndef PARVEL_INTERNAL_SERVICEAPP_STATE_VALUES_H_
#define PARVEL_INTERNAL_SERVICEAPP_STATE_VALUES_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/binding_store.h"
#include "internal/storage/state_store.h"

namespace parvel::serviceapp {

// An absent key reads as an empty optional; every other storage failure is
// passed on. Thread-safe as the state store is.
class StateStoreValues final : public identity::ValueStore {
 public:
  explicit StateStoreValues(storage::StateStore store) : store_(std::move(store)) {}

  base::Result<std::optional<std::string>> Get(const base::Context& ctx,
                                               std::string_view key) override;
  base::Status Put(const base::Context& ctx, std::string_view key, std::string_view value) override;
  base::Status Delete(const base::Context& ctx, std::string_view key) override;

 private:
  storage::StateStore store_;
};

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_STATE_VALUES_H_
