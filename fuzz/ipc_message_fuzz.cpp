// IPC message frames: the decoder is the strict inverse of the encoder, so
// whatever it accepts encodes back to exactly the same bytes.
#include "fuzz/replay.h"
#include "internal/platform/ipc.h"

namespace platform = parvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = platform::DecodeIpcMessage(input);
  if (!message) {
    PARVEL_FUZZ_CHECK(parvel::base::Is(message.error(), platform::ErrIpcMalformed));
    return 0;
  }
  PARVEL_FUZZ_CHECK(platform::EncodeIpcMessage(*message) == input);
  for (const auto& [key, value] : *message) {
    PARVEL_FUZZ_CHECK(!key.empty());
    PARVEL_FUZZ_CHECK(value.type != platform::IpcValue::Type::kString ||
                      value.bytes.find('\0') == std::string::npos);
  }
  return 0;
}
