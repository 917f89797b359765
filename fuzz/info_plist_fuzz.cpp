// Info.plist reading: any bytes are read or refused without harm; what is
// read answers consistently.
#include "fuzz/replay.h"
#include "internal/platform/linux/info_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto plist = parvel::platform::linux_os::InfoPlist::Parse(input);
  if (!plist) return 0;
  for (std::string_view key : {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion",
                               "CFBundleExecutable", "ParvelDistribution", "LSUIElement", ""}) {
    auto value = plist->String(key);
    PARVEL_FUZZ_CHECK(!value || plist->Has(key));
  }
  return 0;
}
