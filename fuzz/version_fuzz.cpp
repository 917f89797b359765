// Product versions: a version read writes back as exactly the text read
// (three parts, no leading zeros), and the order is the order of the parts.
#include "fuzz/replay.h"
#include "internal/upgrades/version.h"

namespace upgrades = parvel::upgrades;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  auto a = upgrades::ParseVersion(input.substr(0, split));
  if (a) PARVEL_FUZZ_CHECK(a->String() == input.substr(0, split));
  if (split == std::string_view::npos) return 0;
  auto b = upgrades::ParseVersion(input.substr(split + 1));
  if (a && b) {
    PARVEL_FUZZ_CHECK(a->Less(*b) ==
                      (std::tie(a->major, a->minor, a->patch) < std::tie(b->major, b->minor, b->patch)));
    PARVEL_FUZZ_CHECK(!(a->Less(*b) && b->Less(*a)));
  }
  return 0;
}
