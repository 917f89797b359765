/*
 * Adapts a storage::StateStore to the lifecycle StateStore interface, passing Get and Put through
 * unchanged; StoreOn hands the adapter out behind a shared pointer.
 */
#include "internal/connectors/lifecycle/surface.h"

namespace parvel::lifecycle {
namespace {

class StateStoreBackend final : public StateStore {
 public:
  explicit StateStoreBackend(storage::StateStore state) : state_(std::move(state)) {}
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key) override {
    return state_.Get(ctx, key);
  }
  base::Status Put(const base::Context& ctx, std::string_view key,
                   std::string_view value) override {
    return state_.Put(ctx, key, value);
  }

 private:
  storage::StateStore state_;
};

}  // namespace

// The adapter owns the storage::StateStore moved into it.
std::shared_ptr<StateStore> StoreOn(storage::StateStore state) {
  return std::make_shared<StateStoreBackend>(std::move(state));
}

}  // namespace parvel::lifecycle
