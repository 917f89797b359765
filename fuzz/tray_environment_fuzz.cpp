// The reading of a kept tray environment (a record whose block came from
// another program's /proc/<pid>/environ): a record is read only for its own
// token and boot, and what it gives are the block's non-empty entries, which keep
// and read back unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/replay.h"
#include "update-transaction/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using parvel::update_transaction::DecodeTrayEnvironment;
  using parvel::update_transaction::EncodeTrayEnvironment;
  constexpr std::string_view kToken = "6F1C1E8A-3B0E-4C2D-9A57-1E2F3A4B5C6D";
  constexpr std::string_view kBoot = "4f1a2b3c-5d6e-4f70-8192-a3b4c5d6e7f8";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto entries = DecodeTrayEnvironment(bytes, kToken, kBoot);
  if (!entries) return 0;
  PARVEL_FUZZ_CHECK(bytes.ends_with('\0'));
  std::string block;
  for (const std::string& entry : *entries) {
    PARVEL_FUZZ_CHECK(!entry.empty() && entry.find('\0') == std::string::npos);
    block.append(entry).push_back('\0');
  }
  auto again =
      DecodeTrayEnvironment(EncodeTrayEnvironment(kToken, kBoot, block), kToken, kBoot);
  PARVEL_FUZZ_CHECK(again && *again == *entries);
  PARVEL_FUZZ_CHECK(!DecodeTrayEnvironment(bytes, "0D4E6F70-1A2B-4C3D-8E9F-A0B1C2D3E4F5", kBoot));
  PARVEL_FUZZ_CHECK(!DecodeTrayEnvironment(bytes, kToken, "9e8d7c6b-5a49-4382-9170-f6e5d4c3b2a1"));
  return 0;
}
