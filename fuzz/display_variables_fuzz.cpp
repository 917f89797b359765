// The updater's reading of a tray's environment (/proc/<pid>/environ,
// written by another program): what it reports are whole entries of the
// block, each a display variable with a value, in the order of
// kDisplayVariables, and for each name the first entry that gives it one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/process_trust.h"
#include "fuzz/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using parvel::app::updates::kDisplayVariables;
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> entries;
  for (size_t start = 0; start < block.size();) {
    size_t end = block.find('\0', start);
    if (end == std::string_view::npos) end = block.size();
    entries.push_back(block.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::string> expected;
  for (std::string_view name : kDisplayVariables) {
    for (std::string_view entry : entries) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        expected.emplace_back(entry);
        break;
      }
    }
  }
  const std::vector<std::string> found = parvel::app::updates::DisplayVariables(block);
  PARVEL_FUZZ_CHECK(found == expected);
  for (const std::string& entry : found) {
    PARVEL_FUZZ_CHECK(parvel::app::updates::IsDisplayVariable(entry));
  }
  return 0;
}
