// The feed's reading: any bytes are read or refused without harm. Nothing
// holding a NUL, which would have cut a text or the document short, is
// read, and every item read was an element of that name.
#include <cstdint>
#include <string_view>

#include "fuzz/replay.h"
#include "internal/updates/appcast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto items = parvel::updates::ParseAppcast(input);
  if (!items) return 0;
  PARVEL_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
  size_t named = 0;
  for (size_t at = input.find("item"); at != std::string_view::npos; at = input.find("item", at + 1)) {
    ++named;
  }
  PARVEL_FUZZ_CHECK(items->size() <= named);
  return 0;
}
