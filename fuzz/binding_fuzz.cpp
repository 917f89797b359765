// The stored binding record: what decodes is a valid binding of its
// version, and writing it and decoding again gives the same record.
#include "fuzz/replay.h"
#include "internal/identity/binding.h"
#include "internal/identity/binding_store.h"
#include "internal/identity/errors.h"

namespace identity = parvel::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto state = identity::DecodeBindingState(input);
  if (!state) {
    PARVEL_FUZZ_CHECK(parvel::base::Is(state.error(), identity::ErrBindingState));
    return 0;
  }
  PARVEL_FUZZ_CHECK(state->Version == 1 || state->Version == 2);
  if (state->Active) {
    PARVEL_FUZZ_CHECK(state->Version == 1 ? identity::validLegacyBinding(*state->Active)
                                          : identity::validActiveBinding(*state->Active));
  }
  const std::string written = identity::EncodeBindingState(*state);
  auto again = identity::DecodeBindingState(written);
  PARVEL_FUZZ_CHECK(again.has_value() && *again == *state);
  PARVEL_FUZZ_CHECK(identity::EncodeBindingState(*again) == written);
  return 0;
}
