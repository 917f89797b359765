// DeviceBindingStore keeps the binding record and the binding's environment
// in the service's state store.
//
// It has no lock of its own: every write goes through the device
// authorization under its mutex (saveEnvironment through the pairing
// lifecycle under its own), and Load runs before the authorization is shared
// or reads the record afresh. A record that cannot be read or is invalid is
// refused with ErrBindingState and never rewritten or deleted on that
// account.
#ifndef PARVEL_INTERNAL_IDENTITY_BINDING_STORE_H_
#define PARVEL_INTERNAL_IDENTITY_BINDING_STORE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/binding.h"

namespace parvel::identity {

inline constexpr std::string_view kBindingStateKey = "identity/device-binding/v1";
inline constexpr std::string_view kBindingEnvironmentKeyPrefix = "identity/binding-environment/v1/";
inline constexpr size_t kMaxBindingRecordBytes = 16384;
inline constexpr size_t kMaxEnvironmentRecordBytes = 4096;
inline constexpr size_t kMaxEnvironmentBytes = 2048;

// The narrow view of the state store the identity records use. The runtime
// composition adapts the storage layer's state store to it: an absent key
// is an empty optional from Get (the storage layer's not-found error mapped
// to it), every other failure an error.
class ValueStore {
 public:
  virtual ~ValueStore() = default;
  virtual base::Result<std::optional<std::string>> Get(const base::Context& ctx,
                                                       std::string_view key) = 0;
  virtual base::Status Put(const base::Context& ctx, std::string_view key,
                           std::string_view value) = 0;
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;
};

// Parks every open outbox item of one destination, with a reason.
using QuarantineFunc = std::function<base::Status(
    const base::Context& ctx, std::string_view destination, std::string_view reason)>;

// "identity/binding-environment/v1/" + the installation identifier in lower
// case.
std::string BindingEnvironmentKey(std::string_view installation_id);

// Decodes and checks a stored binding record; every refusal is
// ErrBindingState. The result has no Environment.
base::Result<BindingState> DecodeBindingState(std::string_view bytes);

class DeviceBindingStore {
 public:
  // state is not owned and must outlive the store; quarantine may be empty.
  explicit DeviceBindingStore(ValueStore* state, QuarantineFunc quarantine = nullptr)
      : state_(state), quarantine_(std::move(quarantine)) {}

  ValueStore* state() const { return state_; }
  const QuarantineFunc& quarantine() const { return quarantine_; }

  // The stored record with the binding's environment attached; no record
  // gives {version 2, no binding, generation 0}.
  base::Result<BindingState> Load(const base::Context& ctx) const;

  // Stores an active, valid current binding, keeping the stored generation.
  base::Status Activate(const base::Context& ctx, const ActiveBinding& binding);

  // Writes the record (always as version 2). Called only by the device
  // authorization.
  base::Status save(const base::Context& ctx, const BindingState& state);

  // Writes the binding's environment record; nothing when Environment is
  // empty.
  base::Status saveEnvironment(const base::Context& ctx, const ActiveBinding& binding);

 private:
  ValueStore* state_;
  QuarantineFunc quarantine_;
};

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_BINDING_STORE_H_
