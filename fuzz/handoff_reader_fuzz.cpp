// The tray's reading of the resume worker's output. The input is the
// worker's chunks, split at 0xFF bytes (which the line never holds): the
// reader hands off exactly once, and only when the chunks so far are the
// line, whole.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/updates/handoff_reader.h"
#include "fuzz/replay.h"
#include "update-transaction/transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& line = parvel::update_transaction::PreparedUpdateHandoff::Message();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  parvel::app::updates::HandoffReader reader;
  std::string so_far;
  bool whole = false;
  int handoffs = 0;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\xff', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view chunk = input.substr(start, end - start);
    const bool was_whole = whole;
    so_far.append(chunk);
    whole = whole || so_far == line;
    if (reader.Take(chunk)) {
      ++handoffs;
      PARVEL_FUZZ_CHECK(!was_whole && so_far == line);
    }
    start = end + 1;
  }
  PARVEL_FUZZ_CHECK(handoffs <= 1);
  PARVEL_FUZZ_CHECK(reader.HandedOff() == whole);
  PARVEL_FUZZ_CHECK(reader.HandedOff() == (handoffs == 1));
  return 0;
}
